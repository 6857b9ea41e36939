// HD Photo to JPEG through the factory's objects, in the filter's call order, for every format.
#include <gtest/gtest.h>

#include <thread>

#include "ImagingTestJpeg.h"
#include "ImagingTestProfiles.h"
#include "ImagingTestSupport.h"
#include "platform/com/Com.h"

namespace imaging_test {
namespace {

// Fixture for the transcode tests. The apartment is joined before the test body starts and left
// after the body's locals are gone, so the COM references a body holds are released while the
// apartment still exists.
class ImagingTranscodeTest : public ::testing::Test {
 protected:
  ApartmentScope apartment_;
};

// What the decoded JPEG shows in the expected layout: ink amounts for CMYK (stored
// inverted), gray or RGB otherwise.
std::vector<std::uint8_t> Shown(const DecodedJpeg& jpeg) {
  // Works on a copy, since the decoded JPEG is const. A stored 255 means no ink and becomes 0, a
  // stored 205 becomes 50, which is the scale SourceImage::expected uses for ink.
  std::vector<std::uint8_t> shown = jpeg.pixels;
  if (jpeg.components == 4)
    for (auto& v : shown) v = static_cast<std::uint8_t>(255 - v);
  return shown;
}

// One round trip: the source format, how its alpha is stored in the HD Photo file, and the lowest
// PSNR in decibels that still passes.
struct FormatRow {
  const char* format;
  AlphaStorage alpha;
  double minPsnr;
};

// Each row is built, encoded, transcoded and decoded again, then compared with the reference
// conversion made by the test support code. At 53 × 37, blocks of 16 leave 5 columns and 5 rows
// over, since 53 = 3 × 16 + 5 and 37 = 2 × 16 + 5.
TEST_F(ImagingTranscodeTest, EveryFormatComesOutAsTheJpegItShouldBe) {
  // Sizes that are not multiples of 16, so that the last band and column are partial.
  constexpr std::uint32_t kWidth = 53, kHeight = 37;
  // The floors follow the kind of picture: 45 for gray and ink, 38 for black and white, 31 for
  // three colours without alpha and 32 for those with it. A new row must name a format known to
  // TestFormatNamed, with an alpha storage that suits it.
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
      {"96bppRGBFloat", AlphaStorage::None, 31},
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
    // The storage is part of the trace because 32bppBGRA is listed twice, and the format name
    // alone would not tell which row failed.
    SCOPED_TRACE(std::string(row.format) + (row.alpha == AlphaStorage::Interleaved ? " interleaved" : ""));
    const TestFormat& format = TestFormatNamed(row.format);
    const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
    const std::vector<std::uint8_t> hdPhoto = EncodeSource(format, source, row.alpha);
    ASSERT_FALSE(hdPhoto.empty());
    // Starts as a failure, so the check below passes only if TranscodeBytes really stored a code.
    HRESULT hr = E_FAIL;
    const std::vector<std::uint8_t> jpeg = TranscodeBytes(hdPhoto, &hr);
    ASSERT_EQ(hr, S_OK);
    const auto decoded = DecodeJpeg(jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, kWidth);
    EXPECT_EQ(decoded->height, kHeight);
    // This must stop the test rather than just record a failure: with another number of components
    // the two buffers would have different layouts, and the PSNR of them would mean nothing.
    ASSERT_EQ(decoded->components, source.expectedComponents);
    EXPECT_GE(Psnr(Shown(*decoded), source.expected), row.minPsnr);
  }
}

// Covers straight alpha in both storages, premultiplied alpha and half floats, since the hidden
// colour could leak through any of these paths.
TEST_F(ImagingTranscodeTest, TransparentPixelsComeOutAsWhitePaper) {
  // The transparent bottom third of the test picture holds a loud red; none of it may show.
  for (const auto& [name, alpha] : {std::pair{"32bppBGRA", AlphaStorage::Planar},
                                    std::pair{"32bppBGRA", AlphaStorage::Interleaved},
                                    std::pair{"32bppPBGRA", AlphaStorage::Planar},
                                    std::pair{"64bppRGBAHalf", AlphaStorage::Planar}}) {
    SCOPED_TRACE(name);
    const TestFormat& format = TestFormatNamed(name);
    const SourceImage source = MakeSourceImage(format, 48, 48);
    HRESULT hr = E_FAIL;
    const auto jpeg = DecodeJpeg(TranscodeBytes(EncodeSource(format, source, alpha), &hr));
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(jpeg.has_value());
    // The transparent third begins at row 32 of 48. Rows 32 to 35 are left out because lossy
    // coding can smear the edge into them, and 245 instead of 255 leaves room for coding loss. The
    // inner loop runs over samples, 144 to a row, so x / 3 is the pixel column in the message.
    for (std::uint32_t y = 36; y < 48; ++y)
      for (std::uint32_t x = 0; x < 48 * 3; ++x) ASSERT_GE(jpeg->pixels[y * 48 * 3 + x], 245) << y << "," << x / 3;
  }
}

// The transcode must not turn the pixels itself. It hands the orientation on as metadata, so the
// size and the picture are compared with the unturned source for all eight values.
TEST_F(ImagingTranscodeTest, OrientationIsCarriedAsExifAndThePixelsStayAsStored) {
  constexpr std::uint16_t kTagTransformation = 0xBC02;
  const TestFormat& format = TestFormatNamed("24bppRGB");
  const SourceImage source = MakeSourceImage(format, 40, 24);
  const std::vector<std::uint8_t> file = EncodeSource(format, source);
  // Turn clockwise first, then flip: as EXIF, which counts the other way round.
  const std::uint16_t exif[8] = {1, 4, 2, 3, 6, 7, 5, 8};
  for (std::uint32_t orientation = 0; orientation < 8; ++orientation) {
    SCOPED_TRACE(orientation);
    // Every pass patches a fresh copy of the same encoding, so the orientation tag is the one
    // thing that differs between them.
    std::vector<std::uint8_t> turned = file;
    SetTag(turned, kTagTransformation, 4, 1, orientation);
    HRESULT hr = E_FAIL;
    const auto jpeg = DecodeJpeg(TranscodeBytes(turned, &hr));
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(jpeg.has_value());
    // Still 40 × 24 for the orientations from 4 up, whose EXIF values 5 to 8 are the ones that
    // swap width and height on display.
    EXPECT_EQ(jpeg->width, 40u);
    EXPECT_EQ(jpeg->height, 24u);
    // Orientation 0 is expected to give no EXIF orientation at all, not an explicit 1.
    if (orientation == 0)
      EXPECT_FALSE(jpeg->exifOrientation.has_value());
    else
      EXPECT_EQ(jpeg->exifOrientation, std::optional<std::uint16_t>(exif[orientation]));
    EXPECT_GE(Psnr(jpeg->pixels, source.expected), 31.0);
  }
}

// Three files in turn: RGB with a resolution and a profile, CMYK with a profile, and RGB with
// neither. The first two share one spec, so the second changes just the fields that differ.
TEST_F(ImagingTranscodeTest, ResolutionAndCmykProfileAreCarriedOver) {
  const TestFormat& format = TestFormatNamed("24bppBGR");
  const SourceImage source = MakeSourceImage(format, 30, 20);
  // Filled in by hand because EncodeSource has no parameter for the resolution.
  HdPhotoSpec spec;
  spec.pixelFormat = Bytes(format.guid);
  spec.width = 30, spec.height = 20, spec.stride = source.stride, spec.pixels = source.pixels;
  // The two values differ so that swapping the axes would show.
  spec.dpiX = 600.0f, spec.dpiY = 300.0f;
  spec.iccProfile = MakeWideGamutRgbProfile();
  HRESULT hr = E_FAIL;
  const auto jpeg = DecodeJpeg(TranscodeBytes(EncodeHdPhoto(spec), &hr));
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(jpeg.has_value());
  // Unit 1 in a JFIF header means dots per inch, so the densities below can be compared with the
  // dpi values directly.
  EXPECT_EQ(jpeg->densityUnit, 1);
  EXPECT_EQ(jpeg->densityX, 600);
  EXPECT_EQ(jpeg->densityY, 300);
  EXPECT_TRUE(jpeg->iccProfile.empty());  // its colours are sRGB's now

  // Ink amounts keep their profile; the printer is the one to make colours of them.
  const TestFormat& cmyk = TestFormatNamed("32bppCMYK");
  const SourceImage inks = MakeSourceImage(cmyk, 30, 20);
  // Width, height and resolution stay from the RGB picture. The format, stride, pixels and profile
  // have to change together, as each depends on the four ink channels.
  spec.pixelFormat = Bytes(cmyk.guid);
  spec.stride = inks.stride, spec.pixels = inks.pixels;
  spec.iccProfile = MakeInkProfile(4);
  const auto kept = DecodeJpeg(TranscodeBytes(EncodeHdPhoto(spec), &hr));
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(kept.has_value());
  // The profile has to come through byte for byte.
  EXPECT_TRUE(kept->iccProfile == spec.iccProfile);
  ASSERT_EQ(kept->components, 4);
  EXPECT_GE(Psnr(Shown(*kept), inks.expected), 45);

  // Without a resolution in the file, the JPEG says 96 dots per inch.
  std::vector<std::uint8_t> plain = EncodeSource(format, source);
  // The two resolution tags stay in the file but are overwritten with the value 0, which has to
  // count as having no resolution.
  for (const TagEntry& entry : ReadTags(plain))
    if (entry.tag == 0xBC82 || entry.tag == 0xBC83) SetTag(plain, entry.tag, 1, 4, 0);
  const auto defaulted = DecodeJpeg(TranscodeBytes(plain, &hr));
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->densityX, 96);
  EXPECT_EQ(defaulted->densityY, 96);
  EXPECT_TRUE(defaulted->iccProfile.empty());
}

TEST_F(ImagingTranscodeTest, TheFactoryMakesOnlyWhatItHas) {
  ComRef<IWICImagingFactory> factory = MakeFactory();
  ComRef<IWICBitmapDecoder> decoder;
  ComRef<IWICBitmapEncoder> encoder;
  // The container is known to WIC but not to this factory. Besides the code, the output pointer
  // must stay empty, so that a caller cannot go on with a decoder it did not get.
  EXPECT_EQ(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.Put()), WINCODEC_ERR_COMPONENTNOTFOUND);
  EXPECT_FALSE(decoder);
  EXPECT_EQ(factory->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, decoder.Put()), WINCODEC_ERR_COMPONENTNOTFOUND);
  EXPECT_EQ(factory->CreateEncoder(GUID_ContainerFormatWmp, nullptr, encoder.Put()), WINCODEC_ERR_COMPONENTNOTFOUND);
  EXPECT_FALSE(encoder);
  // A preferred vendor is a wish and not a condition: a GUID that names no vendor must still give
  // the decoder.
  const GUID someVendor = GUID_ContainerFormatPng;
  EXPECT_EQ(factory->CreateDecoder(GUID_ContainerFormatWmp, &someVendor, decoder.Put()), S_OK);
  EXPECT_EQ(factory->CreateDecoder(GUID_ContainerFormatWmp, nullptr, nullptr), E_INVALIDARG);

  // The version-1 class makes the same factory; the factory does not aggregate.
  ComRef<IWICImagingFactory> first;
  EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(first.Put())),
            S_OK);
  EXPECT_TRUE(first);
  ComRef<IUnknown> outer(factory.Get());
  ComRef<IWICImagingFactory> aggregated;
  // Passing an outer object asks for aggregation, which has to be refused with its own code.
  EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, outer.Get(), CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(aggregated.Put())),
            CLASS_E_NOAGGREGATION);
  ComRef<IWICBitmapDecoder> notAFactory;
  // The class exists but the object it makes is no decoder, so the answer is about the interface
  // and not about the class.
  EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                             reinterpret_cast<void**>(notAFactory.Put())),
            E_NOINTERFACE);

  // An empty part, as the filter may be handed one.
  HRESULT hr = S_OK;
  EXPECT_TRUE(TranscodeBytes({}, &hr).empty());
  EXPECT_EQ(hr, WINCODEC_ERR_BADHEADER);
}

// The sequential results serve as the reference, and the concurrent ones must equal them byte for
// byte. One factory is shared by all the threads, while the streams, decoders and encoders are
// made anew for every transcode.
TEST_F(ImagingTranscodeTest, TranscodesOnManyThreadsAtOnceMatchOneAtATime) {
  std::vector<std::vector<std::uint8_t>> inputs;
  for (const char* name : {"24bppRGB", "32bppBGRA", "8bppGray", "64bppRGBAHalf", "32bppCMYK", "48bppRGB"}) {
    const TestFormat& format = TestFormatNamed(name);
    inputs.push_back(EncodeSource(format, MakeSourceImage(format, 70, 45)));
  }
  // Colour-managed ones too: each has a Little CMS context and transform of its own.
  const TestFormat& inks = TestFormatNamed("48bpp6Channels");
  inputs.push_back(EncodeSource(inks, MakeSourceImage(inks, 70, 45), AlphaStorage::None, MakeInkProfile(6)));
  const TestFormat& rgb = TestFormatNamed("24bppRGB");
  inputs.push_back(EncodeSource(rgb, MakeSourceImage(rgb, 70, 45), AlphaStorage::None, MakeWideGamutRgbProfile()));
  std::vector<std::vector<std::uint8_t>> expected;
  for (const auto& input : inputs) {
    HRESULT hr = E_FAIL;
    expected.push_back(TranscodeBytes(input, &hr));
    ASSERT_EQ(hr, S_OK);
  }
  ComRef<IWICImagingFactory> factory = MakeFactory();
  // Sized before the threads start, so the outer vector never moves and each thread appends to its
  // own element without a lock.
  std::vector<std::vector<std::vector<std::uint8_t>>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& input : inputs) {
          ComRef<IStream> in = StreamOf(input), out = StreamOf({});
          // A failed transcode adds nothing, so it shows up later as a short result list. That
          // keeps assertions out of the threads.
          if (SUCCEEDED(Transcode(factory.Get(), in.Get(), out.Get()))) results[t].push_back(BytesOf(out.Get()));
        }
      }
    });
  }
  // The results may be read only after every thread has ended.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    // Eight inputs in three rounds make 24 results per thread. They come in input order, so result
    // 9 belongs to input 9 % 8 = 1. The size is asserted first, since one gap would shift all the
    // later indexes.
    ASSERT_EQ(result.size(), 3 * inputs.size());
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_TRUE(result[i] == expected[i % inputs.size()]) << i;
  }
}

// A photo of realistic size, 72,000,000 bytes of samples. Both sides are multiples of 16 (375 and
// 250 blocks), so this is about volume and not about partial bands.
TEST_F(ImagingTranscodeTest, ASixThousandByFourThousandPhotoTranscodes) {
  constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
  const TestFormat& format = TestFormatNamed("24bppBGR");
  const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
  const std::vector<std::uint8_t> file = EncodeSource(format, source);
  // Tells a failed encoding of the test picture apart from a failed transcode.
  ASSERT_FALSE(file.empty());
  HRESULT hr = E_FAIL;
  const auto jpeg = DecodeJpeg(TranscodeBytes(file, &hr));
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->width, kWidth);
  EXPECT_EQ(jpeg->height, kHeight);
  // A higher floor than the 31 this format has to reach at 53 × 37.
  EXPECT_GE(Psnr(jpeg->pixels, source.expected), 35.0);
}

}  // namespace
}  // namespace imaging_test
