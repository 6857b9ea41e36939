// Whole jobs through the filter's exports: the tickets a job leaves with, and the
// per-user, sequence, document and page rules.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/FaultInjection.h"
#include "platform/security/Security.h"

#include "FilterTestSupport.h"
#include "SampleJob.h"
#include "server/ModuleLock.h"

namespace filter_tests {
namespace {

using host::memory::Utf8;

// Builds jobs in memory, runs each through the filter with RunJob, then reads the outcome from the
// job's own objects: the parts the writer sent, the new ticket parts it was given, the ticket each
// part now points to and the shutdown reasons. A successful ticket step either leaves a part's
// ticket alone or replaces it with a new part, while a failing one ends the job with nothing sent.
// Print Ticket call records and armed faults live outside the job, so tests that depend on them
// take or clear them. Live objects and module locks are counted once the run is over.
TEST(FilterJobTest, SampleJobLeavesWithTheValidatedTickets) {
  {
    SampleJob sample;
    // Between the Print Ticket calls the run's thread is on its own identity.
    HANDLE tokenAtSend = reinterpret_cast<HANDLE>(1);
    sample.job.writer()->Switches().OnCall("SendFixedPage", [&](unsigned) { tokenAtSend = GetCallerToken(); });
    EXPECT_EQ(RunJob(sample.job), S_OK);
    EXPECT_EQ(tokenAtSend, nullptr);
    ExpectSampleJobResult(sample);
    EXPECT_TRUE(sample.job.control()->ShutdownReasons().empty());
    EXPECT_EQ(ModuleLockCount(), 0);
  }
  EXPECT_EQ(host::memory::LiveObjects(), 0);
}

// What the sequence leaves with, by its own ticket and the per-user ticket.
TEST(FilterJobTest, SequenceTicketIsThePerUserTicketMergedAtJobScope) {
  const std::string user = UserTicket();
  const std::string delta = SequenceTicket();
  const std::string malformed = MalformedTicket();
  struct Row {
    const char* name;
    std::string perUser;
    // An absent value means that the sequence gets no ticket part.
    std::optional<std::string> own;
    std::string expected;
  };
  // A malformed ticket does not fail the job. If the sequence's own is malformed, it is dropped
  // and the per-user ticket is used unmerged. If the per-user one is malformed, it is still what
  // the sequence leaves with, and the sequence's own ticket has no effect.
  const Row rows[] = {
      {"no ticket of its own: the per-user ticket validated", user, std::nullopt,
       ServiceResult(user, nullptr, kPTJobScope)},
      {"own ticket merged into the per-user ticket", user, delta, ServiceResult(user, &delta, kPTJobScope)},
      {"malformed own ticket: the per-user ticket byte for byte", user, malformed, user},
      {"malformed per-user ticket: taken over as it is", malformed, delta, malformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FilterJob job;
    job.SetPerUserTicket(row.perUser);
    auto sequence = job.AddSequence();
    if (row.own) {
      sequence->SetTicket(job.MakeTicket(u"/Seq_PT.xml", *row.own));
    }
    EXPECT_EQ(RunJob(job), S_OK);
    const std::vector<TicketPart> parts = NewTicketParts(*job.writer());
    // An assertion that stops the test, since the lines below read parts[0].
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(IsValidatedTicketName(parts[0].uri, 1));
    EXPECT_EQ(parts[0].content, row.expected);
    // Writing the new part is not enough: the sequence must also point to it, even when it came
    // without a ticket.
    EXPECT_EQ(Utf8(TicketUriOf(sequence->Unknown())), Utf8(parts[0].uri));
    EXPECT_EQ(job.writer()->SentLabels(), std::vector<std::string>{"/FixedDocumentSequence.fdseq"});
    // Only the sequence's ticket is ever merged with the per-user ticket, at job scope.
    EXPECT_EQ(job.journal()->Count("ticket-factory", "GetStream"), 1u);
  }
}

// Documents and pages: their own ticket alone, at their own scope, above 350 bytes.
TEST(FilterJobTest, DocumentAndPageTicketsBySize) {
  const std::string malformed = MalformedTicket();
  struct Row {
    const char* name;
    bool page;
    std::string ticket;
    bool replaced;
    std::string expected;  // when replaced
  };
  // The limit is tested from both sides: 350 bytes keeps the original ticket part and 351 bytes
  // gets a new one. The scope passed to ServiceResult is the part's own, so a page validated at
  // document scope would not match.
  const Row rows[] = {
      {"document, 350 bytes: kept", false, TicketOfSize(350), false, ""},
      {"document, 351 bytes: validated", false, TicketOfSize(351),  true,
       ServiceResult(TicketOfSize(351), nullptr, kPTDocumentScope)},
      {"document, malformed: copied into a new part", false, malformed, true, malformed},
      {"page, 350 bytes: kept", true, TicketOfSize(350), false, ""},
      {"page, 351 bytes: validated", true, TicketOfSize(351), true,
       ServiceResult(TicketOfSize(351), nullptr, kPTPageScope)},
      {"page, malformed: copied into a new part", true, malformed, true, malformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FilterJob job;
    // Holds the document or page under one type, so the checks after the run can ask for its
    // ticket without knowing which it is.
    Ref<IUnknown> part;
    auto ticket = job.MakeTicket(u"/Own_PT.xml", row.ticket);
    if (row.page) {
      auto page = job.AddPage(u"/Documents/1/Pages/1.fpage", "<FixedPage/>");
      page->SetTicket(ticket);
      part = Ref<IUnknown>(page->Unknown());
    } else {
      auto document = job.AddFixedDocument();
      document->SetTicket(ticket);
      part = Ref<IUnknown>(document->Unknown());
    }
    EXPECT_EQ(RunJob(job), S_OK);
    const std::vector<TicketPart> parts = NewTicketParts(*job.writer());
    EXPECT_EQ(job.writer()->SentLabels().size(), 1u);
    // The merge count tells that no delta and no other ticket took part.
    const std::vector<PTCallRecord> calls = PTTakeCallRecords();
    if (row.replaced) {
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_TRUE(IsValidatedTicketName(parts[0].uri, 1));
      EXPECT_EQ(parts[0].content, row.expected);
      EXPECT_EQ(Utf8(TicketUriOf(part.Get())), Utf8(parts[0].uri));
      // One call more than for a small ticket, and that call is the merge. The malformed rows
      // count 3 as well, so the merge is attempted before the ticket is copied as it is.
      EXPECT_EQ(calls.size(), 3u);
    } else {
      EXPECT_TRUE(parts.empty());
      EXPECT_EQ(Utf8(TicketUriOf(part.Get())), "/Own_PT.xml");
      EXPECT_EQ(calls.size(), 2u) << "no merge for a small ticket";
    }
    EXPECT_EQ(job.journal()->Count("ticket-factory", "GetStream"), 0u) << "the per-user ticket is not read";
  }
}

TEST(FilterJobTest, PartsWithoutTicketsAreSentUnchanged) {
  FilterJob job;
  job.AddFixedDocument();
  job.AddPage(u"/Documents/1/Pages/1.fpage", "<FixedPage/>");
  EXPECT_EQ(RunJob(job), S_OK);
  EXPECT_EQ(job.writer()->SentLabels().size(), 2u);
  // A document or page without a ticket is not given one, unlike a sequence, which takes the
  // per-user ticket.
  EXPECT_TRUE(NewTicketParts(*job.writer()).empty());
}

// A failing ticket step ends the job before the part is sent.
TEST(FilterJobTest, TicketFailuresEndTheJobUnsent) {
  struct Row {
    const char* name;
    // Runs on a fresh job before it starts. It adds the parts and arms the one failure the row is
    // about.
    std::function<void(FilterJob&)> arrange;
    HRESULT expected;
  };
  const Row rows[] = {
      {"sequence: no per-user ticket", [](FilterJob& job) {
         job.bag()->DeleteProperty(host::memory::kPerUserPrintTicketKey);
         job.AddSequence();
       }, kNotFound},
      {"sequence: GetPrintTicket fails", [](FilterJob& job) {
         job.AddSequence()->Switches().FailNthCall("GetPrintTicket", 1, E_ACCESSDENIED);
       }, E_ACCESSDENIED},
      {"sequence: SetPrintTicket fails", [](FilterJob& job) {
         job.AddSequence()->Switches().FailNthCall("SetPrintTicket", 1, E_HANDLE);
       }, E_HANDLE},
      {"sequence: its ticket cannot be read", [](FilterJob& job) {
         auto sequence = job.AddSequence();
         auto ticket = job.MakeTicket(u"/Seq_PT.xml", SequenceTicket());
         // A ticket that cannot be read ends the job with the stream's own error, whereas one that
         // is read but malformed is replaced by the per-user ticket.
         ticket->Switches().FailNthCall("ReadBytes", 1, E_ABORT);
         sequence->SetTicket(ticket);
       }, E_ABORT},
      {"document: GetPrintTicket fails", [](FilterJob& job) {
         job.AddFixedDocument()->Switches().FailNthCall("GetPrintTicket", 1, E_ACCESSDENIED);
       }, E_ACCESSDENIED},
      {"document: the new part cannot be made", [](FilterJob& job) {
         // The ticket has to be above the 350-byte limit, or no new part would be asked for and
         // the failure below would never be met.
         job.AddFixedDocument()->SetTicket(job.MakeTicket(u"/Doc_PT.xml", PageTicket()));
         job.writer()->Switches().FailNthCall("GetNewEmptyPart", 1, E_OUTOFMEMORY);
       }, E_OUTOFMEMORY},
      {"document: the new part cannot be written", [](FilterJob& job) {
         job.AddFixedDocument()->SetTicket(job.MakeTicket(u"/Doc_PT.xml", PageTicket()));
         // Set through the writer because the new part does not exist until the filter asks for it
         // during the run.
         job.writer()->NewPartSwitches().FailNthCall("WriteBytes", 1, E_PENDING);
       }, E_PENDING},
      {"page: GetPrintTicket fails", [](FilterJob& job) {
         job.AddPage(u"/P1.fpage")->Switches().FailNthCall("GetPrintTicket", 1, E_ACCESSDENIED);
       }, E_ACCESSDENIED},
      {"page: a ticket reported but none given", [](FilterJob& job) {
         // Failing with S_OK makes the call report success without handing out a ticket. The
         // filter must notice the missing object itself, and the job ends with E_UNEXPECTED.
         job.AddPage(u"/P1.fpage")->Switches().FailNthCall("GetPrintTicket", 1, S_OK);
       }, E_UNEXPECTED},
      {"page: the cache key cannot be copied", [](FilterJob& job) {
         auto ticket = job.MakeTicket(u"/P_PT.xml", PageTicket());
         // Armed from inside GetUri and not before the run, so that strings allocated earlier in
         // the job do not count towards the second call.
         ticket->Switches().OnCall("GetUri", [](unsigned) {
           // The first copy is the URI handed out, the second the key made from it.
           platform::faults::FailNthCall(platform::faults::Call::SysAllocString, 2, 0);
         });
         job.AddPage(u"/P1.fpage")->SetTicket(ticket);
       }, E_UNEXPECTED},
      {"page: GetUri of its ticket fails", [](FilterJob& job) {
         auto ticket = job.MakeTicket(u"/P_PT.xml", PageTicket());
         ticket->Switches().FailNthCall("GetUri", 1, E_BOUNDS);
         job.AddPage(u"/P1.fpage")->SetTicket(ticket);
       }, E_BOUNDS},
      {"page: the service fails", [](FilterJob& job) {
         job.AddPage(u"/P1.fpage")->SetTicket(job.MakeTicket(u"/P_PT.xml", PageTicket()));
         // A service that runs out of memory ends the job. Only a ticket it finds malformed falls
         // back to a plain copy.
         platform::faults::FailNthCall(platform::faults::Call::PTMergeAndValidatePrintTicket, 1, E_OUTOFMEMORY);
       }, E_OUTOFMEMORY},
      {"page: SetPrintTicket fails", [](FilterJob& job) {
         auto page = job.AddPage(u"/P1.fpage");
         page->SetTicket(job.MakeTicket(u"/P_PT.xml", PageTicket()));
         // The page is not sent even though its ticket was already validated: a part whose new
         // ticket could not be attached must not go out.
         page->Switches().FailNthCall("SetPrintTicket", 1, E_HANDLE);
       }, E_HANDLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Arranging a row may arm a platform fault, so each row starts with none left over from the
    // one before.
    platform::faults::ClearFailures();
    {
      FilterJob job;
      row.arrange(job);
      HANDLE tokenAtClose = reinterpret_cast<HANDLE>(1);
      // The starting value is not null, so the check below also fails if CloseSender is never
      // called.
      job.writer()->Switches().OnCall("CloseSender", [&](unsigned) { tokenAtClose = GetCallerToken(); });
      EXPECT_EQ(RunJob(job), row.expected);
      EXPECT_TRUE(job.writer()->SentLabels().empty()) << job.journal()->Dump();
      // Exactly one shutdown request with the cancel code, whatever the row's error was. The error
      // itself is seen only in the job's result.
      EXPECT_EQ(job.control()->ShutdownReasons(), std::vector<HRESULT>{kPrintCancelled});
      EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
      EXPECT_EQ(tokenAtClose, nullptr) << "impersonation ended on the way out";
      // Drops the recorded calls, so that a later test that counts them starts from none.
      PTTakeCallRecords();
    }
    platform::faults::ClearFailures();
    // Counted after the block has let the job go, since the job's own objects are alive until
    // then.
    EXPECT_EQ(host::memory::LiveObjects(), 0);
    EXPECT_EQ(ModuleLockCount(), 0);
  }
}

}  // namespace
}  // namespace filter_tests
