// Decoded rows made into a JPEG's rows in the decoding worker, behind standard types only.
#pragma once

// Only standard headers here, as in JxrDecoder.h: the worker's decoding code includes
// jxrlib, whose types clash with the platform's, and calls this.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform::imaging {

// One image's rows from its stored pixel format into the rows of a JPEG: colour-managed
// through the image's ICC profile, alpha composited over white, linear samples through the
// sRGB curve, as RowConverter and ColorPlan do it. Linked into the decoding worker only,
// with Little CMS, so that no other process parses a profile.
class JpegRowConversion {
 public:
  virtual ~JpegRowConversion() = default;
  // Bytes in one stored row; 0 when a row would not fit in 32 bits.
  virtual std::uint32_t StoredRowBytes() const = 0;
  // Whether the stored rows are the JPEG's already, so that Convert would only copy them.
  virtual bool IsCopy() const = 0;
  // Whether the JPEG is to carry the image's profile: CMYK inks kept as they are.
  virtual bool CarriesProfile() const = 0;
  // `rows` stored rows, `fromStride` bytes apart, into JPEG rows `toStride` apart.
  virtual void Convert(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to, std::size_t toStride,
                       std::uint32_t rows) = 0;
};

// For pixels of `pixelFormat` (the GUID as it lies in memory), `width` a row, into a JPEG
// of `jpegLayout` (a JpegLayout's value), with `profile` (possibly empty). Through a profile
// of five inks or more, whose every pixel costs more than decoding it, a band's rows are
// converted on up to `threads` threads (the caller's among them, at most kMaxWorkerThreads),
// which it starts now and ends when it is destroyed; Convert is then still for one caller at
// a time, and the rows are the same as on one thread. Throws JxrError:
// UnsupportedFormat when the pixels cannot become that layout (colour into ink), BadImage
// for a profile that cannot be used (with the reason) or a format or layout that is none;
// std::bad_alloc.
std::unique_ptr<JpegRowConversion> MakeJpegRowConversion(const std::array<std::uint8_t, 16>& pixelFormat,
                                                         std::uint8_t jpegLayout, std::uint32_t width,
                                                         std::span<const std::uint8_t> profile, unsigned threads = 1);

// As MakeJpegRowConversion, for an image of `height` rows: the conversion is then the
// cheaper one for its pixels (an image with few of them, through a profile of many inks,
// goes through the profile itself rather than a grid precalculated from it). Without the
// height a grid is made, as for a large image. A name of its own, so that a weak
// declaration of either leaves no overload to choose.
std::unique_ptr<JpegRowConversion> MakeJpegRowConversionForImage(const std::array<std::uint8_t, 16>& pixelFormat,
                                                                 std::uint8_t jpegLayout, std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::span<const std::uint8_t> profile,
                                                                 unsigned threads = 1);

}  // namespace platform::imaging
