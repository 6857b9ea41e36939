// The HD Photo decoder: reads and checks the container, then hands out its one frame.
#pragma once

#include <memory>

#include "ComSupport.h"
#include "WmpFrameDecode.h"
#include "platform/imaging/ImagingInterfaces.h"

namespace platform::imaging {

// Initialize checks everything a decode will rely on (the tag table, the codestream
// headers against the pixel format, the size limits), so that a bad file fails there and
// not half way through a page. Calls before Initialize, or a second Initialize, give
// WINCODEC_ERR_WRONGSTATE.
class WmpBitmapDecoder final : public ComObject<IWICBitmapDecoder> {
 public:
  // `workers`: the factory's decoding workers, which the decodes of this image use.
  explicit WmpBitmapDecoder(std::shared_ptr<JxrWorkerPool> workers = nullptr) : workers_(std::move(workers)) {}

  HRESULT Initialize(IStream* stream, WICDecodeOptions options) noexcept override;
  HRESULT GetContainerFormat(GUID* format) noexcept override;
  HRESULT GetFrameCount(UINT* count) noexcept override;
  HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** frame) noexcept override;

 private:
  ~WmpBitmapDecoder() override = default;

  std::shared_ptr<JxrWorkerPool> workers_;
  std::shared_ptr<const HdPhotoImage> image_;
  // The decoder Initialize opened to check the headers, kept for the first frame.
  std::unique_ptr<JxrDecoder> opened_;
};

}  // namespace platform::imaging
