/*
 * Makes HD Photo test images and judges the JPEGs the filter derives from them. MakeHdPhoto
 * generates source pixels, encodes them and returns the file's bytes together with the pixels,
 * size and resolution expected of it. ExpectJpegShows decodes a JPEG and measures it against that
 * same record, so a test hands one image to both ends.
 */
#include "ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ImagingTestJpeg.h"

namespace filter_tests {

HdPhotoImage MakeHdPhoto(const std::string& format, std::uint32_t width, std::uint32_t height,
                         imaging_test::AlphaStorage alpha, Resolution resolution) {
  const imaging_test::TestFormat& testFormat = imaging_test::TestFormatNamed(format);
  HdPhotoImage image;
  image.source = imaging_test::MakeSourceImage(testFormat, width, height);
  // A format without alpha yields false here and None in the spec, whatever storage the caller
  // asked for.
  image.alpha = testFormat.alpha && alpha != imaging_test::AlphaStorage::None;
  image.resolution = resolution;
  imaging_test::HdPhotoSpec spec;
  std::memcpy(spec.pixelFormat.data(), &testFormat.guid, spec.pixelFormat.size());
  spec.width = width;
  spec.height = height;
  spec.stride = image.source.stride;
  spec.pixels = image.source.pixels;
  spec.alpha = testFormat.alpha ? alpha : imaging_test::AlphaStorage::None;
  spec.dpiX = resolution.x;
  spec.dpiY = resolution.y;
  const std::vector<std::uint8_t> encoded = imaging_test::EncodeHdPhoto(spec);
  image.bytes.assign(encoded.begin(), encoded.end());
  return image;
}

void ExpectJpegShows(const host::memory::Bytes& jpeg, const HdPhotoImage& image, double minPsnr) {
  const auto decoded = imaging_test::DecodeJpeg(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  // An ASSERT here returns only from this function; the calling test goes on.
  ASSERT_TRUE(decoded.has_value()) << "not a JPEG";
  EXPECT_EQ(decoded->width, image.source.width);
  EXPECT_EQ(decoded->height, image.source.height);
  // The resolution rides in the JFIF marker, which CMYK JPEGs (Adobe's marker) go without.
  if (decoded->jfif) {
    EXPECT_EQ(decoded->densityUnit, 1);
    EXPECT_EQ(decoded->densityX, std::lround(image.resolution.x));
    EXPECT_EQ(decoded->densityY, std::lround(image.resolution.y));
  }
  // The pixel buffers can be compared only when both hold the same number of components.
  ASSERT_EQ(decoded->components, image.source.expectedComponents);
  std::vector<std::uint8_t> shown = decoded->pixels;
  if (decoded->components == 4) {
    for (auto& value : shown) value = static_cast<std::uint8_t>(255 - value);  // stored inverted
  }
  EXPECT_GE(imaging_test::Psnr(shown, image.source.expected), minPsnr);
}

}  // namespace filter_tests
