// The test program's own operator new, so that a test can make one chosen allocation of the
// code under test fail the way a full heap would.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "FilterTestSupport.h"
#include "platform/FaultInjection.h"

namespace {

// Per thread, so that allocations of other threads (a run's, the test framework's) are
// never the ones that fail.
thread_local bool armed = false;
thread_local bool raised = false;
thread_local std::size_t failingSize = 0;

// An allocation is a fault point of a running sweep when the thread takes part.
bool SweepFailsAllocation(std::size_t size) {
  if (!platform::faults::ThreadTakesPartInSweep()) {
    return false;
  }
  char detail[32];
  std::snprintf(detail, sizeof detail, "%zu bytes", size);
  return platform::faults::SweepFails(platform::faults::FaultKind::Allocation, "operator new", detail);
}

void* Allocate(std::size_t size) {
  if (armed && size == failingSize) {
    armed = false;
    raised = true;
    throw std::bad_alloc();
  }
  if (SweepFailsAllocation(size)) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}

}  // namespace

// The array and no-throw forms too: a sanitizer's runtime would otherwise serve them itself.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }

// Paired with the forms above, so that the sanitizers see malloc and free match.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace filter_tests {

void FailNextAllocationOfSize(std::size_t size) {
  failingSize = size;
  raised = false;
  armed = true;
}

bool AllocationFailureRaised() {
  armed = false;
  return std::exchange(raised, false);
}

}  // namespace filter_tests
