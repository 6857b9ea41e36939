// HD Photo to JPEG through the factory's objects, in the filter's call order, for every format.
#include <gtest/gtest.h>

#include <thread>

#include "ImagingTestJpeg.h"
#include "ImagingTestSupport.h"

namespace imaging_test {
namespace {

class ImagingTranscodeTest : public ::testing::Test {
 protected:
  ApartmentScope apartment_;
};

// What the decoded JPEG shows in the expected layout: ink amounts for CMYK (stored
// inverted), gray or RGB otherwise.
std::vector<std::uint8_t> Shown(const DecodedJpeg& jpeg) {
  std::vector<std::uint8_t> shown = jpeg.pixels;
  if (jpeg.components == 4)
    for (auto& v : shown) v = static_cast<std::uint8_t>(255 - v);
  return shown;
}

struct FormatRow {
  const char* format;
  AlphaStorage alpha;
  double minPsnr;
};

TEST_F(ImagingTranscodeTest, EveryFormatComesOutAsTheJpegItShouldBe) {
  // Sizes that are not multiples of 16, so that the last band and column are partial.
  constexpr std::uint32_t kWidth = 53, kHeight = 37;
  const FormatRow rows[] = {
      {"BlackWhite", AlphaStorage::None, 38},
      {"8bppGray", AlphaStorage::None, 45},
      {"16bppGray", AlphaStorage::None, 45},
      {"16bppGrayFixedPoint", AlphaStorage::None, 45},
      {"16bppGrayHalf", AlphaStorage::None, 45},
      {"32bppGrayFixedPoint", AlphaStorage::None, 45},
      {"32bppGrayFloat", AlphaStorage::None, 45},
      {"24bppRGB", AlphaStorage::None, 31},
      {"24bppBGR", AlphaStorage::None, 31},
      {"32bppRGB", AlphaStorage::None, 31},
      {"32bppBGR", AlphaStorage::None, 31},
      {"48bppRGB", AlphaStorage::None, 31},
      {"48bppRGBFixedPoint", AlphaStorage::None, 31},
      {"48bppRGBHalf", AlphaStorage::None, 31},
      {"64bppRGBFixedPoint", AlphaStorage::None, 31},
      {"64bppRGBHalf", AlphaStorage::None, 31},
      {"96bppRGBFixedPoint", AlphaStorage::None, 31},
      {"128bppRGBFixedPoint", AlphaStorage::None, 31},
      {"128bppRGBFloat", AlphaStorage::None, 31},
      {"32bppBGRA", AlphaStorage::Planar, 32},
      {"32bppBGRA", AlphaStorage::Interleaved, 32},
      {"32bppRGBA", AlphaStorage::Planar, 32},
      {"64bppRGBA", AlphaStorage::Planar, 32},
      {"64bppRGBAFixedPoint", AlphaStorage::Interleaved, 32},
      {"64bppRGBAHalf", AlphaStorage::Planar, 32},
      {"128bppRGBAFixedPoint", AlphaStorage::Planar, 32},
      {"128bppRGBAFloat", AlphaStorage::Interleaved, 32},
      {"32bppPBGRA", AlphaStorage::Planar, 32},
      {"32bppPRGBA", AlphaStorage::Interleaved, 32},
      {"64bppPRGBA", AlphaStorage::Planar, 32},
      {"128bppPRGBAFloat", AlphaStorage::Planar, 32},
      {"16bppBGR555", AlphaStorage::None, 31},
      {"16bppBGR565", AlphaStorage::None, 31},
      {"32bppBGR101010", AlphaStorage::None, 31},
      {"32bppRGBE", AlphaStorage::None, 31},
      {"32bppCMYK", AlphaStorage::None, 45},
      {"64bppCMYK", AlphaStorage::None, 45},
      {"40bppCMYKAlpha", AlphaStorage::Planar, 45},
      {"80bppCMYKAlpha", AlphaStorage::Interleaved, 45},
  };
  for (const FormatRow& row : rows) {
    SCOPED_TRACE(std::string(row.format) + (row.alpha == AlphaStorage::Interleaved ? " interleaved" : ""));
    const TestFormat& format = TestFormatNamed(row.format);
    const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
    const std::vector<std::uint8_t> hdPhoto = EncodeSource(format, source, row.alpha);
    ASSERT_FALSE(hdPhoto.empty());
    HRESULT hr = E_FAIL;
    const std::vector<std::uint8_t> jpeg = TranscodeBytes(hdPhoto, &hr);
    ASSERT_EQ(hr, S_OK);
    const auto decoded = DecodeJpeg(jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, kWidth);
    EXPECT_EQ(decoded->height, kHeight);
    ASSERT_EQ(decoded->components, source.expectedComponents);
    EXPECT_GE(Psnr(Shown(*decoded), source.expected), row.minPsnr);
  }
}

}  // namespace
}  // namespace imaging_test
