// The encoder object, whichever format its frame writes.
#include "BitmapEncoder.h"

namespace platform::imaging {

HRESULT BitmapEncoder::Initialize(IStream* stream, WICBitmapEncoderCacheOption cacheOption) noexcept {
  return Guarded([&] {
    if (output_) return WINCODEC_ERR_WRONGSTATE;
    if (stream == nullptr) return E_INVALIDARG;
    // The option is only checked for being one of the three known values; it is not stored, so the
    // choice changes nothing later.
    if (cacheOption != WICBitmapEncoderCacheInMemory && cacheOption != WICBitmapEncoderCacheTempFile &&
        cacheOption != WICBitmapEncoderNoCache)
      return E_INVALIDARG;
    // Filled in a local and stored last: a set `output_` is what marks the encoder as initialised,
    // so a failure before that leaves Initialize free to be called again.
    auto output = std::make_shared<EncoderOutput>();
    output->stream = ComRef<IStream>(stream);
    output_ = std::move(output);
    return S_OK;
  });
}

HRESULT BitmapEncoder::GetContainerFormat(GUID* format) noexcept {
  if (format == nullptr) return E_INVALIDARG;
  *format = format_.Container();
  return S_OK;
}

HRESULT BitmapEncoder::CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) noexcept {
  return Guarded([&] {
    CheckedOut(frame);
    if (options != nullptr) *options = nullptr;
    if (!output_ || committed_) return WINCODEC_ERR_WRONGSTATE;
    // One frame per encoder, even after that frame has been released.
    if (frameCreated_) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    MakeComObject<IWICBitmapFrameEncode, FrameEncode>(output_, format_).CopyTo(frame);
    frameCreated_ = true;
    return S_OK;
  });
}

// Writes nothing itself: it checks that the one frame was created and has set `frameCommitted` in
// the shared output, then closes the encoder to further calls.
HRESULT BitmapEncoder::Commit() noexcept {
  if (!output_ || committed_) return WINCODEC_ERR_WRONGSTATE;
  if (!frameCreated_) return WINCODEC_ERR_FRAMEMISSING;
  if (!output_->frameCommitted) return WINCODEC_ERR_WRONGSTATE;
  committed_ = true;
  return S_OK;
}

}  // namespace platform::imaging
