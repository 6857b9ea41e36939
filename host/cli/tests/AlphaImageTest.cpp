// Images with alpha through the command, drawn by both readers: what the page draws beneath
// them shows through their transparent pixels, and their opaque pixels are as before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "EndToEndSupport.h"
#include "ImagingTestSupport.h"

namespace end_to_end {
namespace {

const fs::path kCommand = XPSFILTER_COMMAND;

// The image, 75 pixels square, drawn 1:1 at 150 dpi: 48 page units from (32, 32), that is
// pixels 50 to 124 of the page rendered at that resolution, over a blue square of the same
// place and size.
constexpr std::uint32_t kSide = 75, kAt = 50;
constexpr std::uint8_t kBlue[3] = {0x20, 0x60, 0xC0};

Parts PackageOver(const std::string& hdPhoto) {
  Parts parts = DocumentFrame({"/Pages/1.fpage"}, "<Default Extension=\"wdp\" ContentType=\"image/vnd.ms-photo\"/>");
  parts.insert(parts.end(), {
      {"/Pages/1.fpage",
       "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"112\" Height=\"112\" xml:lang=\"en\">"
       "<Path Data=\"M 32,32 L 80,32 80,80 32,80 Z\" Fill=\"#FF2060C0\"/>"
       "<Path Data=\"M 32,32 L 80,32 80,80 32,80 Z\"><Path.Fill><ImageBrush ImageSource=\"../Images/a.wdp\" "
       "Viewbox=\"0,0,75,75\" ViewboxUnits=\"Absolute\" Viewport=\"32,32,48,48\" ViewportUnits=\"Absolute\"/>"
       "</Path.Fill></Path></FixedPage>"},
      {"/Pages/_rels/1.fpage.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"R1\" "
       "Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" Target=\"../Images/a.wdp\"/>"
       "</Relationships>"},
      {"/Images/a.wdp", hdPhoto},
  });
  return parts;
}

TEST(AlphaImageTest, WhatLiesBeneathShowsThroughAndOpaquePixelsStay) {
  for (const char* name : {"32bppBGRA", "32bppPBGRA"}) {
    SCOPED_TRACE(name);
    const imaging_test::TestFormat& format = imaging_test::TestFormatNamed(name);
    const imaging_test::SourceImage source = imaging_test::MakeSourceImage(format, kSide, kSide);
    const std::vector<std::uint8_t> encoded = imaging_test::EncodeSource(format, source);
    ScratchFolder scratch;
    const fs::path input = scratch / "in.xps", output = scratch / "out.xps";
    WriteZip(input, PackageOver(std::string(encoded.begin(), encoded.end())));
    const ProgramResult run = RunProgram({kCommand.string(), "--quiet", input.string(), output.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const Package out(output);
    std::vector<std::string> images;
    for (const std::string& part : out.PartNames())
      if (part.starts_with("/Images/")) images.push_back(part);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].ends_with(".png")) << images[0];
    EXPECT_EQ(out.ContentType(images[0]), "image/png");
    EXPECT_NE(out.Part("/Pages/1.fpage").find(images[0]), std::string::npos);

    for (const bool mupdf : {true, false}) {
      SCOPED_TRACE(mupdf ? "mutool" : "xpstopng");
      std::string error;
      const std::optional<Picture> page = mupdf ? RenderWithMupdf(output, 1, scratch.Path(), &error)
                                                : RenderWithGxps(output, 1, 1, scratch.Path(), &error);
      ASSERT_TRUE(page) << error;
      // The test picture: opaque in its top third, alpha rising across the middle one,
      // clear in the bottom one (over a loud red that must not show). Its edges are left
      // out, where the readers blend it with the page.
      int worstBlue = 0;
      for (std::uint32_t y = 2 * kSide / 3 + 2; y < kSide - 2; ++y)
        for (std::uint32_t x = 2; x < kSide - 2; ++x)
          for (int c = 0; c < 3; ++c) worstBlue = std::max(worstBlue, std::abs(page->At(kAt + x, kAt + y)[c] - kBlue[c]));
      EXPECT_LE(worstBlue, 6) << "the blue square beneath the transparent pixels";
      Picture opaque;
      opaque.width = kSide - 4, opaque.height = kSide / 3 - 4;
      for (std::uint32_t y = 2; y < kSide / 3 - 2; ++y)
        for (std::uint32_t x = 2; x < kSide - 2; ++x)
          for (int c = 0; c < 3; ++c) opaque.rgb.push_back(source.expected[(std::size_t{y} * kSide + x) * 3 + c]);
      EXPECT_LT(MeanDifference(page->Crop(kAt + 2, kAt + 2, kSide - 4, kSide / 3 - 4), opaque), 2.0);
      // Half-transparent: the image's colours blended with the blue by its alpha, from the
      // stored pixels (blue, green, red, alpha; premultiplied or not).
      Picture blended;
      blended.width = kSide - 4, blended.height = kSide / 3 - 4;
      for (std::uint32_t y = kSide / 3 + 2; y < 2 * kSide / 3 - 2; ++y)
        for (std::uint32_t x = 2; x < kSide - 2; ++x) {
          const std::uint8_t* p = &source.pixels[std::size_t{y} * source.stride + 4 * x];
          for (int c = 0; c < 3; ++c) {
            const double color = format.premultiplied ? p[2 - c] : p[2 - c] * p[3] / 255.0;
            blended.rgb.push_back(static_cast<std::uint8_t>(std::lround(color + kBlue[c] * (255 - p[3]) / 255.0)));
          }
        }
      EXPECT_LT(MeanDifference(page->Crop(kAt + 2, kAt + kSide / 3 + 2, kSide - 4, kSide / 3 - 4), blended), 2.0);
    }
  }
}

}  // namespace
}  // namespace end_to_end
