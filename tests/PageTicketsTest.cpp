// The part handlers called directly with a job context: the page ticket cache and the
// handlers' own checks.
#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "common/FailureConvention.h"
#include "processing/JobContext.h"
#include "tickets/DocumentTickets.h"
#include "tickets/PageTickets.h"
#include "tickets/SequenceTickets.h"

namespace filter_tests {
namespace {

// The failure is set on the page, after the ticket has been validated and a part made for it. The
// expected outcome is that the error reaches the caller, the page is not sent and the cache stays
// empty, so that no later page is handed a ticket that was never successfully set.
TEST(PageTicketsTest, AFailedSetPrintTicketLeavesNoCacheEntry) {
  DirectContext direct;
  auto ticket = direct.job.MakeTicket(u"/Shared_PT.xml", PageTicket());
  auto first = direct.job.AddPage(u"/P1.fpage");
  first->SetTicket(ticket);
  first->Switches().FailNthCall("SetPrintTicket", 1, E_HANDLE);
  EXPECT_EQ(ResultOf([&] { ProcessFixedPage(first->Unknown(), direct.Context()); }), E_HANDLE);
  EXPECT_EQ(direct.Context().ticketCache.Size(), 0u);
  EXPECT_TRUE(direct.job.writer()->SentLabels().empty());

  // The next page with that ticket part validates it anew and is the one cached.
  auto second = direct.job.AddPage(u"/P2.fpage");
  second->SetTicket(ticket);
  EXPECT_EQ(ProcessFixedPage(second->Unknown(), direct.Context()), S_OK);
  EXPECT_EQ(direct.Context().ticketCache.Size(), 1u);
  const std::vector<TicketPart> parts = NewTicketParts(*direct.job.writer());
  // Two parts, because the one made for the failed page remains in the writer. Its number is spent
  // as well, which is why the second page's part carries number 2.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(IsValidatedTicketName(parts[1].uri, 2));
  EXPECT_EQ(TicketUriOf(second->Unknown()), parts[1].uri);

  // A hit costs no read, no service call and no number.
  auto third = direct.job.AddPage(u"/P3.fpage");
  third->SetTicket(ticket);
  // Takes away the records of the first two pages, so the check after the third page sees only
  // calls made for that page.
  PTTakeCallRecords();
  EXPECT_EQ(ProcessFixedPage(third->Unknown(), direct.Context()), S_OK);
  EXPECT_TRUE(PTTakeCallRecords().empty());
  EXPECT_EQ(direct.Context().nextTicketNumber, 3);
  EXPECT_EQ(TicketUriOf(third->Unknown()), parts[1].uri);
  // One read for the failed page and one for the second; the third page was served from the cache
  // and adds none.
  EXPECT_EQ(direct.job.journal()->Count("/Shared_PT.xml", "GetStream"), 2u);
}

// One new part, named by the page, is the proof that a read yielding no bytes is not taken for the
// end of the ticket or for an empty one.
TEST(PageTicketsTest, ATicketWhoseFirstReadBringsNothingIsStillValidated) {
  DirectContext direct;
  auto ticket = direct.job.MakeTicket(u"/Slow_PT.xml", PageTicket());
  ticket->SetReadOptions({host::memory::kNoLimit, host::memory::EndOfFile::WithLastBytes, 1});
  auto page = direct.job.AddPage(u"/P1.fpage");
  page->SetTicket(ticket);
  EXPECT_EQ(ProcessFixedPage(page->Unknown(), direct.Context()), S_OK);
  const std::vector<TicketPart> parts = NewTicketParts(*direct.job.writer());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(TicketUriOf(page->Unknown()), parts[0].uri);
}

// Each handler must tell a null part from a part of the wrong kind by a different error code, and
// must send nothing in either case.
TEST(PageTicketsTest, HandlersRefuseWhatIsNotTheirs) {
  struct Row {
    const char* name;
    HRESULT (*handler)(IUnknown*, JobContext&);
  };
  const Row rows[] = {
      {"sequence", ProcessFixedDocumentSequence},
      {"document", ProcessFixedDocument},
      {"page", ProcessFixedPage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh context for each row, so that the check for nothing sent concerns this handler
    // alone.
    DirectContext direct;
    EXPECT_EQ(ResultOf([&] { row.handler(nullptr, direct.Context()); }), E_INVALIDARG);
    auto unknown = direct.job.AddUnknown();
    EXPECT_EQ(ResultOf([&] { row.handler(unknown->Unknown(), direct.Context()); }), E_NOINTERFACE);
    EXPECT_TRUE(direct.job.writer()->SentLabels().empty());
  }
  // Without a writer the page's images cannot be replaced: the replacer refuses first.
  DirectContext direct;
  direct.Context().writer = nullptr;
  auto page = direct.job.AddPage(u"/P1.fpage");
  EXPECT_EQ(ResultOf([&] { ProcessFixedPage(page->Unknown(), direct.Context()); }), E_INVALIDARG);
  // The same context goes on being used, so the writer is still null here too; the sequence
  // handler is expected to answer with a different code from the page handler's.
  direct.Context().properties = nullptr;
  auto sequence = direct.job.AddSequence();
  EXPECT_EQ(ResultOf([&] { ProcessFixedDocumentSequence(sequence->Unknown(), direct.Context()); }), E_UNEXPECTED);
}

}  // namespace
}  // namespace filter_tests
