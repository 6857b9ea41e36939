// Failure switches for tests: make the Nth call of a platform operation fail with a code,
// and the sweep that numbers every fault point of a job across kinds and fails one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Types.h"

namespace platform::faults {

enum class Call {
  SysAllocString,         // SysAllocString and SysAllocStringLen: return null
  CoCreateGuid,           // HRESULT
  StringFromGUID2,        // returns 0; the code is ignored
  UuidToStringW,          // RPC status
  RpcStringFreeW,         // RPC status
  CreateStreamOnHGlobal,  // HRESULT
  StreamRead,             // HRESULT, memory streams
  StreamWrite,            // HRESULT, memory streams
  StreamSeek,             // HRESULT, memory streams
  StreamCopyTo,           // HRESULT, memory streams
  StreamCommit,           // HRESULT, memory streams
  SetThreadToken,         // returns FALSE with the code as the last error
  CoCreateInstance,       // HRESULT
  WideCharToMultiByte,    // returns 0 with the code as the last error
  PTOpenProvider,         // HRESULT
  PTCloseProvider,        // HRESULT
  PTMergeAndValidatePrintTicket,  // HRESULT
  CoInitializeEx,         // HRESULT; the thread's apartment is left as it was
  CoLockObjectExternal,   // HRESULT; no lock taken or given back
  StreamSetSize,          // HRESULT, memory streams
  Count
};

// The operation's name, as the platform spells it ("StreamRead" is IStream::Read).
const char* CallName(Call call);

// The nth call of `call` from now on (1 = the very next one) fails with `code`. Several
// failures may be armed for one operation. Process-wide: tests that arm failures must
// not run platform calls on other threads meanwhile.
void FailNthCall(Call call, unsigned nth, LONG code);
void ClearFailures();

// For platform code: counts the call and tells whether it must fail, and with which code.
// A running sweep (below) numbers the call as a fault point too.
bool ShouldFail(Call call, LONG* code);

// --- The sweep --------------------------------------------------------------------------
// One numbering of the fault points of a job, whatever their kind, so that one loop can
// fail "the k-th fallible call" for every k. Only threads that take part are counted (the
// run's thread, marked by the test, and threads it starts, marked by the test program),
// and a taking-part thread stops counting while paused: the host's own work inside a
// pipeline call, and test hooks, are not the job's.

enum class FaultKind {
  Platform,    // a platform call (ShouldFail above)
  Pipeline,    // a call on a pipeline object of the host
  Imaging,     // a call on an imaging component object
  Allocation,  // operator new
};
const char* FaultKindName(FaultKind kind);

struct FaultPoint {
  FaultKind kind;
  std::string name;     // "CreateStreamOnHGlobal", "writer.SendFixedPage", "new 4096"
  std::string context;  // the component call it was reached inside, or empty
  std::string Describe() const;
};

// Starts numbering from 1; the point numbered `failAt` fails, none when it is 0.
// A pipeline point that fails gives `pipelineFailure`; platform points give their own
// code (SweepFailureCode). Process-wide; one sweep at a time.
void StartSweep(unsigned failAt, HRESULT pipelineFailure);
struct SweepRecord {
  std::vector<FaultPoint> points;  // every point numbered, in order
  bool failed = false;             // the point numbered failAt was reached and failed
};
SweepRecord StopSweep();
// How many points the running sweep has numbered so far.
unsigned SweepPointsNumbered();

// The code a platform call is failed with by the sweep: one a real call of that kind
// can give (for calls that return no HRESULT, the last error or RPC status it sets).
LONG SweepFailureCode(Call call);

// Whether a running sweep counts fault points on the calling thread now.
bool ThreadTakesPartInSweep();
// Marks the calling thread as taking part (or not) in every sweep.
void SetThreadTakesPartInSweep(bool takesPart);

// While one lives, the calling thread's fault points are not counted. Nestable.
class SweepPause {
 public:
  SweepPause() noexcept;
  ~SweepPause();
  SweepPause(const SweepPause&) = delete;
  SweepPause& operator=(const SweepPause&) = delete;
};

// While one lives, points reached on the calling thread are noted as inside `name`
// (which must outlive it), so that a failure inside a component can be told from a
// failure of the component's own call. Nestable; the innermost is noted.
class SweepContext {
 public:
  explicit SweepContext(const char* name) noexcept;
  ~SweepContext();
  SweepContext(const SweepContext&) = delete;
  SweepContext& operator=(const SweepContext&) = delete;

 private:
  const char* outer;
};

// For fault points: numbers this point when the calling thread is counted, and tells
// whether it is the one to fail. The point is named `name`, then `detail` if any
// ("writer" "SendFixedPage" is "writer.SendFixedPage"), so that a caller need not make
// the text itself: the sweep's own records are made paused. `pipelineFailure` receives
// the sweep's code for pipeline points.
bool SweepFails(FaultKind kind, std::string_view name, std::string_view detail = {},
                HRESULT* pipelineFailure = nullptr) noexcept;

}  // namespace platform::faults
