// CoLockObjectExternal: a process-wide table of objects held alive from outside.
#include <map>
#include <mutex>
#include <new>

#include "platform/FaultInjection.h"
#include "platform/com/Com.h"

namespace {

// Objects by identity (their IUnknown), with the number of locks; each lock holds one
// reference. Never destroyed, so that an object still locked at exit is not released
// after its code may have gone.
struct LockTable {
  std::mutex lock;
  std::map<IUnknown*, ULONG> locks;
};

LockTable& TheTable() {
  static LockTable* table = new LockTable;
  return *table;
}

}  // namespace

HRESULT CoLockObjectExternal(IUnknown* object, BOOL lock, BOOL lastUnlockReleases) {
  // No marshalling here, so no stub keeps a reference of its own: every unlock gives
  // back the reference its lock took, and the last one always lets go of the object.
  (void)lastUnlockReleases;
  if (object == nullptr) return E_INVALIDARG;
  LONG code;
  if (platform::faults::ShouldFail(platform::faults::Call::CoLockObjectExternal, &code)) return code;

  // Locks are kept per object, not per interface pointer: locking through one
  // interface and unlocking through another must meet.
  IUnknown* identity = nullptr;
  const HRESULT hr = object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (FAILED(hr)) return hr;
  if (identity == nullptr) return E_NOINTERFACE;

  LockTable& table = TheTable();
  bool release = false;
  {
    std::lock_guard guard(table.lock);
    if (lock) {
      try {
        ++table.locks[identity];
      } catch (const std::bad_alloc&) {
        identity->Release();
        return E_OUTOFMEMORY;
      }
      // The reference from QueryInterface stays: it is the one this lock holds.
      return S_OK;
    }
    const auto found = table.locks.find(identity);
    if (found != table.locks.end()) {
      if (--found->second == 0) table.locks.erase(found);
      release = true;
    }
  }
  // Unlocking an object that is not locked does nothing and succeeds.
  identity->Release();  // the QueryInterface reference
  if (release) identity->Release();  // the lock's reference; may destroy the object
  return S_OK;
}
