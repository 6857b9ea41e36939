/*
 * Makes class factories and, through them, pipeline filters, keeping each new filter in a local
 * holder while it is asked for the wanted interface, so that the caller's reference comes from
 * QueryInterface.
 */
#include "server/FilterClassFactory.h"

#include "common/ComPtr.h"
#include "common/FailureConvention.h"
#include "filter/PipelineFilter.h"
#include "platform/com/Com.h"

HRESULT CreateFilterClassFactory(FilterClassFactory** factory) noexcept try {
  if (factory == nullptr) {
    return E_INVALIDARG;
  }
  *factory = new FilterClassFactory();
  return S_OK;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT FilterClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) noexcept try {
  if (outer != nullptr) {
    return CLASS_E_NOAGGREGATION;
  }
  if (object == nullptr) {
    return E_POINTER;
  }
  ComPtr<PipelineFilter> filter;
  RETURN_IF_FAILED(CreatePipelineFilter(filter.Put()));
  // When the filter does not answer `riid`, releasing the creation reference destroys it.
  return filter->QueryInterface(riid, object);
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT FilterClassFactory::LockServer(BOOL lock) noexcept {
  // The last argument makes the final unlock release COM's hold, which can destroy this factory.
  return CoLockObjectExternal(this, lock, TRUE);
}
