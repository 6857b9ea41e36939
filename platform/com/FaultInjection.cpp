// Failure switches: armed failures per operation, counted down call by call; and the
// sweep, one numbering of every fault point across kinds.
#include "platform/FaultInjection.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/HResult.h"

namespace platform::faults {
namespace {

// IStream::Read's own failure, STG_E_READFAULT.
constexpr HRESULT kStreamReadFault = MakeHResult(0x8003001E);

struct Armed {
  unsigned remaining;  // calls to let through before this one fails
  LONG code;
};

// The flag goes up when a failure is armed and comes down only in ClearFailures. Once all armed
// failures are used up it stays up, which costs later calls the lock but changes no result.
struct Table {
  std::mutex lock;
  std::array<std::vector<Armed>, static_cast<size_t>(Call::Count)> armed;
  // Read without the lock first: every stream call of every job asks, and nearly always
  // nothing is armed.
  std::atomic<bool> any{false};
};

Table& TheTable() {
  static Table table;
  return table;
}

// Indexed by the value of Call, so the order must follow the enumeration. A name missing at the
// end would compile and leave a null pointer.
constexpr std::array<const char*, static_cast<size_t>(Call::Count)> kCallNames = {
    "SysAllocString", "CoCreateGuid",   "StringFromGUID2", "UuidToStringW",
    "RpcStringFreeW", "CreateStreamOnHGlobal", "IStream::Read", "IStream::Write",
    "IStream::Seek",  "IStream::CopyTo", "IStream::Commit", "SetThreadToken",
    "CoCreateInstance", "WideCharToMultiByte", "PTOpenProvider", "PTCloseProvider",
    "PTMergeAndValidatePrintTicket", "CoInitializeEx", "CoLockObjectExternal", "IStream::SetSize",
};

// Points are numbered from 1, so a failAt of 0 matches none: such a sweep records every point it
// meets and fails nothing.
struct Sweep {
  std::mutex lock;
  unsigned failAt = 0;
  HRESULT pipelineFailure = E_FAIL;
  SweepRecord record;
};

// Read on every allocation of the process, so kept apart from the sweep's lock.
std::atomic<bool> sweepRunning{false};

Sweep& TheSweep() {
  // Never destroyed: allocations made while the process exits still ask about it.
  static Sweep* sweep = new Sweep;
  return *sweep;
}

// Threads stay out of a sweep until they opt in.
thread_local bool tTakesPart = false;
// A count rather than a flag, so that pauses can nest.
thread_local unsigned tPauses = 0;
thread_local const char* tContext = nullptr;

}  // namespace

const char* CallName(Call call) {
  return call < Call::Count ? kCallNames[static_cast<size_t>(call)] : "(no call)";
}

void FailNthCall(Call call, unsigned nth, LONG code) {
  if (nth == 0 || call >= Call::Count) return;
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  // Arming the third call stores 2: two calls count it down, and the third finds 0 and fails.
  table.armed[static_cast<size_t>(call)].push_back({nth - 1, code});
  table.any = true;
}

void ClearFailures() {
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  for (auto& list : table.armed) list.clear();
  table.any = false;
}

// The sweep is asked first. When it fails the call, the armed countdowns do not move.
bool ShouldFail(Call call, LONG* code) {
  if (call >= Call::Count) return false;
  if (SweepFails(FaultKind::Platform, kCallNames[static_cast<size_t>(call)])) {
    if (code != nullptr) *code = SweepFailureCode(call);
    return true;
  }
  Table& table = TheTable();
  if (!table.any.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(table.lock);
  // ClearFailures may have run between the first look and taking the lock.
  if (!table.any) return false;
  auto& list = table.armed[static_cast<size_t>(call)];
  bool fail = false;
  // Each armed entry counts this call, even after another has fired, so each keeps its own
  // distance from the moment of arming. With the first and third calls armed, call 1 fails, call 2
  // passes and call 3 fails. Two entries due together are both used up by one failure, with the
  // code of the one armed first.
  for (auto it = list.begin(); it != list.end();) {
    if (it->remaining == 0) {
      if (!fail && code != nullptr) *code = it->code;
      fail = true;
      it = list.erase(it);
    } else {
      --it->remaining;
      ++it;
    }
  }
  return fail;
}

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::Platform: return "platform call";
    case FaultKind::Pipeline: return "pipeline call";
    case FaultKind::Imaging: return "imaging call";
    case FaultKind::Allocation: return "allocation";
  }
  return "fault point";
}

std::string FaultPoint::Describe() const {
  std::string text = std::string(FaultKindName(kind)) + " " + name;
  if (!context.empty()) text += " inside " + context;
  return text;
}

// Codes take the form in which each operation reports failure: some are HRESULTs, others plain
// Win32 or RPC status values. A new Call needs a case here, or it falls back to E_FAIL.
LONG SweepFailureCode(Call call) {
  switch (call) {
    case Call::SysAllocString:
    case Call::StringFromGUID2: return 0;  // these report nothing but their null result
    case Call::CoCreateGuid: return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    case Call::UuidToStringW: return RPC_S_OUT_OF_MEMORY;
    case Call::RpcStringFreeW: return RPC_S_INVALID_ARG;
    case Call::CreateStreamOnHGlobal: return E_OUTOFMEMORY;
    case Call::StreamRead: return kStreamReadFault;
    case Call::StreamWrite:
    case Call::StreamCopyTo:
    case Call::StreamCommit:
    case Call::StreamSetSize: return STG_E_MEDIUMFULL;
    case Call::StreamSeek: return STG_E_INVALIDFUNCTION;
    case Call::SetThreadToken: return ERROR_ACCESS_DENIED;
    case Call::CoCreateInstance: return REGDB_E_CLASSNOTREG;
    case Call::WideCharToMultiByte: return ERROR_NO_UNICODE_TRANSLATION;
    case Call::PTOpenProvider: return HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME);
    case Call::PTCloseProvider: return E_HANDLE;
    case Call::PTMergeAndValidatePrintTicket: return E_PRINTCAPABILITIES_FORMAT;
    case Call::CoInitializeEx: return E_OUTOFMEMORY;
    case Call::CoLockObjectExternal: return E_OUTOFMEMORY;
    case Call::Count: break;
  }
  return E_FAIL;
}

void StartSweep(unsigned failAt, HRESULT pipelineFailure) {
  Sweep& sweep = TheSweep();
  // The pause comes before the lock: an allocation made here by a thread taking part would
  // otherwise enter SweepFails and ask for the same non-recursive mutex.
  SweepPause pause;
  std::lock_guard guard(sweep.lock);
  sweep.failAt = failAt;
  sweep.pipelineFailure = pipelineFailure;
  sweep.record = SweepRecord{};
  // Raised last and under the lock, which SweepFails takes before it looks at the settings.
  sweepRunning.store(true);
}

SweepRecord StopSweep() {
  Sweep& sweep = TheSweep();
  SweepPause pause;
  std::lock_guard guard(sweep.lock);
  sweepRunning.store(false);
  // Hands the record over and leaves an empty one, so SweepPointsNumbered gives 0 afterwards.
  return std::exchange(sweep.record, SweepRecord{});
}

unsigned SweepPointsNumbered() {
  Sweep& sweep = TheSweep();
  std::lock_guard guard(sweep.lock);
  return static_cast<unsigned>(sweep.record.points.size());
}

bool ThreadTakesPartInSweep() { return tTakesPart && tPauses == 0; }

void SetThreadTakesPartInSweep(bool takesPart) { tTakesPart = takesPart; }

SweepPause::SweepPause() noexcept { ++tPauses; }
SweepPause::~SweepPause() { --tPauses; }

// Contexts nest per thread, each restoring the one outside it. Only the pointer is kept, so the
// name must outlive the scope.
SweepContext::SweepContext(const char* name) noexcept : outer(tContext) { tContext = name; }
SweepContext::~SweepContext() { tContext = outer; }

// Records the point under the next number, then decides whether it is the one to fail. The try
// block covers the whole body because an exception leaving a noexcept function would end the
// process.
bool SweepFails(FaultKind kind, std::string_view name, std::string_view detail,
                HRESULT* pipelineFailure) noexcept try {
  if (!sweepRunning.load(std::memory_order_relaxed) || !ThreadTakesPartInSweep()) return false;
  Sweep& sweep = TheSweep();
  // The record's own allocations are the sweep's, not the job's.
  SweepPause pause;
  std::lock_guard guard(sweep.lock);
  // StopSweep may have run since the unlocked look, and its record must not gain points
  // afterwards.
  if (!sweepRunning.load()) return false;
  std::string named(name);
  if (!detail.empty()) {
    named += kind == FaultKind::Allocation ? ' ' : '.';
    named += detail;
  }
  sweep.record.points.push_back({kind, std::move(named), tContext != nullptr ? tContext : ""});
  // Filled in for points that pass too, so the caller must go by the return value.
  if (pipelineFailure != nullptr) *pipelineFailure = sweep.pipelineFailure;
  // The size after the push is this point's number: with failAt 3 only the third point fails, and
  // later ones are still recorded.
  if (sweep.record.points.size() != sweep.failAt) return false;
  sweep.record.failed = true;
  return true;
} catch (...) {
  // Only the record's own memory can run out here: the point is left unnumbered.
  return false;
}

}  // namespace platform::faults
