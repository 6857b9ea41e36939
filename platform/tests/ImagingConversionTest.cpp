// Pixel conversions towards JPEG rows: the number formats, the sRGB transfer, compositing, models, profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../imaging/ColorTransform.h"
#include "../imaging/PixelConversion.h"
#include "../imaging/PixelFormatTable.h"
#include "ImagingTestProfiles.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

std::vector<BYTE> Convert(const GUID& format, JpegLayout target, std::vector<BYTE> row, UINT width) {
  const PixelFormatInfo* info = FindPixelFormat(format);
  EXPECT_NE(info, nullptr);
  RowConverter converter(*info, target, width);
  std::vector<BYTE> out(std::size_t{width} * SamplesPerPixel(target));
  converter.Convert(row.data(), out.data());
  return out;
}

TEST(ImagingConversionTest, HalfFloatsDecodeToTheirValues) {
  const struct {
    std::uint16_t half;
    float value;
  } rows[] = {
      {0x0000, 0.0f}, {0x3C00, 1.0f}, {0x3800, 0.5f}, {0xC000, -2.0f}, {0x7BFF, 65504.0f},
      {0x0001, 5.9604645e-8f}, {0x03FF, 6.0975552e-5f}, {0x3555, 0.33325195f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.half);
    EXPECT_FLOAT_EQ(HalfToFloat(row.half), row.value);
  }
  EXPECT_TRUE(std::isinf(HalfToFloat(0x7C00)));
  EXPECT_TRUE(std::isnan(HalfToFloat(0x7E00)));
}

TEST(ImagingConversionTest, LinearLightIsEncodedWithTheSrgbCurve) {
  EXPECT_EQ(EncodeSrgb(0.0f), 0);
  EXPECT_EQ(EncodeSrgb(1.0f), 255);
  EXPECT_EQ(EncodeSrgb(0.5f), 188);     // mid intensity is light on the sRGB scale
  EXPECT_EQ(EncodeSrgb(0.2159f), 128);  // and sRGB 128 is a fifth of full intensity
  EXPECT_EQ(EncodeSrgb(0.001f), 3);     // the linear toe
  EXPECT_EQ(EncodeSrgb(-3.0f), 0);
  EXPECT_EQ(EncodeSrgb(7.0f), 255);
  EXPECT_EQ(EncodeSrgb(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(ImagingConversionTest, AlphaIsCompositedOverPaperStraightOrPremultiplied) {
  // B, G, R, A: a half-transparent dark blue, a transparent red and an opaque green.
  EXPECT_EQ(Convert(GUID_WICPixelFormat32bppBGRA, JpegLayout::Bgr, {100, 0, 0, 128, 0, 0, 255, 0, 0, 200, 0, 255}, 3),
            (std::vector<BYTE>{177, 127, 127, 255, 255, 255, 0, 200, 0}));
  EXPECT_EQ(Convert(GUID_WICPixelFormat32bppPBGRA, JpegLayout::Bgr, {50, 0, 0, 128, 0, 0, 0, 0}, 2),
            (std::vector<BYTE>{177, 127, 127, 255, 255, 255}));
  // Ink under transparency is no ink at all.
  EXPECT_EQ(Convert(GUID_WICPixelFormat40bppCMYKAlpha, JpegLayout::Cmyk, {200, 100, 50, 255, 0, 200, 100, 50, 255, 255}, 2),
            (std::vector<BYTE>{0, 0, 0, 0, 200, 100, 50, 255}));
}

TEST(ImagingConversionTest, ModelsConvertWhereTheyMeanSomething) {
  EXPECT_EQ(Convert(GUID_WICPixelFormat8bppGray, JpegLayout::Bgr, {0, 77, 255}, 3),
            (std::vector<BYTE>{0, 0, 0, 77, 77, 77, 255, 255, 255}));
  EXPECT_EQ(Convert(GUID_WICPixelFormat24bppRGB, JpegLayout::Gray, {255, 0, 0, 0, 255, 0, 0, 0, 255}, 3),
            (std::vector<BYTE>{76, 150, 29}));
  // C, M, Y, K: cyan ink takes out red; full black takes out everything.
  EXPECT_EQ(Convert(GUID_WICPixelFormat32bppCMYK, JpegLayout::Bgr, {255, 0, 0, 0, 0, 0, 0, 255}, 2),
            (std::vector<BYTE>{255, 255, 0, 0, 0, 0}));
  // Three n-channel samples without a profile are cyan, magenta and yellow ink, at either
  // depth and under alpha: no ink is white paper, all three near black, each one its
  // primary (blue, green, red out). An RGB pixel of the same bytes stays light.
  const std::vector<BYTE> inks = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  const std::vector<BYTE> shown = {255, 255, 255, 0, 0, 0, 255, 255, 0, 255, 0, 255, 0, 255, 255};
  EXPECT_EQ(Convert(GUID_WICPixelFormat24bpp3Channels, JpegLayout::Bgr, inks, 5), shown);
  std::vector<BYTE> deep, alpha;
  for (std::size_t i = 0; i < inks.size(); ++i) {
    deep.insert(deep.end(), {inks[i], inks[i]});
    alpha.push_back(inks[i]);
    if (i % 3 == 2) alpha.push_back(255);
  }
  EXPECT_EQ(Convert(GUID_WICPixelFormat48bpp3Channels, JpegLayout::Bgr, deep, 5), shown);
  EXPECT_EQ(Convert(GUID_WICPixelFormat32bpp3ChannelsAlpha, JpegLayout::Bgr, alpha, 5), shown);
  EXPECT_EQ(Convert(GUID_WICPixelFormat32bpp3ChannelsAlpha, JpegLayout::Bgr, {255, 255, 255, 0, 255, 0, 0, 128}, 2),
            (std::vector<BYTE>{255, 255, 255, 255, 255, 127}));  // transparent ink is no ink
  EXPECT_EQ(Convert(GUID_WICPixelFormat24bpp3Channels, JpegLayout::Cmyk, {10, 20, 30}, 1), (std::vector<BYTE>{10, 20, 30, 0}));
  EXPECT_EQ(Convert(GUID_WICPixelFormat24bppRGB, JpegLayout::Bgr, {0, 0, 0, 255, 255, 255, 255, 0, 0}, 3),
            (std::vector<BYTE>{0, 0, 0, 255, 255, 255, 0, 0, 255}));
  EXPECT_THROW(Convert(GUID_WICPixelFormat24bppRGB, JpegLayout::Cmyk, {1, 2, 3}, 1), std::exception);
  EXPECT_THROW(Convert(GUID_WICPixelFormat8bppGray, JpegLayout::Cmyk, {1}, 1), std::exception);
}

TEST(ImagingConversionTest, PackedAndSharedExponentSamplesUnpack) {
  // Red in the low bits, as the codec lays them out.
  EXPECT_EQ(Convert(GUID_WICPixelFormat16bppBGR565, JpegLayout::Bgr, {0x1F, 0x00, 0xE0, 0x07}, 2),
            (std::vector<BYTE>{0, 0, 255, 0, 255, 0}));
  EXPECT_EQ(Convert(GUID_WICPixelFormat32bppBGR101010, JpegLayout::Bgr, {0x00, 0x00, 0xF0, 0x3F}, 1),
            (std::vector<BYTE>{255, 0, 0}));
  // Mantissas of 128 with exponent 128 make one half, a linear mid intensity.
  EXPECT_EQ(Convert(GUID_WICPixelFormat32bppRGBE, JpegLayout::Bgr, {128, 128, 0, 128, 0, 0, 0, 0}, 2),
            (std::vector<BYTE>{0, 188, 188, 0, 0, 0}));
}

TEST(ImagingConversionTest, AProfileSeesStraightSamplesWhateverTheirCoding) {
  // One wide-gamut colour, half transparent, in four codings: 8-bit straight (read as
  // stored), 8-bit premultiplied, 16-bit fixed point and float (both packed for the
  // transform first). Each must give what the straight 8-bit pixel gives.
  const std::vector<std::uint8_t> profile = imaging_test::MakeWideGamutRgbProfile();
  auto convert = [&](const GUID& format, std::vector<BYTE> row) {
    const PixelFormatInfo* info = FindPixelFormat(format);
    const ColorPlan plan = ColorPlan::For(profile, *info, JpegLayout::Bgr);
    EXPECT_NE(plan.transform, nullptr);
    EXPECT_FALSE(plan.carryProfile);
    RowConverter converter(*info, JpegLayout::Bgr, 1, plan.transform.get());
    std::vector<BYTE> out(3);
    converter.Convert(row.data(), out.data());
    return out;
  };
  auto bytesOf = [](auto... values) {
    std::vector<BYTE> bytes;
    (bytes.insert(bytes.end(), reinterpret_cast<const BYTE*>(&values), reinterpret_cast<const BYTE*>(&values) + sizeof values), ...);
    return bytes;
  };
  const std::vector<BYTE> straight = convert(GUID_WICPixelFormat32bppBGRA, {40, 160, 200, 128});
  EXPECT_NE(straight, (std::vector<BYTE>{40, 160, 200}));  // converted, and not opaque
  const std::vector<std::vector<BYTE>> others = {
      convert(GUID_WICPixelFormat32bppPBGRA, {20, 80, 100, 128}),
      convert(GUID_WICPixelFormat64bppRGBAFixedPoint,
              bytesOf(std::int16_t(200 * 8192 / 255), std::int16_t(160 * 8192 / 255), std::int16_t(40 * 8192 / 255),
                      std::int16_t(128 * 8192 / 255))),
      convert(GUID_WICPixelFormat128bppRGBAFloat, bytesOf(200 / 255.0f, 160 / 255.0f, 40 / 255.0f, 128 / 255.0f)),
  };
  for (const std::vector<BYTE>& other : others)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(other[c], straight[c], 2) << c;
}

}  // namespace
}  // namespace platform::imaging
