// What a decoded frame knows beyond its pixels, and its rows made for a JPEG, for the encoder.
#pragma once

#include "ComSupport.h"
#include "PixelConversion.h"
#include "platform/com/Unknown.h"

namespace platform::imaging {

// This component's own interface: decoded HD Photo frames answer it, so that the JPEG
// encoder can keep the orientation and the colour profile of the image it is given.
inline constexpr IID IID_IImagingFrameInfo = {0x1e97a098, 0xb3f9, 0x42ec, {0x8a, 0x5b, 0xf0, 0x51, 0xfb, 0xa6, 0x57, 0xfb}};

struct IImagingFrameInfo : IUnknown {
  // How the pixels are to be shown, as an EXIF Orientation value: 1 as stored, 2 to 8 flipped
  // and turned.
  virtual UINT GetExifOrientation() = 0;
  // The ICC profile's size in *size; with a buffer of at least that size, its bytes too.
  // Size 0 when the image has none.
  virtual HRESULT GetColorProfile(UINT bufferSize, BYTE* buffer, UINT* size) = 0;
};

template <>
struct InterfaceIds<IImagingFrameInfo> {
  static bool Match(REFIID iid) { return IsEqualIID(iid, IID_IImagingFrameInfo); }
};

// Also this component's own: decoded HD Photo frames answer it with their rows made into
// a JPEG's where the pixels are decoded (the decoding worker): colour-managed through the
// image's ICC profile, alpha composited over white, in the JPEG's layout (or, for a PNG's
// Bgra, alpha kept straight). So neither encoder ever parses a profile, which is as
// untrusted as the pixels.
inline constexpr IID IID_IImagingJpegRows = {0xcdb34487, 0xf526, 0x46bb, {0xa5, 0x2f, 0x1f, 0xbd, 0x55, 0x87, 0xac, 0x0f}};

struct IImagingJpegRows : IUnknown {
  // Readies rows for a JPEG of `layout`; *carryProfile receives whether the JPEG is to
  // carry the image's profile (GetColorProfile's), which it does where the pixels keep the
  // profile's inks. WINCODEC_ERR_BADIMAGE for a profile that cannot be used (or pixel data
  // the decoder rejects), WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT when the pixels cannot
  // become `layout` (colour into ink).
  virtual HRESULT PrepareJpegRows(JpegLayout layout, BOOL* carryProfile) = 0;
  // As CopyPixels, in rows of the layout last readied: SamplesPerPixel bytes a pixel.
  // WINCODEC_ERR_WRONGSTATE when none was.
  virtual HRESULT CopyJpegRows(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) = 0;
};

template <>
struct InterfaceIds<IImagingJpegRows> {
  static bool Match(REFIID iid) { return IsEqualIID(iid, IID_IImagingJpegRows); }
};

}  // namespace platform::imaging
