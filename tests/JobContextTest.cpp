// The job context of a run: the user's token, the provider opened and closed under it,
// numbering per run; and what becomes of a run whose context cannot be made or ended.
#include <gtest/gtest.h>

#include <functional>

#include "FilterTestSupport.h"
#include "platform/FaultInjection.h"
#include "platform/security/Security.h"
#include "server/ModuleLock.h"

namespace filter_tests {
namespace {

using platform::faults::Call;

TEST(JobContextTest, ProviderIsOpenedAndClosedAsTheUser) {
  FilterJob job;
  // The token is read before impersonating; the printer name under the user's token.
  std::vector<HANDLE> tokenAtProperty;
  // The hook runs inside each GetProperty call, so the tokens are in call order, and the expected
  // vector also fixes the number of property reads at two.
  job.bag()->Switches().OnCall("GetProperty", [&](unsigned) { tokenAtProperty.push_back(GetCallerToken()); });
  EXPECT_EQ(RunJob(job), S_OK);
  EXPECT_EQ(tokenAtProperty, (std::vector<HANDLE>{nullptr, job.UserToken()}));
  // No part of this job has a ticket to merge, so the two records are the open and the close.
  const std::vector<PTCallRecord> calls = PTTakeCallRecords();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].callerToken, job.UserToken());
  EXPECT_EQ(calls[1].callerToken, job.UserToken());
}

TEST(JobContextTest, EachRunHasItsOwnProviderAndNumbering) {
  FilterJob job;
  auto document = job.AddFixedDocument();
  document->SetTicket(job.MakeTicket(u"/Doc_PT.xml", PageTicket()));
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  EXPECT_EQ(Start(filter.Get()), S_OK);
  // The same part again, for a second run of the same filter with a writer of its own.
  document->SetTicket(job.MakeTicket(u"/Doc_PT.xml", PageTicket()));
  // The first run has already taken the part from the reader, so it is queued once more.
  job.reader()->Add(Ref<IUnknown>(document->Unknown()));
  auto secondWriter = host::memory::Writer::Create(job.journal());
  // Set before Initialize so that the second run sends to this writer while the first writer keeps
  // only the parts of its own run.
  job.communicator()->SetWriter(Ref<IUnknown>(secondWriter.Get()));
  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  EXPECT_EQ(Start(filter.Get()), S_OK);
  const std::vector<TicketPart> first = NewTicketParts(*job.writer());
  const std::vector<TicketPart> second = NewTicketParts(*secondWriter);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // Both names carry the number 1 because numbering starts again with each run. The names must
  // still differ as a whole, so the number is not what keeps two runs apart.
  EXPECT_TRUE(IsValidatedTicketName(first[0].uri, 1));
  EXPECT_TRUE(IsValidatedTicketName(second[0].uri, 1));
  EXPECT_NE(first[0].uri, second[0].uri);
  std::vector<PTCallRecord::Kind> kinds;
  for (const PTCallRecord& call : PTTakeCallRecords()) {
    kinds.push_back(call.kind);
  }
  // The order also shows that the first run's provider is closed before the second is opened, and
  // that no provider serves both runs.
  EXPECT_EQ(kinds, (std::vector<PTCallRecord::Kind>{PTCallRecord::Open, PTCallRecord::Merge, PTCallRecord::Close,
                                                     PTCallRecord::Open, PTCallRecord::Merge, PTCallRecord::Close}));
}

TEST(JobContextTest, ATokenOfZeroRunsOnTheThreadsOwnIdentity) {
  FilterJob job;
  // The property is still there and holds a null token, which is accepted. A property that is
  // missing altogether fails the run, as the table in the next test shows.
  job.SetUserToken(nullptr);
  job.AddPage(u"/P1.fpage")->SetTicket(job.MakeTicket(u"/P_PT.xml", PageTicket()));
  EXPECT_EQ(RunJob(job), S_OK);
  const std::vector<PTCallRecord> calls = PTTakeCallRecords();
  // Open, merge and close: the page's ticket adds the one call in the middle.
  ASSERT_EQ(calls.size(), 3u);
  for (const PTCallRecord& call : calls) {
    EXPECT_EQ(call.callerToken, nullptr);
  }
}

TEST(JobContextTest, ContextFailuresAreReportedAndEverythingIsReleased) {
  struct Row {
    const char* name;
    std::function<void(FilterJob&)> arrange;
    HRESULT expected;
    std::size_t printTicketCalls;  // a failed open or close is still seen by the service
    bool closedAsUser = true;      // the close ran under the user's token
  };
  const Row rows[] = {
      {"no user token", [](FilterJob& job) { job.bag()->DeleteProperty(u"UserSecurityToken"); }, kNotFound, 0},
      {"no printer name", [](FilterJob& job) { job.bag()->DeleteProperty(u"PrinterName"); }, kNotFound, 0},
      {"unknown printer", [](FilterJob& job) { job.SetPrinterName(u"No Such Printer"); },
       HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME), 1},
      {"PTOpenProvider fails", [](FilterJob&) { platform::faults::FailNthCall(Call::PTOpenProvider, 1, E_ACCESSDENIED); },
       E_ACCESSDENIED, 1},
      {"PTCloseProvider fails", [](FilterJob&) { platform::faults::FailNthCall(Call::PTCloseProvider, 1, E_HANDLE); },
       E_HANDLE, 2},
      {"impersonation cannot begin", [](FilterJob&) {
         // A run calls SetThreadToken four times: calls 1 and 2 begin and end the impersonation
         // around the open, 3 and 4 do so around the close. Failing the first means the provider
         // is never opened, hence no print ticket call.
         platform::faults::FailNthCall(Call::SetThreadToken, 1, ERROR_ACCESS_DENIED);
       }, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 0},
      {"impersonation cannot end at the close", [](FilterJob&) {
         // By the fourth call the provider has been opened and closed, so both calls are recorded
         // although the run fails.
         platform::faults::FailNthCall(Call::SetThreadToken, 4, ERROR_INVALID_HANDLE);
       }, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), 2},
      // An opened provider is always closed, as the thread then is.
      {"impersonation cannot end after the open", [](FilterJob&) {
         // The open itself succeeded, so the provider has to be closed although the run is already
         // failing; that close still sees the user's token.
         platform::faults::FailNthCall(Call::SetThreadToken, 2, ERROR_INVALID_HANDLE);
       }, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), 2},
      {"impersonation cannot begin at the close", [](FilterJob&) {
         // The close goes ahead without the user's token here, hence the `false`: releasing the
         // provider comes before the identity it is released under.
         platform::faults::FailNthCall(Call::SetThreadToken, 3, ERROR_ACCESS_DENIED);
       }, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row may end before its armed call is reached, and a leftover failure would then strike the
    // next row.
    platform::faults::ClearFailures();
    {
      // The inner block ends the job's life before the object and module lock counts are read;
      // while the job lives they could not be relied on to be zero.
      FilterJob job;
      job.AddXpsDocument();
      row.arrange(job);
      // A value that is neither null nor a real token: if CloseSender were never called, the
      // comparison with null would fail instead of passing unnoticed.
      HANDLE tokenAtClose = reinterpret_cast<HANDLE>(1);
      job.writer()->Switches().OnCall("CloseSender", [&](unsigned) { tokenAtClose = GetCallerToken(); });
      EXPECT_EQ(RunJob(job), row.expected);
      platform::faults::ClearFailures();
      // The pipeline is told of a cancelled print whatever went wrong; the actual code is only in
      // the result of the run.
      EXPECT_EQ(job.control()->ShutdownReasons(), std::vector<HRESULT>{kPrintCancelled});
      EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
      // Also when ending an impersonation failed: the thread is put back all the same.
      EXPECT_EQ(tokenAtClose, nullptr);
      const std::vector<PTCallRecord> calls = PTTakeCallRecords();
      EXPECT_EQ(calls.size(), row.printTicketCalls);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        // An open is expected under the user's token in every row; only a close can differ, and
        // only where the row says so.
        const bool asUser = calls[i].kind != PTCallRecord::Close || row.closedAsUser;
        EXPECT_EQ(calls[i].callerToken, asUser ? job.UserToken() : nullptr);
      }
    }
    EXPECT_EQ(host::memory::LiveObjects(), 0);
    EXPECT_EQ(ModuleLockCount(), 0);
  }
}

TEST(JobContextTest, SetThreadTokenFailingWithoutAnErrorIsNoFailure) {
  FilterJob job;
  job.AddXpsDocument();
  // The call fails but the error it leaves is 0, which as an HRESULT is S_OK, so the run carries
  // on and the document is sent.
  platform::faults::FailNthCall(Call::SetThreadToken, 1, ERROR_SUCCESS);
  EXPECT_EQ(RunJob(job), S_OK);
  platform::faults::ClearFailures();
  EXPECT_EQ(job.writer()->SentLabels().size(), 1u);
  // Takes this run's records away so that a later test in the same process does not find them.
  PTTakeCallRecords();
}

}  // namespace
}  // namespace filter_tests
