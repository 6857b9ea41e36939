// An encoder of one frame, of any format, written straight into the output stream.
#pragma once

#include <memory>

#include "ComSupport.h"
#include "FrameEncode.h"
#include "platform/imaging/ImagingInterfaces.h"

namespace platform::imaging {

// Initialize, CreateNewFrame (one: a JPEG or a PNG holds one image), the frame's own calls
// and its Commit, then Commit. Calls out of that order give WINCODEC_ERR_WRONGSTATE; Commit
// with no frame at all gives WINCODEC_ERR_FRAMEMISSING. Every cache option writes straight
// into the stream, which NoCache asks for and the others allow.
class BitmapEncoder : public ComObject<IWICBitmapEncoder> {
 public:
  HRESULT Initialize(IStream* stream, WICBitmapEncoderCacheOption cacheOption) noexcept override;
  HRESULT GetContainerFormat(GUID* format) noexcept override;
  HRESULT CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) noexcept override;
  HRESULT Commit() noexcept override;

 protected:
  // `format` outlives the encoder and its frame.
  explicit BitmapEncoder(const FrameFormat& format) : format_(format) {}
  ~BitmapEncoder() override = default;

 private:
  const FrameFormat& format_;
  std::shared_ptr<EncoderOutput> output_;
  bool frameCreated_ = false;
  bool committed_ = false;
};

// The encoder of the frame format `Format` gives, made with no arguments.
template <const FrameFormat& (*Format)()>
class EncoderOf final : public BitmapEncoder {
 public:
  EncoderOf() : BitmapEncoder(Format()) {}

 private:
  ~EncoderOf() override = default;
};

}  // namespace platform::imaging
