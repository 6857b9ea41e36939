// libpng's simplified reader for the pixels, and the chunks read by hand for what it leaves out.
#include "ImagingTestPng.h"

#include <png.h>

#include <cstring>

namespace imaging_test {
namespace {

// PNG stores its numbers high byte first: 00 00 01 2C is 300.
std::uint32_t BigEndian(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

std::optional<DecodedPng> DecodePng(const std::vector<std::uint8_t>& png) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return std::nullopt;
  DecodedPng decoded;
  // Each chunk has 12 bytes around its data: length, type and checksum, 4 each. The loop condition
  // keeps the subtraction below from wrapping, so an overlong length is caught before the data is
  // touched.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = BigEndian(&png[at]);
    if (length > png.size() - at - 12) return std::nullopt;
    const std::uint8_t* type = &png[at + 4];
    const std::uint8_t* data = &png[at + 8];
    decoded.chunks.emplace_back(reinterpret_cast<const char*>(type), 4);
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13) {
      decoded.bitDepth = data[8];
      const int colorType = data[9];
      // Palette images (colour type 3), like unknown types, leave `channels` at 0.
      decoded.channels = colorType == 0 ? 1 : colorType == 4 ? 2 : colorType == 2 ? 3 : colorType == 6 ? 4 : 0;
    } else if (std::memcmp(type, "pHYs", 4) == 0 && length == 9) {
      decoded.physical = true;
      decoded.perUnitX = BigEndian(data);
      decoded.perUnitY = BigEndian(data + 4);
      decoded.unit = data[8];
    } else if (std::memcmp(type, "eXIf", 4) == 0) {
      decoded.exif.assign(data, data + length);
    }
    at += 12 + std::size_t{length};
  }

  png_image image;
  // libpng's simplified reader wants the structure zeroed and its version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, which is what PNG_IMAGE_SIZE allowed for. No
  // background is given, since RGBA keeps the alpha.
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  decoded.warned = (image.warning_or_error & PNG_IMAGE_WARNING) != 0;
  return decoded;
}

}  // namespace imaging_test
