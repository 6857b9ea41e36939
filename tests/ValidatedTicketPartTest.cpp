// Validated ticket parts: their names and the copy of the ticket into them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "FilterTestSupport.h"
#include "common/HrError.h"
#include "platform/FaultInjection.h"
#include "processing/JobContext.h"
#include "tickets/ValidatedTicketPart.h"

namespace filter_tests {
namespace {

using host::memory::Utf8;

// The numbers lie on both sides of the padding width: 1 and 42 are filled up to three digits, 999
// just fits, and 1000 and 12345 make the name longer instead of being cut.
TEST(ValidatedTicketPartTest, NamesCarryTheRunningNumberAndAFreshGuid) {
  struct Row {
    LONG number;
    const char* digits;
    // 6 characters of "/!VPT/", the digits, 1 underscore, 36 of GUID text without braces and 4 of
    // ".xml": three digits give 50, five give 52.
    std::size_t length;
  };
  const Row rows[] = {{1, "001", 50}, {42, "042", 50}, {999, "999", 50}, {1000, "1000", 51}, {12345, "12345", 52}};
  DirectContext direct;
  std::u16string previous;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.digits);
    direct.Context().nextTicketNumber = row.number;
    const std::u16string name = MakeValidatedTicketPartName(direct.Context());
    EXPECT_EQ(direct.Context().nextTicketNumber, row.number + 1);
    EXPECT_EQ(name.size(), row.length);
    // The 7 stands for the six characters of "/!VPT/" and the underscore after the digits.
    EXPECT_EQ(Utf8(name).substr(0, 7 + std::strlen(row.digits)), std::string("/!VPT/") + row.digits + "_");
    EXPECT_TRUE(IsValidatedTicketName(name, row.number)) << Utf8(name);
    EXPECT_EQ(name.find_first_of(u"{}"), std::u16string::npos);
    // The last 40 characters are the GUID and ".xml". Only they are compared, since the running
    // number alone would make whole names differ. The first row has no predecessor and is compared
    // with an empty text.
    EXPECT_NE(name.substr(name.size() - 40), previous.empty() ? u"" : previous.substr(previous.size() - 40));
    previous = name;
  }
}

// The two failures lie on either side of the increment of nextTicketNumber, which is why one
// leaves the number at 1 and the other moves it to 2.
TEST(ValidatedTicketPartTest, NameFailures) {
  DirectContext direct;
  // No GUID: the number is not taken.
  platform::faults::FailNthCall(platform::faults::Call::CoCreateGuid, 1, E_ACCESSDENIED);
  try {
    MakeValidatedTicketPartName(direct.Context());
    ADD_FAILURE();
  } catch (const hr_error& error) {
    EXPECT_EQ(error.code(), E_ACCESSDENIED);
  }
  EXPECT_EQ(direct.Context().nextTicketNumber, 1);
  // No GUID text: E_FAIL, and the number stays used up.
  platform::faults::FailNthCall(platform::faults::Call::StringFromGUID2, 1, 0);
  try {
    MakeValidatedTicketPartName(direct.Context());
    ADD_FAILURE();
  } catch (const hr_error& error) {
    EXPECT_EQ(error.code(), E_FAIL);
  }
  EXPECT_EQ(direct.Context().nextTicketNumber, 2);
  platform::faults::ClearFailures();
  EXPECT_TRUE(IsValidatedTicketName(MakeValidatedTicketPartName(direct.Context()), 2));
}

TEST(ValidatedTicketPartTest, CopiesTheWholeTicketIntoTheNewPart) {
  struct Row {
    const char* name;
    std::size_t size;
    ULONG maxBytesPerWrite;
    // For 5000 bytes with at most 1500 taken at a time: the first read gives 4096, offered as
    // 4096, then 2596, then 1096; the second read gives the other 904. The rest of a piece is
    // written before the next read, so pieces are never joined.
    std::vector<std::string> writes;  // the sizes asked for, in order
  };
  const Row rows[] = {
      {"empty ticket: no write", 0, host::memory::kNoLimit, {}},
      {"exactly one buffer", 4096, host::memory::kNoLimit, {"4096"}},
      {"one byte more", 4097, host::memory::kNoLimit, {"4096", "1"}},
      {"short writes go on with the rest", 5000, 1500, {"4096", "2596", "1096", "904"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectContext direct;
    // Set before the call under test, because the part's stream is created inside it.
    direct.job.writer()->SetNewPartWriteOptions({row.maxBytesPerWrite});
    std::string content(row.size, 'q');
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>('0' + i % 10);
    }
    Ref<IStream> ticket = MemoryStreamOver(content);
    // A stream that the merge left at its end is copied from its start.
    ticket->Seek(MakeLargeInteger(0), STREAM_SEEK_END, nullptr);
    ComPtr<IPartPrintTicket> part;
    // The code is that of the last read, the one that found nothing more.
    EXPECT_EQ(CreateValidatedTicketPart(direct.Context(), ticket.Get(), &part), S_OK);
    const std::vector<TicketPart> parts = NewTicketParts(*direct.job.writer());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(IsValidatedTicketName(parts[0].uri, 1));
    EXPECT_EQ(parts[0].content, content);
    std::vector<std::string> writes;
    for (const auto& entry : direct.job.journal()->Find(Utf8(parts[0].uri), "WriteBytes")) {
      writes.push_back(entry.args.at(0));
    }
    EXPECT_EQ(writes, row.writes);
    // Holds for the empty ticket too: the part is closed even when nothing was written to it.
    EXPECT_EQ(direct.job.journal()->Count(Utf8(parts[0].uri), "Close"), 1u);
    // The count spans all rows, so 1 also needs the streams of earlier rows to be gone; each went
    // with its row's DirectContext.
    EXPECT_EQ(host::memory::WriteStream::LiveInstances(), 1) << "only the writer's record keeps the stream";
  }
}

TEST(ValidatedTicketPartTest, CopyFailures) {
  struct Row {
    const char* name;
    // Run once the ticket stream is ready, so that building the stream cannot use up the single
    // failure the row arms.
    std::function<void(DirectContext&)> arrange;
    HRESULT expected;
  };
  const Row rows[] = {
      {"a write that takes nothing", [](DirectContext& direct) {
         // WriteBytes succeeds here but takes 0 bytes; WriteAll has to raise, or it would offer
         // the same bytes for ever.
         direct.job.writer()->SetNewPartWriteOptions({0});
       }, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)},
      {"WriteBytes fails", [](DirectContext& direct) {
         direct.job.writer()->NewPartSwitches().FailNthCall("WriteBytes", 1, E_PENDING);
       }, E_PENDING},
      {"GetNewEmptyPart fails", [](DirectContext& direct) {
         direct.job.writer()->Switches().FailNthCall("GetNewEmptyPart", 1, E_OUTOFMEMORY);
       }, E_OUTOFMEMORY},
      {"the copy buffer cannot be had", [](DirectContext&) { FailNextAllocationOfSize(4096); }, E_OUTOFMEMORY},
      {"the ticket cannot be rewound", [](DirectContext&) {
         // The first seek after arming is the rewind of the ticket, which comes when the new part
         // and its buffer already exist.
         platform::faults::FailNthCall(platform::faults::Call::StreamSeek, 1, STG_E_INVALIDPOINTER);
       }, STG_E_INVALIDPOINTER},
      {"the ticket cannot be read", [](DirectContext&) {
         platform::faults::FailNthCall(platform::faults::Call::StreamRead, 1, STG_E_INVALIDFUNCTION);
       }, STG_E_INVALIDFUNCTION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectContext direct;
    Ref<IStream> ticket = MemoryStreamOver(PageTicket());
    row.arrange(direct);
    ComPtr<IPartPrintTicket> part;
    try {
      CreateValidatedTicketPart(direct.Context(), ticket.Get(), &part);
      ADD_FAILURE() << "nothing raised";
    } catch (const hr_error& error) {
      // Reached by every row but the one for the copy buffer. GetNewEmptyPart's E_OUTOFMEMORY
      // arrives here as an hr_error, while a failed allocation leaves as std::bad_alloc.
      EXPECT_EQ(error.code(), row.expected);
    } catch (const std::bad_alloc&) {
      // Left for the failure convention of the caller, which makes it E_OUTOFMEMORY.
      EXPECT_EQ(row.expected, E_OUTOFMEMORY);
      EXPECT_TRUE(AllocationFailureRaised());
    }
    platform::faults::ClearFailures();
    // A copy that failed does not end the part's content.
    EXPECT_EQ(direct.job.journal()->Count("", "Close"), 0u);
  }
}

// Close is called when all bytes are written and its result is not looked at, so the part counts
// as made. A missing writer is noticed at the very start, before a name is made, so no ticket
// number is lost.
TEST(ValidatedTicketPartTest, CloseFailureIsNoFailureAndAMissingWriterIsComError) {
  DirectContext direct;
  direct.job.writer()->NewPartSwitches().FailNthCall("Close", 1, E_FAIL);
  Ref<IStream> ticket = MemoryStreamOver(PageTicket());
  ComPtr<IPartPrintTicket> part;
  EXPECT_EQ(CreateValidatedTicketPart(direct.Context(), ticket.Get(), &part), S_OK);
  EXPECT_TRUE(part);

  direct.Context().writer = nullptr;
  const LONG number = direct.Context().nextTicketNumber;
  // The type matters: this is a com_error from the empty writer pointer, not the hr_error that the
  // other failures raise.
  EXPECT_THROW(CreateValidatedTicketPart(direct.Context(), ticket.Get(), &part), com_error);
  EXPECT_EQ(direct.Context().nextTicketNumber, number);
}

}  // namespace
}  // namespace filter_tests
