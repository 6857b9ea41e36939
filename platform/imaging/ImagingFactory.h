// The imaging factory: makes the HD Photo decoder and the JPEG and PNG encoders.
#pragma once

#include <memory>

#include "ComSupport.h"
#include "JxrDecoder.h"
#include "platform/imaging/ImagingInterfaces.h"

namespace platform::imaging {

// Registered with the class registry for CLSID_WICImagingFactory2 and
// CLSID_WICImagingFactory when the library loads. Its one state is its decoding workers,
// which its decoders share (a filter makes a factory for the images it works on, so these
// serve that job alone) and which end with the factory and the last decoder: many threads
// may each use their own decoders and encoders from one factory.
class ImagingFactory final : public ComObject<IWICImagingFactory> {
 public:
  ImagingFactory() : workers_(std::make_shared<JxrWorkerPool>()) {}

  HRESULT CreateDecoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapDecoder** decoder) noexcept override;
  HRESULT CreateEncoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapEncoder** encoder) noexcept override;

 private:
  ~ImagingFactory() override = default;

  std::shared_ptr<JxrWorkerPool> workers_;
};

}  // namespace platform::imaging
