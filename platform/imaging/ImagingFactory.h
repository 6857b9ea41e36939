// The imaging factory: makes the HD Photo decoder and the JPEG and PNG encoders.
#pragma once

#include "ComSupport.h"
#include "platform/imaging/ImagingInterfaces.h"

namespace platform::imaging {

// Registered with the class registry for CLSID_WICImagingFactory2 and
// CLSID_WICImagingFactory when the library loads. Holds no state: many threads may each
// use their own decoders and encoders from one factory.
class ImagingFactory final : public ComObject<IWICImagingFactory> {
 public:
  ImagingFactory() = default;

  HRESULT CreateDecoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapDecoder** decoder) noexcept override;
  HRESULT CreateEncoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapEncoder** encoder) noexcept override;

 private:
  ~ImagingFactory() override = default;
};

}  // namespace platform::imaging
