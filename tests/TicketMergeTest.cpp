// Ticket merge: what the service is given, the fallback for rejected tickets, and the
// impersonation around it.
#include <gtest/gtest.h>

#include <optional>

#include "FilterTestSupport.h"
#include "common/HrError.h"
#include "platform/FaultInjection.h"
#include "platform/security/Security.h"
#include "processing/JobContext.h"
#include "tickets/TicketMerge.h"

namespace filter_tests {
namespace {

// Runs one merge per row against a fresh context. Where the tickets are well formed the expected
// bytes are the service's own result for the same input; where either one is malformed they are
// the base alone, so a bad delta is dropped and does not spoil the base.
TEST(TicketMergeTest, ResultsByTicket) {
  const std::string page = PageTicket();
  const std::string user = UserTicket();
  const std::string delta = SequenceTicket();
  const std::string malformed = MalformedTicket();
  const std::string notXml = TestData("printticket/neg-delta-not-xml.xml");
  struct Row {
    const char* name;
    std::string base;
    std::optional<std::string> delta;
    EPrintTicketScope scope;
    std::string expected;
  };
  const Row rows[] = {
      {"base alone at page scope", page, std::nullopt, kPTPageScope, ServiceResult(page, nullptr, kPTPageScope)},
      {"base alone at document scope", page, std::nullopt, kPTDocumentScope,
       ServiceResult(page, nullptr, kPTDocumentScope)},
      {"delta merged at job scope", user, delta, kPTJobScope, ServiceResult(user, &delta, kPTJobScope)},
      {"malformed base: the base byte for byte", malformed, delta, kPTJobScope, malformed},
      {"malformed delta: the base byte for byte", user, notXml, kPTJobScope, user},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectContext direct;
    // Discards earlier records, so the count of one below covers this row's merge and nothing
    // else.
    PTTakeCallRecords();
    // Both inputs are left at their ends, as an earlier reader would leave them.
    Ref<IStream> base = MemoryStreamOver(row.base);
    // Reading from the end would yield no bytes, so the merge has to rewind both streams itself to
    // give the expected result.
    base->Seek(MakeLargeInteger(0), STREAM_SEEK_END, nullptr);
    Ref<IStream> deltaStream;
    if (row.delta) {
      deltaStream = MemoryStreamOver(*row.delta);
      deltaStream->Seek(MakeLargeInteger(0), STREAM_SEEK_END, nullptr);
    }
    ComPtr<IStream> result;
    // Success HRESULTs are zero or positive, so this accepts S_OK and other success codes alike.
    EXPECT_GE(MergeAndValidateTicket(direct.Context(), base.Get(), deltaStream.Get(), row.scope, &result), 0);
    EXPECT_EQ(PositionOf(result.Get()), row.expected.size()) << "left at its end";
    EXPECT_EQ(MemoryStreamContent(result.Get()), row.expected);
    const std::vector<PTCallRecord> calls = PTTakeCallRecords();
    // Exactly one call also in the malformed rows: the fallback does not ask the service a second
    // time.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, PTCallRecord::Merge);
    EXPECT_EQ(calls[0].callerToken, direct.job.UserToken());
    // The call ran under the user's token, and the thread must have none left afterwards.
    EXPECT_EQ(GetCallerToken(), nullptr);
  }
}

// A failure other than a rejected ticket comes back as the return value, not as an exception. The
// result stream exists but is empty, which shows that the base was not copied into it.
TEST(TicketMergeTest, OtherServiceFailuresAreReturnedWithoutFallback) {
  DirectContext direct;
  Ref<IStream> base = MemoryStreamOver(PageTicket());
  ComPtr<IStream> result;
  platform::faults::FailNthCall(platform::faults::Call::PTMergeAndValidatePrintTicket, 1, E_OUTOFMEMORY);
  EXPECT_EQ(MergeAndValidateTicket(direct.Context(), base.Get(), nullptr, kPTPageScope, &result), E_OUTOFMEMORY);
  platform::faults::ClearFailures();
  ASSERT_TRUE(result);
  EXPECT_EQ(MemoryStreamContent(result.Get()), "");
  EXPECT_EQ(GetCallerToken(), nullptr);
}

// Unlike the service's failures, those of the function's own steps are thrown as hr_error. Each
// row breaks one step, through a null argument or an injected fault.
TEST(TicketMergeTest, OwnFailuresAreRaisedAndTheImpersonationEnds) {
  struct Row {
    const char* name;
    bool nullBase;
    bool nullHolder;
    // Call::Count means that no fault is injected; those rows rely on the null argument.
    platform::faults::Call call;
    unsigned nth;
    // Holds whatever the failing call reports: an HRESULT for the stream calls, a Win32 error for
    // SetThreadToken. The latter is converted, so ERROR_ACCESS_DENIED, 5, is expected as
    // 0x80070005.
    LONG code;
    HRESULT expected;
    bool withDelta = false;
  };
  using platform::faults::Call;
  // The nth value picks the step: the first seek rewinds the base and the second the delta, which
  // is why that row needs a delta. The first SetThreadToken begins the impersonation and the
  // second ends it.
  const Row rows[] = {
      {"no base", true, false, Call::Count, 0, 0, E_INVALIDARG},
      {"no holder", false, true, Call::Count, 0, 0, E_INVALIDARG},
      {"base cannot be rewound", false, false, Call::StreamSeek, 1, STG_E_INVALIDFUNCTION, STG_E_INVALIDFUNCTION},
      {"delta cannot be rewound", false, false, Call::StreamSeek, 2, STG_E_INVALIDPOINTER, STG_E_INVALIDPOINTER,
       true},
      {"result cannot be made", false, false, Call::CreateStreamOnHGlobal, 1, E_OUTOFMEMORY, E_OUTOFMEMORY},
      {"impersonation cannot begin", false, false, Call::SetThreadToken, 1, ERROR_ACCESS_DENIED,
       HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {"impersonation cannot end", false, false, Call::SetThreadToken, 2, ERROR_INVALID_HANDLE,
       HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectContext direct;
    Ref<IStream> base = MemoryStreamOver(PageTicket());
    Ref<IStream> delta;
    if (row.withDelta) {
      delta = MemoryStreamOver(PageTicket());
    }
    ComPtr<IStream> result;
    if (row.call != Call::Count) {
      platform::faults::FailNthCall(row.call, row.nth, row.code);
    }
    try {
      MergeAndValidateTicket(direct.Context(), row.nullBase ? nullptr : base.Get(), delta.Get(), kPTPageScope,
                             row.nullHolder ? nullptr : &result);
      // Reached only if nothing was thrown. It records the failure without leaving the loop, so
      // the cleanup below still runs.
      ADD_FAILURE() << "nothing raised";
    } catch (const hr_error& error) {
      EXPECT_EQ(error.code(), row.expected);
    }
    platform::faults::ClearFailures();
    // When ending the impersonation is what fails, the token may still be on the thread, so that
    // row is left out of this check.
    if (row.call != Call::SetThreadToken || row.nth != 2) {
      EXPECT_EQ(GetCallerToken(), nullptr);
    }
    // Takes a leftover token off the thread before the next row. It follows ClearFailures so that
    // an injected fault cannot hit this call.
    SetThreadToken(nullptr, nullptr);
  }
}

// The base starts at offset 3 and the result already holds 1000 bytes with its position at the
// end. The copy must therefore rewind the one and empty the other, or the content would lack its
// first bytes or keep some of the filler.
TEST(TicketMergeTest, FallbackEmptiesTheResultFirst) {
  const std::string base = MalformedTicket();
  Ref<IStream> baseStream = MemoryStreamOver(base);
  baseStream->Seek(MakeLargeInteger(3), STREAM_SEEK_SET, nullptr);
  // What a service might have written before rejecting the ticket.
  Ref<IStream> result = MemoryStreamOver(std::string(1000, '#'));
  result->Seek(MakeLargeInteger(0), STREAM_SEEK_END, nullptr);
  EXPECT_EQ(CopyBaseTicketAsResult(baseStream.Get(), result.Get()), S_OK);
  EXPECT_EQ(PositionOf(result.Get()), base.size());
  EXPECT_EQ(MemoryStreamContent(result.Get()), base);

  // A copy that fails is thrown with the stream's own code, not returned.
  platform::faults::FailNthCall(platform::faults::Call::StreamCopyTo, 1, STG_E_MEDIUMFULL);
  try {
    CopyBaseTicketAsResult(baseStream.Get(), result.Get());
    ADD_FAILURE();
  } catch (const hr_error& error) {
    EXPECT_EQ(error.code(), STG_E_MEDIUMFULL);
  }
  platform::faults::ClearFailures();
}

}  // namespace
}  // namespace filter_tests
