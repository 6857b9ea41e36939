/*
 * Answers a request for the filter's class with a newly made factory or filter. Both go through
 * HandOut, which is told what to make by the creation function it is given. Whether the module may
 * be unloaded is read from the module lock count.
 */
#include "server/ModuleExports.h"

#include "common/ComPtr.h"
#include "common/FailureConvention.h"
#include "filter/PipelineFilter.h"
#include "platform/module/Module.h"
#include "server/FilterClassFactory.h"
#include "server/FilterIdentifiers.h"
#include "server/ModuleLock.h"

namespace {

// Makes an object with `create` and hands it out through its own QueryInterface, so the
// caller ends up with the object's only reference.
template <typename T, typename Create>
HRESULT HandOut(Create create, REFIID riid, void** object) {
  ComPtr<T> made;
  RETURN_IF_FAILED(create(made.Put()));
  // The use count goes from 1 to 2 here and back to 1 when the holder goes; if the interface is
  // refused, it goes from 1 to 0 and the object is destroyed.
  return made->QueryInterface(riid, object);
}

}  // namespace

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) try {
  if (object == nullptr) {
    return E_INVALIDARG;
  }
  if (!IsEqualCLSID(clsid, CLSID_XpsHdPhotoFilter)) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  if (IsEqualIID(riid, IID_IClassFactory)) {
    return HandOut<FilterClassFactory>(CreateFilterClassFactory, riid, object);
  }
  if (IsEqualIID(riid, IID_IPrintPipelineFilter)) {
    return HandOut<PipelineFilter>(CreatePipelineFilter, riid, object);
  }
  return E_NOINTERFACE;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT DllCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
  }
  return TRUE;
}
