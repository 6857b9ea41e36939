// Turns rows of any decodable pixel format into the 8-bit rows a JPEG is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PixelFormatTable.h"
#include "platform/com/Types.h"

namespace platform::imaging {

// The layouts a JPEG is written from: gray, blue-green-red, or ink amounts (0 no ink); and
// the one a PNG with alpha is written from: blue-green-red and straight (not premultiplied)
// alpha, 8 bits each.
enum class JpegLayout : std::uint8_t { Gray, Bgr, Cmyk, Bgra };

inline UINT SamplesPerPixel(JpegLayout layout) {
  return layout == JpegLayout::Gray ? 1 : layout == JpegLayout::Bgr ? 3 : 4;
}

// Colour samples through an image's ICC profile: what the converter needs of the transform
// (ColorTransform, made only in the decoding worker, which alone links Little CMS).
class SampleTransform {
 public:
  virtual ~SampleTransform() = default;
  // The layout the pixels come out in: Bgr or Gray.
  virtual JpegLayout Output() const = 0;
  // Whether Convert reads rows of the format as stored (alpha and padding skipped);
  // otherwise it takes its colour samples packed, 16 bits each, not premultiplied.
  virtual bool ReadsStoredRows() const = 0;
  // Whether each pixel costs more than decoding it (five inks or more): runs of equal
  // pixels are then converted once each.
  virtual bool Costly() const = 0;
  virtual void Convert(const void* from, BYTE* to, UINT pixels) const = 0;
};

// Linear formats go through the sRGB transfer; alpha is composited over white paper (no
// ink for CMYK), premultiplied or not, rather than dropped. Gray and colour convert both
// ways and CMYK converts to colour; colour has no ink amounts, so it does not become CMYK.
// With a colour transform (the image's profile), the samples go through it instead and
// alpha is composited over white in what it puts out. Into Bgra alpha is kept instead, and
// straight: the colours are those of Bgr before compositing, un-premultiplied (0 where
// alpha is 0), so that an opaque pixel is the same in both.
class RowConverter {
 public:
  // WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT when `source` cannot become `target`. Does not
  // take ownership of `transform`, which must have been made for `source` and outlive
  // the converter.
  RowConverter(const PixelFormatInfo& source, JpegLayout target, UINT width,
               const SampleTransform* transform = nullptr);

  // `from` holds one row of the source format, `to` receives width × SamplesPerPixel bytes.
  void Convert(const BYTE* from, BYTE* to);
  // Whether Convert only copies: the stored rows are the target's already.
  bool IsCopy() const;

 private:
  static bool NeedsUnpacking(Sample sample);
  void ToNative(const BYTE* from, BYTE* to) const;
  void FromNative(const BYTE* from, BYTE* to) const;
  void PackColors(const BYTE* from);
  void Transform(const BYTE* in, UINT inBytes, BYTE* out);
  void CompositeOverWhite(const BYTE* from, BYTE* pixels) const;
  void CopyAlpha(const BYTE* from, BYTE* to) const;

  const PixelFormatInfo& source_;
  JpegLayout sourceLayout_;  // what the source's own model becomes without a profile
  JpegLayout native_;        // what a row becomes before any change of model
  JpegLayout target_;
  bool keepAlpha_;  // Bgra: alpha goes with the colours rather than into them
  UINT width_;
  const SampleTransform* transform_;
  std::vector<BYTE> scratch_;
  std::vector<std::uint16_t> packed_;
  std::vector<BYTE> unpacked_;
  // Runs of equal pixels in a row, the first pixel of each, and what it became.
  std::vector<UINT> runs_;
  std::vector<BYTE> distinct_;
  std::vector<BYTE> distinctOut_;
};

// The rows of a band, each through one RowConverter, on the caller's thread (the decoding
// worker spreads a costly conversion over several of these, one a thread: JpegRowConversion).
class BandConverter {
 public:
  // As RowConverter's constructor.
  BandConverter(const PixelFormatInfo& source, JpegLayout target, UINT width,
                const SampleTransform* transform = nullptr);

  // `rows` rows of the source format, `fromStride` bytes apart, into rows `toStride` apart.
  void Convert(const BYTE* from, std::size_t fromStride, BYTE* to, std::size_t toStride, UINT rows);
  // As RowConverter's: the rows can go to the JPEG as they are.
  bool IsCopy() const;

 private:
  RowConverter converter_;
};

// The sRGB encoding of a linear intensity, 0 to 1 (clamped), as 0 to 255.
BYTE EncodeSrgb(float linear);
// Value of an IEEE binary16.
float HalfToFloat(std::uint16_t half);

}  // namespace platform::imaging
