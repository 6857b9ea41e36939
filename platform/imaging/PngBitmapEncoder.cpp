// The PNG encoder object.
#include "PngBitmapEncoder.h"

namespace platform::imaging {

HRESULT PngBitmapEncoder::Initialize(IStream* stream, WICBitmapEncoderCacheOption cacheOption) noexcept {
  return Guarded([&] {
    if (output_) return WINCODEC_ERR_WRONGSTATE;
    if (stream == nullptr) return E_INVALIDARG;
    if (cacheOption != WICBitmapEncoderCacheInMemory && cacheOption != WICBitmapEncoderCacheTempFile &&
        cacheOption != WICBitmapEncoderNoCache)
      return E_INVALIDARG;
    auto output = std::make_shared<PngEncoderOutput>();
    output->stream = ComRef<IStream>(stream);
    // Stored only once it is filled in, so an allocation that throws leaves output_ null and
    // Initialize can be called again; a non-null output_ is what marks the encoder as initialized.
    output_ = std::move(output);
    return S_OK;
  });
}

HRESULT PngBitmapEncoder::GetContainerFormat(GUID* format) noexcept {
  if (format == nullptr) return E_INVALIDARG;
  *format = GUID_ContainerFormatPng;
  return S_OK;
}

HRESULT PngBitmapEncoder::CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) noexcept {
  return Guarded([&] {
    CheckedOut(frame);
    if (options != nullptr) *options = nullptr;
    // Checked before the frame count, so a second frame asked for after Commit gets WRONGSTATE,
    // and before it UNSUPPORTEDOPERATION.
    if (!output_ || committed_) return WINCODEC_ERR_WRONGSTATE;
    if (frameCreated_) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    MakeComObject<IWICBitmapFrameEncode, PngFrameEncode>(output_).CopyTo(frame);
    // Set after the frame is made: if making it throws, the caller may try again.
    frameCreated_ = true;
    return S_OK;
  });
}

HRESULT PngBitmapEncoder::Commit() noexcept {
  if (!output_ || committed_) return WINCODEC_ERR_WRONGSTATE;
  if (!frameCreated_) return WINCODEC_ERR_FRAMEMISSING;
  // The frame shares output_ with the encoder. Commit writes nothing itself and, when refused
  // here, changes no state, so it can be repeated.
  if (!output_->frameCommitted) return WINCODEC_ERR_WRONGSTATE;
  committed_ = true;
  return S_OK;
}

}  // namespace platform::imaging
