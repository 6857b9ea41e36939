// Colour-managed transcodes: n-channel and other images with ICC profiles, against Little CMS's own conversion.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "ImagingTestJpeg.h"
#include "ImagingTestProfiles.h"
#include "ImagingTestSupport.h"

namespace imaging_test {
namespace {

// Encodes synthetic pictures with an ICC profile attached, runs them through the transcoder to
// JPEG, and compares the decoded pixels with a reference that ConvertThroughProfile computes from
// the same source. Where a comparison depends on the profile, the tests also show that the
// reference lies far from the pixels taken without it, so an ignored profile cannot pass. Damaged
// or mismatched profiles must fail with an image error, and other tests check in which process
// profiles are applied and that a colour image is refused as CMYK. Most tests are tables of rows
// that go through TranscodeWithProfile.
class ImagingColorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this scope is entered before each test body
  // and left after it.
  ApartmentScope apartment_;
};

// Neither side is a multiple of 8 (45 = 5 * 8 + 5, 35 = 4 * 8 + 3), so the JPEG has partly filled
// blocks at its right and bottom edges.
constexpr std::uint32_t kWidth = 45, kHeight = 35;

struct Transcoded {
  // Starts as a failure, so a result that was never filled in cannot be taken for a success.
  HRESULT hr = E_FAIL;
  // Set only when hr is a success; tests check hr and then has_value() before they dereference it.
  std::optional<DecodedJpeg> jpeg;
};

// An empty `profile` stands for an image without one, which is how the test of unprofiled ink
// images calls it.
Transcoded TranscodeWithProfile(const TestFormat& format, const SourceImage& source, AlphaStorage alpha,
                                const std::vector<std::uint8_t>& profile) {
  Transcoded result;
  const std::vector<std::uint8_t> jpeg = TranscodeBytes(EncodeSource(format, source, alpha, profile), &result.hr);
  if (SUCCEEDED(result.hr)) result.jpeg = DecodeJpeg(jpeg);
  return result;
}

// An output that ignored the profile would fail: on 8-bit samples, under 25 dB between the two
// references means a root mean square error above about 14, while the 31 dB asked of the output
// allows only about 7.
TEST_F(ImagingColorTest, NChannelImagesComeOutInSrgbThroughTheirProfiles) {
  const struct {
    const char* format;
    AlphaStorage alpha;
  } rows[] = {
      {"24bpp3Channels", AlphaStorage::None},         {"48bpp3Channels", AlphaStorage::None},
      {"32bpp3ChannelsAlpha", AlphaStorage::Planar},  {"32bpp4Channels", AlphaStorage::None},
      {"80bpp4ChannelsAlpha", AlphaStorage::Planar},  {"40bpp5Channels", AlphaStorage::None},
      {"80bpp5Channels", AlphaStorage::None},         {"48bpp5ChannelsAlpha", AlphaStorage::Planar},
      {"48bpp6Channels", AlphaStorage::None},         {"96bpp6Channels", AlphaStorage::None},
      {"56bpp6ChannelsAlpha", AlphaStorage::Planar},  {"112bpp6ChannelsAlpha", AlphaStorage::Planar},
      {"56bpp7Channels", AlphaStorage::None},         {"64bpp8Channels", AlphaStorage::None},
      {"128bpp8Channels", AlphaStorage::None},        {"72bpp8ChannelsAlpha", AlphaStorage::Planar},
      {"144bpp8ChannelsAlpha", AlphaStorage::Planar},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const TestFormat& format = TestFormatNamed(row.format);
    const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
    // The profile gets one ink for each colour sample; alpha is not an ink, and a profile with
    // another channel count is refused, as the rows of BadProfilesFailTheirImageCleanly show.
    const std::vector<std::uint8_t> profile = MakeInkProfile(format.ColorSamples());
    const std::vector<std::uint8_t> expected = ConvertThroughProfile(format, source, profile);
    // The profile means something else than the pixels taken without one.
    EXPECT_LT(Psnr(expected, source.expected), 25.0);

    const Transcoded out = TranscodeWithProfile(format, source, row.alpha, profile);
    ASSERT_EQ(out.hr, S_OK);
    ASSERT_TRUE(out.jpeg.has_value());
    // Three components whatever the number of inks, because the profile has taken the pixels to
    // sRGB. Without a profile the count depends on the format, hence expectedComponents in the
    // next test.
    ASSERT_EQ(out.jpeg->components, 3);
    EXPECT_GE(Psnr(out.jpeg->pixels, expected), 31.0);
    EXPECT_TRUE(out.jpeg->iccProfile.empty());  // the pixels are sRGB now
  }
}

TEST_F(ImagingColorTest, NChannelImagesWithoutAProfileAreTakenAsInk) {
  const struct {
    const char* format;
    AlphaStorage alpha;
  } rows[] = {
      {"24bpp3Channels", AlphaStorage::None},        {"64bpp3ChannelsAlpha", AlphaStorage::Planar},
      {"64bpp4Channels", AlphaStorage::None},        {"40bpp4ChannelsAlpha", AlphaStorage::Planar},
      {"80bpp5Channels", AlphaStorage::None},        {"48bpp6Channels", AlphaStorage::None},
      {"56bpp6ChannelsAlpha", AlphaStorage::Planar}, {"128bpp7ChannelsAlpha", AlphaStorage::Planar},
      {"64bpp8Channels", AlphaStorage::None},        {"72bpp8ChannelsAlpha", AlphaStorage::Planar},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const TestFormat& format = TestFormatNamed(row.format);
    const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
    // With no profile to convert through, the reference is source.expected itself, the same pixels
    // that the test above requires to be far from the profiled result.
    const Transcoded out = TranscodeWithProfile(format, source, row.alpha, {});
    ASSERT_EQ(out.hr, S_OK);
    ASSERT_TRUE(out.jpeg.has_value());
    ASSERT_EQ(out.jpeg->components, source.expectedComponents);
    EXPECT_GE(Psnr(out.jpeg->pixels, source.expected), 31.0);
  }
}

TEST_F(ImagingColorTest, ColourAndGrayImagesWithOtherProfilesComeOutInSrgb) {
  const std::vector<std::uint8_t> wide = MakeWideGamutRgbProfile();
  const struct {
    const char* format;
    AlphaStorage alpha;
    std::vector<std::uint8_t> profile;
  } rows[] = {
      {"24bppRGB", AlphaStorage::None, wide},
      {"24bppBGR", AlphaStorage::None, wide},
      {"32bppBGR", AlphaStorage::None, wide},
      {"48bppRGB", AlphaStorage::None, wide},
      {"32bppBGRA", AlphaStorage::Planar, wide},
      {"64bppRGBA", AlphaStorage::Interleaved, wide},
      {"8bppGray", AlphaStorage::None, MakeGrayProfile(1.0)},
      {"16bppGray", AlphaStorage::None, MakeGrayProfile(2.6)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const TestFormat& format = TestFormatNamed(row.format);
    const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
    const std::vector<std::uint8_t> expected = ConvertThroughProfile(format, source, row.profile);
    const Transcoded out = TranscodeWithProfile(format, source, row.alpha, row.profile);
    ASSERT_EQ(out.hr, S_OK);
    ASSERT_TRUE(out.jpeg.has_value());
    ASSERT_EQ(out.jpeg->components, source.expectedComponents);
    EXPECT_TRUE(out.jpeg->iccProfile.empty());
    // Gray is held to a tighter bound than the ink images: 40 dB is a root mean square error of
    // about 2.6 on 8-bit samples.
    if (format.order == Order::Gray) {
      EXPECT_LT(Psnr(expected, source.expected), 25.0);
      EXPECT_GE(Psnr(out.jpeg->pixels, expected), 40.0);
    } else {
      // Taken as sRGB, the colours would be far off; through the profile they are as close
      // as the JPEG's own loss allows (about 3.5 for this picture).
      EXPECT_GT(MeanDeltaE(expected, source.expected), 10.0);
      // An output that ignored the profile would lie near source.expected, more than 10 from this
      // reference, and so miss the bound of 5.
      EXPECT_LT(MeanDeltaE(out.jpeg->pixels, expected), 5.0);
    }
  }
}

TEST_F(ImagingColorTest, TheProfilesOwnRenderingIntentIsUsed) {
  // Only the relative colorimetric table holds the inks' colours; the perceptual one
  // turns everything pale blue.
  const TestFormat& format = TestFormatNamed("48bpp6Channels");
  const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
  // The reference comes from the plain profile, not from the one under test. In ICC numbering
  // intent 1 is relative colorimetric and 0 perceptual, so a transcoder that always took the
  // perceptual table would give the pale blue picture and miss the 31 dB.
  const std::vector<std::uint8_t> plain = ConvertThroughProfile(format, source, MakeInkProfile(6));
  const std::vector<std::uint8_t> profile = MakeInkProfile(6, 1);
  const Transcoded out = TranscodeWithProfile(format, source, AlphaStorage::None, profile);
  ASSERT_EQ(out.hr, S_OK);
  ASSERT_TRUE(out.jpeg.has_value());
  EXPECT_GE(Psnr(out.jpeg->pixels, plain), 31.0);
}

TEST_F(ImagingColorTest, BadProfilesFailTheirImageCleanly) {
  const std::vector<std::uint8_t> inks = MakeInkProfile(6);
  const std::vector<std::uint8_t> wide = MakeWideGamutRgbProfile();
  // Works on its own copy, so `inks` and `wide` stay intact for later rows. The bytes are
  // overwritten in place and the size stays the same; `at` plus their number must lie within the
  // profile, as std::copy does not check.
  auto edited = [](std::vector<std::uint8_t> profile, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), profile.begin() + static_cast<std::ptrdiff_t>(at));
    return profile;
  };
  // Where the tag table names `signature`: its offset field, then its size field.
  auto entry = [](const std::vector<std::uint8_t>& profile, const char* signature) {
    // The tag count is a big-endian 32-bit number right after the 128-byte header, and entries of
    // 12 bytes follow from 132. For the second entry (i = 1) the signature is at 144, so 148 is
    // returned for its offset field, and its size field is at 152. The first byte is widened
    // before the shift, since shifting an int by 24 could overflow.
    const std::size_t count = std::size_t{profile[128]} << 24 | profile[129] << 16 | profile[130] << 8 | profile[131];
    for (std::size_t i = 0; i < count; ++i)
      if (std::equal(signature, signature + 4, profile.begin() + static_cast<std::ptrdiff_t>(132 + 12 * i)))
        return 132 + 12 * i + 4;
    // A missing tag ends the test here instead of letting a row edit some unrelated bytes.
    throw std::invalid_argument(signature);
  };
  auto cut = [](const std::vector<std::uint8_t>& profile, std::size_t size) {
    return std::vector<std::uint8_t>(profile.begin(), profile.begin() + static_cast<std::ptrdiff_t>(size));
  };
  std::vector<std::uint8_t> noise;
  // 700 bytes are enough for a header and a tag table, but bytes 36 to 39, where a profile has
  // 'acsp', come out as 212, 225, 238, 251 (36 * 13 = 468, less 256 is 212).
  for (int i = 0; i < 700; ++i) noise.push_back(static_cast<std::uint8_t>(i * 13));
  // The cut at 140 falls inside the first tag entry, which spans 132 to 143. Both edited tag
  // counts (0x3B9ACA00 is 1,000,000,000) overflow 32 bits when multiplied by the 12 bytes of an
  // entry, so a table size computed that way would wrap. The last rows use intact profiles that do
  // not suit the image's channels or are of the wrong kind.
  const struct {
    const char* name;
    const char* format;
    std::vector<std::uint8_t> profile;
  } rows[] = {
      {"not a profile", "24bppRGB", noise},
      {"header only", "24bppRGB", cut(wide, 128)},
      {"tag table cut short", "24bppRGB", cut(wide, 140)},
      {"colour table cut short", "48bpp6Channels", cut(inks, inks.size() - 100)},
      {"a billion tags", "48bpp6Channels", edited(inks, 128, {0x3B, 0x9A, 0xCA, 0x00})},
      {"every tag count", "24bppRGB", edited(wide, 128, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"a curve past the end", "24bppRGB", edited(wide, entry(wide, "rTRC"), {0x7F, 0xFF, 0xFF, 0x00})},
      {"a colour table of 4 GiB", "48bpp6Channels", edited(inks, entry(inks, "A2B0") + 4, {0xFF, 0xFF, 0xFF, 0xF0})},
      {"a colour table over the header", "48bpp6Channels", edited(inks, entry(inks, "A2B0"), {0, 0, 0, 0})},
      {"not an ICC signature", "24bppRGB", edited(wide, 36, {'a', 'b', 'c', 'd'})},
      // Signatures no profile has, beyond what Little CMS's enum types hold.
      {"an unknown colour space", "24bppRGB", edited(wide, 16, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"an unknown device class", "24bppRGB", edited(wide, 12, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"RGB on six channels", "48bpp6Channels", wide},
      {"six inks on RGB", "24bppRGB", inks},
      {"six inks on eight channels", "64bpp8Channels", inks},
      {"RGB on gray", "8bppGray", wide},
      {"CMYK on RGB", "24bppRGB", MakeInkProfile(4)},
      {"a device link", "24bppRGB", MakeDeviceLinkProfile()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TestFormat& format = TestFormatNamed(row.format);
    const SourceImage source = MakeSourceImage(format, 20, 18);
    // The image must fail as a whole: falling back to the pixels without their profile would
    // return S_OK with wrong colours.
    EXPECT_EQ(TranscodeWithProfile(format, source, AlphaStorage::None, row.profile).hr, WINCODEC_ERR_BADIMAGE);
  }

  // Cut anywhere, the six-ink profile loses its colour table, which is written last.
  const TestFormat& format = TestFormatNamed("48bpp6Channels");
  const SourceImage source = MakeSourceImage(format, 20, 18);
  // Starts above 0 because an empty profile means none at all, which is accepted. The step needs a
  // profile of at least 37 bytes; a smaller one would make it 0 and the loop endless.
  for (std::size_t size = 5; size < inks.size(); size += inks.size() / 37) {
    SCOPED_TRACE(size);
    EXPECT_EQ(TranscodeWithProfile(format, source, AlphaStorage::None, cut(inks, size)).hr, WINCODEC_ERR_BADIMAGE);
  }

  // Each was refused by the worker that read it, which is gone, and this process goes on.
  EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
  // The unedited profile is accepted, so the edited and cut copies above were refused for their
  // damage and not for the profile they were made from.
  EXPECT_EQ(TranscodeWithProfile(format, source, AlphaStorage::None, inks).hr, S_OK);
}

TEST_F(ImagingColorTest, NoProfileIsParsedInTheProcessThatPrints) {
  // The library that the printing process loads has no Little CMS to look up, neither
  // linked nor its own copy, while this test program has one (for its reference
  // conversions), so the lookup would find one if the library could reach it.
  Dl_info info{};
  // Finds the library through the address of a function it provides, so no file name is fixed
  // here. Unlike most such calls, dladdr returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&CreateStreamOnHGlobal), &info), 0);
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so the copy examined is the
  // one this process uses.
  void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  for (const char* function : {"cmsOpenProfileFromMemTHR", "cmsCreateTransformTHR"}) {
    SCOPED_TRACE(function);
    EXPECT_NE(dlsym(RTLD_DEFAULT, function), nullptr);
    // A lookup through a handle also searches the library's dependencies, so a linked Little CMS
    // would be found as well as a built-in one.
    EXPECT_EQ(dlsym(library, function), nullptr);
  }
  // Gives back only the reference that dlopen added; the library was loaded before and stays so.
  dlclose(library);

  // Yet an image comes out through its profile: the decoding worker applied it.
  const TestFormat& format = TestFormatNamed("24bppRGB");
  const SourceImage source = MakeSourceImage(format, kWidth, kHeight);
  const std::vector<std::uint8_t> wide = MakeWideGamutRgbProfile();
  const Transcoded out = TranscodeWithProfile(format, source, AlphaStorage::None, wide);
  ASSERT_EQ(out.hr, S_OK);
  ASSERT_TRUE(out.jpeg.has_value());
  EXPECT_LT(MeanDeltaE(out.jpeg->pixels, ConvertThroughProfile(format, source, wide)), 5.0);
}

TEST_F(ImagingColorTest, ColourIsNotTurnedIntoInk) {
  // A colour profile on four channels cannot give the CMYK JPEG a caller asks for.
  const TestFormat& format = TestFormatNamed("32bpp4Channels");
  const SourceImage source = MakeSourceImage(format, 20, 18);
  ComRef<IWICImagingFactory> factory = MakeFactory();
  ComRef<IWICBitmapDecoder> decoder;
  ASSERT_EQ(factory->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put()), S_OK);
  std::vector<std::uint8_t> profile = MakeInkProfile(4);
  // Bytes 16 to 19 of the header are the colour space signature. '4CLR' keeps four channels, so
  // the profile still fits the format, but its inks can no longer be passed on as CMYK.
  profile[16] = '4', profile[17] = 'C', profile[18] = 'L', profile[19] = 'R';  // four inks, not CMYK
  ASSERT_EQ(decoder->Initialize(StreamOf(EncodeSource(format, source, AlphaStorage::None, profile)).Get(),
                                WICDecodeMetadataCacheOnDemand),
            S_OK);
  ComRef<IWICBitmapFrameDecode> frame;
  ASSERT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);
  ComRef<IWICBitmapEncoder> encoder;
  ASSERT_EQ(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Put()), S_OK);
  ComRef<IStream> output = StreamOf({});
  ASSERT_EQ(encoder->Initialize(output.Get(), WICBitmapEncoderNoCache), S_OK);
  ComRef<IWICBitmapFrameEncode> target;
  ASSERT_EQ(encoder->CreateNewFrame(target.Put(), nullptr), S_OK);
  ASSERT_EQ(target->Initialize(nullptr), S_OK);
  // A variable and not the constant itself, because SetPixelFormat takes a pointer through which
  // it may write back the format it chose.
  WICPixelFormatGUID cmyk = GUID_WICPixelFormat32bppCMYK;
  ASSERT_EQ(target->SetPixelFormat(&cmyk), S_OK);
  // Asking for CMYK succeeds above, as the target has not yet been given a source; the refusal is
  // due here, where the frame and its profile first meet the requested format.
  EXPECT_EQ(target->WriteSource(frame.Get(), nullptr), WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
}

}  // namespace
}  // namespace imaging_test
