// The module lock count: how many filters and class factories of this module are alive.
#pragma once

#include "platform/com/Types.h"

// Read atomically; 0 means the module may be unloaded.
LONG ModuleLockCount() noexcept;

// Counts one live object for as long as it lives: declare it as the first member of a
// filter or a factory so that it is counted before the other members are set and
// uncounted after they have been released.
class ModuleLock {
 public:
  ModuleLock() noexcept;
  ~ModuleLock();
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
};
