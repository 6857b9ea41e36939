// Images whose pixels carry alpha become PNG: the transcoder's calls in their order, the
// encoder the first frame chooses, and what it reports.
#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "ImageTestSupport.h"
#include "PngImageSupport.h"
#include "SweptImaging.h"
#include "images/ImageTranscoder.h"
#include "images/JpegPartName.h"
#include "platform/FaultInjection.h"

namespace filter_tests {
namespace {

using imaging_test::AlphaStorage;

TEST(AlphaImageTest, TheFirstFrameChoosesTheEncoderAndTheCallsKeepTheirOrder) {
  imaging_test::ApartmentScope apartment;
  {
    SweptImaging imaging;
    struct Row {
      const char* name;
      HdPhotoImage image;
      ImageEncoding encoding;
    };
    const Row rows[] = {
        {"no alpha", MakeHdPhoto("24bppRGB"), ImageEncoding::Jpeg},
        {"alpha", MakeHdPhoto("32bppBGRA", 29, 31, AlphaStorage::Planar), ImageEncoding::Png},
        {"premultiplied alpha", MakeHdPhoto("32bppPBGRA", 40, 24, AlphaStorage::Interleaved), ImageEncoding::Png},
    };
    // The decoder and its first frame before the encoder, which its format chooses; that
    // frame is then transcoded as every frame is.
    const std::vector<std::string> kOrder = {
        "factory.CreateDecoder",      "decoder.Initialize",          "decoder.GetFrameCount",
        "decoder.GetFrame",           "frame.GetPixelFormat",        "factory.CreateEncoder",
        "encoder.Initialize",         "frame.GetSize",               "frame.GetPixelFormat",
        "frame.GetResolution",        "encoder.CreateNewFrame",      "frame-encode.Initialize",
        "frame-encode.SetPixelFormat", "frame-encode.SetSize",       "frame-encode.SetResolution",
        "frame-encode.WriteSource",   "frame-encode.Commit",         "encoder.Commit",
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ComPtr<IWICImagingFactory> factory;
      ASSERT_EQ(CreateImagingFactory(&factory), S_OK);
      Ref<IStream> input = MemoryStreamOver(host::memory::ToString(row.image.bytes));
      Ref<IStream> output = MemoryStreamOver("");
      // The other one, so that the report is seen to be made.
      ImageEncoding written = row.encoding == ImageEncoding::Png ? ImageEncoding::Jpeg : ImageEncoding::Png;
      platform::faults::StartSweep(0, E_FAIL);
      platform::faults::SetThreadTakesPartInSweep(true);
      const HRESULT result = TranscodeToJpeg(factory.Get(), output.Get(), input.Get(), &written);
      platform::faults::SetThreadTakesPartInSweep(false);
      const platform::faults::SweepRecord record = platform::faults::StopSweep();
      ASSERT_EQ(result, S_OK);
      EXPECT_EQ(written, row.encoding);
      std::vector<std::string> calls;
      for (const platform::faults::FaultPoint& point : record.points)
        if (point.kind == platform::faults::FaultKind::Imaging && point.context.empty()) calls.push_back(point.name);
      EXPECT_EQ(calls, kOrder);
      const host::memory::Bytes bytes = host::memory::ToBytes(MemoryStreamContent(output.Get()));
      if (row.encoding == ImageEncoding::Png)
        ExpectPngShows(bytes, row.image);
      else
        ExpectJpegShows(bytes, row.image);
    }

    // A failure reports nothing.
    ComPtr<IWICImagingFactory> factory;
    ASSERT_EQ(CreateImagingFactory(&factory), S_OK);
    ImageEncoding untouched = ImageEncoding::Png;
    EXPECT_TRUE(FAILED(TranscodeToJpeg(factory.Get(), MemoryStreamOver("").Get(),
                                       MemoryStreamOver("II\xBC\x01 not an image").Get(), &untouched)));
    EXPECT_EQ(untouched, ImageEncoding::Png);
  }
  EXPECT_EQ(SweptImaging::LiveObjects(), 0);
}

// libpng's own allocations (here its row, a row's bytes and one) fail as the component's do.
TEST(AlphaImageTest, MemoryLibpngCannotHaveIsOutOfMemory) {
  imaging_test::ApartmentScope apartment;
  constexpr std::uint32_t kWidth = 1237;
  const HdPhotoImage image = MakeHdPhoto("32bppBGRA", kWidth, 3, AlphaStorage::Planar);
  ComPtr<IWICImagingFactory> factory;
  ASSERT_EQ(CreateImagingFactory(&factory), S_OK);
  Ref<IStream> input = MemoryStreamOver(host::memory::ToString(image.bytes));
  FailNextAllocationOfSize(std::size_t{kWidth} * 4 + 1);
  EXPECT_EQ(TranscodeToJpeg(factory.Get(), MemoryStreamOver("").Get(), input.Get()), E_OUTOFMEMORY);
  EXPECT_TRUE(AllocationFailureRaised());
}

// An allocation of libpng's that it survives rather than fails on (the copy of the eXIf
// chunk's data) fails the image too: libpng went on without the orientation, and the page
// printed the image unturned.
TEST(AlphaImageTest, MemoryLibpngWentOnWithoutIsOutOfMemoryToo) {
  imaging_test::ApartmentScope apartment;
  constexpr std::uint16_t kTagTransformation = 0xBC02;
  HdPhotoImage image = MakeHdPhoto("32bppBGRA", 29, 3, AlphaStorage::Planar);
  imaging_test::SetTag(image.bytes, kTagTransformation, 4, 1, 4);  // a quarter turn: an eXIf chunk
  ComPtr<IWICImagingFactory> factory;
  ASSERT_EQ(CreateImagingFactory(&factory), S_OK);
  {
    Ref<IStream> output = MemoryStreamOver("");
    ASSERT_EQ(TranscodeToJpeg(factory.Get(), output.Get(), MemoryStreamOver(host::memory::ToString(image.bytes)).Get()),
              S_OK);
  }
  // The EXIF directory of four entries and two resolutions: 78 bytes.
  FailNextAllocationOfSize(78);
  Ref<IStream> output = MemoryStreamOver("");
  EXPECT_EQ(TranscodeToJpeg(factory.Get(), output.Get(), MemoryStreamOver(host::memory::ToString(image.bytes)).Get()),
            E_OUTOFMEMORY);
  EXPECT_TRUE(AllocationFailureRaised());
}

TEST(AlphaImageTest, EveryHdPhotoFormatWithAlphaIsKnownAsOne) {
  for (const imaging_test::TestFormat& format : imaging_test::TestFormats()) {
    SCOPED_TRACE(format.name);
    EXPECT_EQ(PixelFormatHasAlpha(format.guid), format.alpha);
  }
}

// The PNG's name is the JPEG's but for its ending, wherever the old name's ending stood.
TEST(AlphaImageTest, APngIsNamedAsAJpegWouldBeEndingInPng) {
  for (const char16_t* old : {u"/r/a.wdp", u"/r/a.WDP", u"/r/a.jxr", u"/x.wdp/y.wdp"}) {
    ImageReplacement record{old, GUID{0x0f8fad5b, 0xd9cb, 0x469f, {0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e}}};
    std::u16string jpeg, png;
    ASSERT_EQ(MakeJpegPartName(record, jpeg), S_OK);
    record.encoding = ImageEncoding::Png;
    ASSERT_EQ(MakeJpegPartName(record, png), S_OK);
    std::u16string expected = jpeg;
    for (std::size_t at = expected.find(u".jpg"); at != std::u16string::npos; at = expected.find(u".jpg", at))
      expected.replace(at, 4, u".png");
    EXPECT_EQ(png, expected);
    EXPECT_TRUE(png.ends_with(u"0f8fad5b-d9cb-469f-a165-70867728950e.png"));
  }
}

}  // namespace
}  // namespace filter_tests
