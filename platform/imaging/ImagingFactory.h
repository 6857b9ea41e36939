// The imaging factory: makes the HD Photo decoder and the JPEG and PNG encoders.
#pragma once

#include <cstdint>
#include <memory>

#include "ComSupport.h"
#include "JxrDecoder.h"
#include "platform/imaging/ImagingInterfaces.h"

namespace platform::imaging {

// Registered with the class registry for CLSID_WICImagingFactory2 and
// CLSID_WICImagingFactory when the library loads. Its one state is which decoding workers
// its decoders share. A filter joins an apartment for its job and makes a factory a page,
// so the factories made on a thread in an apartment share that apartment's workers (and
// the colour transforms they keep), which end when the apartment does. A decoder made on
// another thread, or after that apartment ended, or by a factory made in none, has the
// factory's own workers, which end with the factory and the last of those decoders: many
// threads may each use their own decoders and encoders from one factory.
class ImagingFactory final : public ComObject<IWICImagingFactory> {
 public:
  ImagingFactory();

  HRESULT CreateDecoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapDecoder** decoder) noexcept override;
  HRESULT CreateEncoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapEncoder** encoder) noexcept override;

 private:
  ~ImagingFactory() override = default;

  // The workers for a decoder made now on the calling thread. Throws std::bad_alloc.
  std::shared_ptr<JxrWorkerPool> Workers();

  const std::uint64_t apartment_;  // the one it was made in; 0 for none
  const std::shared_ptr<JxrWorkerPool> own_;
};

}  // namespace platform::imaging
