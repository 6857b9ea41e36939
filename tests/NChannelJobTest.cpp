// A whole job whose pages hold n-channel HD Photo images, with and without ICC profiles,
// and colour images with a profile other than sRGB: every page sent, every image a JPEG.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterTestSupport.h"
#include "ImageTestSupport.h"
#include "ImagingTestProfiles.h"
#include "PngImageSupport.h"

namespace filter_tests {
namespace {

using host::memory::Utf16;
using host::memory::Utf8;
using imaging_test::AlphaStorage;

// An image with what its JPEG must show: through its profile, or without one as the
// component takes n-channel pixels.
HdPhotoImage ImageOf(const std::string& format, AlphaStorage alpha, const std::vector<std::uint8_t>& profile) {
  // The empty profile case keeps the expectation MakeSourceImage already set; a given profile
  // replaces it with the same pixels taken through that profile, so the later comparison is
  // against converted colours. Encoding comes first and works from the unconverted pixels.
  const imaging_test::TestFormat& testFormat = imaging_test::TestFormatNamed(format);
  HdPhotoImage image;
  image.source = imaging_test::MakeSourceImage(testFormat, 41, 27);
  // True only when the format carries alpha and the file stores it, because this flag later
  // decides whether a PNG or a JPEG is demanded for the image.
  image.alpha = testFormat.alpha && alpha != AlphaStorage::None;
  const std::vector<std::uint8_t> encoded = imaging_test::EncodeSource(testFormat, image.source, alpha, profile);
  image.bytes.assign(encoded.begin(), encoded.end());
  if (!profile.empty()) image.source.expected = imaging_test::ConvertThroughProfile(testFormat, image.source, profile);
  return image;
}

// The Viewbox repeats the 41 by 27 pixel size that ImageOf gives each image, so the two change
// together.
std::string ImageBrush(const std::string& source) {
  return "<Path Data=\"M 0,0 L 96,0 96,96 Z\"><Path.Fill><ImageBrush ImageSource=\"" + source +
         "\" Viewbox=\"0,0,41,27\" ViewboxUnits=\"Absolute\" Viewport=\"0,0,96,96\" ViewportUnits=\"Absolute\"/>"
         "</Path.Fill></Path>";
}

// Runs one job of three pages and eight images, then matches the new image parts to the placed
// images purely by position. That works only if the filter creates the parts page by page and,
// within a page, in the order the markup and resources were added.
TEST(NChannelJobTest, EveryPageIsSentWithEveryImageAJpegOrWithAlphaAPng) {
  struct Placed {
    std::u16string uri;
    HdPhotoImage image;
    // Saturated colours brought into sRGB lose more to the JPEG than others.
    double minPsnr = 31.0;
  };
  // Describes a page before it is put in the job; its URI and image list serve both to build the
  // page and to check it afterwards.
  struct Page {
    std::u16string uri;
    std::vector<Placed> images;
  };
  std::vector<Page> pages = {
      {u"/Documents/1/Pages/1.fpage",
       {{u"/Documents/1/Resources/six.wdp", ImageOf("48bpp6Channels", AlphaStorage::None, imaging_test::MakeInkProfile(6))},
        {u"/Documents/1/Resources/three.wdp", ImageOf("24bpp3Channels", AlphaStorage::None, {})}}},
      {u"/Documents/1/Pages/2.fpage",
       {{u"/Documents/1/Resources/six-alpha.wdp",
         ImageOf("112bpp6ChannelsAlpha", AlphaStorage::Planar, imaging_test::MakeInkProfile(6))},
        {u"/Documents/1/Resources/eight.wdp", ImageOf("128bpp8Channels", AlphaStorage::None, imaging_test::MakeInkProfile(8))},
        {u"/Documents/1/Resources/five.wdp", ImageOf("40bpp5Channels", AlphaStorage::None, {})}}},
      {u"/Documents/1/Pages/3.fpage",
       {{u"/Documents/1/Resources/wide.wdp", ImageOf("24bppRGB", AlphaStorage::None, imaging_test::MakeWideGamutRgbProfile()), 26.0},
        {u"/Documents/1/Resources/four.wdp", ImageOf("32bpp4Channels", AlphaStorage::None, imaging_test::MakeInkProfile(4))},
        {u"/Documents/1/Resources/three-alpha.wdp",
         ImageOf("32bpp3ChannelsAlpha", AlphaStorage::Planar, imaging_test::MakeInkProfile(3))}}},
  };

  // Declared before the job, so it is destroyed after it and outlives the objects the job holds.
  imaging_test::ApartmentScope apartment;
  FilterJob job;
  job.AddXpsDocument();
  job.AddSequence();
  job.AddFixedDocument();
  // Runs parallel to `pages`: added[p] is the page built from pages[p], which the checks below
  // rely on.
  std::vector<Ref<host::memory::FixedPage>> added;
  for (const Page& page : pages) {
    std::string body;
    for (const Placed& placed : page.images) body += ImageBrush(Utf8(placed.uri));
    added.push_back(job.AddPage(
        page.uri, "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">" + body +
                      "</FixedPage>"));
    // The resources go in after the page exists, since each is attached to it, and in the same
    // order as the brushes in its markup.
    for (const Placed& placed : page.images)
      job.AddImage(added.back(), placed.uri, host::memory::kHdPhotoContentType, placed.image.bytes);
  }
  ASSERT_EQ(RunJob(job), S_OK) << job.journal()->Dump();

  const host::memory::Writer& writer = *job.writer();
  const std::vector<std::string> sent = writer.SentLabels();
  // Only the presence of each page is checked here, not the order of sending.
  for (const Page& page : pages)
    EXPECT_NE(std::find(sent.begin(), sent.end(), Utf8(page.uri)), sent.end()) << Utf8(page.uri);

  // Holds every new image part, the PNG among them too; the kind test leaves out other new parts,
  // so the casts to ImagePart below hold.
  std::vector<host::memory::NewPart> jpegs;
  for (const host::memory::NewPart& part : writer.NewParts())
    if (IsEqualIID(part.kind, IID_IPartImage)) jpegs.push_back(part);
  // Counts across all pages and is not reset for each one: page one uses indices 0 and 1, page two
  // 2 to 4, page three 5 to 7.
  std::size_t next = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(Utf8(pages[p].uri));
    std::vector<std::u16string> names;
    for (const Placed& placed : pages[p].images) {
      SCOPED_TRACE(Utf8(placed.uri));
      // Stops the test before the index runs past the end when fewer parts were made than images
      // placed.
      ASSERT_LT(next, jpegs.size());
      const auto& part = static_cast<const host::memory::ImagePart&>(*jpegs[next++].object);
      if (placed.image.alpha) {
        EXPECT_EQ(part.ContentType(), u"image/png");
        ExpectPngShows(part.Content(), placed.image, placed.minPsnr);
      } else {
        EXPECT_EQ(part.ContentType(), std::u16string(host::memory::kJpegContentType));
        ExpectJpegShows(part.Content(), placed.image, placed.minPsnr);
      }
      names.push_back(part.Uri());
    }
    // Equality covers order and number, so a page that still held one of its .wdp resources beside
    // the new ones would fail.
    EXPECT_EQ(added[p]->ResourceUris(), names);
    for (const std::u16string& name : names)
      EXPECT_NE(added[p]->Markup().find(Utf8(name)), std::string::npos) << "the markup names " << Utf8(name);
  }
  // Catches surplus parts: after the three pages the counter stands at eight, and there must be no
  // ninth image.
  EXPECT_EQ(next, jpegs.size());
}

}  // namespace
}  // namespace filter_tests
