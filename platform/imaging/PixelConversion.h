// Turns rows of any decodable pixel format into the 8-bit rows a JPEG is made of.
#pragma once

#include <cstdint>
#include <vector>

#include "PixelFormatTable.h"
#include "platform/com/Types.h"

namespace platform::imaging {

// The layouts a JPEG is written from: gray, blue-green-red, or ink amounts (0 no ink).
enum class JpegLayout : std::uint8_t { Gray, Bgr, Cmyk };

inline UINT SamplesPerPixel(JpegLayout layout) {
  return layout == JpegLayout::Gray ? 1 : layout == JpegLayout::Bgr ? 3 : 4;
}

// Linear formats go through the sRGB transfer; alpha is composited over white paper (no
// ink for CMYK), premultiplied or not, rather than dropped. Gray and colour convert both
// ways and CMYK converts to colour; colour has no ink amounts, so it does not become CMYK.
class RowConverter {
 public:
  // WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT when `source` cannot become `target`.
  RowConverter(const PixelFormatInfo& source, JpegLayout target, UINT width);

  // `from` holds one row of the source format, `to` receives width × SamplesPerPixel bytes.
  void Convert(const BYTE* from, BYTE* to);

 private:
  void ToNative(const BYTE* from, BYTE* to) const;
  void FromNative(const BYTE* from, BYTE* to) const;

  const PixelFormatInfo& source_;
  JpegLayout native_;
  JpegLayout target_;
  UINT width_;
  std::vector<BYTE> scratch_;
};

// The sRGB encoding of a linear intensity, 0 to 1 (clamped), as 0 to 255.
BYTE EncodeSrgb(float linear);
// Value of an IEEE binary16.
float HalfToFloat(std::uint16_t half);

}  // namespace platform::imaging
