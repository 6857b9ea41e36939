// The process-wide settings of the imaging component.
#include "platform/imaging/ImagingLimits.h"

#include "JxrDecoder.h"

#include <mutex>

namespace platform::imaging {
namespace {

std::mutex& LimitsLock() {
  static std::mutex lock;
  return lock;
}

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

void SetDecodingWorkerPath(const char* path) { SetJxrWorkerPath(path != nullptr ? path : ""); }

}  // namespace platform::imaging
