// FilterClassFactory: the class factory that makes the module's filters.
#pragma once

#include "common/ComObject.h"
#include "server/ModuleLock.h"

// Never shared: each request for IID_IClassFactory makes a new one. A live factory
// counts in the module lock count; LockServer leaves that count alone, since the lock
// that COM holds keeps the factory, and so its count, alive.
class FilterClassFactory final : public ComObject<IClassFactory, IID_IClassFactory> {
 public:
  FilterClassFactory() noexcept = default;

  // A new filter answering `riid` in *object. CLASS_E_NOAGGREGATION for an outer object
  // (checked first), E_POINTER for a null out-pointer.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) noexcept override;
  // Locks or unlocks the factory through CoLockObjectExternal and returns its result.
  HRESULT LockServer(BOOL lock) noexcept override;

 private:
  ModuleLock moduleLock;
};

// A new factory with one reference, owned by the caller. E_INVALIDARG for a null
// out-parameter, E_OUTOFMEMORY when it cannot be allocated.
HRESULT CreateFilterClassFactory(FilterClassFactory** factory) noexcept;
