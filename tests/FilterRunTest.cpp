// The filter object as the pipeline drives it: InitializeFilter, StartOperation and how a
// run reports its end, ShutdownOperation before and during a run, apartments.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "FilterTestSupport.h"
#include "platform/FaultInjection.h"
#include "platform/com/Com.h"
#include "platform/printticket/PrintTicket.h"
#include "server/ModuleLock.h"

namespace filter_tests {
namespace {

using host::memory::JournalMatch;

// Each row gives a fresh job two parts and may make the first send fail. E_OUTOFMEMORY and
// E_ACCESSDENIED come back unchanged but are reported as kPrintCancelled. Once shutdown has been
// asked for, E_OUTOFMEMORY turns into S_OK with no report, while kRestartRequired is returned and
// reported either way.
TEST(FilterRunTest, HowARunEndsIsReported) {
  struct Row {
    const char* name;
    HRESULT sendFailure;  // of SendXpsDocument; S_OK for none
    bool shutdownFirst;   // ShutdownOperation before the failing send
    HRESULT expected;
    std::vector<HRESULT> reasons;
  };
  const Row rows[] = {
      {"success", S_OK, false, S_OK, {}},
      {"restart required", kRestartRequired, false, kRestartRequired, {kRestartRequired}},
      {"restart required after shutdown", kRestartRequired, true, kRestartRequired, {kRestartRequired}},
      {"other failure", E_OUTOFMEMORY, false, E_OUTOFMEMORY, {kPrintCancelled}},
      {"other failure after shutdown", E_OUTOFMEMORY, true, S_OK, {}},
      {"access denied", E_ACCESSDENIED, false, E_ACCESSDENIED, {kPrintCancelled}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      FilterJob job;
      job.AddXpsDocument();
      job.AddFixedDocument();
      // Declared after the job and so destroyed before it: the filter gives up its references
      // while the job's objects still exist.
      Ref<IPrintPipelineFilter> filter = MakeFilter();
      ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
      // The hook runs inside the send, on the run's own thread, so the shutdown arrives after the
      // run has taken the part and before the send's failure is returned. Capturing row and filter
      // by reference is sound because Start joins the run before either goes away.
      job.writer()->Switches().OnCall("SendXpsDocument", [&](unsigned) {
        if (row.shutdownFirst) {
          filter->ShutdownOperation();
        }
      });
      if (FAILED(row.sendFailure)) {
        job.writer()->Switches().FailNthCall("SendXpsDocument", 1, row.sendFailure);
      }
      EXPECT_EQ(Start(filter.Get()), row.expected);
      EXPECT_EQ(job.control()->ShutdownReasons(), row.reasons);
      EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
      // The order matters as well as the report: the control must hear the reason before the
      // writer is told that no more parts come.
      if (!row.reasons.empty()) {
        EXPECT_TRUE(job.journal()->Before(JournalMatch("control", "RequestShutdown"), JournalMatch("writer", "CloseSender")));
      }
      // A failure ends the run: the document after the failing send is not asked for.
      EXPECT_EQ(job.reader()->Delivered(), FAILED(row.sendFailure) ? 1u : 2u);
      PTTakeCallRecords();
    }
    // Read after the inner block has destroyed job and filter, so a nonzero count means that this
    // row's way of ending leaked an object or a module lock.
    EXPECT_EQ(host::memory::LiveObjects(), 0);
    EXPECT_EQ(ModuleLockCount(), 0);
  }
}

TEST(FilterRunTest, EndOfPartsAtOnceSendsNothing) {
  FilterJob job;
  EXPECT_EQ(RunJob(job), S_OK);
  EXPECT_TRUE(job.writer()->SentLabels().empty());
  EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
  EXPECT_TRUE(job.control()->ShutdownReasons().empty());
  // The one call is the one that finds the end of the parts; the sender is still closed once,
  // although nothing was sent.
  EXPECT_EQ(job.journal()->Count("reader", "GetXpsPart"), 1u);
}

TEST(FilterRunTest, ShutdownBeforeStartTakesNoPartButOpensAndClosesTheProvider) {
  FilterJob job;
  job.AddXpsDocument();
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  EXPECT_EQ(filter->ShutdownOperation(), S_OK);
  EXPECT_EQ(Start(filter.Get()), S_OK);
  EXPECT_EQ(job.journal()->Count("reader", "GetXpsPart"), 0u);
  EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
  // Taking the records also empties them. Exactly two entries, Open and then Close, show that no
  // other recorded call was made between them.
  const std::vector<PTCallRecord> calls = PTTakeCallRecords();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, PTCallRecord::Open);
  EXPECT_EQ(calls[1].kind, PTCallRecord::Close);
  // The flag stays set: a second run takes no part either.
  EXPECT_EQ(Start(filter.Get()), S_OK);
  EXPECT_EQ(job.journal()->Count("reader", "GetXpsPart"), 0u);
  PTTakeCallRecords();
}

// ShutdownOperation from another thread while a page is being sent: that page goes out,
// nothing more is asked for, and the run succeeds with the page's send result.
TEST(FilterRunTest, ShutdownFromAnotherThreadDuringAPage) {
  FilterJob job;
  job.AddPage(u"/Documents/1/Pages/1.fpage", "<FixedPage/>");
  job.AddPage(u"/Documents/1/Pages/2.fpage", "<FixedPage/>");
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  // The shutdown thread is joined inside the send, so the flag is set while page 1 is under way,
  // with no timing involved. The join would hang if ShutdownOperation waited for the run to end,
  // because the run is itself waiting here.
  job.writer()->Switches().OnCall("SendFixedPage", [&](unsigned) {
    std::thread pipeline([&] { filter->ShutdownOperation(); });
    pipeline.join();
  });
  EXPECT_EQ(Start(filter.Get()), S_OK);
  EXPECT_EQ(job.writer()->SentLabels(), std::vector<std::string>{"/Documents/1/Pages/1.fpage"});
  // One request for two queued pages: the run looks at the flag before it asks for the next part.
  EXPECT_EQ(job.journal()->Count("reader", "GetXpsPart"), 1u);
  EXPECT_TRUE(job.control()->ShutdownReasons().empty());
  EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
  PTTakeCallRecords();
}

// The pipeline's own pattern: StartOperation on one thread, ShutdownOperation racing it
// from another, while parts flow.
TEST(FilterRunTest, ShutdownRacingARun) {
  FilterJob job;
  // Fifty pages give the shutdown room to land before, between or after parts. The checks below
  // have to hold for each of these outcomes, so none of them names a fixed number of pages.
  for (int i = 0; i < 50; ++i) {
    job.AddPage(u"/Documents/1/Pages/" + host::memory::Utf16(std::to_string(i)) + u".fpage", "<FixedPage/>");
  }
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  // Starts as a failure so that a run that did not store its result cannot pass. It is written on
  // the run's thread and read after the join, which orders the two accesses.
  HRESULT result = E_UNEXPECTED;
  // StartOperation is called directly, because the Start helper waits for the run and would leave
  // nothing to race.
  std::thread run([&] { result = filter->StartOperation(); });
  std::thread stopper([&] { filter->ShutdownOperation(); });
  stopper.join();
  run.join();
  EXPECT_EQ(result, S_OK);
  // The shutdown may stop the run after 0, 20 or all 50 pages, but a part that was taken must also
  // be sent, so the two counts agree.
  EXPECT_EQ(job.writer()->SentLabels().size(), job.reader()->Delivered());
  EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
  PTTakeCallRecords();
}

TEST(FilterRunTest, InitializeFilterChecksAndKeepsItsConnections) {
  FilterJob job;
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  // Baselines taken before the first InitializeFilter; the later checks compare against them, so
  // the references held by the job itself do not matter.
  const LONG bagRefs = job.bag()->References();
  const LONG controlRefs = job.control()->References();

  // Each argument is null in turn. The unchanged counts and the silent communicator show that the
  // arguments are checked before anything is kept or asked for.
  EXPECT_EQ(filter->InitializeFilter(job.communicator(), job.bag(), nullptr), E_INVALIDARG);
  EXPECT_EQ(filter->InitializeFilter(nullptr, job.bag(), job.control()), E_INVALIDARG);
  EXPECT_EQ(filter->InitializeFilter(job.communicator(), nullptr, job.control()), E_INVALIDARG);
  EXPECT_EQ(job.bag()->References(), bagRefs);
  EXPECT_EQ(job.control()->References(), controlRefs);
  EXPECT_EQ(job.journal()->Count("communicator", ""), 0u);

  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  EXPECT_EQ(job.bag()->References(), bagRefs + 1);
  EXPECT_EQ(job.control()->References(), controlRefs + 1);
  // Taken with one connection in place. If a second InitializeFilter stored the new reader and
  // writer without releasing the old ones, these counts would be one higher afterwards.
  const LONG readerRefs = job.reader()->References();
  const LONG writerRefs = job.writer()->References();
  // Again with the same bag and control: their counts stay, reader and writer are asked anew.
  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  EXPECT_EQ(job.bag()->References(), bagRefs + 1);
  EXPECT_EQ(job.control()->References(), controlRefs + 1);
  EXPECT_EQ(job.reader()->References(), readerRefs);
  EXPECT_EQ(job.writer()->References(), writerRefs);
  EXPECT_EQ(job.journal()->Count("communicator", "RequestReader"), 2u);
  EXPECT_EQ(job.journal()->Count("communicator", "RequestWriter"), 2u);

  // The test holds the last reference, so this destroys the filter; the counts fall back to their
  // baselines and the module lock to zero.
  filter = nullptr;
  EXPECT_EQ(job.bag()->References(), bagRefs);
  EXPECT_EQ(job.control()->References(), controlRefs);
  EXPECT_EQ(ModuleLockCount(), 0);
}

TEST(FilterRunTest, InitializeFilterFailuresAndTheRunAfterThem) {
  struct Row {
    const char* name;
    std::function<void(FilterJob&)> arrange;
    HRESULT expected;
  };
  const Row rows[] = {
      {"RequestReader fails", [](FilterJob& job) {
         job.communicator()->Switches().FailNthCall("RequestReader", 1, E_ACCESSDENIED);
       }, E_ACCESSDENIED},
      {"RequestWriter fails", [](FilterJob& job) {
         job.communicator()->Switches().FailNthCall("RequestWriter", 1, E_HANDLE);
       }, E_HANDLE},
      {"null reader", [](FilterJob& job) { job.communicator()->SetReader(nullptr); }, E_UNEXPECTED},
      {"null writer", [](FilterJob& job) { job.communicator()->SetWriter(nullptr); }, E_UNEXPECTED},
      {"reader is no document provider", [](FilterJob& job) {
         // The writer is not null but does not offer the provider interface, so this row gets past
         // the null check and fails in the interface query, with E_NOINTERFACE instead of
         // E_UNEXPECTED.
         job.communicator()->SetReader(Ref<IUnknown>(job.writer()));
       }, E_NOINTERFACE},
      {"writer is no document consumer", [](FilterJob& job) {
         job.communicator()->SetWriter(Ref<IUnknown>(job.reader()));
       }, E_NOINTERFACE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      FilterJob job;
      job.AddXpsDocument();
      // Must come before Initialize, which is where the communicator is asked for the reader and
      // the writer.
      row.arrange(job);
      Ref<IPrintPipelineFilter> filter = MakeFilter();
      EXPECT_EQ(Initialize(filter.Get(), job), row.expected);
      // Without both ends the run fails with E_FAIL, reported as a cancelled job.
      EXPECT_EQ(Start(filter.Get()), E_FAIL);
      // The report arrives although InitializeFilter failed, so the filter has to keep the control
      // on these failure paths too.
      EXPECT_EQ(job.control()->ShutdownReasons(), std::vector<HRESULT>{kPrintCancelled});
      EXPECT_EQ(job.journal()->Count("reader", "GetXpsPart"), 0u);
      EXPECT_TRUE(PTTakeCallRecords().empty()) << "no context is made without both ends";
    }
    EXPECT_EQ(host::memory::LiveObjects(), 0);
    EXPECT_EQ(ModuleLockCount(), 0);
  }
}

TEST(FilterRunTest, StartWithoutInitializeFailsWithoutAControlToTell) {
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  // The same E_FAIL as after a failed InitializeFilter, but no control was ever given, so the run
  // must skip the report and not call through a null pointer.
  EXPECT_EQ(Start(filter.Get()), E_FAIL);
}

TEST(FilterRunTest, AThreadThatCannotJoinTheApartmentEndsTheRunAtOnce) {
  FilterJob job;
  job.AddXpsDocument();
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  // Initialize has already written its own calls to the journal, so the run is judged by growth
  // from here and not by an empty journal.
  const std::size_t callsBefore = job.journal()->Size();
  // Armed after Initialize so that the first CoInitializeEx to follow is the one the run makes on
  // its new thread.
  platform::faults::FailNthCall(platform::faults::Call::CoInitializeEx, 1, E_OUTOFMEMORY);
  EXPECT_EQ(Start(filter.Get()), E_OUTOFMEMORY);
  platform::faults::ClearFailures();
  // Nothing else is called: no properties, no provider, no part, no report, no CloseSender.
  EXPECT_EQ(job.journal()->Size(), callsBefore) << job.journal()->Dump();
  EXPECT_TRUE(PTTakeCallRecords().empty());
}

TEST(FilterRunTest, ApartmentsOfTheCallingThread) {
  struct Row {
    const char* name;
    DWORD joinFirst;  // how the thread joined before StartOperation
    int kindAfter;    // 1 multithreaded, 2 single-threaded
  };
  const Row rows[] = {
      {"already single-threaded: the run goes on there", COINIT_APARTMENTTHREADED, 2},
      {"already multithreaded: joined once more and left once", COINIT_MULTITHREADED, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FilterJob job;
    job.AddXpsDocument();
    Ref<IPrintPipelineFilter> filter = MakeFilter();
    ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
    HRESULT result = E_UNEXPECTED;
    // None of the kinds 0, 1 and 2, so a value left unset cannot be mistaken for a result.
    int kind = -1;
    ULONG joins = 0;
    std::thread run([&] {
      CoInitializeEx(nullptr, row.joinFirst);
      result = filter->StartOperation();
      // Read before the thread's own CoUninitialize. One join left means that the run undid
      // exactly what it added: a second multithreaded join must be left again, whereas a refused
      // change of a single-threaded apartment added nothing and must not be balanced.
      kind = CoGetApartmentKindForTesting(&joins);
      CoUninitialize();
    });
    run.join();
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(kind, row.kindAfter);
    EXPECT_EQ(joins, 1u);
    EXPECT_EQ(job.writer()->SentLabels().size(), 1u);
    PTTakeCallRecords();
  }
  // A thread of its own: joined for the run and left afterwards.
  FilterJob job;
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  ASSERT_EQ(Initialize(filter.Get(), job), S_OK);
  int kind = -1;
  std::thread run([&] {
    filter->StartOperation();
    ULONG joins = 0;
    kind = CoGetApartmentKindForTesting(&joins);
  });
  run.join();
  // Kind 0 means that the thread is in no apartment: the run joined one for itself and left it
  // before returning.
  EXPECT_EQ(kind, 0);
  PTTakeCallRecords();
}

}  // namespace
}  // namespace filter_tests
