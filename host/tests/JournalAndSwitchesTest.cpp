// The journal's order and queries across objects, and the failure switches and hooks.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "host/memory/Job.h"
#include "host/memory/ReadStream.h"
#include "host/tests/MemoryTestSupport.h"

namespace host::memory {
namespace {

using ::testing::ElementsAre;
using testing::MemoryTest;

// Drives parts, streams, the writer and the reader through their interface calls, then asks the
// journal what was recorded and in which order. The first group of tests pins down what an entry
// holds (arguments, outputs, result, thread, index) and how the queries match; the second arms
// failures and hooks on an object and checks what the caller gets back. Objects taken from one Job
// write to one journal, which is what lets calls on different objects be put in order. Both
// fixtures inherit the live-object check, so a reference still held when a test ends fails it.
class JournalTest : public MemoryTest {};

TEST_F(JournalTest, RecordsCallsOfAllObjectsInOrderWithArgumentsAndResults) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage", "<FixedPage/>");
  Ref<PrintTicketPart> ticket = job.MakeTicket(u"/t1.xml", "<t/>");

  ASSERT_EQ(page->SetPrintTicket(ticket.Get()), S_OK);
  // A failed call is journaled like a successful one. ERROR_NOT_FOUND is 1168, or 0x490, so its
  // line below ends in 0x80070490.
  ASSERT_EQ(page->DeleteResource(u"/missing.png"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(job.writer()->SendFixedPage(page.Get()), S_OK);
  ASSERT_EQ(job.writer()->CloseSender(), S_OK);

  // Setting up the page and the ticket leaves no entries: the four calls above give exactly four
  // lines, and CloseSender has index 3 below.
  EXPECT_THAT(job.journal()->Lines(),
              ElementsAre("/p1.fpage.SetPrintTicket(/t1.xml) -> 0x00000000",
                          "/p1.fpage.DeleteResource(/missing.png) -> 0x80070490",
                          "writer.SendFixedPage(/p1.fpage) -> 0x00000000", "writer.CloseSender() -> 0x00000000"));
  const Journal& journal = *job.journal();
  EXPECT_TRUE(journal.Before({"/p1.fpage", "SetPrintTicket"}, {"writer", "SendFixedPage"}));
  EXPECT_FALSE(journal.Before({"writer", "SendFixedPage"}, {"/p1.fpage", "SetPrintTicket"}));
  // A match that never occurred is never "before" anything.
  EXPECT_FALSE(journal.Before({"writer", "SendXpsDocument"}, {"writer", "CloseSender"}));
  EXPECT_EQ(journal.Count("writer", ""), 2u);
  // The third field is matched against the call's argument: the same operation counts once for
  // /p1.fpage and not at all for /p2.fpage.
  EXPECT_EQ(journal.Count({"", "SendFixedPage", "/p1.fpage"}), 1u);
  EXPECT_EQ(journal.Count({"", "SendFixedPage", "/p2.fpage"}), 0u);
  EXPECT_EQ(journal.IndexOf({"writer", "CloseSender"}), 3u);
  // The search starts at the given index. CloseSender is entry 3, so a search from 4 has already
  // passed it.
  EXPECT_EQ(journal.IndexOf({"writer", "CloseSender"}, 4), Journal::kNotFound);
}

TEST_F(JournalTest, OutputsShowWhatACallHandedBack) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage", "12345");
  Ref<IPrintReadStream> stream;
  ASSERT_EQ(page->GetStream(stream.Put()), S_OK);
  char buffer[8];
  ULONG read = 0;
  BOOL eof = FALSE;
  // Three of the five bytes are asked for, so the end is not reached and the entry's outputs are
  // the count and "more".
  ASSERT_EQ(stream->ReadBytes(buffer, 3, &read, &eof), S_OK);

  // The stream has no name of its own in the journal; its reads are filed under the page that
  // handed it out.
  std::vector<JournalEntry> reads = job.journal()->Find("/p1.fpage", "ReadBytes");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_THAT(reads[0].args, ElementsAre("3"));
  EXPECT_THAT(reads[0].outputs, ElementsAre("3", "more"));
  EXPECT_TRUE(reads[0].finished);
  EXPECT_EQ(reads[0].thread, std::this_thread::get_id());
}

TEST_F(JournalTest, NestedCallsAppearInTheOrderTheyBegan) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage");
  Ref<ImagePart> image = job.MakeImage(u"/a.jpg", kJpegContentType, {});

  // To learn the part's name the page calls back into the image, so two more calls begin while
  // this one is still running. The outer call therefore comes first, although it is the last to
  // finish.
  ASSERT_EQ(page->SetPagePart(image->Unknown()), S_OK);

  EXPECT_THAT(job.journal()->Lines({}, true),
              ElementsAre("/p1.fpage.SetPagePart(/a.jpg) [/a.jpg] -> 0x00000000",
                          "/a.jpg.QueryInterface(IID_IPartBase) -> 0x00000000",
                          "/a.jpg.GetUri() [/a.jpg] -> 0x00000000"));
}

TEST_F(JournalTest, IsSafeToRecordFromManyThreads) {
  auto journal = std::make_shared<Journal>();
  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Finish needs the index that Record returned, because other threads may add entries
        // between the two calls.
        std::size_t index = journal->Record("object" + std::to_string(t), "Op", {});
        journal->Finish(index, S_OK);
      }
    });
  }
  // The entries are read only after every thread is joined, so each Record has had its Finish.
  for (auto& thread : threads) {
    thread.join();
  }
  // 8 threads with 500 calls each must leave 4000 entries; a lost update would show as fewer.
  ASSERT_EQ(journal->Size(), std::size_t{kThreads * kCalls});
  std::vector<JournalEntry> entries = journal->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An entry's index is its position, so no index was handed out twice or skipped while the
    // threads competed.
    ASSERT_EQ(entries[i].index, i);
    ASSERT_TRUE(entries[i].finished);
  }
  EXPECT_EQ(journal->Count("object3", "Op"), std::size_t{kCalls});
}

// A caller stuck in a loop (here: reading a stream whose producer never sends the end
// flag, and not counting its empty reads) ends once the journal is full, with a failed
// call, instead of growing the journal until the machine runs out of memory.
TEST_F(JournalTest, AFullJournalFailsEveryLaterCall) {
  // The constructor's argument is the number of entries the journal takes before it is full.
  auto journal = std::make_shared<Journal>(100);
  ReadStreamOptions stuck;
  stuck.endOfFile = EndOfFile::Never;
  Ref<ReadStream> stream =
      ReadStream::Create(journal, "stream", std::make_shared<const Bytes>(ToBytes("abc")), stuck);
  char buffer[8];
  ULONG read = 0;
  BOOL eof = FALSE;
  HRESULT result = S_OK;
  std::size_t calls = 0;
  // The bound of 1000 ends the loop even if the journal never makes a call fail.
  while (SUCCEEDED(result) && calls < 1000) {
    result = stream->ReadBytes(buffer, sizeof buffer, &read, &eof);
    ++calls;
  }
  EXPECT_EQ(result, E_OUTOFMEMORY);
  // Calls 1 to 100 fill the journal; call 101 finds no room and fails without adding an entry, so
  // the size stays at 100.
  EXPECT_EQ(calls, 101u);
  EXPECT_EQ(journal->Size(), 100u);
  EXPECT_TRUE(journal->Overflowed());
  EXPECT_NE(journal->Dump().find("the journal is full"), std::string::npos);

  // Clearing makes room and resets the overflow mark, so the same stream can be read again.
  journal->Clear();
  EXPECT_FALSE(journal->Overflowed());
  EXPECT_EQ(stream->ReadBytes(buffer, sizeof buffer, &read, &eof), S_OK);
}

// Switches are reached through the object they act on and are keyed by the operation's name.
class SwitchesTest : public MemoryTest {};

TEST_F(SwitchesTest, FailNthCallCountsFromWhenItIsArmed) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage");
  Ref<IPartPrintTicket> ticket;
  EXPECT_EQ(page->GetPrintTicket(ticket.Put()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  // One call came before this, so the numbers 2 and 3 mean the third and fourth calls overall. Two
  // switches on one operation stand side by side.
  page->Switches().FailNthCall("GetPrintTicket", 2, E_ACCESSDENIED);
  page->Switches().FailNthCall("GetPrintTicket", 3, E_OUTOFMEMORY);

  std::vector<HRESULT> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(page->GetPrintTicket(ticket.Put()));
  }
  const HRESULT kNone = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  EXPECT_THAT(results, ElementsAre(kNone, E_ACCESSDENIED, E_OUTOFMEMORY, kNone));
  // Calls counts from the object's start, whatever was armed in between: one call before and four
  // after make 5.
  EXPECT_EQ(page->Switches().Calls("GetPrintTicket"), 5u);
  // Switched failures are journaled with their code like any other result.
  EXPECT_EQ(job.journal()->Find("/p1.fpage", "GetPrintTicket")[2].result, E_ACCESSDENIED);
}

TEST_F(SwitchesTest, ASwitchedFailureLeavesOutParametersNullAndDoesNothing) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage");
  Ref<ImagePart> image = job.AddImage(page, u"/a.wdp", kHdPhotoContentType, {1, 2, 3});
  page->Switches().FailNthCall("GetPagePart", 1, E_FAIL);
  page->Switches().FailNthCall("DeleteResource", 1, E_ABORT);

  // The pointer starts as a value that is not null, so finding null afterwards proves that the
  // failing call wrote it.
  IUnknown* part = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(page->GetPagePart(u"/a.wdp", &part), E_FAIL);
  EXPECT_EQ(part, nullptr);
  EXPECT_EQ(page->DeleteResource(u"/a.wdp"), E_ABORT);
  // The image is still listed, so the switch acted before the deletion did anything.
  EXPECT_EQ(page->ResourceUris(), std::vector<std::u16string>{u"/a.wdp"});
}

TEST_F(SwitchesTest, FailEveryCallUntilCleared) {
  Job job;
  Ref<Writer> writer(job.writer());
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage");
  writer->Switches().FailEveryCall("SendFixedPage", HRESULT_FROM_WIN32(ERROR_PRINT_JOB_RESTART_REQUIRED));
  EXPECT_EQ(writer->SendFixedPage(page.Get()), HRESULT_FROM_WIN32(ERROR_PRINT_JOB_RESTART_REQUIRED));
  // A second failure shows that the switch is not used up by the first call.
  EXPECT_EQ(writer->SendFixedPage(page.Get()), HRESULT_FROM_WIN32(ERROR_PRINT_JOB_RESTART_REQUIRED));
  EXPECT_TRUE(writer->Sent().empty()) << "a failed send is not a send";
  writer->Switches().Clear();
  EXPECT_EQ(writer->SendFixedPage(page.Get()), S_OK);
  EXPECT_EQ(writer->Sent().size(), 1u);
}

TEST_F(SwitchesTest, StreamsShareTheSwitchesOfTheirPart) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage", "markup");
  // Armed before either stream exists; counted across both.
  page->Switches().FailNthCall("ReadBytes", 2, E_FAIL);
  Ref<IPrintReadStream> first;
  Ref<IPrintReadStream> second;
  ASSERT_EQ(page->GetStream(first.Put()), S_OK);
  ASSERT_EQ(page->GetStream(second.Put()), S_OK);
  char buffer[16];
  ULONG read = 0;
  BOOL eof = FALSE;
  EXPECT_EQ(first->ReadBytes(buffer, 16, &read, &eof), S_OK);
  // This is the first read of the second stream but the second read of the page's streams, so the
  // switch strikes here.
  EXPECT_EQ(second->ReadBytes(buffer, 16, &read, &eof), E_FAIL);
  // The first read took the six bytes of the markup, so the failing call itself must have set the
  // count back to 0.
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(eof, FALSE);
}

TEST_F(SwitchesTest, HookRunsAtTheStartOfTheCallWithItsNumber) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage");
  std::vector<unsigned> numbers;
  std::size_t journalSizeInHook = 0;
  job.writer()->Switches().OnCall("SendFixedPage", [&](unsigned number) {
    numbers.push_back(number);
    journalSizeInHook = job.journal()->Size();
    // Call 1 sees nothing sent and call 2 sees one page, hence number - 1.
    EXPECT_TRUE(job.writer()->Sent().size() == number - 1) << "the hook runs before the send is recorded";
  });
  // With a hook and a switch on the same call, the hook still runs before the failure is returned,
  // so it sees both numbers.
  job.writer()->Switches().FailNthCall("SendFixedPage", 2, E_FAIL);

  EXPECT_EQ(job.writer()->SendFixedPage(page.Get()), S_OK);
  EXPECT_EQ(job.writer()->SendFixedPage(page.Get()), E_FAIL);
  EXPECT_THAT(numbers, ElementsAre(1u, 2u));
  EXPECT_EQ(journalSizeInHook, 2u) << "the call is journaled before its hook runs";
}

TEST_F(SwitchesTest, HookMayCallIntoObjectsFromAnotherThread) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage");
  Ref<PrintTicketPart> ticket = job.MakeTicket(u"/t.xml", "t");
  // As a test would stop the filter from another thread while a page is being sent.
  job.writer()->Switches().OnCall("SendFixedPage", [&](unsigned) {
    // Joining inside the hook means that a lock held across the hook and needed by SetPrintTicket
    // would hang the test.
    std::thread other([&] { EXPECT_EQ(page->SetPrintTicket(ticket.Get()), S_OK); });
    other.join();
  });
  EXPECT_EQ(job.writer()->SendFixedPage(page.Get()), S_OK);
  std::vector<JournalEntry> set = job.journal()->Find("/p1.fpage", "SetPrintTicket");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_NE(set[0].thread, std::this_thread::get_id());
  // Before goes by when calls began: the send began first, although the ticket was set and
  // finished inside it.
  EXPECT_TRUE(job.journal()->Before({"writer", "SendFixedPage"}, {"/p1.fpage", "SetPrintTicket"}));
}

TEST_F(SwitchesTest, AnExceptionInAHookBecomesTheCallsFailure) {
  Job job;
  // An exception must not leave an interface call, so it is turned into a result: bad_alloc
  // becomes E_OUTOFMEMORY.
  job.reader()->Switches().OnCall("GetXpsPart", [](unsigned) { throw std::bad_alloc(); });
  IUnknown* part = nullptr;
  EXPECT_EQ(job.reader()->GetXpsPart(&part), E_OUTOFMEMORY);
  // An int is no std::exception, so this shows that anything thrown is caught, with E_FAIL as the
  // general code. The newly set hook decides the result, not the earlier one.
  job.reader()->Switches().OnCall("GetXpsPart", [](unsigned) { throw 42; });
  EXPECT_EQ(job.reader()->GetXpsPart(&part), E_FAIL);
  EXPECT_EQ(part, nullptr);
}

}  // namespace
}  // namespace host::memory
