// How a page names its images, through the xpsfilter command: names that begin one
// another, images the page never names, and images named only by a resource dictionary.
#include <gtest/gtest.h>

#include <algorithm>

#include "EndToEndSupport.h"
#include "ImagingTestSupport.h"

namespace end_to_end {
namespace {

const fs::path kCommand = XPSFILTER_COMMAND;
constexpr char kXps[] = "http://schemas.microsoft.com/xps/2005/06";
constexpr char kRequiredResource[] = "http://schemas.microsoft.com/xps/2005/06/required-resource";
// The test picture's size, drawn on the page as a square of 40 by 40.
constexpr std::uint32_t kSide = 40;

ProgramResult Filter(const fs::path& in, const fs::path& out) {
  return RunProgram({kCommand.string(), "-q", in.string(), out.string()});
}

std::string HdPhoto() {
  const imaging_test::TestFormat& format = imaging_test::TestFormatNamed("24bppRGB");
  const imaging_test::SourceImage source = imaging_test::MakeSourceImage(format, kSide, kSide);
  const std::vector<std::uint8_t> bytes = imaging_test::EncodeSource(format, source);
  return std::string(bytes.begin(), bytes.end());
}

std::string Square(std::string_view fill, int x) {
  const std::string left = std::to_string(x), right = std::to_string(x + 40);
  return "<Path Data=\"M " + left + ",0 L " + right + ",0 " + right + ",40 " + left + ",40 Z\">" +
         "<Path.Fill>" + std::string(fill) + "</Path.Fill></Path>";
}

std::string Brush(std::string_view source, int x, std::string_view key = {}) {
  return "<ImageBrush " + (key.empty() ? std::string() : "x:Key=\"" + std::string(key) + "\" ") + "ImageSource=\"" +
         std::string(source) + "\" Viewbox=\"0,0,40,40\" ViewboxUnits=\"Absolute\" Viewport=\"" +
         std::to_string(x) + ",0,40,40\" ViewportUnits=\"Absolute\"/>";
}

// Pages of 96 by 48, each its body and its required resources (name, content), and the
// resources' parts once each.
Parts Pages(const std::vector<std::pair<std::string, Parts>>& pages) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= pages.size(); ++i) names.push_back("/Pages/" + std::to_string(i) + ".fpage");
  Parts parts = DocumentFrame(names,
                              "<Default Extension=\"dict\" "
                              "ContentType=\"application/vnd.ms-package.xps-resourcedictionary+xml\"/>"
                              "<Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>"
                              "<Default Extension=\"wdp\" ContentType=\"image/vnd.ms-photo\"/>"
                              "<Override PartName=\"/Resources/Images/img1\" ContentType=\"image/vnd.ms-photo\"/>");
  Parts resourceParts;
  for (std::size_t page = 0; page < pages.size(); ++page) {
    const std::string name = "/Pages/" + std::to_string(page + 1) + ".fpage";
    parts.emplace_back(name, std::string("<FixedPage xmlns=\"") + kXps +
                                 "\" xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\" "
                                 "Width=\"96\" Height=\"48\" xml:lang=\"en\">" +
                                 pages[page].first + "</FixedPage>");
    std::string relationships =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    const Parts& resources = pages[page].second;
    for (std::size_t i = 0; i < resources.size(); ++i) {
      relationships += "<Relationship Id=\"R" + std::to_string(i) + "\" Type=\"" + kRequiredResource +
                       "\" Target=\"" + resources[i].first + "\"/>";
      const bool known = std::any_of(resourceParts.begin(), resourceParts.end(),
                                     [&](const auto& part) { return part.first == resources[i].first; });
      if (!known) resourceParts.push_back(resources[i]);
    }
    parts.emplace_back("/Pages/_rels/" + std::to_string(page + 1) + ".fpage.rels", relationships + "</Relationships>");
  }
  parts.insert(parts.end(), resourceParts.begin(), resourceParts.end());
  return parts;
}

// One page with `body` and its required resources `resources` (name, content).
Parts OnePage(const std::string& body, const Parts& resources) { return Pages({{body, resources}}); }

// The picture as JPEG, from the command itself.
std::string Jpeg(const ScratchFolder& scratch) {
  const fs::path in = scratch / "make-jpeg.xps", out = scratch / "make-jpeg-out.xps";
  WriteZip(in, OnePage(Square(Brush("/Resources/Images/p.wdp", 0), 0), {{"/Resources/Images/p.wdp", HdPhoto()}}));
  const ProgramResult run = Filter(in, out);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const Package package(out);
  for (const std::string& name : package.PartNames()) {
    if (package.ContentType(name) == "image/jpeg") return package.Part(name);
  }
  ADD_FAILURE() << "the command made no JPEG";
  return {};
}

// The page's two squares as MuPDF draws them (150 dpi), inside their edges.
std::pair<Picture, Picture> Squares(const fs::path& xps, const ScratchFolder& scratch) {
  std::string error;
  const std::optional<Picture> page = RenderWithMupdf(xps, 1, scratch.Path(), &error);
  if (!page) {
    ADD_FAILURE() << error;
    return {};
  }
  return {page->Crop(6, 6, 50, 50), page->Crop(81, 6, 50, 50)};
}

double MeanSample(const Picture& picture) {
  double sum = 0;
  for (std::uint8_t sample : picture.rgb) sum += sample;
  return picture.rgb.empty() ? 255 : sum / static_cast<double>(picture.rgb.size());
}

// An HD Photo image named without an extension, img1, beside the JPEG img10.jpg whose
// name it begins: both are drawn, the second as the JPEG the command made of it.
TEST(PageReferencesTest, ANameThatBeginsAnotherLeavesItWhole) {
  ScratchFolder scratch;
  const std::string jpeg = Jpeg(scratch);
  const fs::path in = scratch / "in.xps", out = scratch / "out.xps";
  WriteZip(in, OnePage(Square(Brush("/Resources/Images/img10.jpg", 0), 0) +
                           Square(Brush("/Resources/Images/img1", 48), 48),
                       {{"/Resources/Images/img10.jpg", jpeg}, {"/Resources/Images/img1", HdPhoto()}}));
  const ProgramResult run = Filter(in, out);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Package package(out);
  const std::string& markup = package.Part("/Pages/1.fpage");
  EXPECT_NE(markup.find("ImageSource=\"/Resources/Images/img10.jpg\""), std::string::npos) << markup;
  EXPECT_EQ(markup.find("ImageSource=\"/Resources/Images/img1\""), std::string::npos) << markup;
  const auto [left, right] = Squares(out, scratch);
  EXPECT_LT(MeanSample(left), 240) << "the JPEG is drawn";
  EXPECT_LT(MeanDifference(left, right), 4.0) << "the HD Photo is drawn as the same picture";
}

// An image the page lists but never names is replaced all the same; the job succeeds.
TEST(PageReferencesTest, AnImageThePageNeverNamesIsReplaced) {
  ScratchFolder scratch;
  const fs::path in = scratch / "in.xps", out = scratch / "out.xps";
  WriteZip(in, OnePage(Square("<SolidColorBrush Color=\"#FF000000\"/>", 0),
                       {{"/Resources/Images/unused.wdp", HdPhoto()}}));
  const ProgramResult run = Filter(in, out);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Package package(out);
  EXPECT_FALSE(package.Has("/Resources/Images/unused.wdp"));
  std::size_t jpegs = 0;
  for (const std::string& name : package.PartNames()) jpegs += package.ContentType(name) == "image/jpeg";
  EXPECT_EQ(jpegs, 1u);
}

// An image named only by a resource dictionary, which two pages use: each page gets a
// dictionary of its own, beside the old one, naming its JPEG; both readers draw the
// dictionary's square as the JPEG square beside it. No part of the output names the HD
// Photo image, and the old dictionary, which no page uses any more, is gone with it.
TEST(PageReferencesTest, AnImageNamedByARemoteDictionaryIsDrawnThroughItsNewDictionary) {
  ScratchFolder scratch;
  const std::string jpeg = Jpeg(scratch);
  const fs::path in = scratch / "in.xps", out = scratch / "out.xps";
  const std::string dictionary = std::string("<ResourceDictionary xmlns=\"") + kXps +
                                 "\" xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\">" +
                                 Brush("Images/a.wdp", 48, "b") + "</ResourceDictionary>";
  const std::string page =
      "<FixedPage.Resources><ResourceDictionary Source=\"../Resources/x.dict\"/></FixedPage.Resources>" +
      Square(Brush("/Resources/Images/j.jpg", 0), 0) +
      "<Path Data=\"M 48,0 L 88,0 88,40 48,40 Z\" Fill=\"{StaticResource b}\"/>";
  const Parts resources = {{"/Resources/Images/j.jpg", jpeg},
                           {"/Resources/x.dict", dictionary},
                           {"/Resources/Images/a.wdp", HdPhoto()}};
  WriteZip(in, Pages({{page, resources}, {page, resources}}));
  const ProgramResult run = Filter(in, out);
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const Package package(out);
  std::vector<std::string> dictionaries;
  for (const std::string& name : package.PartNames()) {
    if (package.ContentType(name) == "application/vnd.ms-package.xps-resourcedictionary+xml") {
      dictionaries.push_back(name);
    }
    EXPECT_EQ(package.Part(name).find("a.wdp"), std::string::npos) << name << " still names the HD Photo image";
  }
  ASSERT_EQ(dictionaries.size(), 2u);
  for (int number = 1; number <= 2; ++number) {
    SCOPED_TRACE("page " + std::to_string(number));
    const std::string pageName = "/Pages/" + std::to_string(number) + ".fpage";
    const std::string& markup = package.Part(pageName);
    const auto named = std::find_if(dictionaries.begin(), dictionaries.end(), [&](const std::string& name) {
      return markup.find("Source=\"" + name + "\"") != std::string::npos;
    });
    ASSERT_NE(named, dictionaries.end()) << markup;
    EXPECT_EQ(named->rfind('/'), std::string("/Resources/").size() - 1) << "beside the old one: " << *named;
    // The page requires its dictionary and the JPEG the dictionary names.
    std::vector<std::string> required;
    for (const Package::Relationship& relationship : package.Relationships(pageName)) {
      if (relationship.type == kRequiredResource) required.push_back(relationship.target);
    }
    EXPECT_NE(std::find(required.begin(), required.end(), *named), required.end());
    const std::string& content = package.Part(*named);
    const std::size_t source = content.find("ImageSource=\"") + 13;
    const std::string image = content.substr(source, content.find('"', source) - source);
    EXPECT_EQ(package.ContentType(image), "image/jpeg") << content;
    EXPECT_NE(std::find(required.begin(), required.end(), image), required.end()) << image;

    std::string error;
    const std::optional<Picture> mupdf = RenderWithMupdf(out, number, scratch.Path(), &error);
    ASSERT_TRUE(mupdf) << error;
    const std::optional<Picture> gxps = RenderWithGxps(out, 1, number, scratch.Path(), &error);
    ASSERT_TRUE(gxps) << error;
    for (const Picture* drawn : {&*mupdf, &*gxps}) {
      const Picture left = drawn->Crop(6, 6, 50, 50), right = drawn->Crop(81, 6, 50, 50);
      EXPECT_LT(MeanSample(left), 240) << "the JPEG is drawn";
      EXPECT_LT(MeanDifference(left, right), 4.0) << "the dictionary's image is drawn as the same picture";
    }
  }
  EXPECT_FALSE(package.Has("/Resources/x.dict"));
}

// A dictionary whose own relationships require the HD Photo image the page draws (and a
// JPEG it keeps), its markup naming neither: it is written as it was, and its
// relationships are those of the parts the output holds.
TEST(PageReferencesTest, ADictionarysRelationshipsNameOnlyPartsTheOutputHolds) {
  ScratchFolder scratch;
  const fs::path in = scratch / "in.xps", out = scratch / "out.xps";
  const std::string dictionary = std::string("<ResourceDictionary xmlns=\"") + kXps +
                                 "\" xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\">"
                                 "<SolidColorBrush x:Key=\"r\" Color=\"#FF000000\"/></ResourceDictionary>";
  Parts parts = OnePage("<FixedPage.Resources><ResourceDictionary Source=\"/Resources/x.dict\"/></FixedPage.Resources>" +
                            Square(Brush("/Resources/Images/a.wdp", 0), 0) +
                            "<Path Data=\"M 48,0 L 88,0 88,40 48,40 Z\" Fill=\"{StaticResource r}\"/>",
                        {{"/Resources/x.dict", dictionary}, {"/Resources/Images/a.wdp", HdPhoto()}});
  parts.emplace_back("/Resources/Images/j.jpg", Jpeg(scratch));
  parts.emplace_back("/Resources/_rels/x.dict.rels",
                     std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                 "<Relationship Id=\"A\" Type=\"") + kRequiredResource +
                         "\" Target=\"Images/a.wdp\"/><Relationship Id=\"J\" Type=\"" + kRequiredResource +
                         "\" Target=\"Images/j.jpg\"/></Relationships>");
  WriteZip(in, parts);
  const ProgramResult run = Filter(in, out);
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const Package package(out);
  EXPECT_EQ(package.Part("/Resources/x.dict"), dictionary);
  const std::vector<Package::Relationship> kept = package.Relationships("/Resources/x.dict");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].target, "/Resources/Images/j.jpg");
  for (const std::string& name : package.PartNames()) {
    for (const Package::Relationship& relationship : package.Relationships(name)) {
      EXPECT_TRUE(package.Has(relationship.target)) << name << " -> " << relationship.target;
    }
  }
}

}  // namespace
}  // namespace end_to_end
