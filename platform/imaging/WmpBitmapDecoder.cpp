// The HD Photo decoder object.
#include "WmpBitmapDecoder.h"

#include "HdPhotoContainer.h"

namespace platform::imaging {

// Reads the stream and its container once into an image that the frames share, and opens a decoder
// on it so that bad headers fail here. GetFrameCount and GetFrame take a set image_ as the sign
// that this succeeded. It is set last, so a failure on the way leaves the object as it was before
// the call.
HRESULT WmpBitmapDecoder::Initialize(IStream* stream, WICDecodeOptions options) noexcept {
  return Guarded([&] {
    if (image_) return WINCODEC_ERR_WRONGSTATE;
    if (stream == nullptr) return E_INVALIDARG;
    if (options != WICDecodeMetadataCacheOnDemand && options != WICDecodeMetadataCacheOnLoad) return E_INVALIDARG;
    auto image = std::make_shared<HdPhotoImage>();
    image->data = EncodedBytes::ReadFrom(stream);
    image->container = ReadHdPhotoContainer(image->data->bytes());
    image->limits = GetImagingLimits();
    image->workers = workers_;
    opened_ = OpenJxrDecoder(*image);
    image_ = std::move(image);
    return S_OK;
  });
}

HRESULT WmpBitmapDecoder::GetContainerFormat(GUID* format) noexcept {
  if (format == nullptr) return E_INVALIDARG;
  *format = GUID_ContainerFormatWmp;
  return S_OK;
}

HRESULT WmpBitmapDecoder::GetFrameCount(UINT* count) noexcept {
  if (count == nullptr) return E_INVALIDARG;
  *count = 0;
  if (!image_) return WINCODEC_ERR_WRONGSTATE;
  *count = 1;
  return S_OK;
}

HRESULT WmpBitmapDecoder::GetFrame(UINT index, IWICBitmapFrameDecode** frame) noexcept {
  return Guarded([&] {
    CheckedOut(frame);
    if (!image_) return WINCODEC_ERR_WRONGSTATE;
    if (index != 0) return E_INVALIDARG;
    // The first frame takes over the decoder that Initialize opened; opened_ is null afterwards,
    // so a later frame opens its own in its constructor.
    MakeComObject<IWICBitmapFrameDecode, WmpFrameDecode>(image_, std::move(opened_)).CopyTo(frame);
    return S_OK;
  });
}

}  // namespace platform::imaging
