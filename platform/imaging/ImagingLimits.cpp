// The process-wide settings of the imaging component.
#include "platform/imaging/ImagingLimits.h"

#include "JxrDecoder.h"

#include <chrono>
#include <mutex>

#include "platform/com/HResult.h"

namespace platform::imaging {
namespace {

std::mutex& LimitsLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by LimitsLock: use the reference only while that lock is held, which is why
// GetImagingLimits returns a copy.
ImagingLimits& CurrentLimits() {
  static ImagingLimits limits;
  return limits;
}

}  // namespace

ImagingLimits GetImagingLimits() {
  std::lock_guard guard(LimitsLock());
  return CurrentLimits();
}

void SetImagingLimits(const ImagingLimits& limits) {
  std::lock_guard guard(LimitsLock());
  CurrentLimits() = limits;
}

HRESULT SetDecodingWorkerPath(const char* path) {
  // A relative path would name another file once the working directory changed. Whether an
  // executable lies there is checked only when a worker is started.
  if (path != nullptr && path[0] != '\0' && path[0] != '/') return E_INVALIDARG;
  SetJxrWorkerPath(path != nullptr ? path : "");
  return S_OK;
}

void SetDecodingWorkerStallLimit(UINT milliseconds) {
  SetJxrWorkerStallLimit(milliseconds != 0 ? std::chrono::milliseconds(milliseconds) : kDefaultJxrWorkerStallLimit);
}

UINT GetDecodingWorkerStallLimit() { return static_cast<UINT>(JxrWorkerStallLimit().count()); }

}  // namespace platform::imaging

namespace platform::imaging {

// 0 leaves the choice to the decoder: XPSFILTER_DECODING_WORKERS if that holds 1 to 16, else the
// processors this process may use, at most eight. The getter then returns 0, not the number
// chosen.
void SetDecodingWorkersPerImage(UINT workers) { SetJxrBandWorkers(workers); }

UINT GetDecodingWorkersPerImage() { return JxrBandWorkers(); }

void SetDecodingRowMemory(ULONGLONG bytes) { SetJxrRowMemory(bytes != 0 ? bytes : kDefaultJxrRowMemory); }

ULONGLONG GetDecodingRowMemory() { return JxrRowMemory(); }

}  // namespace platform::imaging
