// The imaging factory, its class object and its registration at load time.
#include "ImagingFactory.h"

#include "JpegBitmapEncoder.h"
#include "PngBitmapEncoder.h"
#include "WmpBitmapDecoder.h"
#include "../com/ApartmentState.h"
#include "platform/com/Com.h"

namespace platform::imaging {
namespace {

// The workers of the calling thread's apartment: made for its first decoder and ended
// with it. A thread that exits inside its apartment ends them as its storage goes.
struct ApartmentWorkers {
  std::uint64_t apartment = 0;
  std::shared_ptr<JxrWorkerPool> pool;
};
thread_local ApartmentWorkers apartmentWorkers;

std::shared_ptr<JxrWorkerPool> WorkersOfApartment(std::uint64_t apartment) {
  if (apartmentWorkers.apartment != apartment) {
    auto pool = std::make_shared<JxrWorkerPool>();
    com::AtApartmentEnd([] {
      const std::shared_ptr<JxrWorkerPool> ending = std::move(apartmentWorkers.pool);
      apartmentWorkers = {};
      // Decoders of the apartment still at work hold the pool; their workers end with
      // their images.
      if (ending) ending->End();
    });
    apartmentWorkers = {apartment, std::move(pool)};
  }
  return apartmentWorkers.pool;
}

}  // namespace

ImagingFactory::ImagingFactory() : apartment_(com::ThisApartment()), own_(std::make_shared<JxrWorkerPool>()) {}

std::shared_ptr<JxrWorkerPool> ImagingFactory::Workers() {
  // A worker serves the thread that started it, and never two apartments.
  if (apartment_ != 0 && com::ThisApartment() == apartment_) return WorkersOfApartment(apartment_);
  return own_;
}

HRESULT ImagingFactory::CreateDecoder(REFGUID containerFormat, const GUID*, IWICBitmapDecoder** decoder) noexcept {
  return Guarded([&] {
    CheckedOut(decoder);
    if (!IsEqualGUID(containerFormat, GUID_ContainerFormatWmp)) return WINCODEC_ERR_COMPONENTNOTFOUND;
    *decoder = MakeComObject<IWICBitmapDecoder, WmpBitmapDecoder>(Workers()).Detach();
    return S_OK;
  });
}

HRESULT ImagingFactory::CreateEncoder(REFGUID containerFormat, const GUID*, IWICBitmapEncoder** encoder) noexcept {
  return Guarded([&] {
    CheckedOut(encoder);
    if (IsEqualGUID(containerFormat, GUID_ContainerFormatJpeg)) {
      *encoder = MakeComObject<IWICBitmapEncoder, JpegBitmapEncoder>().Detach();
      return S_OK;
    }
    if (IsEqualGUID(containerFormat, GUID_ContainerFormatPng)) {
      *encoder = MakeComObject<IWICBitmapEncoder, PngBitmapEncoder>().Detach();
      return S_OK;
    }
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  });
}

namespace {

// Lives as long as the library; the registry's references do not own it.
class ImagingFactoryClass final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) noexcept override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The object is static, so the counts are fixed: Release answers 1 and never 0, and no number of
  // releases destroys it.
  ULONG AddRef() noexcept override { return 2; }
  ULONG Release() noexcept override { return 1; }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) noexcept override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The first reference ends with this expression and the caller holds just the one
    // QueryInterface adds, so a refused iid leaves no factory behind.
    return Guarded([&] { return MakeComObject<IWICImagingFactory, ImagingFactory>()->QueryInterface(iid, object); });
  }
  HRESULT LockServer(BOOL) noexcept override { return S_OK; }
};

// Must stay above registration: statics in one source file are constructed in order, and that
// constructor hands out this object's address.
ImagingFactoryClass factoryClass;

struct Registration {
  Registration() {
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_WICImagingFactory2, &factoryClass, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_WICImagingFactory, &factoryClass, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
} registration;

}  // namespace
}  // namespace platform::imaging
