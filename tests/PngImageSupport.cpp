/*
 * Checks a PNG against the HD Photo image it was made from, in size, resolution, alpha and colour.
 * The resolution is read straight from the HD Photo bytes, while the pixels are compared with the
 * source's expected values after blending over white. Size is asserted first, because the pixel
 * loop indexes the decoded data by the source's width and height.
 */
#include "PngImageSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ImagingTestPng.h"

namespace filter_tests {
namespace {

// Starts at the highest byte and shifts down, so the bytes 82 BC give 0xBC82. There is no bounds
// check: callers make sure that `at + size` lies within the file.
std::uint32_t Little(const host::memory::Bytes& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

// The HD Photo file's own resolution: the floats of its first directory's width and height
// resolution tags (96 dots per inch without them), read here rather than through the
// component under test.
bool HdPhotoResolution(const host::memory::Bytes& file, double& dpiX, double& dpiY) {
  constexpr std::uint32_t kWidthResolution = 0xBC82, kHeightResolution = 0xBC83;
  dpiX = dpiY = 96.0;
  if (file.size() < 8) return false;
  const std::size_t directory = Little(file, 4, 4);
  if (directory + 2 > file.size()) return false;
  const std::uint32_t entries = Little(file, directory, 2);
  // An entry takes 12 bytes, and the second condition ends the loop before one that would reach
  // past the file, whatever count the directory claims.
  for (std::uint32_t e = 0; e < entries && directory + 2 + 12 * (e + 1) <= file.size(); ++e) {
    const std::size_t at = directory + 2 + 12 * e;
    const std::uint32_t tag = Little(file, at, 2), bits = Little(file, at + 8, 4);
    float value;
    // The float sits in the entry's own value field, so its bits are copied rather than converted
    // as a number.
    std::memcpy(&value, &bits, sizeof value);
    if (tag == kWidthResolution) dpiX = value;
    if (tag == kHeightResolution) dpiY = value;
  }
  return true;
}

}  // namespace

void ExpectPngShows(const host::memory::Bytes& png, const HdPhotoImage& image, double minPsnr) {
  const auto decoded = imaging_test::DecodePng(std::vector<std::uint8_t>(png.begin(), png.end()));
  ASSERT_TRUE(decoded.has_value()) << "not a PNG";
  const std::uint32_t width = image.source.width, height = image.source.height;
  ASSERT_EQ(decoded->width, width);
  ASSERT_EQ(decoded->height, height);
  EXPECT_EQ(decoded->channels, 4);
  double dpiX = 0.0, dpiY = 0.0;
  ASSERT_TRUE(HdPhotoResolution(image.bytes, dpiX, dpiY)) << "no HD Photo file";
  EXPECT_EQ(decoded->unit, 1);
  // PNG stores whole pixels per metre: 96 dots per inch is 96 / 0.0254 = 3779.5, rounded to 3780.
  EXPECT_EQ(decoded->perUnitX, static_cast<std::uint32_t>(std::lround(dpiX / 0.0254)));
  EXPECT_EQ(decoded->perUnitY, static_cast<std::uint32_t>(std::lround(dpiY / 0.0254)));
  ASSERT_EQ(image.source.expectedComponents, 3) << "a colour image expected";
  std::vector<std::uint8_t> overWhite(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &decoded->rgba[(std::size_t{y} * width + x) * 4];
      const int alpha = p[3];
      // Integer thirds: with height 23, rows 0 to 6 are opaque, 7 to 14 rise from 0 at the left to
      // 255 at the right, and 15 to 22 are clear.
      const double wanted = y >= 2 * height / 3 ? 0.0 : y >= height / 3 ? 255.0 * x / (width - 1) : 255.0;
      ASSERT_NEAR(alpha, wanted, 1.0) << x << "," << y;
      // Adding 127 rounds the division: colour 100 at alpha 128 gives (12800 + 32385 + 127) / 255
      // = 177. Clear pixels become 255 whatever colour they hold.
      for (int c = 0; c < 3; ++c)
        overWhite[(std::size_t{y} * width + x) * 3 + c] =
            static_cast<std::uint8_t>((p[c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  EXPECT_GE(imaging_test::Psnr(overWhite, image.source.expected), minPsnr);
}

}  // namespace filter_tests
