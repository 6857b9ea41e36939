// The dispatch loop: what each kind of part becomes, the order of the probes, and where
// the loop stops.
#include <gtest/gtest.h>

#include <vector>

#include "FilterTestSupport.h"
#include "processing/PartDispatch.h"

namespace filter_tests {
namespace {

// ClassifyPart asks for one interface after another and stops at the first that is answered, so
// the number of requests tells where it stopped. A page is the fourth probe and gives 4; a part
// that answers none of the five gives 5.
TEST(PartDispatchTest, ClassifyPartProbesInOrderAndKeepsNothing) {
  struct Row {
    const char* name;
    std::vector<IID> answers;
    PartKind kind;
    std::size_t probes;  // how many identifiers were asked for
  };
  // Rows with two interfaces list the later probe first or out of turn, so that the kind follows
  // from the probe order and not from the order of the answers. A discard control also costs 5
  // requests, because it is the last probe.
  const Row rows[] = {
      {"nothing", {}, PartKind::Unrecognised, 5},
      {"document", {IID_IXpsDocument}, PartKind::Document, 1},
      {"document and page: a document", {IID_IFixedPage, IID_IXpsDocument}, PartKind::Document, 1},
      {"sequence", {IID_IFixedDocumentSequence}, PartKind::DocumentSequence, 2},
      {"fixed document and page: a fixed document", {IID_IFixedPage, IID_IFixedDocument}, PartKind::FixedDocument, 3},
      {"page", {IID_IFixedPage}, PartKind::FixedPage, 4},
      {"page and discard control: a page", {IID_IPartDiscardControl, IID_IFixedPage}, PartKind::FixedPage, 4},
      {"discard control", {IID_IPartDiscardControl}, PartKind::DiscardControl, 5},
      {"ticket part", {IID_IPartPrintTicket, IID_IPartBase}, PartKind::Unrecognised, 5},
      {"image", {IID_IPartImage}, PartKind::Unrecognised, 5},
  };
  // A row with n probes is compared with the first n entries here, so a change to the probe order
  // must be made in this array too.
  const IID order[] = {IID_IXpsDocument, IID_IFixedDocumentSequence, IID_IFixedDocument, IID_IFixedPage,
                       IID_IPartDiscardControl};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto journal = std::make_shared<host::memory::Journal>();
    auto part = host::memory::ProbePart::Create(journal, u"/Part", row.answers);
    // An equal count afterwards shows that the interface pointer obtained by a successful probe
    // was released again.
    const LONG references = part->References();
    EXPECT_EQ(ClassifyPart(part->Unknown()), row.kind);
    EXPECT_EQ(part->References(), references);
    const std::vector<IID> asked = part->AskedFor();
    // Must be an assertion: with more than five requests the loop below would read past the end of
    // order.
    ASSERT_EQ(asked.size(), row.probes);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_TRUE(IsEqualIID(asked[i], order[i])) << i;
    }
  }
  EXPECT_EQ(ClassifyPart(nullptr), PartKind::EndOfParts);
}

// Unrecognised parts are skipped without a send and without an error, so /Unknown1 and /ImageOnly
// leave no writer line. Five parts and the request that finds the end make six GetXpsPart calls.
TEST(PartDispatchTest, EachKindGoesItsWay) {
  FilterJob job;
  job.AddXpsDocument();
  job.AddUnknown(u"/Unknown1");
  job.AddProbe(u"/Discard", {IID_IPartDiscardControl});
  job.AddProbe(u"/ImageOnly", {IID_IPartImage});
  job.AddProbe(u"/DocumentAndPage", {IID_IXpsDocument, IID_IFixedPage});
  EXPECT_EQ(RunJob(job), S_OK);
  EXPECT_EQ(job.journal()->Lines(host::memory::JournalMatch("writer")),
            (std::vector<std::string>{"writer.SendXpsDocument(/) -> 0x00000000",
                                      "writer.SendXpsUnknown(/Discard) -> 0x00000000",
                                      "writer.SendXpsDocument(/DocumentAndPage) -> 0x00000000",
                                      "writer.CloseSender() -> 0x00000000"}))
      << job.journal()->Dump();
  // Every part is asked for, the end included; none is read ahead.
  EXPECT_EQ(job.journal()->Count("reader", "GetXpsPart"), 6u);
}

TEST(PartDispatchTest, AFailingRequestStopsTheLoopAfterWhatWasSent) {
  FilterJob job;
  job.AddXpsDocument();
  job.AddDiscardControl();
  job.AddPage(u"/P1.fpage");
  job.AddPage(u"/P2.fpage");
  // The first three requests deliver the document, the discard control and /P1.fpage, which are
  // all sent. The fourth fails before /P2.fpage is taken.
  job.reader()->Switches().FailNthCall("GetXpsPart", 4, E_FAIL);
  EXPECT_EQ(RunJob(job), E_FAIL);
  EXPECT_EQ(job.writer()->SentLabels().size(), 3u);
  EXPECT_EQ(job.journal()->Count("reader", "GetXpsPart"), 4u);
  EXPECT_EQ(job.control()->ShutdownReasons(), std::vector<HRESULT>{kPrintCancelled});

  // The same for a document whose own QueryInterface fails once its kind is known.
  FilterJob second;
  auto document = second.AddProbe(u"/Document", {IID_IXpsDocument});
  second.AddXpsDocument(u"/Second");
  // The first QueryInterface is the probe in ClassifyPart, which succeeds; the second comes when
  // the part is handled as a document. Nothing is sent, and /Second stays with the reader.
  document->Switches().FailNthCall("QueryInterface", 2, E_ACCESSDENIED);
  EXPECT_EQ(RunJob(second), E_ACCESSDENIED);
  EXPECT_TRUE(second.writer()->SentLabels().empty());
  EXPECT_EQ(second.reader()->Remaining(), 1u);
}

// Six parts are queued, so a failure at the k-th leaves 6 - k: the sequence is third and leaves 3.
// The second document at the end makes sure that something remains even after the page fails.
TEST(PartDispatchTest, SendFailuresEndTheLoopWithTheirCode) {
  struct Row {
    const char* name;
    const char* operation;
    HRESULT code;
    std::size_t remaining;  // parts never asked for
  };
  const Row rows[] = {
      {"document", "SendXpsDocument", kRestartRequired, 5},
      {"discard control", "SendXpsUnknown", E_ACCESSDENIED, 4},
      {"sequence", "SendFixedDocumentSequence", kRestartRequired, 3},
      {"fixed document", "SendFixedDocument", E_ABORT, 2},
      {"page", "SendFixedPage", kRestartRequired, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FilterJob job;
    job.AddXpsDocument();
    job.AddDiscardControl();
    job.AddSequence();
    job.AddFixedDocument();
    job.AddPage(u"/P1.fpage");
    job.AddXpsDocument(u"/Second");
    job.writer()->Switches().FailNthCall(row.operation, 1, row.code);
    EXPECT_EQ(RunJob(job), row.code);
    EXPECT_EQ(job.reader()->Remaining(), row.remaining) << "nothing after the failure is taken";
    // RunJob returns the writer's code unchanged, but the shutdown reason keeps only
    // kRestartRequired; other codes, such as E_ABORT, are reported as kPrintCancelled.
    const HRESULT reported = row.code == kRestartRequired ? kRestartRequired : kPrintCancelled;
    EXPECT_EQ(job.control()->ShutdownReasons(), std::vector<HRESULT>{reported});
    // Takes away the call records of this row so that they do not pile up for later rows or tests.
    PTTakeCallRecords();
  }
}

}  // namespace
}  // namespace filter_tests
