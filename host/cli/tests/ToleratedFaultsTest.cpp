// Packages with faults that other XPS readers go past, through the xpsfilter command: the job
// succeeds, each fault is one warning line on standard error, and the output is a valid
// package that MuPDF and libgxps draw as they draw the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>

#include "EndToEndSupport.h"
#include "HostileJobs.h"

namespace hostile {
namespace {

using end_to_end::Package;
using end_to_end::Picture;
using end_to_end::ProgramResult;
using end_to_end::ScratchFolder;

const fs::path kCommand = XPSFILTER_COMMAND;
constexpr char kFixedRepresentation[] = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string RelationshipsOf(const std::vector<std::pair<std::string, std::string>>& typeAndTarget) {
  std::string xml = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  int id = 0;
  for (const auto& [type, target] : typeAndTarget) {
    xml += "<Relationship Id=\"R" + std::to_string(id++) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
  }
  return xml + "</Relationships>";
}

std::string Sequence(const std::vector<std::string>& documents) {
  std::string xml = "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  for (const std::string& document : documents) xml += "<DocumentReference Source=\"" + document + "\"/>";
  return xml + "</FixedDocumentSequence>";
}

std::string Square(const char* colour, int x) {
  return "<Path Data=\"M " + std::to_string(x) + ",10 l 30,0 0,30 -30,0 Z\" Fill=\"" + colour + "\"/>";
}

// The content types and the package relationships; the sequences and what they name are the caller's.
void AddFrame(ZipWriter& zip, const std::vector<std::string>& sequences) {
  zip.Add("[Content_Types].xml",
          end_to_end::FixedContentTypes(
              "<Default Extension=\"wdp\" ContentType=\"image/vnd.ms-photo\"/>"
              "<Default Extension=\"odttf\" ContentType=\"application/vnd.ms-package.obfuscated-opentype\"/>"));
  std::vector<std::pair<std::string, std::string>> relationships;
  for (const std::string& sequence : sequences) relationships.emplace_back(kFixedRepresentation, sequence);
  zip.Add("_rels/.rels", RelationshipsOf(relationships));
}

// A page that draws an HD Photo image, a font it requires and an image it draws gone.
void WriteMissingResources(const fs::path& in) {
  ZipWriter zip(in);
  AddFrame(zip, {"/Seq.fdseq"});
  zip.Add("Seq.fdseq", Sequence({"/Doc.fdoc"}));
  zip.Add("Doc.fdoc", FixedDocument({"/P/1.fpage"}));
  zip.Add("P/1.fpage", PageWith(Square("#FF000080", 10) + ImagePath("/I/1.wdp", 50, 10) + ImagePath("/I/gone.wdp", 10, 50) +
                                "<Glyphs FontUri=\"/F/gone.odttf\" FontRenderingEmSize=\"12\" OriginX=\"10\" "
                                "OriginY=\"90\" UnicodeString=\"Gone\" Fill=\"#FF000000\"/>"));
  zip.Add("P/_rels/1.fpage.rels",
          RelationshipsOf({{kRequiredResource, "/F/gone.odttf"}, {kRequiredResource, "/I/1.wdp"}}));
  zip.Add("I/1.wdp", SmallHdPhoto(), false);
  zip.Finish();
}

// Page 1 (with an HD Photo image) twice in the first document, page 2 in both.
void WriteRepeatedPages(const fs::path& in) {
  ZipWriter zip(in);
  AddFrame(zip, {"/Seq.fdseq"});
  zip.Add("Seq.fdseq", Sequence({"/Doc1.fdoc", "/Doc2.fdoc"}));
  zip.Add("Doc1.fdoc", FixedDocument({"/P/1.fpage", "/P/2.fpage", "/P/1.fpage"}));
  zip.Add("Doc2.fdoc", FixedDocument({"/P/2.fpage"}));
  zip.Add("P/1.fpage", PageWith(Square("#FFC00000", 10) + ImagePath("/I/1.wdp", 50, 50)));
  zip.Add("P/_rels/1.fpage.rels", RelationshipsOf({{kRequiredResource, "/I/1.wdp"}}));
  zip.Add("P/2.fpage", PageWith(Square("#FF0000C0", 50)));
  zip.Add("I/1.wdp", SmallHdPhoto(), false);
  zip.Finish();
}

// Two fixed representations, each of its own page: other readers print the last.
void WriteTwoSequences(const fs::path& in) {
  ZipWriter zip(in);
  AddFrame(zip, {"/First.fdseq", "/Last.fdseq"});
  zip.Add("First.fdseq", Sequence({"/First.fdoc"}));
  zip.Add("First.fdoc", FixedDocument({"/P/first.fpage"}));
  zip.Add("P/first.fpage", PageWith(Square("#FFC00000", 10)));
  zip.Add("Last.fdseq", Sequence({"/Last.fdoc"}));
  zip.Add("Last.fdoc", FixedDocument({"/P/last.fpage", "/P/last.fpage"}));
  zip.Add("P/last.fpage", PageWith(Square("#FF00C000", 50)));
  zip.Finish();
}

// Every page a reader draws of a package (of one document, for libgxps), at 150 dpi.
std::vector<Picture> Drawn(const fs::path& xps, const fs::path& scratch, bool gxps, int document) {
  const fs::path folder = scratch / ((gxps ? "gxps-" : "mupdf-") + xps.stem().string());
  fs::create_directory(folder);
  const ProgramResult run =
      gxps ? end_to_end::RunProgram({"/usr/bin/xpstopng", "-d", std::to_string(document), "-r", "150", xps.string(),
                                     (folder / "page").string()})
           : end_to_end::RunProgram(
                 {"/usr/bin/mutool", "draw", "-q", "-r", "150", "-o", (folder / "page-%d.png").string(), xps.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<Picture> pages;
  for (int page = 1; fs::exists(folder / ("page-" + std::to_string(page) + ".png")); ++page) {
    pages.push_back(end_to_end::ReadPng(folder / ("page-" + std::to_string(page) + ".png")));
  }
  fs::remove_all(folder);
  return pages;
}

// The picture with the rectangle of a 16 x 16 image drawn at x, y (in page units) made white;
// whether anything was drawn there.
bool CutOutImage(Picture& picture, int x, int y) {
  const auto pixels = [](int units) { return static_cast<std::uint32_t>(units * 150 / 96); };
  bool drawn = false;
  for (std::uint32_t row = pixels(y) - 1; row <= pixels(y + 16) + 1 && row < picture.height; ++row) {
    for (std::uint32_t column = pixels(x) - 1; column <= pixels(x + 16) + 1 && column < picture.width; ++column) {
      std::uint8_t* sample = &picture.rgb[(std::size_t{row} * picture.width + column) * 3];
      drawn = drawn || sample[0] < 200 || sample[1] < 200 || sample[2] < 200;
      sample[0] = sample[1] = sample[2] = 255;
    }
  }
  return drawn;
}

void ExpectNoDanglingRelationships(const Package& package) {
  std::vector<std::string> sources{"/"};
  for (const std::string& name : package.PartNames()) {
    if (name.find("/_rels/") == std::string::npos) sources.push_back(name);
  }
  for (const std::string& source : sources) {
    for (const Package::Relationship& relationship : package.Relationships(source)) {
      EXPECT_TRUE(package.Has(relationship.target)) << source << " points at a missing " << relationship.target;
    }
  }
}

TEST(ToleratedFaultsTest, TheJobSucceedsWithAWarningAFaultAndPrintsAsOtherReadersDo) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> warnings;  // after "xpsfilter: warning: ", exactly these
    std::size_t mupdfPages;             // MuPDF prints a page named twice once
    std::size_t gxpsPages;              // of the first document: libgxps prints it each time
    std::size_t documents;
    std::optional<std::pair<int, int>> image;  // where an HD Photo image is drawn
  } rows[] = {
      {"resources not in the package", WriteMissingResources,
       {"page /P/1.fpage: /F/gone.odttf is not in the package; the page is printed without it",
        "page /P/1.fpage: /I/gone.wdp is not in the package; the page is printed without it"},
       1, 1, 1, std::pair{50, 10}},
      {"pages named twice", WriteRepeatedPages,
       {"the page /P/1.fpage is named 2 times by the documents; it is printed each time",
        "the page /P/2.fpage is named 2 times by the documents; it is printed each time"},
       2, 3, 2, std::pair{50, 50}},
      {"two fixed representations", WriteTwoSequences,
       {"/_rels/.rels has 2 fixed representation relationships; the last, to /Last.fdseq, is printed, as other XPS "
        "readers take it, and the others are left out",
        "the page /P/last.fpage is named 2 times by the documents; it is printed each time"},
       1, 2, 1, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    const fs::path in = folder / "in.xps";
    const fs::path out = folder / "out.xps";
    row.make(in);
    const ProgramResult run = end_to_end::RunProgram({kCommand.string(), "--quiet", in.string(), out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> expected;
    for (const std::string& warning : row.warnings) expected.push_back("xpsfilter: warning: " + warning);
    EXPECT_EQ(Lines(run.err), expected);

    const Package written(out);
    ExpectNoDanglingRelationships(written);
    const end_to_end::Structure structure = end_to_end::ReadStructure(written);
    EXPECT_EQ(structure.documents.size(), row.documents);
    for (const bool gxps : {false, true}) {
      SCOPED_TRACE(gxps ? "libgxps" : "MuPDF");
      const std::vector<Picture> before = Drawn(in, folder.Path(), gxps, 1);
      const std::vector<Picture> after = Drawn(out, folder.Path(), gxps, 1);
      ASSERT_EQ(before.size(), gxps ? row.gxpsPages : row.mupdfPages);
      ASSERT_EQ(after.size(), before.size());
      for (std::size_t page = 0; page < before.size(); ++page) {
        // Neither reader draws HD Photo: the image is left out of the comparison, and must
        // show in the output, drawn from the JPEG the filter made of it.
        Picture input = before[page], output = after[page];
        if (row.image) {
          CutOutImage(input, row.image->first, row.image->second);
          CutOutImage(output, row.image->first, row.image->second);
        }
        EXPECT_LT(end_to_end::MeanDifference(input, output), 0.05) << "page " << page + 1;
      }
      if (row.image) {
        Picture first = after[0];
        EXPECT_TRUE(CutOutImage(first, row.image->first, row.image->second)) << "the image drawn on page 1";
      }
    }
  }
}

// A warning line is one line, however the package names its parts, and bounded.
TEST(ToleratedFaultsTest, AWarningIsEscapedAndCut) {
  ScratchFolder folder;
  const fs::path in = folder / "in.xps";
  const std::string name = "/I/line&#10;break&#9;tab" + std::string(3000, 'x') + ".wdp";
  {
    ZipWriter zip(in);
    AddFrame(zip, {"/Seq.fdseq"});
    zip.Add("Seq.fdseq", Sequence({"/Doc.fdoc"}));
    zip.Add("Doc.fdoc", FixedDocument({"/P/1.fpage"}));
    zip.Add("P/1.fpage", SimplePage());
    zip.Add("P/_rels/1.fpage.rels", RelationshipsOf({{kRequiredResource, name}}));
    zip.Finish();
  }
  const ProgramResult run =
      end_to_end::RunProgram({kCommand.string(), "--quiet", in.string(), (folder / "out.xps").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err.substr(0, 2000);
  EXPECT_EQ(lines[0].rfind("xpsfilter: warning: page /P/1.fpage: /I/line\\x0Abreak\\x09tabxxx", 0), 0u) << lines[0];
  EXPECT_LE(lines[0].size() + 1, 1024u);
  EXPECT_TRUE(lines[0].ends_with("x [cut]")) << lines[0];
}

// So is the line of a fault the job does not go past, which names a part as the package does.
TEST(ToleratedFaultsTest, AFailureIsOneEscapedAndCutLine) {
  ScratchFolder folder;
  const fs::path in = folder / "in.xps";
  const std::string name = "/R/a&#10;ERROR: forged" + std::string(3000, 'x') + ".dict";
  {
    ZipWriter zip(in);
    AddFrame(zip, {"/Seq.fdseq"});
    zip.Add("Seq.fdseq", Sequence({"/Doc.fdoc"}));
    zip.Add("Doc.fdoc", FixedDocument({"/P/1.fpage"}));
    zip.Add("P/1.fpage", PageWith("<FixedPage.Resources><ResourceDictionary Source=\"" + name +
                                  "\"/></FixedPage.Resources>"));
    zip.Finish();
  }
  const ProgramResult run =
      end_to_end::RunProgram({kCommand.string(), "--quiet", in.string(), (folder / "out.xps").string()});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err.substr(0, 2000);
  EXPECT_EQ(lines[0].rfind("xpsfilter: " + in.string() +
                               ": /P/1.fpage uses the resource dictionary /R/a\\x0AERROR: forgedxxx",
                           0),
            0u)
      << lines[0];
  EXPECT_LE(lines[0].size() + 1, 1024u);
  EXPECT_TRUE(lines[0].ends_with("x [cut]")) << lines[0];
  EXPECT_FALSE(fs::exists(folder / "out.xps"));
}

// Well-formed characters that change how a line shows are escaped too, byte by byte, as the
// scheduler's lines have them: a name must not turn a warning into what reads as another.
TEST(ToleratedFaultsTest, AWarningShowsNoCharacterThatChangesTheLine) {
  const struct {
    const char* name;  // in the page's markup, as UTF-8
    const char* shown;
  } rows[] = {
      {"/I/a\u202Egnp.exe", "/I/a\\xE2\\x80\\xAEgnp.exe"},                     // right-to-left override
      {"/I/b\u2066x\u2069\u200F\u061C", "/I/b\\xE2\\x81\\xA6x\\xE2\\x81\\xA9\\xE2\\x80\\x8F\\xD8\\x9C"},  // isolates, marks
      {"/I/c\u009B31m\u0085", "/I/c\\xC2\\x9B31m\\xC2\\x85"},                // CSI and NEL, C1 controls
      {"/I/d\u2028ERROR: e\u2029", "/I/d\\xE2\\x80\\xA8ERROR: e\\xE2\\x80\\xA9"},  // line and paragraph separators
      {"/I/f\u00E9\u202F\u2030", "/I/f\u00E9\u202F\u2030"},                      // their neighbours, as they are
  };
  ScratchFolder folder;
  const fs::path in = folder / "in.xps";
  std::string body;
  for (const auto& row : rows) body += ImagePath(row.name, 10, 10);
  {
    ZipWriter zip(in);
    AddFrame(zip, {"/Seq.fdseq"});
    zip.Add("Seq.fdseq", Sequence({"/Doc.fdoc"}));
    zip.Add("Doc.fdoc", FixedDocument({"/P/1.fpage"}));
    zip.Add("P/1.fpage", PageWith(body));
    zip.Finish();
  }
  const ProgramResult run =
      end_to_end::RunProgram({kCommand.string(), "--quiet", in.string(), (folder / "out.xps").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), std::size(rows)) << run.err;
  for (std::size_t row = 0; row < lines.size(); ++row) {
    EXPECT_EQ(lines[row], std::string("xpsfilter: warning: page /P/1.fpage: ") + rows[row].shown +
                              " is not in the package; the page is printed without it");
  }
}

}  // namespace
}  // namespace hostile
