// The fault sweep: a representative job run once clean to number its fault points (calls
// on the pipeline's objects, platform calls, imaging calls, allocations), then once for
// each k with exactly the k-th failing, each run checked against what the reporting
// rules give for a failure of that kind.
//
// What is swept: every pipeline, platform and imaging point of StartOperation's thread
// (the job starts no thread of its own: the imaging component's conversion helpers serve
// only profiles of five inks or more), and its allocations through operator new (memory
// the C libraries take with malloc is theirs to check). The host's own work inside a
// pipeline call is the pipeline's, not a fault point. Every point is swept, in the
// AddressSanitizer build too; in the ThreadSanitizer build allocations are swept at a
// stride (every kAllocationStride-th, each part of the sweep at another offset), every
// other point always.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FilterTestSupport.h"
#include "ImageTestSupport.h"
#include "SampleJob.h"
#include "SweptImaging.h"
#include "platform/FaultInjection.h"
#include "platform/security/Security.h"
#include "server/ModuleExports.h"
#include "server/ModuleLock.h"

namespace filter_tests {
namespace {

using host::memory::Utf8;
using platform::faults::FaultKind;
using platform::faults::FaultPoint;

// ThreadSanitizer makes every run several times slower than AddressSanitizer does.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kAllocationStride = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr unsigned kAllocationStride = 4;
#else
constexpr unsigned kAllocationStride = 1;
#endif
#else
constexpr unsigned kAllocationStride = 1;
#endif

// What a pipeline or imaging call is failed with.
constexpr HRESULT kCallFailure = E_ACCESSDENIED;

const HdPhotoImage& RgbImage() {
  static const HdPhotoImage image = MakeHdPhoto("24bppRGB", 37, 23);
  return image;
}

const HdPhotoImage& GrayImage() {
  static const HdPhotoImage image = MakeHdPhoto("8bppGray", 37, 23);
  return image;
}

// The job the issue names: a sequence with its ticket, two documents, pages with shared
// and distinct tickets, HD Photo images on two pages, a discard-control part.
struct SweepJob {
  FilterJob job;
  Ref<host::memory::FixedPage> sharedPage1;  // ticket A, an image named absolutely
  Ref<host::memory::FixedPage> sharedPage2;  // ticket A again
  Ref<host::memory::FixedPage> distinctPage;  // ticket B, an image named relatively

  SweepJob() {
    job.AddXpsDocument();
    job.AddSequence()->SetTicket(job.MakeTicket(u"/FixedDocumentSequence_PT.xml", SequenceTicket()));
    job.AddFixedDocument(u"/Documents/1/FixedDocument.fdoc")
        ->SetTicket(job.MakeTicket(u"/Documents/1/FixedDocument_PT.xml", PageTicket()));
    const auto ticketA = job.MakeTicket(u"/Documents/1/Pages/PT_A.xml", PageTicket());
    sharedPage1 = job.AddPage(u"/Documents/1/Pages/1.fpage",
                              FixedPageOf(ImageBrush("/Documents/1/Resources/Images/rgb.wdp")));
    sharedPage1->SetTicket(ticketA);
    job.AddImage(sharedPage1, u"/Documents/1/Resources/Images/rgb.wdp", host::memory::kHdPhotoContentType,
                 RgbImage().bytes);
    sharedPage2 = job.AddPage(u"/Documents/1/Pages/2.fpage", FixedPageOf(""));
    sharedPage2->SetTicket(ticketA);
    job.AddFixedDocument(u"/Documents/2/FixedDocument.fdoc");
    distinctPage = job.AddPage(u"/Documents/2/Pages/1.fpage", FixedPageOf(ImageBrush("../Resources/gray.wdp")));
    distinctPage->SetTicket(job.MakeTicket(u"/Documents/2/Pages/PT_B.xml", PageTicket()));
    job.AddImage(distinctPage, u"/Documents/2/Resources/gray.wdp", host::memory::kHdPhotoContentType,
                 GrayImage().bytes);
    // A dictionary that names the image too: made anew through the writer.
    distinctPage->AddResource(host::memory::ResourceDictionaryPart::Create(
        job.journal(), u"/Documents/2/Resources/d.dict",
        "<ResourceDictionary><ImageBrush x:Key=\"g\" ImageSource=\"gray.wdp\"/></ResourceDictionary>"));
    job.AddDiscardControl();
  }
};

// Everything one run showed, taken before the job is let go.
struct RunResult {
  HRESULT result = E_UNEXPECTED;
  std::vector<HRESULT> reasons;
  unsigned closeSenderCalls = 0;
  HANDLE tokenAfter = nullptr;
  std::vector<std::string> sent;
  std::vector<std::string> newParts;
  // What left the filter: each sent part's and each new part's label and content, GUIDs
  // left out.
  std::vector<std::pair<std::string, std::string>> output;
  bool sentAfterClose = false;
  // After the job and the filter were let go:
  long liveObjects = 0;
  LONG imagingObjects = 0;
  LONG moduleLocks = 0;
  HRESULT canUnload = S_FALSE;
  size_t openProviders = 0;
  platform::faults::SweepRecord sweep;
  unsigned shutdownAt = 0;  // points numbered when the shutdown came; 0 for none
};

std::string WithoutGuids(const std::string& text) {
  static const std::regex guid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  return std::regex_replace(text, guid, "GUID");
}

std::vector<std::pair<std::string, std::string>> OutputOf(host::memory::Writer& writer) {
  std::vector<std::pair<std::string, std::string>> output;
  for (const host::memory::SentPart& part : writer.Sent()) {
    output.emplace_back(part.label, part.object != nullptr ? WithoutGuids(part.object->ContentText()) : "");
  }
  for (const host::memory::NewPart& part : writer.NewParts()) {
    // An image's bytes hold no GUID, and are no text for the search.
    const std::string content = part.object->ContentText();
    output.emplace_back(WithoutGuids(Utf8(part.uri)),
                        IsEqualGUID(part.kind, IID_IPartImage) ? content : WithoutGuids(content));
  }
  return output;
}

RunResult RunSweptJob(unsigned failAt, bool shutdownDuringJob) {
  RunResult run;
  {
    SweepJob sample;
    Ref<IPrintPipelineFilter> filter = MakeFilter();
    if (FAILED(Initialize(filter.Get(), sample.job))) {
      ADD_FAILURE() << "InitializeFilter";
      return run;
    }
    // The shutdown comes when the page with the first image asks for its ticket, so that
    // the page goes on (its ticket, its image, its send) with the flag set.
    if (shutdownDuringJob) {
      sample.sharedPage1->Switches().OnCall("GetPrintTicket", [&](unsigned) {
        run.shutdownAt = platform::faults::SweepPointsNumbered();
        filter->ShutdownOperation();
      });
    }
    platform::faults::StartSweep(failAt, kCallFailure);
    std::thread pipeline([&] {
      platform::faults::SetThreadTakesPartInSweep(true);
      run.result = filter->StartOperation();
      platform::faults::SetThreadTakesPartInSweep(false);
      run.tokenAfter = GetCallerToken();
      // Put right for the next run whatever this one left.
      SetThreadToken(nullptr, nullptr);
    });
    pipeline.join();
    run.sweep = platform::faults::StopSweep();
    run.reasons = sample.job.control()->ShutdownReasons();
    // Failed ones included: a CloseSender that fails was still called.
    run.closeSenderCalls = sample.job.writer()->Switches().Calls("CloseSender");
    run.sent = sample.job.writer()->SentLabels();
    for (const host::memory::NewPart& part : sample.job.writer()->NewParts()) {
      run.newParts.push_back(Utf8(part.uri).substr(0, 10));
    }
    run.output = OutputOf(*sample.job.writer());
    PTTakeCallRecords();
  }
  run.liveObjects = host::memory::LiveObjects();
  run.imagingObjects = SweptImaging::LiveObjects();
  run.moduleLocks = ModuleLockCount();
  run.canUnload = DllCanUnloadNow();
  run.openProviders = PTTakeOpenProviders();
  return run;
}

// A point's description with the GUIDs of new part names left out: they differ from run
// to run.
std::string Normalized(const FaultPoint& point) { return WithoutGuids(point.Describe()); }

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The operation of a pipeline or imaging point: what follows the label's last dot.
std::string_view OperationOf(const FaultPoint& point) {
  const std::string_view name = point.name;
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool IsPlatformCall(const FaultPoint& point, std::string_view call) {
  return point.kind == FaultKind::Platform && point.name == call;
}

// What the rules give for a failure at one point.
struct Expected {
  HRESULT failure = S_OK;     // the run's failure; S_OK when the failure is ignored
  bool mayBeIgnored = false;  // a failure whose result the caller may drop
  bool beforeTheRun = false;  // CoInitializeEx: nothing else is called
};

Expected ExpectedFor(const std::vector<FaultPoint>& points, std::size_t index) {
  const FaultPoint& point = points[index];
  const FaultPoint* previous = index > 0 ? &points[index - 1] : nullptr;
  Expected expected;
  switch (point.kind) {
    case FaultKind::Pipeline:
    case FaultKind::Imaging: {
      const std::string_view operation = OperationOf(point);
      // Results the rules drop: CloseSender's, a write stream's Close, the iterator's
      // Reset, RequestShutdown's. (A failing Next ends the listing: an iterator that did
      // not move would show the same image again.)
      if (operation == "CloseSender" || operation == "Close" || operation == "Reset" ||
          operation == "RequestShutdown") {
        return expected;
      }
      expected.failure = kCallFailure;
      return expected;
    }
    case FaultKind::Allocation:
      // An exception while an image's record joins the page's list is E_FAIL; the record
      // is appended right after its GUID is drawn.
      if (point.context.empty() && previous != nullptr && IsPlatformCall(*previous, "CoCreateGuid") &&
          points[index - 1].context.empty()) {
        expected.failure = E_FAIL;
      } else {
        expected.failure = E_OUTOFMEMORY;
      }
      return expected;
    case FaultKind::Platform:
      break;
  }
  using platform::faults::Call;
  const auto is = [&](Call call) { return point.name == platform::faults::CallName(call); };
  const LONG code = [&] {
    for (int call = 0; call < static_cast<int>(Call::Count); ++call) {
      if (is(static_cast<Call>(call))) return platform::faults::SweepFailureCode(static_cast<Call>(call));
    }
    return static_cast<LONG>(E_FAIL);
  }();
  if (is(Call::CoInitializeEx)) {
    expected.failure = code;
    expected.beforeTheRun = true;
  } else if (is(Call::SysAllocString)) {
    // A shared string's copy of its text raises the COM support's error, which the
    // failure convention turns into E_UNEXPECTED; the record is allocated just before.
    // Elsewhere a BSTR that cannot be had is memory that is lacking.
    expected.failure = previous != nullptr && previous->kind == FaultKind::Allocation ? E_UNEXPECTED : E_OUTOFMEMORY;
  } else if (is(Call::StringFromGUID2) || is(Call::UuidToStringW) || is(Call::RpcStringFreeW)) {
    expected.failure = E_FAIL;
  } else if (is(Call::SetThreadToken)) {
    expected.failure = HRESULT_FROM_WIN32(static_cast<DWORD>(code));
  } else if (is(Call::WideCharToMultiByte)) {
    // A name that cannot be put in the markup's encoding fails the page; a name's
    // comparison key that cannot be made leaves it matched by its exact spelling.
    expected.failure = E_FAIL;
    expected.mayBeIgnored = true;
  } else if (is(Call::StreamSeek) && point.context.empty()) {
    // Taking a stream's size rewinds it and drops the rewind's result.
    expected.failure = code;
    expected.mayBeIgnored = true;
  } else {
    expected.failure = code;
  }
  return expected;
}

// Whether a run whose failure was dropped made what the clean run made. A part whose write
// stream failed to close keeps what the pipeline kept of it (the filter does not look at
// Close's result): that part alone is not compared.
bool SameOutput(const RunResult& run, const RunResult& clean, const FaultPoint& point) {
  std::string unclosed;
  if (point.kind == FaultKind::Pipeline && OperationOf(point) == "Close") {
    unclosed = WithoutGuids(point.name.substr(0, point.name.size() - std::string_view(".Close").size()));
  }
  const auto compared = [&](const RunResult& r) {
    auto output = r.output;
    std::erase_if(output, [&](const auto& part) { return part.first == unclosed; });
    return output;
  };
  return compared(run) == compared(clean);
}

// How many parts a clean run had sent before the point numbered `k` (1-based).
std::size_t SendsBefore(const std::vector<FaultPoint>& clean, unsigned k) {
  std::size_t sends = 0;
  for (unsigned i = 0; i + 1 < k && i < clean.size(); ++i) {
    if (clean[i].kind == FaultKind::Pipeline && OperationOf(clean[i]).starts_with("Send")) ++sends;
  }
  return sends;
}

class FaultSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before the runs: the images' own encoding is no part of the job.
    RgbImage();
    GrayImage();
  }
  SweptImaging imaging;
};

// One sweep over k in [first, last] of the job's points, with or without a shutdown.
void Sweep(bool shutdownDuringJob, unsigned part, unsigned parts) {
  // The first job of a printer reads its documents, which later jobs share: the clean
  // run that numbers the points is a later one.
  RunSweptJob(0, shutdownDuringJob);
  const RunResult clean = RunSweptJob(0, shutdownDuringJob);
  ASSERT_EQ(clean.result, S_OK);
  ASSERT_TRUE(clean.reasons.empty());
  ASSERT_EQ(clean.closeSenderCalls, 1u);
  ASSERT_EQ(clean.liveObjects, 0);
  ASSERT_EQ(clean.openProviders, 0u);
  const std::vector<FaultPoint>& points = clean.sweep.points;
  ASSERT_GT(points.size(), 100u);
  if (shutdownDuringJob) {
    ASSERT_GT(clean.shutdownAt, 0u);
    ASSERT_LT(clean.sent.size(), 8u) << "the shutdown stops the job before its end";
  } else {
    ASSERT_EQ(clean.sent.size(), 8u);
  }

  const unsigned total = static_cast<unsigned>(points.size());
  const unsigned first = total * part / parts + 1;
  const unsigned last = total * (part + 1) / parts;
  unsigned swept = 0;
  unsigned allocations = 0;
  for (unsigned k = first; k <= last; ++k) {
    const FaultPoint& point = points[k - 1];
    if (point.kind == FaultKind::Allocation && (allocations++ + part) % kAllocationStride != 0) {
      continue;
    }
    ++swept;
    const Expected expected = ExpectedFor(points, k - 1);
    SCOPED_TRACE("k = " + std::to_string(k) + " of " + std::to_string(total) + ": " + point.Describe() +
                 (shutdownDuringJob ? ", shutdown during the job" : ""));
    const RunResult run = RunSweptJob(k, shutdownDuringJob);
    ASSERT_TRUE(run.sweep.failed) << "the run did not reach the point the clean run numbered " << k;
    ASSERT_GE(run.sweep.points.size(), k);
    EXPECT_EQ(Normalized(run.sweep.points[k - 1]), Normalized(point)) << "the job is not the same from run to run";

    // The shutdown comes inside the call numbered shutdownAt, before it returns.
    const bool shutdownFirst = shutdownDuringJob && clean.shutdownAt <= k;
    // A failure dropped leaves the job's output as the clean run made it, byte for byte.
    const bool ignoredSeen = run.result == S_OK && run.sent == clean.sent && run.newParts == clean.newParts &&
                             SameOutput(run, clean, point);
    if (expected.failure == S_OK || (expected.mayBeIgnored && ignoredSeen)) {
      // Ignored: the job goes on as if nothing had failed.
      EXPECT_EQ(Hex(run.result), Hex(S_OK));
      EXPECT_TRUE(run.reasons.empty());
      EXPECT_EQ(run.sent, clean.sent);
      EXPECT_EQ(run.newParts, clean.newParts);
      EXPECT_TRUE(SameOutput(run, clean, point)) << "a failure said to be dropped changed what the job made";
    } else {
      const bool restart = expected.failure == kRestartRequired;
      const HRESULT returned = shutdownFirst && !restart && !expected.beforeTheRun ? S_OK : expected.failure;
      EXPECT_EQ(Hex(run.result), Hex(returned));
      std::vector<HRESULT> reasons;
      if (!expected.beforeTheRun && (restart || !shutdownFirst)) {
        reasons.push_back(restart ? kRestartRequired : kPrintCancelled);
      }
      EXPECT_EQ(run.reasons, reasons);
      // Nothing is sent after the failure: exactly the parts sent before it are out.
      EXPECT_EQ(run.sent.size(), SendsBefore(points, k));
    }
    EXPECT_EQ(run.closeSenderCalls, expected.beforeTheRun ? 0u : 1u);
    EXPECT_EQ(run.tokenAfter, nullptr) << "the thread is left on the user's token";
    EXPECT_EQ(run.liveObjects, 0) << "pipeline objects not released";
    EXPECT_EQ(run.imagingObjects, 0) << "imaging objects not released";
    EXPECT_EQ(run.moduleLocks, 0);
    EXPECT_EQ(Hex(run.canUnload), Hex(S_OK));
    const bool closeFailed = IsPlatformCall(point, "PTCloseProvider");
    EXPECT_EQ(run.openProviders, closeFailed ? 1u : 0u) << "a Print Ticket provider left open";
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("[ sweep    ] %s, part %u of %u: %u of the job's %u fault points swept (k %u to %u; allocations "
              "every %u%s)\n",
              shutdownDuringJob ? "shutdown during the job" : "no shutdown", part + 1, parts, swept, total, first,
              last, kAllocationStride, kAllocationStride == 1 ? "" : ", the rest in the other parts' offsets");
}

constexpr unsigned kParts = 2;

TEST_F(FaultSweepTest, EveryFaultPointOfAJobFirstHalf) { Sweep(false, 0, kParts); }
TEST_F(FaultSweepTest, EveryFaultPointOfAJobSecondHalf) { Sweep(false, 1, kParts); }
TEST_F(FaultSweepTest, EveryFaultPointWithAShutdownDuringTheJobFirstHalf) { Sweep(true, 0, kParts); }
TEST_F(FaultSweepTest, EveryFaultPointWithAShutdownDuringTheJobSecondHalf) { Sweep(true, 1, kParts); }

}  // namespace
}  // namespace filter_tests
