/*
 * Counts live locks in one variable; swapping 0 for 0 reads it atomically without changing it.
 */
#include "server/ModuleLock.h"

#include "platform/com/Interlocked.h"

namespace {
LONG volatile moduleLockCount = 0;
}  // namespace

LONG ModuleLockCount() noexcept { return InterlockedCompareExchange(&moduleLockCount, 0, 0); }

ModuleLock::ModuleLock() noexcept { InterlockedIncrement(&moduleLockCount); }

ModuleLock::~ModuleLock() { InterlockedDecrement(&moduleLockCount); }
