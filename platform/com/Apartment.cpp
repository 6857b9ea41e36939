// Per-thread apartments: CoInitializeEx and CoUninitialize with real join counts.
#include "ApartmentState.h"
#include "platform/FaultInjection.h"
#include "platform/com/Com.h"

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

enum class Kind { None = 0, Multithreaded = 1, SingleThreaded = 2 };

// The flags that only tune an apartment on the real platform; accepted and ignored.
constexpr DWORD kCOINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD kCOINIT_SPEED_OVER_MEMORY = 0x8;
constexpr DWORD kKnownFlags =
    COINIT_APARTMENTTHREADED | kCOINIT_DISABLE_OLE1DDE | kCOINIT_SPEED_OVER_MEMORY;

struct Apartment {
  Kind kind = Kind::None;
  ULONG joins = 0;
  std::uint64_t id = 0;
  std::vector<std::function<void()>> endings;
};

thread_local Apartment current;
std::atomic<std::uint64_t> lastApartment{0};

}  // namespace

namespace platform::com {

bool ThreadIsInApartment() noexcept { return current.joins != 0; }

std::uint64_t ThisApartment() noexcept { return current.joins != 0 ? current.id : 0; }

void AtApartmentEnd(std::function<void()> ending) {
  if (current.joins == 0) throw std::logic_error("the thread is in no apartment");
  current.endings.push_back(std::move(ending));
}

}  // namespace platform::com

HRESULT CoInitializeEx(void* reserved, DWORD flags) {
  if (reserved != nullptr || (flags & ~kKnownFlags) != 0) return E_INVALIDARG;
  LONG code;
  if (platform::faults::ShouldFail(platform::faults::Call::CoInitializeEx, &code)) return code;
  const Kind wanted =
      (flags & COINIT_APARTMENTTHREADED) != 0 ? Kind::SingleThreaded : Kind::Multithreaded;
  if (current.joins == 0) {
    current.kind = wanted;
    current.joins = 1;
    current.id = ++lastApartment;
    return S_OK;
  }
  if (current.kind != wanted) return RPC_E_CHANGED_MODE;
  if (current.joins == ~ULONG{0}) return E_UNEXPECTED;  // one more could never be matched
  ++current.joins;
  return S_FALSE;
}

void CoUninitialize() {
  if (current.joins == 0) return;  // unbalanced: there is nothing to leave
  if (--current.joins != 0) return;
  current.kind = Kind::None;
  current.id = 0;
  // Taken out first: an ending may join a new apartment, whose own endings are its own.
  std::vector<std::function<void()>> endings = std::move(current.endings);
  current.endings.clear();
  for (auto ending = endings.rbegin(); ending != endings.rend(); ++ending) (*ending)();
}

int CoGetApartmentKindForTesting(ULONG* count) {
  if (count != nullptr) *count = current.joins;
  return static_cast<int>(current.kind);
}
