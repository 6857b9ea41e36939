// The PNG encoder and the rows it is given: exact pixels, straight alpha, resolution, call order, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "../imaging/ImagingFrameInfo.h"
#include "../imaging/PixelConversion.h"
#include "../imaging/PixelFormatTable.h"
#include "ImagingEncoderSession.h"
#include "ImagingTestPng.h"
#include "ImagingTestProfiles.h"
#include "ImagingTestSupport.h"
#include "platform/FaultInjection.h"

namespace imaging_test {
namespace {

using platform::imaging::IID_IImagingJpegRows;
using platform::imaging::IImagingJpegRows;
using platform::imaging::JpegLayout;

class ImagingPngTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::faults::ClearFailures(); }

  using Session = EncoderSession;
  Session Begin() { return BeginEncoding(factory_.Get(), GUID_ContainerFormatPng); }

  ComRef<IWICBitmapFrameDecode> Decode(const std::vector<std::uint8_t>& hdPhoto) {
    ComRef<IWICBitmapDecoder> decoder;
    EXPECT_EQ(factory_->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put()), S_OK);
    EXPECT_EQ(decoder->Initialize(StreamOf(hdPhoto).Get(), WICDecodeMetadataCacheOnDemand), S_OK);
    ComRef<IWICBitmapFrameDecode> frame;
    EXPECT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);
    return frame;
  }

  ApartmentScope apartment_;
  ComRef<IWICImagingFactory> factory_ = MakeFactory();
};

// The decoded frame's rows as the decoding worker converts them for `layout`.
std::vector<std::uint8_t> RowsOf(IWICBitmapFrameDecode* frame, JpegLayout layout, UINT width, UINT height) {
  ComRef<IImagingJpegRows> rows;
  EXPECT_EQ(frame->QueryInterface(IID_IImagingJpegRows, reinterpret_cast<void**>(rows.Put())), S_OK);
  BOOL carry = TRUE;
  EXPECT_EQ(rows->PrepareJpegRows(layout, &carry), S_OK);
  EXPECT_FALSE(carry);
  const UINT stride = width * platform::imaging::SamplesPerPixel(layout);
  std::vector<std::uint8_t> out(std::size_t{stride} * height);
  const WICRect all{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
  EXPECT_EQ(rows->CopyJpegRows(&all, stride, static_cast<UINT>(out.size()), out.data()), S_OK);
  return out;
}

TEST_F(ImagingPngTest, WrittenRowsComeBackExactlyWithTheirAlphaAndBothResolutions) {
  struct Row {
    const char* name;
    GUID format;
    int samples;   // in the rows given
    int channels;  // in the PNG
    bool blueFirst;
  };
  const Row rows[] = {
      {"32bppBGRA", GUID_WICPixelFormat32bppBGRA, 4, 4, true},
      {"32bppRGBA", GUID_WICPixelFormat32bppRGBA, 4, 4, false},
      {"24bppBGR", GUID_WICPixelFormat24bppBGR, 3, 3, true},
      {"24bppRGB", GUID_WICPixelFormat24bppRGB, 3, 3, false},
      {"8bppGray", GUID_WICPixelFormat8bppGray, 1, 1, false},
  };
  constexpr UINT kWidth = 13, kHeight = 7;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const UINT stride = kWidth * row.samples + 5;  // padded: only the pixels are read
    std::vector<BYTE> pixels(std::size_t{stride} * kHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<BYTE>(i * 37 + i / 11);
    Session s = Begin();
    WICPixelFormatGUID format = row.format;
    ASSERT_EQ(s.frame->SetPixelFormat(&format), S_OK);
    EXPECT_TRUE(IsEqualGUID(format, row.format));
    ASSERT_EQ(s.frame->SetSize(kWidth, kHeight), S_OK);
    ASSERT_EQ(s.frame->SetResolution(300.0, 150.0), S_OK);
    // In two parts: rows are taken as they come.
    ASSERT_EQ(s.frame->WritePixels(3, stride, 3 * stride, pixels.data()), S_OK);
    ASSERT_EQ(s.frame->WritePixels(4, stride, 4 * stride, pixels.data() + 3 * stride), S_OK);
    ASSERT_EQ(s.frame->Commit(), S_OK);
    ASSERT_EQ(s.encoder->Commit(), S_OK);

    const auto png = DecodePng(BytesOf(s.output.Get()));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, kWidth);
    EXPECT_EQ(png->height, kHeight);
    EXPECT_EQ(png->bitDepth, 8);
    EXPECT_EQ(png->channels, row.channels);
    // 300 and 150 dots per inch in pixels per metre, each axis its own.
    EXPECT_TRUE(png->physical);
    EXPECT_EQ(png->unit, 1);
    EXPECT_EQ(png->perUnitX, 11811u);
    EXPECT_EQ(png->perUnitY, 5906u);
    EXPECT_TRUE(png->exif.empty());
    for (UINT y = 0; y < kHeight; ++y)
      for (UINT x = 0; x < kWidth; ++x) {
        const BYTE* in = pixels.data() + std::size_t{stride} * y + std::size_t{x} * row.samples;
        const BYTE* out = png->rgba.data() + (std::size_t{y} * kWidth + x) * 4;
        BYTE want[4] = {in[0], in[0], in[0], 255};
        if (row.samples >= 3) {
          want[0] = in[row.blueFirst ? 2 : 0], want[1] = in[1], want[2] = in[row.blueFirst ? 0 : 2];
        }
        if (row.samples == 4) want[3] = in[3];
        ASSERT_EQ(std::memcmp(out, want, 4), 0) << x << "," << y;
      }
  }
}

TEST_F(ImagingPngTest, SetPixelFormatWritesBackWhatThePngHolds) {
  const std::pair<GUID, GUID> rows[] = {
      {GUID_WICPixelFormat32bppPBGRA, GUID_WICPixelFormat32bppBGRA},
      {GUID_WICPixelFormat32bppPRGBA, GUID_WICPixelFormat32bppBGRA},
      {GUID_WICPixelFormat64bppRGBAHalf, GUID_WICPixelFormat32bppBGRA},
      {GUID_WICPixelFormat128bppPRGBAFloat, GUID_WICPixelFormat32bppBGRA},
      {GUID_WICPixelFormat40bppCMYKAlpha, GUID_WICPixelFormat32bppBGRA},
      {GUID_WICPixelFormat72bpp8ChannelsAlpha, GUID_WICPixelFormat32bppBGRA},
      {GUID_WICPixelFormat32bppRGBA, GUID_WICPixelFormat32bppRGBA},
      {GUID_WICPixelFormat16bppGray, GUID_WICPixelFormat8bppGray},
      {GUID_WICPixelFormat24bppRGB, GUID_WICPixelFormat24bppRGB},
      {GUID_WICPixelFormat48bppRGB, GUID_WICPixelFormat24bppBGR},
      {GUID_WICPixelFormat32bppCMYK, GUID_WICPixelFormat24bppBGR},
      {GUID_WICPixelFormatDontCare, GUID_WICPixelFormat24bppBGR},
  };
  for (const auto& [asked, written] : rows) {
    Session s = Begin();
    WICPixelFormatGUID format = asked;
    ASSERT_EQ(s.frame->SetPixelFormat(&format), S_OK);
    EXPECT_TRUE(IsEqualGUID(format, written)) << Bytes(asked)[0];
  }
}

TEST_F(ImagingPngTest, CallsOutOfOrderAreWrongState) {
  BYTE pixels[4 * 4 * 4] = {};
  {
    Session s = Begin();
    EXPECT_EQ(s.frame->WritePixels(1, 16, sizeof pixels, pixels), WINCODEC_ERR_WRONGSTATE);  // no size, no format
    ASSERT_EQ(s.frame->SetSize(4, 4), S_OK);
    EXPECT_EQ(s.frame->WritePixels(1, 16, sizeof pixels, pixels), WINCODEC_ERR_WRONGSTATE);  // no format
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    ASSERT_EQ(s.frame->SetPixelFormat(&format), S_OK);
    EXPECT_EQ(s.frame->Commit(), WINCODEC_ERR_WRONGSTATE);  // no rows
    EXPECT_EQ(s.encoder->Commit(), WINCODEC_ERR_WRONGSTATE);
    ASSERT_EQ(s.frame->WritePixels(3, 16, sizeof pixels, pixels), S_OK);
    EXPECT_EQ(s.frame->SetSize(4, 4), WINCODEC_ERR_WRONGSTATE);  // writing has begun
    EXPECT_EQ(s.frame->SetResolution(72, 72), WINCODEC_ERR_WRONGSTATE);
    EXPECT_EQ(s.frame->WritePixels(2, 16, sizeof pixels, pixels), WINCODEC_ERR_CODECTOOMANYSCANLINES);
    EXPECT_EQ(s.frame->Commit(), WINCODEC_ERR_WRONGSTATE);  // a row missing
    ASSERT_EQ(s.frame->WritePixels(1, 16, sizeof pixels, pixels), S_OK);
    ComRef<IWICBitmapFrameEncode> second;
    EXPECT_EQ(s.encoder->CreateNewFrame(second.Put(), nullptr), WINCODEC_ERR_UNSUPPORTEDOPERATION);
    ASSERT_EQ(s.frame->Commit(), S_OK);
    EXPECT_EQ(s.frame->Commit(), WINCODEC_ERR_WRONGSTATE);
    ASSERT_EQ(s.encoder->Commit(), S_OK);
    EXPECT_EQ(s.encoder->Commit(), WINCODEC_ERR_WRONGSTATE);
    EXPECT_TRUE(DecodePng(BytesOf(s.output.Get())).has_value());
  }
  ComRef<IWICBitmapEncoder> encoder;
  ASSERT_EQ(factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Put()), S_OK);
  ComRef<IWICBitmapFrameEncode> frame;
  EXPECT_EQ(encoder->CreateNewFrame(frame.Put(), nullptr), WINCODEC_ERR_WRONGSTATE);  // not initialized
  EXPECT_EQ(encoder->Initialize(StreamOf({}).Get(), WICBitmapEncoderNoCache), S_OK);
  EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_FRAMEMISSING);
  GUID container{};
  EXPECT_EQ(encoder->GetContainerFormat(&container), S_OK);
  EXPECT_TRUE(IsEqualGUID(container, GUID_ContainerFormatPng));

  Session s = Begin();
  EXPECT_EQ(s.frame->SetSize(0, 4), E_INVALIDARG);
  EXPECT_EQ(s.frame->SetSize(70000, 4), WINCODEC_ERR_IMAGESIZEOUTOFRANGE);
  EXPECT_EQ(s.frame->SetResolution(0.0, 96.0), E_INVALIDARG);
  EXPECT_EQ(s.frame->SetResolution(96.0, std::nan("")), E_INVALIDARG);
  ASSERT_EQ(s.frame->SetSize(4, 4), S_OK);
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppRGBA;
  ASSERT_EQ(s.frame->SetPixelFormat(&format), S_OK);
  EXPECT_EQ(s.frame->WritePixels(1, 15, sizeof pixels, pixels), E_INVALIDARG);  // stride short of a row
  EXPECT_EQ(s.frame->WritePixels(4, 16, 63, pixels), WINCODEC_ERR_INSUFFICIENTBUFFER);
  EXPECT_EQ(s.frame->WritePixels(4, 16, sizeof pixels, nullptr), E_INVALIDARG);
  EXPECT_EQ(s.frame->WritePixels(4, 16, sizeof pixels, pixels), S_OK);  // none of those spoiled the frame
}

TEST_F(ImagingPngTest, AFailingStreamWriteEndsTheFrameWithItsCode) {
  // Each write of the stream in turn: the first (the headers, at the first rows) and the
  // last (the image's tail, at Commit).
  for (const int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    constexpr UINT kSide = 256;  // rows enough for more than one of the writer's chunks
    std::vector<BYTE> pixels(std::size_t{kSide} * kSide * 4);
    std::uint32_t noise = 1;  // that zlib cannot squeeze below a chunk
    for (BYTE& v : pixels) v = static_cast<BYTE>((noise = noise * 1664525u + 1013904223u) >> 24);
    Session s = Begin();
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    ASSERT_EQ(s.frame->SetPixelFormat(&format), S_OK);
    ASSERT_EQ(s.frame->SetSize(kSide, kSide), S_OK);
    platform::faults::FailNthCall(platform::faults::Call::StreamWrite, nth, STG_E_MEDIUMFULL);
    HRESULT hr = s.frame->WritePixels(kSide, kSide * 4, static_cast<UINT>(pixels.size()), pixels.data());
    if (SUCCEEDED(hr)) hr = s.frame->Commit();
    EXPECT_EQ(hr, STG_E_MEDIUMFULL);
    EXPECT_EQ(s.frame->Commit(), WINCODEC_ERR_WRONGSTATE);
    EXPECT_EQ(s.frame->WritePixels(1, kSide * 4, kSide * 4, pixels.data()), WINCODEC_ERR_WRONGSTATE);
    EXPECT_EQ(s.encoder->Commit(), WINCODEC_ERR_WRONGSTATE);
    platform::faults::ClearFailures();
  }
}

// Every format with alpha, through the decoding worker (and a profile where the row has
// one): opaque pixels exactly as the JPEG's rows have them, alpha kept rather than
// composited, and straight: over white, the colours make what the JPEG's rows show.
TEST_F(ImagingPngTest, RowsWithAlphaKeepItStraightAndOpaquePixelsAsForJpeg) {
  struct Row {
    const char* format;
    AlphaStorage alpha;
    std::vector<std::uint8_t> profile;
  };
  const Row rows[] = {
      {"32bppBGRA", AlphaStorage::Planar, {}},
      {"32bppBGRA", AlphaStorage::Interleaved, {}},
      {"32bppRGBA", AlphaStorage::Planar, {}},
      {"32bppPBGRA", AlphaStorage::Planar, {}},
      {"32bppPRGBA", AlphaStorage::Interleaved, {}},
      {"64bppRGBA", AlphaStorage::Planar, {}},
      {"64bppPRGBA", AlphaStorage::Planar, {}},
      {"64bppRGBAFixedPoint", AlphaStorage::Interleaved, {}},
      {"64bppRGBAHalf", AlphaStorage::Planar, {}},
      {"128bppRGBAFloat", AlphaStorage::Interleaved, {}},
      {"128bppPRGBAFloat", AlphaStorage::Planar, {}},
      {"128bppRGBAFixedPoint", AlphaStorage::Planar, {}},
      {"40bppCMYKAlpha", AlphaStorage::Planar, {}},
      {"80bppCMYKAlpha", AlphaStorage::Interleaved, {}},
      {"32bpp3ChannelsAlpha", AlphaStorage::Planar, {}},
      {"48bpp5ChannelsAlpha", AlphaStorage::Planar, {}},
      {"32bppBGRA", AlphaStorage::Planar, MakeWideGamutRgbProfile()},
      {"32bppPBGRA", AlphaStorage::Planar, MakeWideGamutRgbProfile()},
      {"40bppCMYKAlpha", AlphaStorage::Planar, MakeInkProfile(4)},
      {"56bpp6ChannelsAlpha", AlphaStorage::Planar, MakeInkProfile(6)},
  };
  constexpr UINT kWidth = 53, kHeight = 37;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.format) + (row.profile.empty() ? "" : " with a profile"));
    const TestFormat& format = TestFormatNamed(row.format);
    const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
    const std::vector<std::uint8_t> hdPhoto = EncodeSource(format, source, row.alpha, row.profile);
    ASSERT_FALSE(hdPhoto.empty());
    ComRef<IWICBitmapFrameDecode> frame = Decode(hdPhoto);
    ASSERT_TRUE(frame);
    const std::vector<std::uint8_t> bgra = RowsOf(frame.Get(), JpegLayout::Bgra, kWidth, kHeight);
    const std::vector<std::uint8_t> bgr = RowsOf(frame.Get(), JpegLayout::Bgr, kWidth, kHeight);
    // Over white in the encoding the rows are in: what a reader shows the PNG as. The
    // JPEG's rows composite linear samples in light and ink as no ink, so the half-
    // transparent band is compared for the others alone.
    const bool composedAlike = !format.linear && format.order != Order::Cmyk && format.order != Order::NChannel;
    int worst = 0;
    for (UINT y = 0; y < kHeight; ++y)
      for (UINT x = 0; x < kWidth; ++x) {
        const std::uint8_t* straight = &bgra[(std::size_t{y} * kWidth + x) * 4];
        const std::uint8_t* over = &bgr[(std::size_t{y} * kWidth + x) * 3];
        const int alpha = straight[3];
        // The scene: opaque, then alpha rising across, then transparent.
        const int wanted = y >= 2 * kHeight / 3 ? 0 : y >= kHeight / 3 ? static_cast<int>(std::lround(255.0 * x / (kWidth - 1))) : 255;
        ASSERT_NEAR(alpha, wanted, 1) << x << "," << y;
        if (alpha == 255) {
          ASSERT_EQ(std::memcmp(straight, over, 3), 0) << x << "," << y;
        } else if (alpha == 0 && format.premultiplied) {
          ASSERT_EQ(straight[0] | straight[1] | straight[2], 0) << x << "," << y;
        } else if (composedAlike && alpha > 0) {
          for (int c = 0; c < 3; ++c) {
            const int shown = (straight[c] * alpha + 255 * (255 - alpha) + 127) / 255;
            worst = std::max(worst, std::abs(shown - over[c]));
          }
        }
      }
    // Premultiplied 8-bit colours lose what alpha took from them, as the JPEG's do.
    EXPECT_LE(worst, 2);
  }
}

TEST_F(ImagingPngTest, AnHdPhotoFrameWithAlphaBecomesAPngThroughWriteSource) {
  const TestFormat& format = TestFormatNamed("64bppRGBAHalf");
  const SourceImage source = MakeSourceImage(format, 40, 30);
  ComRef<IWICBitmapFrameDecode> frame = Decode(EncodeSource(format, source, AlphaStorage::Planar));
  ASSERT_TRUE(frame);
  const std::vector<std::uint8_t> rows = RowsOf(frame.Get(), JpegLayout::Bgra, 40, 30);

  Session s = Begin();
  // Size, format and resolution from the source, as WriteSource fills them in.
  ASSERT_EQ(s.frame->WriteSource(frame.Get(), nullptr), S_OK);
  ASSERT_EQ(s.frame->Commit(), S_OK);
  ASSERT_EQ(s.encoder->Commit(), S_OK);
  const auto png = DecodePng(BytesOf(s.output.Get()));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 40u);
  EXPECT_EQ(png->height, 30u);
  EXPECT_EQ(png->channels, 4);
  EXPECT_EQ(png->perUnitX, 3780u);  // the fixture's 96 dots per inch
  for (std::size_t i = 0; i < std::size_t{40} * 30; ++i) {
    const std::uint8_t* bgra = &rows[i * 4];
    const std::uint8_t want[4] = {bgra[2], bgra[1], bgra[0], bgra[3]};
    ASSERT_EQ(std::memcmp(&png->rgba[i * 4], want, 4), 0) << i;
  }
}

// The EXIF orientation in an eXIf chunk's TIFF directory (little-endian, as the encoder
// writes it); 0 when there is none.
int ExifOrientation(const std::vector<std::uint8_t>& tiff) {
  if (tiff.size() < 8 || tiff[0] != 'I' || tiff[1] != 'I') return 0;
  auto at = [&](std::size_t i, int bytes) {
    std::uint32_t v = 0;
    for (int b = bytes - 1; b >= 0; --b) v = v << 8 | tiff.at(i + b);
    return v;
  };
  const std::size_t directory = at(4, 4);
  for (std::uint32_t e = 0; e < at(directory, 2); ++e)
    if (at(directory + 2 + 12 * e, 2) == 0x0112) return static_cast<int>(at(directory + 2 + 12 * e + 8, 2));
  return 0;
}

// The pixels stay as stored and the turn or flip rides along, as for a JPEG.
TEST_F(ImagingPngTest, OrientationIsCarriedAsExif) {
  constexpr std::uint16_t kTagTransformation = 0xBC02;
  const TestFormat& format = TestFormatNamed("32bppBGRA");
  const std::vector<std::uint8_t> file = EncodeSource(format, MakeSourceImage(format, 20, 12));
  // Container orientation 0 as stored, 4 a quarter turn clockwise: EXIF 6.
  for (const auto& [orientation, exif] : {std::pair{0u, 0}, std::pair{4u, 6}}) {
    SCOPED_TRACE(orientation);
    std::vector<std::uint8_t> turned = file;
    SetTag(turned, kTagTransformation, 4, 1, orientation);
    ComRef<IWICBitmapFrameDecode> frame = Decode(turned);
    ASSERT_TRUE(frame);
    Session s = Begin();
    ASSERT_EQ(s.frame->WriteSource(frame.Get(), nullptr), S_OK);
    ASSERT_EQ(s.frame->Commit(), S_OK);
    ASSERT_EQ(s.encoder->Commit(), S_OK);
    const auto png = DecodePng(BytesOf(s.output.Get()));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 20u);
    EXPECT_EQ(png->height, 12u);
    EXPECT_EQ(png->exif.empty(), exif == 0);
    EXPECT_EQ(ExifOrientation(png->exif), exif);
    // One eXIf, before the pixels, as readers that stop at the first IDAT need it.
    EXPECT_EQ(std::count(png->chunks.begin(), png->chunks.end(), "eXIf"), exif == 0 ? 0 : 1);
    if (exif != 0) {
      EXPECT_LT(std::find(png->chunks.begin(), png->chunks.end(), "eXIf"),
                std::find(png->chunks.begin(), png->chunks.end(), "IDAT"));
    }
    EXPECT_FALSE(png->warned);
  }
}

// A resolution far outside any real one (a hostile file's) is written the same in pHYs and
// in the EXIF directory, and never as none: a reader may take either.
TEST_F(ImagingPngTest, HostileResolutionsAreTheSameInBothChunks) {
  constexpr std::uint16_t kTagTransformation = 0xBC02;
  const TestFormat& format = TestFormatNamed("32bppBGRA");
  std::vector<std::uint8_t> file = EncodeSource(format, MakeSourceImage(format, 20, 12));
  SetTag(file, kTagTransformation, 4, 1, 4);  // an orientation, so that there is an eXIf
  auto rational = [](const std::vector<std::uint8_t>& tiff, std::uint16_t tag) {
    auto at = [&](std::size_t i, int bytes) {
      std::uint32_t v = 0;
      for (int b = bytes - 1; b >= 0; --b) v = v << 8 | tiff.at(i + b);
      return v;
    };
    const std::size_t directory = at(4, 4);
    for (std::uint32_t e = 0; e < at(directory, 2); ++e) {
      const std::size_t entry = directory + 2 + 12 * e;
      if (at(entry, 2) != tag) continue;
      const std::uint32_t denominator = at(at(entry + 8, 4) + 4, 4);
      return denominator == 0 ? -1.0 : static_cast<double>(at(at(entry + 8, 4), 4)) / denominator;
    }
    return -1.0;
  };
  const std::pair<double, double> rows[] = {{1e-30, 1e-30}, {0.0004, 3e38}, {3e38, 96.0}, {1234.5678, 600.0}};
  for (const auto& [dpiX, dpiY] : rows) {
    SCOPED_TRACE(std::to_string(dpiX) + " x " + std::to_string(dpiY));
    ComRef<IWICBitmapFrameDecode> frame = Decode(file);
    ASSERT_TRUE(frame);
    Session s = Begin();
    ASSERT_EQ(s.frame->SetResolution(dpiX, dpiY), S_OK);
    ASSERT_EQ(s.frame->WriteSource(frame.Get(), nullptr), S_OK);
    ASSERT_EQ(s.frame->Commit(), S_OK);
    const auto png = DecodePng(BytesOf(s.output.Get()));
    ASSERT_TRUE(png.has_value());
    ASSERT_FALSE(png->exif.empty());
    ASSERT_EQ(png->unit, 1);
    for (const auto& [perMetre, tag] : {std::pair{png->perUnitX, 0x011A}, std::pair{png->perUnitY, 0x011B}}) {
      const double physical = perMetre * 0.0254;
      const double exif = rational(png->exif, static_cast<std::uint16_t>(tag));
      // A JPEG's range (its density has 16 bits): far beyond it, readers drew the image
      // too small to scale up to the page.
      EXPECT_GE(physical, 0.99);
      EXPECT_LE(physical, 65535.02);
      EXPECT_GT(exif, 0.0);
      // pHYs rounds to a pixel a metre, EXIF to a thousandth of a dot an inch.
      EXPECT_NEAR(exif, physical, 0.015 + physical * 1e-6) << std::hex << tag;
    }
  }
}

}  // namespace
}  // namespace imaging_test
