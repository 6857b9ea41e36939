#include "SampleJob.h"

#include <gtest/gtest.h>

namespace filter_tests {

using host::memory::Utf8;

SampleJob::SampleJob() {
  job.AddXpsDocument();
  sequence = job.AddSequence();
  sequence->SetTicket(job.MakeTicket(u"/FixedDocumentSequence_PT.xml", SequenceTicket()));
  document1 = job.AddFixedDocument(u"/Documents/1/FixedDocument.fdoc");
  document1->SetTicket(job.MakeTicket(u"/Documents/1/FixedDocument_PT.xml", PageTicket()));
  ticketA = job.MakeTicket(u"/Documents/1/Pages/PT_A.xml", PageTicket());
  shortTicket = job.MakeTicket(u"/Documents/1/Pages/PT_Short.xml", TicketOfSize(350));

  sharedTicketPage1 = job.AddPage(u"/Documents/1/Pages/1.fpage", "<FixedPage/>");
  sharedTicketPage1->SetTicket(ticketA);
  sharedTicketPage2 = job.AddPage(u"/Documents/1/Pages/2.fpage", "<FixedPage/>");
  sharedTicketPage2->SetTicket(ticketA);
  distinctTicketPage = job.AddPage(u"/Documents/1/Pages/3.fpage", "<FixedPage/>");
  distinctTicketPage->SetTicket(job.MakeTicket(u"/Documents/1/Pages/PT_B.xml", PageTicket()));
  shortTicketPage = job.AddPage(u"/Documents/1/Pages/4.fpage", "<FixedPage/>");
  shortTicketPage->SetTicket(shortTicket);
  noTicketPage = job.AddPage(u"/Documents/1/Pages/5.fpage", "<FixedPage/>");

  document2 = job.AddFixedDocument(u"/Documents/2/FixedDocument.fdoc");
  laterSharedPage = job.AddPage(u"/Documents/2/Pages/1.fpage", "<FixedPage/>");
  laterSharedPage->SetTicket(ticketA);
  otherCasePage = job.AddPage(u"/Documents/2/Pages/2.fpage", "<FixedPage/>");
  otherCasePage->SetTicket(job.MakeTicket(u"/documents/1/pages/pt_a.xml", PageTicket()));
  job.AddDiscardControl();
  job.AddUnknown();
}

void ExpectSampleJobResult(const SampleJob& sample) {
  // Every Print Ticket call ran as the job's user: one open, five merges, one close.
  const std::vector<PTCallRecord> calls = PTTakeCallRecords();
  EXPECT_EQ(calls.size(), 7u);
  if (!calls.empty()) {
    EXPECT_EQ(calls.front().kind, PTCallRecord::Open);
    EXPECT_EQ(calls.back().kind, PTCallRecord::Close);
  }
  for (const PTCallRecord& call : calls) {
    EXPECT_EQ(call.callerToken, sample.job.UserToken());
  }

  const host::memory::Writer& writer = *sample.job.writer();
  EXPECT_EQ(writer.SentLabels(),
            (std::vector<std::string>{"/", "/FixedDocumentSequence.fdseq", "/Documents/1/FixedDocument.fdoc",
                                      "/Documents/1/Pages/1.fpage", "/Documents/1/Pages/2.fpage",
                                      "/Documents/1/Pages/3.fpage", "/Documents/1/Pages/4.fpage",
                                      "/Documents/1/Pages/5.fpage", "/Documents/2/FixedDocument.fdoc",
                                      "/Documents/2/Pages/1.fpage", "/Documents/2/Pages/2.fpage",
                                      "/DiscardControl.xml"}))
      << sample.job.journal()->Dump();
  EXPECT_EQ(writer.CloseSenderCalls(), 1u);

  const std::string sequenceTicket = SequenceTicket();
  const std::string jobTicket = ServiceResult(UserTicket(), &sequenceTicket, kPTJobScope);
  const std::string documentTicket = ServiceResult(PageTicket(), nullptr, kPTDocumentScope);
  const std::string pageTicket = ServiceResult(PageTicket(), nullptr, kPTPageScope);
  EXPECT_NE(jobTicket, documentTicket);
  EXPECT_NE(documentTicket, pageTicket);

  // One part per ticket actually validated, numbered in the order the parts came.
  const std::vector<TicketPart> parts = NewTicketParts(writer);
  ASSERT_EQ(parts.size(), 5u);
  const std::string expectedContents[] = {jobTicket, documentTicket, pageTicket, pageTicket, pageTicket};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(Utf8(parts[i].uri));
    EXPECT_TRUE(IsValidatedTicketName(parts[i].uri, static_cast<int>(i) + 1));
    EXPECT_EQ(parts[i].uri.size(), 50u);
    EXPECT_EQ(parts[i].content, expectedContents[i]);
  }
  EXPECT_NE(parts[2].uri.substr(10), parts[3].uri.substr(10)) << "every name has a GUID of its own";

  struct Row {
    const char* name;
    IUnknown* part;
    std::u16string ticketUri;
  };
  const Row rows[] = {
      {"sequence", sample.sequence->Unknown(), parts[0].uri},
      {"first document", sample.document1->Unknown(), parts[1].uri},
      {"first page with A", sample.sharedTicketPage1->Unknown(), parts[2].uri},
      {"second page with A: cached", sample.sharedTicketPage2->Unknown(), parts[2].uri},
      {"page with B: same content, other URI", sample.distinctTicketPage->Unknown(), parts[3].uri},
      {"350-byte ticket kept", sample.shortTicketPage->Unknown(), u"/Documents/1/Pages/PT_Short.xml"},
      {"page without ticket", sample.noTicketPage->Unknown(), u""},
      {"second document without ticket", sample.document2->Unknown(), u""},
      {"A in the second document: cached", sample.laterSharedPage->Unknown(), parts[2].uri},
      {"A's URI in lower case: validated anew", sample.otherCasePage->Unknown(), parts[4].uri},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Utf8(TicketUriOf(row.part)), Utf8(row.ticketUri));
  }

  // A cache hit reads nothing: ticket part A was read once, the short ticket once.
  const auto& journal = *sample.job.journal();
  EXPECT_EQ(journal.Count("/Documents/1/Pages/PT_A.xml", "GetStream"), 1u);
  EXPECT_EQ(journal.Count("/Documents/1/Pages/PT_Short.xml", "GetStream"), 1u);
  EXPECT_EQ(TicketContentOf(sample.shortTicketPage->Unknown()), TicketOfSize(350));

}

}  // namespace filter_tests
