// The process-wide registry of in-process classes behind CoCreateInstance.
#include <mutex>
#include <vector>

#include "ApartmentState.h"
#include "platform/FaultInjection.h"
#include "platform/com/Com.h"

namespace {

constexpr DWORD kKnownContexts = CLSCTX_ALL;

struct Registration {
  DWORD cookie;
  CLSID clsid;
  IUnknown* factory;  // one reference, held until revoked
  DWORD context;
  DWORD flags;
  bool used;  // a single-use registration that has made its one object
};

struct Registry {
  std::mutex lock;
  std::vector<Registration> entries;  // in order of registration
  DWORD nextCookie = 1;
};

// Created on first use, so that a component may register from its own static
// initialiser whatever the order of initialisation. Never destroyed: a factory still
// registered at exit is not released after the code it lives in may have gone.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Takes a reference to the factory of the newest registration of `clsid` that serves
// `context`, and its cookie; null when there is none. A single-use registration is
// taken out of view at once, so that two threads cannot both use it.
IUnknown* FindFactory(REFCLSID clsid, DWORD context, DWORD* cookie) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  for (auto it = registry.entries.rbegin(); it != registry.entries.rend(); ++it) {
    if (!IsEqualCLSID(it->clsid, clsid) || (it->context & context) == 0 || it->used) continue;
    if (it->flags == REGCLS_SINGLEUSE) it->used = true;
    it->factory->AddRef();
    *cookie = it->cookie;
    return it->factory;
  }
  return nullptr;
}

// A single-use registration whose one creation failed may be used again.
void GiveBackSingleUse(DWORD cookie) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  for (auto& entry : registry.entries) {
    if (entry.cookie == cookie) entry.used = false;
  }
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie) {
  if (cookie == nullptr) return E_INVALIDARG;
  *cookie = 0;
  if (factory == nullptr || (context & kKnownContexts) == 0 || (context & ~kKnownContexts) != 0 ||
      (flags != REGCLS_SINGLEUSE && flags != REGCLS_MULTIPLEUSE)) {
    return E_INVALIDARG;
  }
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  try {
    registry.entries.push_back({registry.nextCookie, clsid, factory, context, flags, false});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  factory->AddRef();
  *cookie = registry.nextCookie++;
  if (registry.nextCookie == 0) registry.nextCookie = 1;  // 0 is never a cookie
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* factory = nullptr;
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
      if (it->cookie == cookie) {
        factory = it->factory;
        registry.entries.erase(it);
        break;
      }
    }
  }
  if (factory == nullptr) return E_INVALIDARG;
  factory->Release();  // outside the lock: the factory's destructor may call back in
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  LONG code;
  if (platform::faults::ShouldFail(platform::faults::Call::CoCreateInstance, &code)) return code;
  const platform::faults::SweepContext inside("CoCreateInstance");
  if ((context & kKnownContexts) == 0) return E_INVALIDARG;
  if (!platform::com::ThreadIsInApartment()) return CO_E_NOTINITIALIZED;

  DWORD cookie = 0;
  IUnknown* registered = FindFactory(clsid, context, &cookie);
  if (registered == nullptr) return REGDB_E_CLASSNOTREG;
  IClassFactory* factory = nullptr;
  HRESULT hr = registered->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
  registered->Release();
  if (SUCCEEDED(hr) && factory == nullptr) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) {
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
  }
  if (FAILED(hr)) {
    // Whatever a failing factory left there, the caller gets no pointer it could misuse.
    *object = nullptr;
    GiveBackSingleUse(cookie);
  }
  return hr;
}
