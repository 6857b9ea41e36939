// Live-instance counts of the in-memory objects: one process-wide count per class and a total.
#pragma once

#include <atomic>

namespace host::memory {

// All live in-memory objects of every class.
long LiveObjects();

namespace detail {
std::atomic<long>& TotalLiveObjects();
}  // namespace detail

// Each class derives from Counted<itself>; T::LiveInstances() is its own count.
template <typename T>
class Counted {
 public:
  static long LiveInstances() { return live_.load(); }

 protected:
  Counted() noexcept {
    ++live_;
    ++detail::TotalLiveObjects();
  }
  Counted(const Counted&) noexcept : Counted() {}
  Counted& operator=(const Counted&) noexcept { return *this; }
  ~Counted() {
    --live_;
    --detail::TotalLiveObjects();
  }

 private:
  static inline std::atomic<long> live_{0};
};

}  // namespace host::memory
