// ComObject: the base of the module's COM classes, holding the use count and answering
// IUnknown for one interface.
#pragma once

#include "platform/com/Interlocked.h"
#include "platform/com/Unknown.h"

// `Interface` declares the class's own operations (pure virtual); `kIid` is its
// identifier. A new object has a use count of 1, owned by its creator. The virtual
// destructor comes after the interface's slots, so the interface's table is what COM
// and the pipeline call.
template <typename Interface, const IID& kIid>
class ComObject : public Interface {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // E_INVALIDARG (not E_POINTER) for a null out-pointer; otherwise the out-pointer is
  // nulled first and only kIid and IID_IUnknown are answered, in that order.
  HRESULT QueryInterface(REFIID riid, void** object) noexcept override {
    if (object == nullptr) {
      return E_INVALIDARG;
    }
    *object = nullptr;
    if (IsEqualIID(riid, kIid) || IsEqualIID(riid, IID_IUnknown)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  ULONG AddRef() noexcept override { return static_cast<ULONG>(InterlockedIncrement(&useCount)); }

  ULONG Release() noexcept override {
    const LONG count = InterlockedDecrement(&useCount);
    if (count == 0) {
      delete this;
    }
    return static_cast<ULONG>(count);
  }

  virtual ~ComObject() = default;

 protected:
  ComObject() noexcept = default;

 private:
  LONG volatile useCount = 1;
};
