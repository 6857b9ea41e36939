// Per-thread apartments: CoInitializeEx and CoUninitialize with real join counts.
#include "ApartmentState.h"
#include "platform/FaultInjection.h"
#include "platform/com/Com.h"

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
};

thread_local Apartment current;

}  // namespace

namespace platform::com {

bool ThreadIsInApartment() noexcept { return current.joins != 0; }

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
    return S_OK;
  }
  if (current.kind != wanted) return RPC_E_CHANGED_MODE;
  if (current.joins == ~ULONG{0}) return E_UNEXPECTED;  // one more could never be matched
  ++current.joins;
  return S_FALSE;
}

void CoUninitialize() {
  if (current.joins == 0) return;  // unbalanced: there is nothing to leave
  if (--current.joins == 0) current.kind = Kind::None;
}

int CoGetApartmentKindForTesting(ULONG* count) {
  if (count != nullptr) *count = current.joins;
  return static_cast<int>(current.kind);
}
