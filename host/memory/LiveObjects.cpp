/*
 * Holds the total of live objects in a function-local static, ready even for objects made during
 * static initialization.
 */
#include "host/memory/LiveObjects.h"

namespace host::memory {

namespace detail {
std::atomic<long>& TotalLiveObjects() {
  static std::atomic<long> total{0};
  return total;
}
}  // namespace detail

long LiveObjects() { return detail::TotalLiveObjects().load(); }

}  // namespace host::memory
