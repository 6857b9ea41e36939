// Which modules have asked not to receive thread attach and detach notifications.
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/module/Module.h"
#include "platform/security/Security.h"

namespace {

// Keeps one process-wide set of module handles behind a mutex. One function adds a handle and the
// other looks it up; nothing here removes one, and asking twice for the same module changes
// nothing.
struct Modules {
  std::mutex lock;
  std::unordered_set<HMODULE> withoutThreadCalls;
};

Modules& TheModules() {
  // Built on first use, so a call from another static's constructor still finds a working lock.
  static Modules modules;
  return modules;
}

}  // namespace

BOOL DisableThreadLibraryCalls(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  try {
    Modules& modules = TheModules();
    std::lock_guard guard(modules.lock);
    modules.withoutThreadCalls.insert(module);
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL AreThreadLibraryCallsDisabled(HMODULE module) {
  Modules& modules = TheModules();
  std::lock_guard guard(modules.lock);
  return modules.withoutThreadCalls.contains(module) ? TRUE : FALSE;
}
