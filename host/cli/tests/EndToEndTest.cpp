// The xpsfilter command end to end: the sample job and real XPS files in, packages out that
// libgxps and MuPDF both draw, with the tickets the filter set and the images it made;
// bad input, usage errors and a signal mid-job leave no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "EndToEndSupport.h"
#include "ImagingTestSupport.h"
#include "SamplePackage.h"
#include "host/cli/FilterModule.h"
#include "host/cli/FilterRun.h"
#include "host/cli/JobSession.h"
#include "host/memory/Job.h"
#include "host/memory/Text.h"

// After the platform's headers: <fcntl.h> defines LOCK_WRITE as a macro, which the
// platform's stream header declares as a constant.
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace end_to_end {
namespace {

using sample::SampleImage;
using sample::SamplePage;
using sample::TicketKind;

// The macros behind these three paths must be defined at compile time, so a test binary is tied to
// the programs and the sample folder it was compiled for.
const fs::path kCommand = XPSFILTER_COMMAND;
const fs::path kMakeSample = XPS_MAKE_SAMPLE;
const fs::path kSamples = XPS_SAMPLES_DIR;
constexpr char kTicketType[] = "application/vnd.ms-printing.printticket+xml";
constexpr char kHdPhotoType[] = "image/vnd.ms-photo";

// Takes the arguments by value so that it can put the command's path in front of its own copy.
// Tests list just what follows the program name; an empty list runs the command bare, which
// UsageTest needs.
ProgramResult Filter(std::vector<std::string> args) {
  args.insert(args.begin(), kCommand.string());
  return RunProgram(args);
}

// Whether the module in this build turns HD Photo images into JPEG: a one-page job with
// one HD Photo image through the module host, looking for the image part it makes.
// What the Print Ticket service makes of a ticket (and a delta) for the generic printer;
// without a base, of the printer's default ticket.
std::string Validated(const std::string* base, const std::string* delta, EPrintTicketScope scope) {
  // The check on the open is an EXPECT because an ASSERT cannot be used in a function that returns
  // a value. The expected ticket is worked out here, in the test's own process, so no ticket XML
  // has to be stored for comparison.
  HPTPROVIDER provider = nullptr;
  EXPECT_EQ(PTOpenProvider(kGenericPrinterName, 1, &provider), S_OK);
  // Without a base, delta and scope play no part: Validated(nullptr, nullptr, kPTJobScope) returns
  // what PrinterDefaultTicket gives for this provider.
  std::string ticket = base ? host::cli::MergeAndValidate(provider, *base, delta, scope)
                            : host::cli::PrinterDefaultTicket(provider);
  PTCloseProvider(provider);
  return ticket;
}

// Every relationship of every part points at a part the package holds.
void ExpectNoDanglingRelationships(const Package& package) {
  // Works back from the relationship parts: the name of a .rels part is turned into the name of
  // the part it belongs to, and that part's targets are then looked up in the package.
  for (const std::string& name : package.PartNames()) {
    const auto slash = name.rfind('/');
    // A relationship part sits in a _rels folder and ends in .rels. The length is tested before
    // substr, which throws when its start lies past the end of the string.
    if (name.find("/_rels/") == std::string::npos || name.size() < 5 || name.substr(name.size() - 5) != ".rels") continue;
    // For "/Pages/_rels/1.fpage.rels" the folder is "/Pages/" and the source "/Pages/1.fpage"; the
    // 1 takes off the slash and the 5 the ".rels". The package's own "/_rels/.rels" leaves nothing
    // after the folder, so its source is "/".
    const std::string folder = name.substr(0, name.rfind("/_rels/") + 1);
    const std::string source = folder + name.substr(slash + 1, name.size() - slash - 1 - 5);
    for (const Package::Relationship& relationship : package.Relationships(source == "/" ? "/" : source)) {
      EXPECT_TRUE(package.Has(relationship.target)) << name << " points at a missing " << relationship.target;
    }
  }
}

// The job generated and filtered once for the whole suite.
class SampleJobTest : public testing::Test {
 protected:
  // A failed ASSERT leaves this function before run is set, so a null run means that the sample
  // could not be made; SetUp checks for it. The tests share input and output, so whatever they
  // write themselves goes under other names in scratch, and these two files must be left alone.
  static void SetUpTestSuite() {
    scratch = new ScratchFolder;
    input = *scratch / "sample.xps";
    output = *scratch / "sample-out.xps";
    const ProgramResult made = RunProgram({kMakeSample.string(), input.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    run = new ProgramResult(Filter({input.string(), output.string()}));
  }
  // run is still null if the sample could not be made, which delete accepts.
  static void TearDownTestSuite() {
    delete run;
    delete scratch;
  }
  // A fatal failure in SetUp keeps the test body from running, so the tests can use run and output
  // without checking them again.
  void SetUp() override {
    ASSERT_NE(run, nullptr) << "the sample job could not be made";
    ASSERT_EQ(run->exitCode, 0) << run->err;
  }

  // Static, because googletest makes a new fixture object for each test. The folder and the result
  // are pointers so that they live from SetUpTestSuite to TearDownTestSuite, not from program
  // start to exit.
  static ScratchFolder* scratch;
  static fs::path input, output;
  static ProgramResult* run;
};
ScratchFolder* SampleJobTest::scratch = nullptr;
fs::path SampleJobTest::input, SampleJobTest::output;
ProgramResult* SampleJobTest::run = nullptr;

TEST_F(SampleJobTest, SucceedsWithASummaryAndNoProgressOffATerminal) {
  EXPECT_EQ(run->err, "") << "no progress bar when standard error is not a terminal";
  // The pages line is matched with its padding, count and line end; for the other lines the label
  // is enough.
  for (const char* line : {"pages:             5\n", "tickets validated:", "images replaced:", "bytes in:", "bytes out:", "time:"}) {
    EXPECT_NE(run->out.find(line), std::string::npos) << line << " in\n" << run->out;
  }
  ExpectNoDanglingRelationships(Package(output));
}

TEST_F(SampleJobTest, ProgressShowsOnATerminal) {
  // This local run hides the fixture's static one, whose command was not started on a terminal.
  const ProgramResult run = RunProgramOnTerminal({kCommand.string(), input.string(), (*scratch / "progress.xps").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // A bar redrawn in place starts with a carriage return, so "\r[" shows that the bar was drawn,
  // and "/5 pages" that it counts towards the five pages of the sample.
  EXPECT_NE(run.err.find("\r["), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/5 pages"), std::string::npos) << run.err;
  const ProgramResult quiet =
      RunProgramOnTerminal({kCommand.string(), "--quiet", input.string(), (*scratch / "quiet.xps").string()});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
}

// Pages match before and after, except inside the HD Photo images' rectangles, which
// neither reader can draw before.
TEST_F(SampleJobTest, EveryPageRendersInBothReadersAndMatchesOutsideItsImages) {
  const std::vector<SamplePage>& pages = sample::SamplePages();
  // The MuPDF renderer gets one page number for the whole package, index plus one, while the
  // libgxps renderer gets a document and a page within it. SamplePages must therefore list the
  // pages in package order.
  for (std::size_t index = 0; index < pages.size(); ++index) {
    const SamplePage& page = pages[index];
    SCOPED_TRACE(page.part);
    std::string error;
    for (const bool mupdf : {true, false}) {
      SCOPED_TRACE(mupdf ? "mutool" : "xpstopng");
      auto render = [&](const fs::path& xps) {
        return mupdf ? RenderWithMupdf(xps, static_cast<int>(index) + 1, scratch->Path(), &error)
                     : RenderWithGxps(xps, page.document, page.number, scratch->Path(), &error);
      };
      std::optional<Picture> before = render(input);
      ASSERT_TRUE(before) << error;
      std::optional<Picture> after = render(output);
      ASSERT_TRUE(after) << error;
      // Both pictures are painted white inside the image rectangles, so those pixels add nothing
      // to the difference. The rectangles are in pixels of the rendered page and must lie inside
      // it, as the index below is not checked.
      for (const SampleImage& image : page.images) {
        for (Picture* picture : {&*before, &*after}) {
          for (std::uint32_t y = image.pixelY; y < image.pixelY + image.height; ++y) {
            for (std::uint32_t x = image.pixelX; x < image.pixelX + image.width; ++x) {
              // Three bytes a pixel, row after row: x 3 and y 2 in a picture 100 wide give (2 *
              // 100 + 3) * 3, byte 609. y is widened first so that the product is worked out in
              // size_t.
              std::uint8_t* pixel = &picture->rgb[(std::size_t{y} * picture->width + x) * 3];
              pixel[0] = pixel[1] = pixel[2] = 255;
            }
          }
        }
      }
      EXPECT_LT(MeanDifference(*before, *after), 0.05);
    }
  }
}

TEST_F(SampleJobTest, HdPhotoImagesShowAsTheirOwnDecode) {
  const Package in(input), out(output);
  // Goes through the parts of the whole output, so an HD Photo image that no sample page lists is
  // caught too.
  for (const std::string& name : out.PartNames()) {
    EXPECT_NE(out.ContentType(name), kHdPhotoType) << name << " is still an HD Photo image";
  }
  const std::vector<SamplePage>& pages = sample::SamplePages();
  for (std::size_t index = 0; index < pages.size(); ++index) {
    const SamplePage& page = pages[index];
    for (const SampleImage& image : page.images) {
      SCOPED_TRACE(page.part + " " + image.part + " " + image.format);
      // The page index goes in front of the file name so that images of the same name on two pages
      // get files of their own, such as "0-a.wdp" and "1-a.wdp".
      const fs::path file = scratch->Path() / (std::to_string(index) + "-" + fs::path(image.part).filename().string());
      WriteFile(file, in.Part(image.part));
      // Decoded from the image part of the input, so the expected picture owes nothing to what the
      // filter wrote.
      const Picture expected = DecodeHdPhoto(file, image.alpha, scratch->Path());
      std::string error;
      for (const bool mupdf : {true, false}) {
        SCOPED_TRACE(mupdf ? "mutool" : "xpstopng");
        std::optional<Picture> after =
            mupdf ? RenderWithMupdf(output, static_cast<int>(index) + 1, scratch->Path(), &error)
                  : RenderWithGxps(output, page.document, page.number, scratch->Path(), &error);
        ASSERT_TRUE(after) << error;
        // JPEG and the readers' resampling both move samples a little; a missing or
        // misplaced image moves them by far more.
        EXPECT_LT(MeanDifference(after->Crop(image.pixelX, image.pixelY, image.width, image.height), expected), 4.0);
      }
    }
  }
}

TEST_F(SampleJobTest, TicketsAreTheOnesTheFilterValidated) {
  const Package in(input), out(output);
  const Structure structure = ReadStructure(out);
  ASSERT_EQ(structure.documents.size(), 2u);

  // At job scope the printer's default ticket is the base and the job's ticket the delta laid over
  // it. The two sides are compared as exact text, so a change in how tickets are written out fails
  // here just as a change of settings does.
  const std::string jobTicket = in.Part(sample::kJobTicketPart);
  const std::string defaultTicket = Validated(nullptr, nullptr, kPTJobScope);
  const std::string sequenceTicket = out.TicketOf(structure.sequence);
  ASSERT_FALSE(sequenceTicket.empty());
  EXPECT_EQ(out.Part(sequenceTicket), Validated(&defaultTicket, &jobTicket, kPTJobScope))
      << "the job's ticket merged into the printer's default at job scope";
  EXPECT_EQ(out.ContentType(sequenceTicket), kTicketType);

  // Unlike the job's ticket, a document's ticket is validated by itself, with no delta. The page
  // tickets below are treated the same way, at page scope.
  const std::string documentTicket = out.TicketOf(structure.documents[0]);
  ASSERT_FALSE(documentTicket.empty());
  EXPECT_EQ(out.Part(documentTicket), Validated(&in.Part(sample::kDocumentTicketPart), nullptr, kPTDocumentScope));
  EXPECT_EQ(out.TicketOf(structure.documents[1]), "");

  std::map<std::string, std::string> validatedFor;  // input ticket part -> output ticket part
  const std::vector<SamplePage>& pages = sample::SamplePages();
  for (const SamplePage& page : pages) {
    SCOPED_TRACE(page.part);
    const std::string ticket = out.TicketOf(page.part);
    // The sample says which kind of ticket a page came with, and the kind decides whether the
    // output should keep the input's part unchanged or hold a new, validated one.
    switch (page.ticket) {
      case TicketKind::None:
        EXPECT_EQ(ticket, "");
        break;
      case TicketKind::Short:
        EXPECT_EQ(ticket, page.ticketPart) << "a short ticket stays as it is";
        EXPECT_EQ(out.Part(ticket), in.Part(page.ticketPart));
        break;
      case TicketKind::Shared:
      case TicketKind::Distinct: {
        ASSERT_FALSE(ticket.empty());
        // The validated text goes into a part of another name, so a page that still points at the
        // input's ticket part fails here.
        EXPECT_NE(ticket, page.ticketPart);
        EXPECT_EQ(out.Part(ticket), Validated(&in.Part(page.ticketPart), nullptr, kPTPageScope));
        EXPECT_EQ(out.ContentType(ticket), kTicketType);
        // emplace keeps the first entry for a key. If pages A and B share ticket T and A ends up
        // with part P, A stores T with P; B's emplace changes nothing and hands back P, so B must
        // point at P as well.
        auto [known, added] = validatedFor.emplace(page.ticketPart, ticket);
        EXPECT_EQ(known->second, ticket) << "a ticket shared by pages is validated once";
        break;
      }
    }
  }
  // Two different input tickets must have gone through validation. Without this count the loop
  // would also pass if no sample page had a ticket to validate.
  EXPECT_EQ(validatedFor.size(), 2u);
}

// The printer and the user's ticket reach the filter: the job's ticket is merged into the
// user's own, and validated for the printer named.
TEST_F(SampleJobTest, PrinterAndUserTicketOptionsReachTheFilter) {
  const std::string data = XPS_PLATFORM_TEST_DATA;
  const fs::path out = *scratch / "for-printer-a.xps";
  const ProgramResult run = Filter({"--quiet", "--printer", "Test Printer A", "--printer-dir", data + "/printers",
                                    "--user-ticket", data + "/printticket/user-job.xml", input.string(), out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Package in(input), written(out);
  const std::string userTicket = ReadFile(data + "/printticket/user-job.xml");
  const std::string jobTicket = in.Part(sample::kJobTicketPart);
  HPTPROVIDER provider = nullptr;
  // The printer directory is a setting of this whole process, so it is set back to null below for
  // the tests that follow. The command runs as a process of its own and gets the folder through
  // --printer-dir.
  PTSetPrinterDirectory((data + "/printers").c_str());
  ASSERT_EQ(PTOpenProvider(u"Test Printer A", 1, &provider), S_OK);
  // Here the user's ticket is the base, in place of the printer's default, and the job's ticket is
  // again the delta. The order matters: where the two disagree, the delta wins.
  const std::string expected = host::cli::MergeAndValidate(provider, userTicket, &jobTicket, kPTJobScope);
  PTCloseProvider(provider);
  PTSetPrinterDirectory(nullptr);
  EXPECT_EQ(written.Part(written.TicketOf(ReadStructure(written).sequence)), expected);
}

TEST_F(SampleJobTest, LimitsAreSettings) {
  const fs::path out = *scratch / "limited.xps";
  // A part over the limit makes the job fail, with exit code 1. A limit of 0 is refused as a usage
  // error, with exit code 2.
  const ProgramResult run = Filter({"--quiet", "--max-part-size", "1000", input.string(), out.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("more than the limit of 1000"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(Filter({"--max-part-size", "0", input.string(), out.string()}).exitCode, 2);
}

// Real files from other producers: everything but the images is passed on as it was.
class RealSampleTest : public testing::TestWithParam<const char*> {};

TEST_P(RealSampleTest, ComesOutReadableAndDrawnAsBefore) {
  const fs::path input = kSamples / GetParam();
  ASSERT_TRUE(fs::exists(input)) << "the sample " << input << " is missing: set XPS_SAMPLES_DIR to the samples' folder";
  ScratchFolder scratch;
  const fs::path output = scratch / "out.xps";
  const ProgramResult run = Filter({"--quiet", input.string(), output.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "") << "--quiet prints no summary";
  ExpectNoDanglingRelationships(Package(output));

  std::string error;
  // Just the first page of each file is drawn and compared, in both readers.
  std::optional<Picture> before = RenderWithMupdf(input, 1, scratch.Path(), &error);
  ASSERT_TRUE(before) << error;
  std::optional<Picture> after = RenderWithMupdf(output, 1, scratch.Path(), &error);
  ASSERT_TRUE(after) << error;
  EXPECT_LT(MeanDifference(*before, *after), 0.05) << "mutool";

  // The output must open in libgxps whatever that reader makes of the input, so this check is
  // fatal and stands outside the comparison below.
  std::optional<Picture> gxpsAfter = RenderWithGxps(output, 1, 1, scratch.Path(), &error);
  ASSERT_TRUE(gxpsAfter) << "libgxps must read what we write: " << error;
  // libgxps cannot read some inputs (34202.xps's ZIP headers); where it can, the pages match.
  if (std::optional<Picture> gxpsBefore = RenderWithGxps(input, 1, 1, scratch.Path(), &error)) {
    EXPECT_LT(MeanDifference(*gxpsBefore, *gxpsAfter), 0.05) << "xpstopng";
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, RealSampleTest,
                         testing::Values("34202.xps", "37112.xps", "PAGEJAVA-141.xps", "email.xps", "transforms.xps"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // googletest takes letters, digits and underscores in these names, so
                           // "PAGEJAVA-141.xps" becomes "PAGEJAVA_141_xps". The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A small valid package, as parts in archive order, for bad inputs made from it.
Parts SmallPackage() {
  Parts parts = DocumentFrame({"/Pages/1.fpage"}, "<Default Extension=\"wdp\" ContentType=\"image/vnd.ms-photo\"/>");
  parts.emplace_back("/Pages/1.fpage",
                     "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\" "
                     "xml:lang=\"en\"><Path Data=\"M 0,0 L 10,0 10,10 Z\" Fill=\"#FF000000\"/></FixedPage>");
  return parts;
}

// A part with exactly this name gets the new content in its old place, which keeps the archive
// order; otherwise the part is added at the end. Case counts, so "/PAGES/1.FPAGE" goes in beside
// "/Pages/1.fpage". The list is taken by value, so the caller's own stays as it was.
std::vector<std::pair<std::string, std::string>> With(std::vector<std::pair<std::string, std::string>> parts,
                                                      const std::string& name, const std::string& content) {
  for (auto& part : parts) {
    if (part.first == name) {
      part.second = content;
      return parts;
    }
  }
  parts.emplace_back(name, content);
  return parts;
}

// A failure inside the filter: its code by name and the part it was on, and no output.
TEST(FilterFailureTest, NamesTheCodeAndThePart) {
  ScratchFolder scratch;
  const fs::path in = scratch / "bad-image.xps";
  // The page fills a path with /Broken.wdp, so the image is reached through the very page that the
  // message has to name.
  auto parts = With(SmallPackage(), "/Pages/1.fpage",
                    "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\" "
                    "xml:lang=\"en\"><Path Data=\"M 0,0 L 16,0 16,16 0,16 Z\"><Path.Fill><ImageBrush "
                    "ImageSource=\"/Broken.wdp\" Viewbox=\"0,0,16,16\" ViewboxUnits=\"Absolute\" "
                    "Viewport=\"0,0,16,16\" ViewportUnits=\"Absolute\"/></Path.Fill></Path></FixedPage>");
  // The relationship is there and its target exists, which leaves the image's content as the
  // reason for the failure.
  parts = With(parts, "/Pages/_rels/1.fpage.rels",
               "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
               "<Relationship Id=\"R1\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" "
               "Target=\"/Broken.wdp\"/></Relationships>");
  // An HD Photo signature and nothing a decoder can use after it.
  parts = With(parts, "/Broken.wdp", std::string("II\xBC\x01", 4) + std::string(200, '\0'));
  WriteZip(in, parts);
  const ProgramResult run = Filter({in.string(), (scratch / "out.xps").string()});
  EXPECT_EQ(run.exitCode, 1);
  // Both the error's name and its number are wanted; 0x8898 is how the HRESULT codes of Windows
  // Imaging Component errors begin.
  EXPECT_NE(run.err.find(" WINCODEC_ERR_"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("0x8898"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/Pages/1.fpage"), std::string::npos) << run.err;
  // The input is the one entry left in the folder, so a forgotten temporary file would fail this
  // too.
  EXPECT_EQ(scratch.Entries(), std::vector<std::string>{"bad-image.xps"});
}

TEST(BadInputTest, EachFailsWithOneLineAndLeavesNoOutput) {
  ScratchFolder scratch;
  const fs::path small = scratch / "small.xps";
  WriteZip(small, SmallPackage());
  {
    const ProgramResult run = Filter({"--quiet", small.string(), (scratch / "small-out.xps").string()});
    ASSERT_EQ(run.exitCode, 0) << "the base of the bad inputs is itself good: " << run.err;
    fs::remove(scratch / "small-out.xps");
  }
  const std::string smallBytes = ReadFile(small);
  const std::string pageRels = "/Pages/_rels/1.fpage.rels";
  const std::string dangling =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"R1\" "
      "Type=\"http://schemas.microsoft.com/xps/2005/06/printticket\" Target=\"/Missing.xml\"/></Relationships>";
  const std::string corrupt = (kSamples / "a_corrupt_error2forum.xps").string();

  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;  // writes the input; nothing for a missing one
    std::string says = "";                      // what the message must name
  };
  const Row rows[] = {
      {"not a ZIP", [](const fs::path& in) { WriteFile(in, "%PDF-1.4 this is not a package\n"); }},
      {"empty file", [](const fs::path& in) { WriteFile(in, ""); }},
      {"truncated", [&](const fs::path& in) { WriteFile(in, smallBytes.substr(0, smallBytes.size() / 2)); }},
      {"corrupt sample", [&](const fs::path& in) {
         if (fs::exists(corrupt)) fs::copy_file(corrupt, in);
         else WriteFile(in, smallBytes.substr(0, 100));
       }},
      {"missing input", [](const fs::path&) {}},
      {"no fixed document sequence", [](const fs::path& in) {
         WriteZip(in, With(SmallPackage(), "/_rels/.rels",
                           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"));
       }},
      {"page missing", [](const fs::path& in) {
         auto parts = SmallPackage();
         parts.pop_back();
         WriteZip(in, parts);
       }},
      // A page's resource not in the package is gone past (ToleratedFaultsTest); its ticket is not.
      {"dangling ticket relationship", [&](const fs::path& in) { WriteZip(in, With(SmallPackage(), pageRels, dangling)); },
       "dangling relationship"},
      {"entry name with ..", [](const fs::path& in) { WriteZip(in, With(SmallPackage(), "/Pages/../../evil.fpage", "x")); }},
      {"entry name with a backslash", [](const fs::path& in) { WriteZip(in, With(SmallPackage(), "/Pages\\2.fpage", "x")); }},
      {"absolute entry name", [](const fs::path& in) { WriteZip(in, With(SmallPackage(), "//etc/evil.fpage", "x")); }},
      {"equivalent part names", [](const fs::path& in) {
         WriteZip(in, With(SmallPackage(), "/PAGES/1.FPAGE", SmallPackage().back().second));
       }},
      {"a part corrupt inside, found only when read", [&](const fs::path& in) {
         std::string bytes = smallBytes;
         const std::string name = "Pages/1.fpage";
         const std::size_t at = bytes.find(name);  // in the local header, which comes first
         const std::size_t extra = static_cast<unsigned char>(bytes[at - 2]) | static_cast<unsigned char>(bytes[at - 1]) << 8;
         for (std::size_t i = at + name.size() + extra; i < at + name.size() + extra + 16; ++i) bytes[i] ^= 0x5A;
         WriteFile(in, bytes);
       }, "/Pages/1.fpage"},
      {"ZIP bomb", [](const fs::path& in) {
         WriteZip(in, With(SmallPackage(), "/Resources/zeros.wdp", std::string(std::size_t{300} << 20, '\0')));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    const fs::path in = folder / "in.xps";
    row.make(in);
    const std::vector<std::string> before = folder.Entries();
    const ProgramResult run = Filter({in.string(), (folder / "out.xps").string()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err.rfind("xpsfilter: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
    EXPECT_EQ(folder.Entries(), before) << "no output and no temporary file left";
  }
}

TEST(BadInputTest, OutputThatCannotBeWrittenIsRefusedBeforeTheJob) {
  ScratchFolder scratch;
  const fs::path in = scratch / "in.xps";
  WriteZip(in, SmallPackage());
  const std::string inBytes = ReadFile(in);
  fs::create_directory(scratch / "folder");
  // Names that are not files to replace, each made in a folder of its own.
  const fs::path special = scratch / "special";
  fs::create_directory(special);
  fs::create_symlink(in, special / "to-input.xps");
  fs::create_symlink("loop-b", special / "loop-a");
  fs::create_symlink("loop-a", special / "loop-b");
  const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (special / "socket").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // A block device can be made only with the right to (root): a row where it can.
  const bool blockDevice = mknod((special / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
  const std::vector<std::string> specialBefore = ScratchFolder::EntriesOf(special);
  struct Row {
    const char* name;
    fs::path output;
    const char* says;
  };
  std::vector<Row> rows = {
      {"the input itself", in, "is the input file"},
      {"the input by another path", scratch / "folder" / ".." / "in.xps", "is the input file"},
      {"a link to the input", special / "to-input.xps", "is the input file"},
      {"a folder", scratch / "folder", "it is a directory"},
      {"in a missing folder", scratch / "missing" / "out.xps", "missing"},
      {"under a file", in / "out.xps", ""},
      {"a loop of links", special / "loop-a", "symbolic links"},
      {"a socket", special / "socket", "it is a socket"},
  };
  if (blockDevice) rows.push_back({"a block device", special / "block", "it is a block device"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProgramResult run = Filter({in.string(), row.output.string()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err.rfind("xpsfilter: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(in), inBytes) << "the input is never touched";
    EXPECT_EQ(scratch.Entries(), (std::vector<std::string>{"folder", "in.xps", "special"}));
    EXPECT_TRUE(fs::is_empty(scratch / "folder"));
    EXPECT_EQ(ScratchFolder::EntriesOf(special), specialBefore);
    EXPECT_TRUE(fs::is_socket(special / "socket"));
  }
  close(listening);
  // The input and the output as standard input and output, through the shell.
  const std::pair<const char*, const char*> shellRows[] = {
      {"exec \"$0\" \"$1\" - >> \"$1\"", "the output standard output is the input file"},
      {"exec \"$0\" - - < \"$1\" >> \"$1\"", "the output standard output is the input file"},
      {"exec \"$0\" - \"$1\" < \"$1\"", "is the input file"},
      // A closed one is refused; before, the signal pipe took its number and the job waited on it.
      {"exec timeout -s KILL 60 \"$0\" \"$1\" - >&-", "xpsfilter: cannot write standard output: it is closed\n"},
      {"exec timeout -s KILL 60 \"$0\" - \"$1.out\" <&-", "xpsfilter: cannot read standard input: it is closed\n"},
  };
  for (const auto& [line, says] : shellRows) {
    SCOPED_TRACE(line);
    const ProgramResult run = RunProgram({"/bin/sh", "-c", line, kCommand.string(), in.string()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(in), inBytes) << "the input is never touched";
  }
  const ProgramResult unknownPrinter = Filter({"--printer", "No Such Printer", in.string(), (scratch / "o.xps").string()});
  EXPECT_EQ(unknownPrinter.exitCode, 1);
  EXPECT_NE(unknownPrinter.err.find("No Such Printer"), std::string::npos) << unknownPrinter.err;
  EXPECT_FALSE(fs::exists(scratch / "o.xps"));
}

// The parts of two packages, name for name and byte for byte, but for the names of the
// tickets the filter made, which are new in each run (a GUID): those of `expected` are
// taken for those of `written`, in order, wherever they appear.
void ExpectSameParts(const Package& written, const Package& expected) {
  const std::vector<std::string> ours = written.PartNames(), theirs = expected.PartNames();
  std::vector<std::string> onlyOurs, onlyTheirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
  ASSERT_EQ(onlyOurs.size(), onlyTheirs.size()) << "parts differ beyond the new tickets' names";
  const auto ours_of = [&](std::string text) {
    for (std::size_t i = 0; i < onlyTheirs.size(); ++i) {
      const std::string from = fs::path(onlyTheirs[i]).filename(), to = fs::path(onlyOurs[i]).filename();
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  for (const std::string& name : theirs) {
    const std::string mine = ours_of(name);
    ASSERT_TRUE(written.Has(mine)) << mine;
    EXPECT_TRUE(written.Part(mine) == ours_of(expected.Part(name))) << name;
  }
}

// Reads a FIFO to its end into a file on a thread of its own, as `cat fifo > file` would.
// A reader whose writer never came is let go at the end.
class FifoReader {
 public:
  FifoReader(fs::path fifo, fs::path into) : fifo_(std::move(fifo)), into_(std::move(into)) {
    thread_ = std::thread([this] {
      const int fd = open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
      std::string bytes;
      char buffer[1 << 16];
      for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
      }
      if (fd >= 0) close(fd);
      WriteFile(into_, bytes);
      done_ = true;
    });
  }
  ~FifoReader() { Finish(); }
  // Waits for the reader's end; a reader still waiting for a writer gets an empty one.
  void Finish() {
    if (!thread_.joinable()) return;
    for (int tries = 0; tries < 500 && !done_; ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!done_) {
      const int writer = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
    thread_.join();
  }

 private:
  fs::path fifo_, into_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The output named as cp's target is: a file replaced, a link's target replaced (made when
// it dangles, found through a chain), a FIFO given the finished package as a stream.
TEST(OutputTest, EachKindOfOutputGetsTheWholePackageAndStaysWhatItWas) {
  ScratchFolder scratch;
  const fs::path in = scratch / "in.xps";
  WriteZip(in, SmallPackage());
  const ProgramResult reference = Filter({"-q", in.string(), (scratch / "reference.xps").string()});
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  const Package expected(scratch / "reference.xps");

  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;  // what stands in the folder before the job
    std::string output;                         // the name given to the command
    std::string written;                        // where the package is then
    std::function<void(const fs::path&)> kept;  // what the names still are
  };
  const auto link = [](const fs::path& at, const std::string& target) {
    EXPECT_TRUE(fs::is_symlink(at)) << at;
    if (fs::is_symlink(at)) {
      EXPECT_EQ(fs::read_symlink(at).string(), target);
    }
  };
  const Row rows[] = {
      {"a new file", [](const fs::path&) {}, "out.xps", "out.xps", [](const fs::path&) {}},
      {"a file replaced", [](const fs::path& f) { WriteFile(f / "out.xps", "old"); }, "out.xps", "out.xps",
       [](const fs::path& f) { EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f / "out.xps"))); }},
      {"a link: its target replaced",
       [](const fs::path& f) {
         WriteFile(f / "target.xps", "old");
         fs::create_symlink("target.xps", f / "link.xps");
       },
       "link.xps", "target.xps", [&](const fs::path& f) { link(f / "link.xps", "target.xps"); }},
      {"a dangling link: its target made", [](const fs::path& f) { fs::create_symlink("made.xps", f / "link.xps"); },
       "link.xps", "made.xps", [&](const fs::path& f) { link(f / "link.xps", "made.xps"); }},
      {"a chain of links, each read from its own folder",
       [](const fs::path& f) {
         fs::create_directory(f / "sub");
         fs::create_symlink("sub/middle.xps", f / "first.xps");
         fs::create_symlink("../end.xps", f / "sub" / "middle.xps");
         WriteFile(f / "end.xps", "old");
       },
       "first.xps", "end.xps",
       [&](const fs::path& f) {
         link(f / "first.xps", "sub/middle.xps");
         link(f / "sub" / "middle.xps", "../end.xps");
       }},
      {"a FIFO: its reader gets the package", [](const fs::path& f) { ASSERT_EQ(mkfifo((f / "fifo").c_str(), 0600), 0); },
       "fifo", "read.xps", [](const fs::path& f) { EXPECT_TRUE(fs::is_fifo(f / "fifo")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    row.make(folder.Path());
    std::optional<FifoReader> reader;
    if (fs::is_fifo(folder / row.output)) reader.emplace(folder / row.output, folder / row.written);
    const ProgramResult run = Filter({"-q", in.string(), (folder / row.output).string()});
    if (reader) reader->Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    ExpectSameParts(Package(folder / row.written), expected);
    row.kept(folder.Path());
    for (const std::string& entry : folder.Entries()) {
      EXPECT_NE(entry[0], '.') << "a temporary file left: " << entry;
    }
  }
}

// A character device is written, never replaced. Where the test may make one (root), a
// null device of its own in the scratch folder, so that a command that replaced it would
// harm nothing of the system's; else /dev/null, which only root could replace.
TEST(OutputTest, ACharacterDeviceIsWrittenAndStaysOne) {
  ScratchFolder scratch;
  const fs::path in = scratch / "in.xps";
  WriteZip(in, SmallPackage());
  fs::path device = scratch / "null";
  // A folder on a file system mounted nodev holds device nodes that cannot be opened.
  const auto writable = [](const fs::path& node) {
    const int fd = open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 || !writable(device)) {
    device = "/dev/null";
    if (geteuid() == 0 || access("/dev/null", W_OK) != 0 || !fs::is_character_file("/dev/null")) {
      GTEST_SKIP() << "no character device to write without putting the system's at risk";
    }
  }
  const ProgramResult run = Filter({"-q", in.string(), device.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
  for (const fs::directory_entry& entry : fs::directory_iterator(device.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".null", 0), std::string::npos) << entry.path();
  }
}

// "-" as input reads standard input, as output writes standard output, where the package
// is all there is: the summary goes to standard error then.
TEST(OutputTest, StandardInputAndOutputThroughPipes) {
  ScratchFolder scratch;
  const fs::path in = scratch / "in.xps";
  WriteZip(in, SmallPackage());
  const std::string inBytes = ReadFile(in);
  ASSERT_EQ(Filter({"-q", in.string(), (scratch / "reference.xps").string()}).exitCode, 0);
  const Package expected(scratch / "reference.xps");
  struct Row {
    const char* name;
    std::string input, output;  // as given
    std::string summary;        // its first line
  };
  const fs::path file = scratch / "out.xps";
  const Row rows[] = {
      {"to standard output", in.string(), "-", in.string() + " -> standard output\n"},
      {"from standard input", "-", file.string(), "standard input -> " + file.string() + "\n"},
      {"from one to the other", "-", "-", "standard input -> standard output\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file);
    const ProgramResult run = RunProgramThroughPipes({kCommand.string(), row.input, row.output}, inBytes);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const bool toStdout = row.output == "-";
    const std::string& summary = toStdout ? run.err : run.out;
    EXPECT_EQ(summary.rfind(row.summary, 0), 0u) << summary;
    if (toStdout) {
      const std::size_t at = summary.find("bytes out:");
      std::string digits;
      for (std::size_t i = at; at != std::string::npos && i < summary.size() && summary[i] != '\n'; ++i) {
        if (std::isdigit(static_cast<unsigned char>(summary[i]))) digits += summary[i];
      }
      EXPECT_EQ(digits, std::to_string(run.out.size())) << "standard output holds the package and nothing else";
      WriteFile(file, run.out);
    }
    ExpectSameParts(Package(file), expected);
    EXPECT_EQ(scratch.Entries(), (std::vector<std::string>{"in.xps", "out.xps", "reference.xps"}));
  }
}

// A job that fails sends nothing down a stream: its reader sees an empty end.
TEST(OutputTest, AFailedJobWritesNothingToAStream) {
  ScratchFolder scratch;
  const fs::path bad = scratch / "bad.xps";
  WriteFile(bad, "%PDF-1.4 this is not a package\n");
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::string input, output;
    std::string says;
  };
  const Row rows[] = {
      {"to standard output", bad.string(), "-", bad.string() + " is not a readable ZIP archive"},
      {"from standard input", "-", "-", "standard input is not a readable ZIP archive"},
      {"to a FIFO", bad.string(), (scratch / "fifo").string(), bad.string() + " is not a readable ZIP archive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<FifoReader> reader;
    if (row.output != "-") reader.emplace(row.output, scratch / "read");
    const ProgramResult run = RunProgramThroughPipes({kCommand.string(), row.input, row.output}, ReadFile(bad));
    if (reader) reader->Finish();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err.rfind("xpsfilter: " + row.says, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    if (reader) {
      EXPECT_EQ(ReadFile(scratch / "read"), "");
      fs::remove(scratch / "read");
    }
    EXPECT_TRUE(fs::is_fifo(scratch / "fifo"));
    EXPECT_EQ(scratch.Entries(), (std::vector<std::string>{"bad.xps", "fifo"}));
  }
}

// "-" on a terminal is refused at once, as compressors refuse it: a package is never typed
// and would garble the screen. Before, a terminal as standard input was read, and waited on.
TEST(UsageTest, StandardStreamsOnATerminalAreRefused) {
  ScratchFolder scratch;
  const fs::path in = scratch / "in.xps";
  WriteZip(in, SmallPackage());
  int terminal = -1, side = -1;
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  const std::string device = ttyname(side);
  const std::pair<const char*, const char*> rows[] = {
      {"exec timeout -s KILL 60 \"$0\" - \"$1/out.xps\" < \"$2\"", "xpsfilter: standard input is a terminal;"},
      {"exec timeout -s KILL 60 \"$0\" \"$1/in.xps\" - > \"$2\"", "xpsfilter: standard output is a terminal;"},
  };
  for (const auto& [line, says] : rows) {
    SCOPED_TRACE(line);
    const ProgramResult run = RunProgram({"/bin/sh", "-c", line, kCommand.string(), scratch.Path().string(), device});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err.rfind(says, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(scratch.Entries(), std::vector<std::string>{"in.xps"});
  }
  close(side);
  close(terminal);
}

TEST(UsageTest, UsageErrorsExitWithTwoAndWriteNothing) {
  ScratchFolder scratch;
  const std::string in = (scratch / "in.xps").string();
  // The input is a good package, so that the arguments are the reason for the failures below.
  WriteZip(in, SmallPackage());
  const std::string out = (scratch / "out.xps").string();
  // The wrong number of paths, an unknown option, an option without its value, and options that
  // name a file or folder that is not there. In the row with --printer twice, the first takes the
  // input path as its value and the last has nothing after it.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {in},
      {in, out, "extra"},
      {"--bogus", in, out},
      {"--printer", in, out, "--printer"},
      {"--user-ticket", (scratch / "missing.xml").string(), in, out},
      {"--printer-dir", (scratch / "missing").string(), in, out},
  };
  for (const std::vector<std::string>& args : rows) {
    std::string shown;
    for (const std::string& arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const ProgramResult run = Filter(args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err.rfind("xpsfilter: ", 0), 0u) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
  // Help and version are successes: exit code 0 and text on standard output, where usage errors
  // write to standard error.
  const ProgramResult help = Filter({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--printer", "--printer-dir", "--user-ticket", "--quiet", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const ProgramResult version = Filter({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("xpsfilter ", 0), 0u) << version.out;
}

TEST(SignalTest, SigtermMidJobLeavesNoOutput) {
  ScratchFolder scratch;
  // A job long enough to be stopped half-way: many small pages.
  constexpr int kPages = 40000;
  std::vector<std::pair<std::string, std::string>> parts = SmallPackage();
  std::string fdoc = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  // The page's content is copied before the part is dropped; it then serves for the 40000 numbered
  // pages.
  const std::string page = parts.back().second;
  parts.pop_back();
  for (int number = 1; number <= kPages; ++number) {
    fdoc += "<PageContent Source=\"/Pages/" + std::to_string(number) + ".fpage\"/>";
    parts.emplace_back("/Pages/" + std::to_string(number) + ".fpage", page);
  }
  // The new page list replaces /Doc.fdoc in its old place, so it stays ahead of the pages in the
  // archive.
  parts = With(parts, "/Doc.fdoc", fdoc + "</FixedDocument>");
  const fs::path in = scratch / "long.xps";
  WriteZip(in, parts);

  // Started without waiting for its end, so that the signal can be sent while it runs; Wait
  // collects the result afterwards.
  RunningProgram program({kCommand.string(), in.string(), (scratch / "out.xps").string()});
  // The job is under way once the filter's thread exists beside the main one.
  const fs::path tasks = "/proc/" + std::to_string(program.Pid()) + "/task";
  // The limit stops the polling if no second thread shows up within 20 seconds; the signal is then
  // sent all the same.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code error;
  while (std::chrono::steady_clock::now() < deadline) {
    // error is set when the folder cannot be read, for example because the process is gone.
    // Waiting longer would not help then, so the loop ends.
    const auto count = std::distance(fs::directory_iterator(tasks, error), fs::directory_iterator());
    if (error || count >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  program.Signal(SIGTERM);
  const ProgramResult run = program.Wait();
  // Exit code 0 means that the job finished first, in which case the checks below would say
  // nothing about signals. This check is fatal for that reason.
  ASSERT_NE(run.exitCode, 0) << "the job ended before the signal came; it needs more pages";
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("SIGTERM"), std::string::npos) << run.err;
  EXPECT_EQ(scratch.Entries(), std::vector<std::string>{"long.xps"});
}

// A FIFO with no reader keeps the command waiting, as it keeps cp, but a signal still
// ends the wait (the handlers restart interrupted calls: a plain open would never return).
TEST(SignalTest, SigtermWhileAFifoWaitsForItsReaderEndsTheJob) {
  ScratchFolder scratch;
  const fs::path in = scratch / "in.xps";
  WriteZip(in, SmallPackage());
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
  RunningProgram program({kCommand.string(), in.string(), (scratch / "fifo").string()});
  // The signal is sent once the command catches it: before, it would only end the process.
  const fs::path status = "/proc/" + std::to_string(program.Pid()) + "/status";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool catching = false;
  while (!catching && std::chrono::steady_clock::now() < deadline) {
    std::istringstream lines(ReadFile(status));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("SigCgt:", 0) == 0) {
        catching = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
      }
    }
    if (!catching) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(catching) << "the command never caught SIGTERM";
  program.Signal(SIGTERM);
  const ProgramResult run = program.Wait();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.err, "xpsfilter: stopped by SIGTERM; no output written\n");
  EXPECT_TRUE(fs::is_fifo(scratch / "fifo"));
  EXPECT_EQ(scratch.Entries(), (std::vector<std::string>{"fifo", "in.xps"}));
}

}  // namespace
}  // namespace end_to_end
