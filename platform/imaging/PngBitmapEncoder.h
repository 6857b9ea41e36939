// The PNG encoder: one frame, written straight into the output stream.
#pragma once

#include <memory>

#include "ComSupport.h"
#include "PngFrameEncode.h"
#include "platform/imaging/ImagingInterfaces.h"

namespace platform::imaging {

// Initialize, CreateNewFrame (one: a PNG holds one image), the frame's own calls and its
// Commit, then Commit. Calls out of that order give WINCODEC_ERR_WRONGSTATE; Commit with
// no frame at all gives WINCODEC_ERR_FRAMEMISSING. Every cache option writes straight
// into the stream, which NoCache asks for and the others allow.
class PngBitmapEncoder final : public ComObject<IWICBitmapEncoder> {
 public:
  PngBitmapEncoder() = default;

  HRESULT Initialize(IStream* stream, WICBitmapEncoderCacheOption cacheOption) noexcept override;
  HRESULT GetContainerFormat(GUID* format) noexcept override;
  HRESULT CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) noexcept override;
  HRESULT Commit() noexcept override;

 private:
  ~PngBitmapEncoder() override = default;

  std::shared_ptr<PngEncoderOutput> output_;
  bool frameCreated_ = false;
  bool committed_ = false;
};

}  // namespace platform::imaging
