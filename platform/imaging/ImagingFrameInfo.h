// What a decoded frame knows beyond its pixels, for an encoder that carries it over.
#pragma once

#include "ComSupport.h"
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

}  // namespace platform::imaging
