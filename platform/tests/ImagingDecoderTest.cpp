// The HD Photo decoder: exact pixels, bands against the whole frame, hostile and cut-short files
// (the decoding worker's own tests are in ImagingWorkerTest.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "../imaging/ImagingFrameInfo.h"
#include "ImagingTestProfiles.h"
#include "ImagingTestSupport.h"
#include "platform/FaultInjection.h"

namespace imaging_test {
namespace {

using platform::imaging::GetImagingLimits;
using platform::imaging::ImagingLimits;
using platform::imaging::SetDecodingWorkerPath;
using platform::imaging::SetImagingLimits;

// The tests generate a source image, encode it to HD Photo bytes in memory, and read those bytes
// back through the WIC interfaces. The usual path is Initialize, GetFrame, then CopyPixels or the
// JPEG-row calls, with the HRESULTs and pixels checked at the end. Failure tests edit the encoded
// bytes or a tag entry between encoding and decoding, so each one starts from a file that is
// otherwise well formed. Size limits, the worker's path and injected failures are set through free
// functions outside any decoder, so the fixture puts them back after each test.
constexpr std::uint16_t kTagPixelFormat = 0xBC01;
constexpr std::uint16_t kTagTransformation = 0xBC02;
constexpr std::uint16_t kTagWidthResolution = 0xBC82;
constexpr std::uint16_t kTagImageOffset = 0xBCC0;
constexpr std::uint16_t kTagImageByteCount = 0xBCC1;
constexpr std::uint16_t kTagAlphaOffset = 0xBCC2;
constexpr std::uint16_t kTagIccProfile = 0x8773;

class ImagingDecoderTest : public ::testing::Test {
 protected:
  // These settings belong to no decoder object, so a change made by one test would reach the next.
  // GoogleTest runs TearDown even after a fatal ASSERT, so a test that stops half way still
  // restores them.
  void TearDown() override {
    platform::faults::ClearFailures();
    SetImagingLimits(ImagingLimits{});
    SetDecodingWorkerPath(nullptr);
  }

  // A decoder takes one successful Initialize and refuses another with WINCODEC_ERR_WRONGSTATE, so
  // each decode begins with a new one.
  ComRef<IWICBitmapDecoder> NewDecoder() {
    ComRef<IWICBitmapDecoder> decoder;
    EXPECT_EQ(factory_->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put()), S_OK);
    return decoder;
  }

  // Initialize, GetFrame and a whole-frame CopyPixels; the first failure's code.
  HRESULT DecodeAll(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>* pixels = nullptr) {
    ComRef<IWICBitmapDecoder> decoder = NewDecoder();
    ComRef<IStream> stream = StreamOf(file);
    HRESULT hr = decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand);
    if (FAILED(hr)) return hr;
    // Up to here `pixels` is untouched on failure. Once the frame exists, CopyAll replaces its
    // contents whatever CopyPixels returns.
    ComRef<IWICBitmapFrameDecode> frame;
    if (FAILED(hr = decoder->GetFrame(0, frame.Put()))) return hr;
    return CopyAll(frame.Get(), pixels);
  }

  // A `bitsPerPixel` of 0 means it is looked up from the frame's own format. `pixels` may be null
  // when the result code is all that matters.
  static HRESULT CopyAll(IWICBitmapSource* frame, std::vector<std::uint8_t>* pixels, UINT bitsPerPixel = 0) {
    UINT width = 0, height = 0;
    EXPECT_EQ(frame->GetSize(&width, &height), S_OK);
    if (bitsPerPixel == 0) bitsPerPixel = BitsOf(frame);
    // Rounds a row up to whole bytes: 45 pixels of 1 bit take (45 + 7) / 8 = 6 bytes, and 45
    // pixels of 24 bits take 135.
    const UINT stride = (width * bitsPerPixel + 7) / 8;
    std::vector<std::uint8_t> bytes(std::size_t{stride} * height);
    const HRESULT hr = frame->CopyPixels(nullptr, stride, static_cast<UINT>(bytes.size()), bytes.data());
    // The buffer is handed over even when CopyPixels failed, so a caller must check the returned
    // code before trusting the bytes.
    if (pixels != nullptr) *pixels = std::move(bytes);
    return hr;
  }

  // Finds the depth by matching the frame's GUID against the test format table, so a format
  // missing from that table is reported as a failure here.
  static UINT BitsOf(IWICBitmapSource* frame) {
    WICPixelFormatGUID format{};
    EXPECT_EQ(frame->GetPixelFormat(&format), S_OK);
    for (const TestFormat& f : TestFormats())
      if (IsEqualGUID(f.guid, format)) return static_cast<UINT>(f.bitsPerPixel);
    ADD_FAILURE() << "unknown format";
    // ADD_FAILURE does not stop the test. A nonzero depth lets the caller go on with a usable
    // stride.
    return 8;
  }

  // The local decoder is released on return, so callers work with a frame that has outlived it.
  // Failures are recorded with EXPECT and do not stop the test, so the returned reference can be
  // empty.
  ComRef<IWICBitmapFrameDecode> FrameOf(const std::vector<std::uint8_t>& file) {
    ComRef<IWICBitmapDecoder> decoder = NewDecoder();
    ComRef<IStream> stream = StreamOf(file);
    EXPECT_EQ(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), S_OK);
    ComRef<IWICBitmapFrameDecode> frame;
    EXPECT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);
    return frame;
  }

  // Members are constructed in order of declaration and destroyed in reverse, so this scope is
  // entered before the factory is made and left after the factory is released. Swapping the two
  // would break that.
  ApartmentScope apartment_;
  ComRef<IWICImagingFactory> factory_ = MakeFactory();
};

std::vector<std::uint8_t> Encode(const char* name, std::uint32_t width, std::uint32_t height,
                                 AlphaStorage alpha = AlphaStorage::Planar) {
  const TestFormat& format = TestFormatNamed(name);
  return EncodeSource(format, MakeSourceImage(format, width, height), alpha);
}

// Returns the first matching entry's value field: the number itself for a tag such as the byte
// count, a file offset for one such as the pixel format. A missing tag records a failure and
// yields 0, which a caller would then use as an offset.
std::uint32_t TagValue(const std::vector<std::uint8_t>& file, std::uint16_t tag) {
  for (const TagEntry& entry : ReadTags(file))
    if (entry.tag == tag) return entry.value;
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

TEST_F(ImagingDecoderTest, LosslessFilesDecodeToTheirExactPixels) {
  struct Row {
    const char* format;
    AlphaStorage alpha;
    std::uint32_t tileColumns;
  };
  // Between them the rows cover one-bit, 8-bit and 16-bit samples, colour, ink and n-channel
  // models, both ways of storing alpha, and codestreams split into tile columns.
  const Row rows[] = {
      {"8bppGray", AlphaStorage::None, 0},     {"24bppRGB", AlphaStorage::None, 0},
      {"24bppBGR", AlphaStorage::None, 2},     {"32bppBGRA", AlphaStorage::Planar, 0},
      {"32bppBGRA", AlphaStorage::Interleaved, 0}, {"32bppCMYK", AlphaStorage::None, 0},
      {"48bppRGB", AlphaStorage::None, 0},     {"BlackWhite", AlphaStorage::None, 0},
      {"40bppCMYKAlpha", AlphaStorage::Planar, 0},
      {"24bpp3Channels", AlphaStorage::None, 0},  {"48bpp6Channels", AlphaStorage::None, 2},
      {"64bpp8Channels", AlphaStorage::None, 0},  {"56bpp6ChannelsAlpha", AlphaStorage::Planar, 0},
      {"144bpp8ChannelsAlpha", AlphaStorage::Planar, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.format) + (row.tileColumns ? " tiled" : "") +
                 (row.alpha == AlphaStorage::Interleaved ? " interleaved" : ""));
    const TestFormat& format = TestFormatNamed(row.format);
    // Neither side is a multiple of the codec's 16-pixel macroblock: 45 = 2 * 16 + 13 and 35 = 2 *
    // 16 + 3. The right and bottom edges therefore exercise partly filled blocks.
    const SourceImage source = MakeSourceImage(format, 45, 35);
    HdPhotoSpec spec;
    spec.pixelFormat = Bytes(format.guid);
    spec.width = source.width;
    spec.height = source.height;
    spec.stride = source.stride;
    spec.pixels = source.pixels;
    spec.alpha = format.alpha ? row.alpha : AlphaStorage::None;
    spec.tileColumns = row.tileColumns;
    std::vector<std::uint8_t> pixels;
    ASSERT_EQ(DecodeAll(EncodeHdPhoto(spec), &pixels), S_OK);
    // Whole buffers are compared, so the padding bits that end a BlackWhite row must match as well
    // as the pixels. Comparing as a bool keeps a mismatch from printing the buffers.
    EXPECT_TRUE(pixels == source.pixels);
  }
}

TEST_F(ImagingDecoderTest, AnyRectanglesInAnyOrderGiveTheWholeFramesPixels) {
  // The formats run from 1 to 128 bits a pixel. In BlackWhite a pixel's address falls inside a
  // byte, so a rectangle's left edge may need bit shifting.
  for (const char* name : {"24bppRGB", "BlackWhite", "32bppBGRA", "128bppRGBAFloat", "16bppBGR565"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> file = Encode(name, 70, 53);
    std::vector<std::uint8_t> whole;
    ComRef<IWICBitmapFrameDecode> frame = FrameOf(file);
    ASSERT_EQ(CopyAll(frame.Get(), &whole), S_OK);
    const UINT bits = BitsOf(frame.Get());
    const UINT stride = (70 * bits + 7) / 8;

    // Slices of 7 rows top to bottom, then from the bottom up (which decodes again), then
    // rectangles that start mid-row and mid-byte.
    std::vector<std::uint8_t> pieced(whole.size(), 0xCD);
    // The slices do not line up with 16-row bands, so some straddle two of them: rows 14 to 20,
    // for example. The last one starts at 49 and is cut to min(7, 53 - 49) = 4 rows.
    for (INT y = 0; y < 53; y += 7) {
      const WICRect rect{0, y, 70, std::min(7, 53 - y)};
      ASSERT_EQ(frame->CopyPixels(&rect, stride, static_cast<UINT>(pieced.size() - y * stride), pieced.data() + y * stride),
                S_OK);
    }
    EXPECT_TRUE(pieced == whole);
    // Filled again so that correct rows left by the first pass cannot hide rows the second pass
    // fails to write.
    std::fill(pieced.begin(), pieced.end(), 0xCD);
    // The starts are 48, 32, 16 and 0. The first slice has min(16, 53 - 48) = 5 rows, and each
    // later one lies wholly above the one before.
    for (INT y = 48; y >= 0; y -= 16) {
      const WICRect rect{0, y, 70, std::min(16, 53 - y)};
      ASSERT_EQ(frame->CopyPixels(&rect, stride, static_cast<UINT>(pieced.size() - y * stride), pieced.data() + y * stride),
                S_OK);
    }
    // Reads a single row out of the 16 just delivered. The comparison that follows then covers
    // this row as well as the four slices.
    for (INT y = 0; y < 1; ++y) {
      const WICRect rect{0, 0, 70, 1};
      ASSERT_EQ(frame->CopyPixels(&rect, stride, stride, pieced.data()), S_OK);
    }
    EXPECT_TRUE(pieced == whole);

    const WICRect inner{13, 9, 29, 30};
    // Three bytes more than a row needs, so the rows land correctly only if the caller's stride is
    // honoured. For BlackWhite that is (29 + 7) / 8 + 3 = 7 bytes where 4 would do.
    const UINT innerStride = (29 * bits + 7) / 8 + 3;
    std::vector<std::uint8_t> part(std::size_t{innerStride} * 30);
    ASSERT_EQ(frame->CopyPixels(&inner, innerStride, static_cast<UINT>(part.size()), part.data()), S_OK);
    // Compares bit by bit, the highest bit of a byte first, because the two buffers hold the same
    // pixel at different bit positions. In BlackWhite, with a stride of 9, the first pixel is bit
    // 9 * 72 + 13 = 661 of `whole`, which is byte 82 shifted by 2; in `part` it is byte 0 shifted
    // by 7.
    for (UINT row = 0; row < 30; ++row) {
      for (UINT x = 0; x < 29; ++x) {
        for (UINT bit = 0; bit < bits; ++bit) {
          const std::size_t from = std::size_t{9 + row} * stride * 8 + std::size_t{13 + x} * bits + bit;
          const std::size_t to = std::size_t{row} * innerStride * 8 + std::size_t{x} * bits + bit;
          ASSERT_EQ((whole[from / 8] >> (7 - from % 8)) & 1, (part[to / 8] >> (7 - to % 8)) & 1)
              << "row " << row << " pixel " << x;
        }
      }
    }
  }
}

TEST_F(ImagingDecoderTest, AFramesJpegRowsAndStoredRowsComeInTurn) {
  // Alpha over white, made by the worker; then the stored rows again, then a part of the
  // JPEG rows, each kind decoding anew from the top.
  using platform::imaging::IID_IImagingJpegRows;
  using platform::imaging::IImagingJpegRows;
  using platform::imaging::JpegLayout;
  const TestFormat& format = TestFormatNamed("32bppBGRA");
  const SourceImage source = MakeSourceImage(format, 45, 35);
  ComRef<IWICBitmapFrameDecode> frame = FrameOf(EncodeSource(format, source));
  ComRef<IImagingJpegRows> rows;
  ASSERT_EQ(frame->QueryInterface(IID_IImagingJpegRows, reinterpret_cast<void**>(rows.Put())), S_OK);
  const UINT stride = 45 * 3;
  std::vector<std::uint8_t> jpeg(std::size_t{stride} * 35);
  // JPEG rows need a target layout first, so copying before PrepareJpegRows is a state error even
  // though the buffer and stride are right.
  EXPECT_EQ(rows->CopyJpegRows(nullptr, stride, static_cast<UINT>(jpeg.size()), jpeg.data()), WINCODEC_ERR_WRONGSTATE);
  // Starts as TRUE so that the check for FALSE shows the call wrote it.
  BOOL carry = TRUE;
  ASSERT_EQ(rows->PrepareJpegRows(JpegLayout::Bgr, &carry), S_OK);
  EXPECT_FALSE(carry);
  ASSERT_EQ(rows->CopyJpegRows(nullptr, stride, static_cast<UINT>(jpeg.size()), jpeg.data()), S_OK);
  std::vector<std::uint8_t> shown(jpeg.size());
  // The JPEG rows are in B, G, R order and the reference pixels in R, G, B, so the outer samples
  // of each pixel are swapped before comparing.
  for (std::size_t i = 0; i < jpeg.size(); i += 3) shown[i] = jpeg[i + 2], shown[i + 1] = jpeg[i + 1], shown[i + 2] = jpeg[i];
  // Compositing rounds, so the match is close rather than exact. With a peak of 255, 45 dB allows
  // a root mean square error of about 1.4 levels.
  EXPECT_GE(Psnr(shown, source.expected), 45.0);

  // Switching back to stored rows must still give the exact source, with alpha in place and
  // nothing left of the compositing over white.
  std::vector<std::uint8_t> stored;
  ASSERT_EQ(CopyAll(frame.Get(), &stored), S_OK);
  EXPECT_TRUE(stored == source.pixels);

  ASSERT_EQ(rows->PrepareJpegRows(JpegLayout::Bgr, &carry), S_OK);
  // Rows 9 to 28 cross the band edge at 16, and the left edge is inside the row. The first row of
  // `part` must equal the bytes of `jpeg` from 9 * 135 + 13 * 3 = 1254 onwards.
  const WICRect inner{13, 9, 29, 20};
  std::vector<std::uint8_t> part(std::size_t{29 * 3} * 20);
  ASSERT_EQ(rows->CopyJpegRows(&inner, 29 * 3, static_cast<UINT>(part.size()), part.data()), S_OK);
  for (UINT row = 0; row < 20; ++row)
    EXPECT_TRUE(std::equal(part.begin() + row * 29 * 3, part.begin() + (row + 1) * 29 * 3,
                           jpeg.begin() + (9 + row) * stride + 13 * 3))
        << "row " << row;
}

TEST_F(ImagingDecoderTest, JpegRowsThroughACostlyProfileComeRightInAnyOrder) {
  // Six inks through their profile: the worker converts each band on several threads,
  // two rows a thread, while it decodes the next.
  using platform::imaging::IID_IImagingJpegRows;
  using platform::imaging::IImagingJpegRows;
  using platform::imaging::JpegLayout;
  const TestFormat& format = TestFormatNamed("48bpp6Channels");
  // 75 rows make four full bands of 16 and a last one of 11, so the division of a band's rows
  // among threads also meets a short, odd count.
  const SourceImage source = MakeSourceImage(format, 40, 75);
  const std::vector<std::uint8_t> profile = MakeInkProfile(6);
  ComRef<IWICBitmapFrameDecode> frame = FrameOf(EncodeSource(format, source, AlphaStorage::None, profile));
  ComRef<IImagingJpegRows> rows;
  ASSERT_EQ(frame->QueryInterface(IID_IImagingJpegRows, reinterpret_cast<void**>(rows.Put())), S_OK);
  BOOL carry = TRUE;
  ASSERT_EQ(rows->PrepareJpegRows(JpegLayout::Bgr, &carry), S_OK);
  const UINT stride = 40 * 3;
  std::vector<std::uint8_t> whole(std::size_t{stride} * 75);
  ASSERT_EQ(rows->CopyJpegRows(nullptr, stride, static_cast<UINT>(whole.size()), whole.data()), S_OK);
  std::vector<std::uint8_t> shown(whole.size());
  for (std::size_t i = 0; i < whole.size(); i += 3) shown[i] = whole[i + 2], shown[i + 1] = whole[i + 1], shown[i + 2] = whole[i];
  // A loose bound on the colours: at a peak of 255, 31 dB is a root mean square error of about 7
  // levels. The later comparisons are exact, since reading order must not change a single byte.
  EXPECT_GE(Psnr(shown, ConvertThroughProfile(format, source, profile)), 31.0);

  // Bottom up a band at a time, then rows that skip bands.
  std::vector<std::uint8_t> pieced(whole.size(), 0xCD);
  // Starts with the short band, min(16, 75 - 64) = 11 rows, and asks for an earlier band each
  // time, so decoding cannot simply carry on from the previous request.
  for (INT y = 64; y >= 0; y -= 16) {
    const WICRect band{0, y, 40, std::min(16, 75 - y)};
    ASSERT_EQ(rows->CopyJpegRows(&band, stride, static_cast<UINT>(pieced.size() - y * stride), pieced.data() + y * stride),
              S_OK);
  }
  EXPECT_TRUE(pieced == whole);
  // With 16-row bands these rows lie in bands 0, 2, 2, 4 and 1: forward over a band, again within
  // the same band, forward over another, then back.
  for (INT y : {3, 40, 41, 70, 20}) {
    const WICRect row{0, y, 40, 1};
    std::vector<std::uint8_t> one(stride);
    ASSERT_EQ(rows->CopyJpegRows(&row, stride, stride, one.data()), S_OK);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), whole.begin() + y * stride)) << "row " << y;
  }
}

// The worker converts a band while it decodes the next: a codestream that fails part of the
// way down still gives the bands above the failure as the whole image does, then fails as a
// bad image (not as a worker that answered out of turn): six inks taken as CMYK, converted
// on one thread, and through their profile, on several.
TEST_F(ImagingDecoderTest, JpegRowsOfACodestreamCutShortComeUpToTheCutThenFail) {
  using platform::imaging::IID_IImagingJpegRows;
  using platform::imaging::IImagingJpegRows;
  using platform::imaging::JpegLayout;
  const struct {
    const char* name;
    const char* format;
    std::vector<std::uint8_t> profile;
  } rows[] = {
      {"six inks taken as CMYK", "48bpp6Channels", {}},
      {"six inks through their profile", "48bpp6Channels", MakeInkProfile(6)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TestFormat& format = TestFormatNamed(row.format);
    const std::vector<std::uint8_t> file =
        EncodeSource(format, MakeSourceImage(format, 256, 256), AlphaStorage::None, row.profile);
    const UINT stride = 256 * 3;
    // Returns the first row of the band that failed, with its code, or 256 and S_OK when all
    // sixteen bands were read. `pixels` keeps its 0xCD filling from the failed band down, apart
    // from anything that call itself wrote.
    const auto read = [&](const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& pixels) {
      ComRef<IWICBitmapFrameDecode> frame = FrameOf(bytes);
      ComRef<IImagingJpegRows> jpeg;
      EXPECT_EQ(frame->QueryInterface(IID_IImagingJpegRows, reinterpret_cast<void**>(jpeg.Put())), S_OK);
      BOOL carry = TRUE;
      EXPECT_EQ(jpeg->PrepareJpegRows(JpegLayout::Bgr, &carry), S_OK);
      pixels.assign(std::size_t{stride} * 256, 0xCD);
      // Band by band from the top, up to the first that fails.
      for (INT y = 0; y < 256; y += 16) {
        const WICRect band{0, y, 256, 16};
        const HRESULT hr = jpeg->CopyJpegRows(&band, stride, stride * 16, pixels.data() + std::size_t{stride} * y);
        if (FAILED(hr)) return std::pair{y, hr};
      }
      return std::pair{256, S_OK};
    };
    std::vector<std::uint8_t> whole, cut;
    ASSERT_EQ(read(file, whole), std::pair(256, S_OK));
    // Keeps everything before the codestream and the first half of the codestream itself.
    std::vector<std::uint8_t> shorter(file.begin(), file.begin() + TagValue(file, kTagImageOffset) +
                                                        TagValue(file, kTagImageByteCount) / 2);
    // The tag must shrink with the data. With the old length the image would run past the end of
    // the file, and Initialize would refuse it before any band was decoded.
    SetTag(shorter, kTagImageByteCount, 4, 1, TagValue(file, kTagImageByteCount) / 2);
    const auto [failedAt, hr] = read(shorter, cut);
    EXPECT_EQ(hr, WINCODEC_ERR_BADIMAGE);
    // Failures fall on multiples of 16, so this means row 32 or later. That leaves at least one
    // full band to compare once the band above the failure is set aside.
    EXPECT_GT(failedAt, 16);
    EXPECT_LT(failedAt, 256);
    // The band just above the failure may hold rows that jxrlib made of the zeros it read
    // ahead, past the cut (see ACodestreamCutShortFailsInsteadOfDecodingZeros).
    const std::size_t same = std::size_t{stride} * (failedAt - 16);
    // Had the failure come at row 128, rows 0 to 111 would be compared: 112 * 768 = 86,016 bytes.
    EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + same, whole.begin()));
  }
}

// One decode is run for each possible length, from the empty file to one byte short, so the cost
// grows quickly with the size of the encoded image. That is why the images are this small.
TEST_F(ImagingDecoderTest, EveryTruncationFailsCleanly) {
  for (const char* name : {"24bppRGB", "32bppBGRA"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> file = Encode(name, 21, 18);
    // The whole file has to decode first; otherwise the failures below would say nothing about the
    // cuts.
    ASSERT_EQ(DecodeAll(file), S_OK);
    for (std::size_t length = 0; length < file.size(); ++length) {
      SCOPED_TRACE(length);
      const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
      const HRESULT hr = DecodeAll(cut);
      // Which of the two codes comes back depends on whether the cut damages the container's
      // structure or the image data, so both are accepted.
      EXPECT_TRUE(hr == WINCODEC_ERR_BADHEADER || hr == WINCODEC_ERR_BADIMAGE) << std::hex << hr;
    }
  }
}

// The limits are width, height and total pixels. 19 x 17 = 323 pixels pass easily, while a size
// corrupted to 4096 x 17 = 69,632 exceeds the 65,536 allowed and is refused.
TEST_F(ImagingDecoderTest, CorruptedBytesGiveAResultNeverACrash) {
  // A corrupted size may ask for a very large image; keep what it may cost small.
  SetImagingLimits({4096, 4096, 1u << 16});
  for (const char* name : {"24bppRGB", "32bppBGRA"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> file = Encode(name, 19, 17);
    // Every byte of the tag table and of each codestream's header, where the checks are;
    // a sample of the entropy-coded data, whose every decode runs in a process of its own.
    std::vector<std::pair<std::size_t, std::size_t>> headers = {{0, TagValue(file, kTagImageOffset) + 40}};
    // Planar alpha is a second codestream with a header of its own. The entries are searched
    // directly because a file without alpha has no such tag, and TagValue would record that as a
    // failure.
    for (const TagEntry& entry : ReadTags(file))
      if (entry.tag == kTagAlphaOffset) headers.push_back({entry.value, entry.value + 40});
    auto inHeader = [&](std::size_t at) {
      for (const auto& [from, to] : headers)
        if (at >= from && at < to) return true;
      return false;
    };
    for (std::size_t at = 0; at < file.size(); ++at) {
      const bool header = inHeader(at);
      // Outside the headers one byte in seven is tried, which bounds the number of decodes.
      if (!header && at % 7 != 0) continue;
      for (const std::uint8_t flip : {0xFF, 0x80, 0x01}) {
        // Sampled data bytes get the full inversion alone. Leaving the loop works because 0xFF
        // comes first in the list, so keep it there.
        if (!header && flip != 0xFF) break;
        std::vector<std::uint8_t> bad = file;
        bad[at] ^= flip;
        const HRESULT hr = DecodeAll(bad);
        // Success is allowed too, since a changed byte may still leave a decodable file with
        // different pixels. Any other code, such as one for a general failure, counts as an error.
        EXPECT_TRUE(hr == S_OK || hr == WINCODEC_ERR_BADHEADER || hr == WINCODEC_ERR_BADIMAGE ||
                    hr == WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT || hr == WINCODEC_ERR_IMAGESIZEOUTOFRANGE)
            << "byte " << at << " ^ " << int(flip) << ": " << std::hex << hr;
      }
    }
  }
}

TEST_F(ImagingDecoderTest, ACodestreamThatCrashesJxrlibFailsTheDecodeOnly) {
  // jxrlib's entropy decoder reads far out of bounds on this byte and dies of it; the
  // worker process takes the blow and the decode fails.
  std::vector<std::uint8_t> file = Encode("24bppRGB", 19, 17);
  // Guards the index below: a shorter encoding would otherwise be written past its end.
  ASSERT_GT(file.size(), 390u);
  // The offset is tied to the exact bytes encoded for this format, size and source pattern. If any
  // of them changes, byte 390 may no longer be the one that brings jxrlib down, and a new one has
  // to be found.
  file[390] ^= 0xFF;
  EXPECT_EQ(DecodeAll(file), WINCODEC_ERR_BADIMAGE);
  // And the next decode works as ever.
  EXPECT_EQ(DecodeAll(Encode("24bppRGB", 19, 17)), S_OK);
}

// One damaged file: `edit` changes a fresh copy in place, and `expected` is the code Initialize
// must return for it.
struct HostileRow {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> edit;
  HRESULT expected;
};


// The tag's value is the offset of the 16-byte GUID, so the GUID is overwritten where it lies and
// the tag entry stays as it was.
void SetPixelFormatBytes(std::vector<std::uint8_t>& file, const GUID& format) {
  const std::uint32_t at = TagValue(file, kTagPixelFormat);
  std::memcpy(file.data() + at, &format, sizeof format);
}

TEST_F(ImagingDecoderTest, HostileTagTablesAreRefusedAtInitialize) {
  const std::vector<std::uint8_t> rgb = Encode("24bppRGB", 30, 20);
  const std::vector<std::uint8_t> bgra = Encode("32bppBGRA", 30, 20);
  // Taken from the unedited file so that rows can place data just over its end: a 16-byte pixel
  // format at size - 8 overruns by 8 bytes. An image as long as the whole file overruns because it
  // does not begin at 0.
  const std::uint32_t size = static_cast<std::uint32_t>(rgb.size());
  // Each row breaks one thing, so its code can be traced to one check. In the second, bytes 4 to 7
  // form the little-endian table offset 0x00FFFFF0, far beyond these small files. The profile row
  // uses its own file's length: 200 bytes starting 100 before the end.
  const HostileRow rows[] = {
      {"not HD Photo", [](auto& f) { f[0] = 'M', f[1] = 'M'; }, WINCODEC_ERR_BADHEADER},
      {"tag table past the end", [&](auto& f) { f[4] = 0xF0, f[5] = 0xFF, f[6] = 0xFF, f[7] = 0; },
       WINCODEC_ERR_BADHEADER},
      {"empty tag table", [](auto& f) { f[0x20] = 0, f[0x21] = 0; }, WINCODEC_ERR_BADHEADER},
      {"orientation 8", [](auto& f) { SetTag(f, kTagTransformation, 4, 1, 8); }, WINCODEC_ERR_BADHEADER},
      {"orientation of two values", [](auto& f) { SetTag(f, kTagTransformation, 4, 2, 1); }, WINCODEC_ERR_BADHEADER},
      {"pixel format past the end", [&](auto& f) { SetTag(f, kTagPixelFormat, 1, 16, size - 8); },
       WINCODEC_ERR_BADHEADER},
      {"pixel format of 15 bytes", [](auto& f) { SetTag(f, kTagPixelFormat, 1, 15, 8); }, WINCODEC_ERR_BADHEADER},
      {"no image offset", [](auto& f) { SetTag(f, kTagImageOffset, 4, 1, 0); }, WINCODEC_ERR_BADHEADER},
      {"image offset past the end", [&](auto& f) { SetTag(f, kTagImageOffset, 4, 1, size + 1); },
       WINCODEC_ERR_BADIMAGE},
      {"image longer than the file", [&](auto& f) { SetTag(f, kTagImageByteCount, 4, 1, size); },
       WINCODEC_ERR_BADIMAGE},
      {"image offset not at a codestream", [](auto& f) { SetTag(f, kTagImageOffset, 4, 1, 8); },
       WINCODEC_ERR_BADIMAGE},
      {"colour profile past the end",
       [](auto& f) { SetTag(f, kTagIccProfile, 7, 200, static_cast<std::uint32_t>(f.size()) - 100); },
       WINCODEC_ERR_BADHEADER},
      {"n-channel format over a colour codestream",
       [](auto& f) { SetPixelFormatBytes(f, GUID_WICPixelFormat24bpp3Channels); }, WINCODEC_ERR_BADIMAGE},
      {"six channels over three", [](auto& f) { SetPixelFormatBytes(f, GUID_WICPixelFormat48bpp6Channels); },
       WINCODEC_ERR_BADIMAGE},
      {"unknown pixel format", [](auto& f) { SetPixelFormatBytes(f, GUID_ContainerFormatJpeg); },
       WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT},
      {"gray format over a colour codestream", [](auto& f) { SetPixelFormatBytes(f, GUID_WICPixelFormat8bppGray); },
       WINCODEC_ERR_BADIMAGE},
      {"16-bit format over an 8-bit codestream", [](auto& f) { SetPixelFormatBytes(f, GUID_WICPixelFormat48bppRGB); },
       WINCODEC_ERR_BADIMAGE},
      {"alpha format with no alpha data", [](auto& f) { SetPixelFormatBytes(f, GUID_WICPixelFormat32bppBGRA); },
       WINCODEC_ERR_BADIMAGE},
  };
  // Files jxrlib writes have no colour profile entry; give the table one to break.
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> file = rgb;
    // The match is on the row's text, so renaming that row without changing this line would leave
    // it editing a file that has no profile entry.
    if (std::string(row.name) == "colour profile past the end") {
      HdPhotoSpec spec;
      const TestFormat& format = TestFormatNamed("24bppRGB");
      const SourceImage source = MakeSourceImage(format, 30, 20);
      spec.pixelFormat = Bytes(format.guid);
      spec.width = 30, spec.height = 20, spec.stride = source.stride, spec.pixels = source.pixels;
      // 200 bytes, the same count the row's edit writes, so its changed offset is what makes the
      // entry invalid.
      spec.iccProfile.assign(200, 7);
      file = EncodeHdPhoto(spec);
    }
    row.edit(file);
    ComRef<IWICBitmapDecoder> decoder = NewDecoder();
    ComRef<IStream> stream = StreamOf(file);
    // The refusal must come from Initialize itself, before any frame is handed out.
    EXPECT_EQ(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), row.expected);
    // A refused file leaves the decoder uninitialised, so even the frame count is unavailable.
    UINT count = 7;
    EXPECT_EQ(decoder->GetFrameCount(&count), WINCODEC_ERR_WRONGSTATE);
  }

  {
    // Layouts of n-channel pixels that jxrlib's decoder does not take: coded as YCbCr (the
    // plane header's colour format, after a short image header, rewritten; jxrlib's
    // encoder will not write it) and with interleaved alpha.
    SCOPED_TRACE("n-channel coded as YCbCr");
    std::vector<std::uint8_t> ycc = Encode("24bpp3Channels", 30, 20);
    const std::uint32_t codestream = TagValue(ycc, 0xBCC0);
    ASSERT_NE(ycc[codestream + 10] & 0x80, 0);  // a short header: the plane header follows at 16
    // Replaces the top three bits with 3 and keeps the low five, which hold other fields: 0xC1
    // would become 0x01 | 0x60 = 0x61.
    ycc[codestream + 16] = static_cast<std::uint8_t>((ycc[codestream + 16] & 0x1F) | (3 << 5));
    ComRef<IWICBitmapDecoder> decoder = NewDecoder();
    // The temporary stream lives until the end of the full expression, which covers the whole
    // Initialize call.
    EXPECT_EQ(decoder->Initialize(StreamOf(ycc).Get(), WICDecodeMetadataCacheOnDemand),
              WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
    SCOPED_TRACE("n-channel with interleaved alpha");
    ComRef<IWICBitmapDecoder> interleaved = NewDecoder();
    EXPECT_EQ(interleaved->Initialize(StreamOf(Encode("56bpp6ChannelsAlpha", 30, 20, AlphaStorage::Interleaved)).Get(),
                                      WICDecodeMetadataCacheOnDemand),
              WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
  }

  SCOPED_TRACE("alpha plane past the end");
  std::vector<std::uint8_t> file = bgra;
  // The alpha plane now begins 4 bytes before the end while its recorded length is unchanged, so
  // it runs past the file. DecodeAll is used here, so the code may come from any of its three
  // calls.
  SetTag(file, kTagAlphaOffset, 4, 1, static_cast<std::uint32_t>(file.size()) - 4);
  EXPECT_EQ(DecodeAll(file), WINCODEC_ERR_BADIMAGE);
}

TEST_F(ImagingDecoderTest, SizesBeyondTheLimitsAreRefused) {
  const std::vector<std::uint8_t> file = Encode("24bppRGB", 40, 30);
  // The image has 40 * 30 = 1200 pixels. The limits are inclusive, and each refused row lowers one
  // of them by 1 with the other two left at their exact values.
  const struct {
    const char* name;
    ImagingLimits limits;
    HRESULT expected;
  } rows[] = {
      {"defaults", ImagingLimits{}, S_OK},
      {"exactly at the limits", {40, 30, 1200}, S_OK},
      {"too wide", {39, 30, 1200}, WINCODEC_ERR_IMAGESIZEOUTOFRANGE},
      {"too tall", {40, 29, 1200}, WINCODEC_ERR_IMAGESIZEOUTOFRANGE},
      {"too many pixels", {40, 30, 1199}, WINCODEC_ERR_IMAGESIZEOUTOFRANGE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set after encoding and before a new decoder is made, so each row's limits are in force for
    // the whole decode.
    SetImagingLimits(row.limits);
    EXPECT_EQ(DecodeAll(file), row.expected);
  }
}

TEST_F(ImagingDecoderTest, FrameReportsTheFilesSizeFormatAndResolution) {
  const TestFormat& format = TestFormatNamed("32bppBGRA");
  const SourceImage source = MakeSourceImage(format, 33, 17);
  HdPhotoSpec spec;
  spec.pixelFormat = Bytes(format.guid);
  spec.width = 33, spec.height = 17, spec.stride = source.stride, spec.pixels = source.pixels;
  spec.alpha = AlphaStorage::Planar;
  spec.dpiX = 300.0f, spec.dpiY = 150.0f;
  std::vector<std::uint8_t> file = EncodeHdPhoto(spec);

  struct Row {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    double dpiX, dpiY;
  };
  // Only the horizontal entry is edited, which shows that each axis falls back to 96 dpi
  // separately while the vertical one keeps 150. An integer 300 is refused for its type although
  // the number is plausible; 0xC2C80000 is the bit pattern of the float -100.
  const Row rows[] = {
      {"as written", [](auto&) {}, 300.0, 150.0},
      {"resolution not a float", [](auto& f) { SetTag(f, kTagWidthResolution, 4, 1, 300); }, 96.0, 150.0},
      {"negative resolution", [](auto& f) { SetTag(f, kTagWidthResolution, 11, 1, 0xC2C80000u); }, 96.0, 150.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> edited = file;
    row.edit(edited);
    ComRef<IWICBitmapFrameDecode> frame = FrameOf(edited);
    // FrameOf can return an empty reference, so the test stops here rather than call through it.
    ASSERT_TRUE(frame);
    UINT width = 0, height = 0;
    EXPECT_EQ(frame->GetSize(&width, &height), S_OK);
    EXPECT_EQ(width, 33u);
    EXPECT_EQ(height, 17u);
    WICPixelFormatGUID pixelFormat{};
    EXPECT_EQ(frame->GetPixelFormat(&pixelFormat), S_OK);
    EXPECT_TRUE(IsEqualGUID(pixelFormat, GUID_WICPixelFormat32bppBGRA));
    double dpiX = 0, dpiY = 0;
    EXPECT_EQ(frame->GetResolution(&dpiX, &dpiY), S_OK);
    // 300, 150 and 96 are exactly representable as floats, so widening to double loses nothing and
    // the comparison needs no tolerance.
    EXPECT_DOUBLE_EQ(dpiX, row.dpiX);
    EXPECT_DOUBLE_EQ(dpiY, row.dpiY);
  }
}

TEST_F(ImagingDecoderTest, CallsOutOfOrderAndBadArgumentsAreRefused) {
  const std::vector<std::uint8_t> file = Encode("24bppRGB", 20, 20);
  ComRef<IWICBitmapDecoder> decoder = NewDecoder();
  UINT count = 9;
  ComRef<IWICBitmapFrameDecode> frame;
  EXPECT_EQ(decoder->GetFrameCount(&count), WINCODEC_ERR_WRONGSTATE);
  EXPECT_EQ(decoder->GetFrame(0, frame.Put()), WINCODEC_ERR_WRONGSTATE);
  EXPECT_FALSE(frame);
  // Neither this call nor the one with an unknown option uses up the decoder: the valid Initialize
  // after them succeeds. After that success, a second one is refused.
  EXPECT_EQ(decoder->Initialize(nullptr, WICDecodeMetadataCacheOnDemand), E_INVALIDARG);
  ComRef<IStream> stream = StreamOf(file);
  EXPECT_EQ(decoder->Initialize(stream.Get(), static_cast<WICDecodeOptions>(5)), E_INVALIDARG);
  EXPECT_EQ(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnLoad), S_OK);
  EXPECT_EQ(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), WINCODEC_ERR_WRONGSTATE);
  EXPECT_EQ(decoder->GetFrameCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  // The file has one frame, so index 1 is just past the last. Here the decoder is initialised, so
  // the fault lies in the argument and not in the state.
  EXPECT_EQ(decoder->GetFrame(1, frame.Put()), E_INVALIDARG);
  GUID container{};
  EXPECT_EQ(decoder->GetContainerFormat(&container), S_OK);
  EXPECT_TRUE(IsEqualGUID(container, GUID_ContainerFormatWmp));

  ASSERT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);
  // A row of 20 pixels at 3 bytes is 60 bytes, so 20 rows need 1200.
  std::vector<std::uint8_t> buffer(60 * 20);
  // Columns 10 to 20 are asked for in an image whose last column is 19; the rows, 10 to 14, are
  // within it.
  const WICRect outside{10, 10, 11, 5};
  const WICRect negative{-1, 0, 5, 5};
  EXPECT_EQ(frame->CopyPixels(&outside, 60, static_cast<UINT>(buffer.size()), buffer.data()), E_INVALIDARG);
  EXPECT_EQ(frame->CopyPixels(&negative, 60, static_cast<UINT>(buffer.size()), buffer.data()), E_INVALIDARG);
  // A stride one byte too short is a bad argument, while a buffer one byte too short, 1199 of
  // 1200, gets a code of its own. The exact size then succeeds.
  EXPECT_EQ(frame->CopyPixels(nullptr, 59, static_cast<UINT>(buffer.size()), buffer.data()), E_INVALIDARG);
  EXPECT_EQ(frame->CopyPixels(nullptr, 60, 60 * 19 + 59, buffer.data()), WINCODEC_ERR_INSUFFICIENTBUFFER);
  EXPECT_EQ(frame->CopyPixels(nullptr, 60, 60 * 19 + 60, buffer.data()), S_OK);
  EXPECT_EQ(frame->CopyPalette(nullptr), WINCODEC_ERR_PALETTEUNAVAILABLE);
}

TEST_F(ImagingDecoderTest, AFailedReadFailsInitializeWithTheStreamsCode) {
  const std::vector<std::uint8_t> file = Encode("32bppBGRA", 40, 40);
  ComRef<IWICBitmapDecoder> decoder = NewDecoder();
  ComRef<IStream> stream = StreamOf(file);
  // Makes the first read of the stream fail. The code has to reach the caller unchanged, and not
  // be turned into a verdict on the file.
  platform::faults::FailNthCall(platform::faults::Call::StreamRead, 1, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), STG_E_INVALIDFUNCTION);
  // Nothing was kept from the failed attempt.
  ASSERT_EQ(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr), S_OK);
  // The same decoder is used again: a failed Initialize does not count as the one it accepts. This
  // also depends on the injected failure applying to the first read alone.
  EXPECT_EQ(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), S_OK);
  ComRef<IWICBitmapFrameDecode> frame;
  ASSERT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);
  std::vector<std::uint8_t> pixels;
  EXPECT_EQ(CopyAll(frame.Get(), &pixels), S_OK);
}

// A large memory stream (which holds its bytes in a memory file) is decoded from its own
// bytes, not from a copy: what is decoded must still be the file as it was at Initialize,
// however the stream is written afterwards, and bytes past the file's end do not count.
TEST_F(ImagingDecoderTest, TheFileIsDecodedAsItWasAtInitializeFromASmallOrALargeStream) {
  // 96 pixels of 3 bytes make rows of 288 bytes, and 64 rows make four full bands, so whole bands
  // can be asked for throughout.
  const std::vector<std::uint8_t> file = Encode("24bppBGR", 96, 64);
  std::vector<std::uint8_t> expected;
  ASSERT_EQ(DecodeAll(file, &expected), S_OK);
  const struct {
    const char* name;
    std::size_t padding;  // zeros after the codestream, which the container allows
    LONGLONG start;       // where the stream stands at Initialize: the file follows
  } rows[] = {
      {"small stream", 0, 0},
      {"large stream", 3u << 20, 0},
      {"large stream, file after other bytes", 3u << 20, 4096},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Bytes in front of the file, so offsets in its tag table must be counted from where the
    // stream stood at Initialize and not from the stream's beginning.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(row.start), 0x5A);
    bytes.insert(bytes.end(), file.begin(), file.end());
    bytes.resize(bytes.size() + row.padding);
    ComRef<IStream> stream = StreamOf(bytes);
    ASSERT_EQ(stream->Seek(MakeLargeInteger(row.start), STREAM_SEEK_SET, nullptr), S_OK);
    ComRef<IWICBitmapDecoder> decoder = NewDecoder();
    ASSERT_EQ(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), S_OK);
    ComRef<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);

    // Longer than the whole stream, so writing it from position 0 replaces all the file's bytes
    // and makes the stream grow. A decoder still reading from the live stream would meet 0xFF
    // instead of the image.
    const std::vector<std::uint8_t> garbage(bytes.size() + 8192, 0xFF);
    ASSERT_EQ(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(stream->Write(garbage.data(), static_cast<ULONG>(garbage.size()), nullptr), S_OK);
    std::vector<std::uint8_t> pixels;
    // The first pixels are read after the overwrite, so what was captured at Initialize must be
    // enough for the decode.
    EXPECT_EQ(CopyAll(frame.Get(), &pixels), S_OK);
    EXPECT_TRUE(pixels == expected);
    // A second pass over the rows starts a new worker on the same bytes: whole bands in
    // rows as wide as the decoder's own (decoded straight into them), then a band again
    // through the frame's own.
    constexpr UINT kAligned = 384;  // 96 pixels of 3 bytes, rounded up to 128
    std::vector<std::uint8_t> aligned(std::size_t{kAligned} * 64);
    EXPECT_EQ(frame->CopyPixels(nullptr, kAligned, static_cast<UINT>(aligned.size()), aligned.data()), S_OK);
    for (std::size_t row = 0; row < 64; ++row) {
      // Compares the 288 pixel bytes of each row and leaves out the 96 bytes of padding that fill
      // it to 384.
      EXPECT_TRUE(std::equal(expected.begin() + row * 288, expected.begin() + row * 288 + 288,
                             aligned.begin() + row * kAligned))
          << "row " << row;
    }
    // The full pass above ended at the last band, so asking for the first means going back to the
    // top.
    const WICRect top{0, 0, 96, 16};
    std::vector<std::uint8_t> again(96 * 3 * 16);
    EXPECT_EQ(frame->CopyPixels(&top, 96 * 3, static_cast<UINT>(again.size()), again.data()), S_OK);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), expected.begin()));
    // A band decoded straight into the caller's rows past one the frame skipped over: the
    // frame's own band is not taken for the one it held before.
    const WICRect third{0, 32, 96, 16};
    EXPECT_EQ(frame->CopyPixels(&third, kAligned, static_cast<UINT>(aligned.size()), aligned.data()), S_OK);
    // Band 0 was read into `again` before the jump to row 32, so this repeats an earlier request
    // after the decoder has moved on. The bytes must be the same as then.
    EXPECT_EQ(frame->CopyPixels(&top, 96 * 3, static_cast<UINT>(again.size()), again.data()), S_OK);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), expected.begin()));
  }
}

TEST_F(ImagingDecoderTest, TheStreamIsNotHeldAndFramesOutliveTheirDecoder) {
  const std::vector<std::uint8_t> file = Encode("24bppRGB", 20, 20);
  ComRef<IStream> stream = StreamOf(file);
  {
    ComRef<IWICBitmapDecoder> decoder = NewDecoder();
    ASSERT_EQ(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), S_OK);
    ComRef<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);
    // Drops the last outside reference to the decoder before any pixel has been read, so all the
    // decoding happens without it.
    decoder.Reset();  // the frame keeps what it needs
    EXPECT_EQ(CopyAll(frame.Get(), nullptr), S_OK);
    // A count of 1 means that copying pixels left no extra reference to the frame behind.
    EXPECT_EQ(RefCount(frame.Get()), 1u);
  }
  // Checked once the block has released both decoder and frame: a reference leaked by either would
  // make this 2.
  EXPECT_EQ(RefCount(stream.Get()), 1u);
}

}  // namespace
}  // namespace imaging_test
