// The decoding worker's conversion of decoded rows into a JPEG's: the profile's plan and a band converter.
#include "JpegRowConversion.h"

#include <cstring>
#include <new>

#include "ColorTransform.h"
#include "ImagingError.h"
#include "JxrDecoder.h"
#include "PixelConversion.h"
#include "PixelFormatTable.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

class Conversion final : public JpegRowConversion {
 public:
  Conversion(const PixelFormatInfo& format, JpegLayout layout, std::uint32_t width, ColorPlan plan)
      : format_(format),
        width_(width),
        plan_(std::move(plan)),
        converter_(format, layout, width, plan_.transform.get()) {}

  std::uint32_t StoredRowBytes() const override { return RowBytes(format_, width_); }
  bool IsCopy() const override { return converter_.IsCopy(); }
  bool CarriesProfile() const override { return plan_.carryProfile; }
  void Convert(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to, std::size_t toStride,
               std::uint32_t rows) override {
    converter_.Convert(from, fromStride, to, toStride, rows);
  }

 private:
  const PixelFormatInfo& format_;
  std::uint32_t width_;
  ColorPlan plan_;  // before the converter, which holds its transform
  BandConverter converter_;
};

}  // namespace

std::unique_ptr<JpegRowConversion> MakeJpegRowConversion(const std::array<std::uint8_t, 16>& pixelFormat,
                                                         std::uint8_t jpegLayout, std::uint32_t width,
                                                         std::span<const std::uint8_t> profile) {
  GUID guid;
  std::memcpy(&guid, pixelFormat.data(), sizeof guid);
  const PixelFormatInfo* format = FindPixelFormat(guid);
  if (format == nullptr) throw JxrError(JxrError::Kind::BadImage, "pixel format without a layout");
  if (jpegLayout > static_cast<std::uint8_t>(JpegLayout::Cmyk))
    throw JxrError(JxrError::Kind::BadImage, "no such JPEG layout");
  const JpegLayout layout = static_cast<JpegLayout>(jpegLayout);
  try {
    return std::make_unique<Conversion>(*format, layout, width, ColorPlan::For(profile, *format, layout));
  } catch (const ImagingError& error) {
    if (error.code() == WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT) throw JxrError(JxrError::Kind::UnsupportedFormat, error.what());
    throw JxrError(JxrError::Kind::BadImage, error.what());
  }
}

}  // namespace platform::imaging
