// The CUPS filter in real CUPS: cupsfilter runs the filter chain from the rules in a
// temporary CUPS configuration (no daemon, nothing of the system's configuration changed),
// XPS to PDF through MuPDF and XPS to filtered XPS, from a file or standard input; a
// corrupted job fails with an ERROR line and no output; `make install`'s tree works the same.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "SamplePackage.h"
#include "TicketSettings.h"
#include "host/cli/JobSession.h"
#include "host/cups/JobOptions.h"

// After the platform's headers: <fcntl.h> defines LOCK_WRITE, which they declare.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cups_test {
namespace {

namespace fs = std::filesystem;
using end_to_end::Package;
using end_to_end::Picture;
using end_to_end::ReadFile;
using end_to_end::ProgramResult;
using end_to_end::RunProgram;
using end_to_end::ScratchFolder;
using end_to_end::WriteFile;

const fs::path kFilter = XPSFILTER_CUPS;
const fs::path kMakeSample = XPS_MAKE_SAMPLE;
const fs::path kRules = XPSFILTER_CUPS_SOURCE;  // the types, convs and the PDF script
const fs::path kPrinters = fs::path(XPS_PLATFORM_TEST_DATA) / "printers";
constexpr char kCupsfilter[] = "/usr/sbin/cupsfilter";
constexpr char kPrinterA[] = "Test Printer A";
constexpr char kFilteredType[] = "application/x-xps-filtered";

// A CUPS configuration of our own: ServerRoot holds cups-files.conf, the MIME rules and
// xpsfilter.conf; ServerBin's filter/ folder the two filters; DataDir stays the system's,
// for its MIME types (application/pdf).
class CupsConfiguration {
 public:
  // `filters`: the folder holding xpsfilter-cups and xpstopdf-mupdf; `rules`: the one
  // holding xpsfilter.types and xpsfilter.convs.
  CupsConfiguration(const fs::path& folder, const fs::path& filters, const fs::path& rules) : root_(folder / "root") {
    const fs::path bin = folder / "bin";
    fs::create_directories(bin / "filter");
    for (const char* program : {"xpsfilter-cups", "xpstopdf-mupdf"}) {
      fs::create_symlink(fs::absolute(filters / program), bin / "filter" / program);
    }
    fs::create_directories(root_);
    for (const char* file : {"xpsfilter.types", "xpsfilter.convs"}) {
      fs::create_symlink(fs::absolute(rules / file), root_ / file);
    }
    WriteFile(root_ / "cups-files.conf", "ServerRoot " + root_.string() + "\nServerBin " + bin.string() + "\n");
    WriteFile(root_ / "xpsfilter.conf", "# the test printers\nPrinterDirectory " + kPrinters.string() + "\n");
  }
  const fs::path& Root() const { return root_; }

  // cupsfilter for the queue `printer`, to `type`, with `options` ("name=value" each).
  ProgramResult Filter(const std::string& input, const std::string& printer, const std::string& type,
                       const std::vector<std::string>& options = {}, const fs::path& standardInput = "/dev/null") const {
    std::vector<std::string> command{kCupsfilter, "-c", (root_ / "cups-files.conf").string(), "-d", printer, "-m", type};
    for (const std::string& option : options) command.insert(command.end(), {"-o", option});
    if (input.empty()) {
      command.insert(command.end(), {"-i", "application/vnd.ms-xpsdocument"});
    } else {
      command.push_back(input);
    }
    return RunProgram(command, standardInput);
  }

 private:
  fs::path root_;
};

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The plain job (two pages, an HD Photo image on each, no tickets), made once.
class CupsFilterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new ScratchFolder;
    job = *scratch / "plain.xps";
    made = new ProgramResult(RunProgram({kMakeSample.string(), "--plain", job.string()}));
  }
  static void TearDownTestSuite() {
    delete made;
    delete scratch;
  }
  void SetUp() override {
    ASSERT_EQ(made->exitCode, 0) << made->err;
    folder = std::make_unique<ScratchFolder>();
    cups = std::make_unique<CupsConfiguration>(folder->Path(), kFilter.parent_path(), kRules);
  }

  // Every page of the PDF drawn at the sample's resolution shows each HD Photo image as its
  // own decode does.
  void ExpectImagesInPdf(const std::string& pdf) {
    ASSERT_EQ(pdf.rfind("%PDF", 0), 0u) << "not a PDF";
    WriteFile(*folder / "job.pdf", pdf);
    const ProgramResult drawn = RunProgram({"/usr/bin/pdftoppm", "-r", std::to_string(int(sample::kRenderDpi)), "-png",
                                            (*folder / "job.pdf").string(), (*folder / "page").string()});
    ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
    const Package input(job);
    const std::vector<sample::SamplePage>& pages = sample::PlainPages();
    for (std::size_t index = 0; index < pages.size(); ++index) {
      const Picture page = end_to_end::ReadPng(*folder / ("page-" + std::to_string(index + 1) + ".png"));
      for (const sample::SampleImage& image : pages[index].images) {
        SCOPED_TRACE(pages[index].part + " " + image.part);
        const fs::path file = *folder / fs::path(image.part).filename();
        WriteFile(file, input.Part(image.part));
        const Picture expected = end_to_end::DecodeHdPhoto(file, image.alpha, folder->Path());
        const Picture drawnImage = page.Crop(image.pixelX, image.pixelY, image.width, image.height);
        // JPEG and the two renderers' resampling move samples a little; a blank or
        // misplaced image moves them by far more.
        EXPECT_LT(end_to_end::MeanDifference(drawnImage, expected), 4.0);
        for (const auto& [x, y] : {std::pair{20u, 20u}, std::pair{image.width / 2, image.height / 2},
                                  std::pair{image.width - 20, image.height - 20}}) {
          for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(drawnImage.At(x, y)[channel], expected.At(x, y)[channel], 24) << "at " << x << "," << y;
          }
        }
      }
    }
    EXPECT_FALSE(fs::exists(*folder / ("page-" + std::to_string(pages.size() + 1) + ".png"))) << "one PDF page a page";
  }

  // The job ticket of a filtered job, and that no HD Photo image is left in it.
  std::map<std::string, Setting> JobTicketOf(const std::string& xps) {
    WriteFile(*folder / "filtered.xps", xps);
    const Package output(*folder / "filtered.xps");
    for (const std::string& part : output.PartNames()) {
      EXPECT_NE(output.ContentType(part), "image/vnd.ms-photo") << part;
    }
    const std::string ticket = output.TicketOf(end_to_end::ReadStructure(output).sequence);
    EXPECT_FALSE(ticket.empty()) << "the sequence has a validated ticket";
    return ticket.empty() ? std::map<std::string, Setting>{} : TicketSettings(output.Part(ticket));
  }

  static ScratchFolder* scratch;
  static fs::path job;
  static ProgramResult* made;
  std::unique_ptr<ScratchFolder> folder;
  std::unique_ptr<CupsConfiguration> cups;
};
ScratchFolder* CupsFilterTest::scratch = nullptr;
fs::path CupsFilterTest::job;
ProgramResult* CupsFilterTest::made = nullptr;

TEST_F(CupsFilterTest, XpsBecomesPdfWithItsImagesDrawn) {
  const ProgramResult run = cups->Filter(job.string(), kPrinterA, "application/pdf");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(LinesStartingWith(run.err, "PAGE: "), (std::vector<std::string>{"PAGE: 1 1", "PAGE: 2 1"})) << run.err;
  EXPECT_EQ(LinesStartingWith(run.err, "ERROR:"), std::vector<std::string>{});
  ExpectImagesInPdf(run.out);
}

// What the job's options ask for is in the job ticket, validated for the queue's printer:
// a size the printer lacks is replaced as validation replaces it.
TEST_F(CupsFilterTest, OptionsBecomeTheJobTicketValidatedForThePrinter) {
  // The service's own choice for an A3 job on a printer without A3.
  PTSetPrinterDirectory(kPrinters.c_str());
  HPTPROVIDER provider = nullptr;
  ASSERT_EQ(PTOpenProvider(u"Test Printer A", 1, &provider), S_OK);
  const std::string askingA3 = host::cups::TicketForOptions("1", "media=A3").ticket;
  const std::string substitute =
      TicketSettings(host::cli::MergeAndValidate(provider, host::cli::PrinterDefaultTicket(provider), &askingA3,
                                                 kPTJobScope))
          .at("PageMediaSize")
          .option;
  PTCloseProvider(provider);
  PTSetPrinterDirectory(nullptr);
  ASSERT_NE(substitute, "ISOA3");

  for (const auto& [media, expected] : {std::pair<std::string, std::string>{"A4", "ISOA4"}, {"A3", substitute}}) {
    SCOPED_TRACE("media=" + media);
    const ProgramResult run = cups->Filter(job.string(), kPrinterA, kFilteredType,
                                           {"copies=3", "sides=two-sided-long-edge", "media=" + media});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(LinesStartingWith(run.err, "PAGE: "), (std::vector<std::string>{"PAGE: 1 3", "PAGE: 2 3"}));
    const std::map<std::string, Setting> ticket = JobTicketOf(run.out);
    ASSERT_FALSE(ticket.empty());
    EXPECT_EQ(ticket.at("JobCopiesAllDocuments").value, "3");
    EXPECT_EQ(ticket.at("JobDuplexAllDocumentsContiguously").option, "TwoSidedLongEdge");
    EXPECT_EQ(ticket.at("PageMediaSize").option, expected);
  }
}

TEST_F(CupsFilterTest, OptionsThePrinterDoesNotKnowAreLeftOutWithADebugLine) {
  const ProgramResult run = cups->Filter(job.string(), kPrinterA, kFilteredType, {"number-up=2", "print-quality=high"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(LinesStartingWith(run.err, "DEBUG: option number-up=2 left out").size(), 1u) << run.err;
  EXPECT_EQ(LinesStartingWith(run.err, "DEBUG: option print-quality=high left out").size(), 1u) << run.err;
  const std::map<std::string, Setting> ticket = JobTicketOf(run.out);
  EXPECT_EQ(ticket.count("JobNUpAllDocumentsContiguously"), 0u);
  EXPECT_EQ(ticket.count("PageOutputQuality"), 0u);
}

// A queue with no printer folder prints for the generic printer, which has A3.
TEST_F(CupsFilterTest, AnotherQueueUsesTheGenericPrinter) {
  const ProgramResult run = cups->Filter(job.string(), "Office_Laser", kFilteredType, {"media=A3"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("DEBUG: no printer \"Office_Laser\""), std::string::npos) << run.err;
  EXPECT_EQ(JobTicketOf(run.out).at("PageMediaSize").option, "ISOA3");
}

TEST_F(CupsFilterTest, ACorruptedJobFailsWithAnErrorLineAndNoOutput) {
  const std::string whole = ReadFile(job);
  std::string flipped = whole;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);  // inside an image's data
  const struct {
    const char* name;
    std::string bytes;
  } jobs[] = {{"cut short", whole.substr(0, whole.size() * 2 / 3)}, {"a byte changed", flipped}};
  for (const auto& bad : jobs) {
    SCOPED_TRACE(bad.name);
    const fs::path input = *folder / "bad.xps";
    WriteFile(input, bad.bytes);
    for (const char* type : {kFilteredType, "application/pdf"}) {
      SCOPED_TRACE(type);
      const ProgramResult run = cups->Filter(input.string(), kPrinterA, type, {}, "/dev/null");
      EXPECT_NE(run.exitCode, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_FALSE(LinesStartingWith(run.err, "ERROR: ").empty()) << run.err;
    }
    // The filter on its own: status 1, one ERROR line that names the job.
    const ProgramResult alone = RunProgram({"/usr/bin/env", "PRINTER=" + std::string(kPrinterA),
                                            "CUPS_SERVERROOT=" + cups->Root().string(), kFilter.string(), "7", "user",
                                            "bad", "1", "", input.string()});
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_EQ(alone.out, "");
    const std::vector<std::string> errors = LinesStartingWith(alone.err, "ERROR: ");
    ASSERT_EQ(errors.size(), 1u) << alone.err;
    EXPECT_NE(errors[0].find(input.string()), std::string::npos) << errors[0];
    EXPECT_TRUE(LinesStartingWith(alone.err, "PAGE: ").size() < 2) << "not every page was sent";
  }
}

TEST_F(CupsFilterTest, AJobOnStandardInputWorksLikeOneFromAFile) {
  const std::vector<std::string> environment{"/usr/bin/env", "PRINTER=" + std::string(kPrinterA),
                                             "CUPS_SERVERROOT=" + cups->Root().string()};
  std::vector<std::string> fromStdin = environment;
  fromStdin.insert(fromStdin.end(), {kFilter.string(), "7", "user", "plain", "2", "sides=two-sided-short-edge"});
  std::vector<std::string> fromFile = fromStdin;
  fromFile.push_back(job.string());
  const ProgramResult piped = RunProgram(fromStdin, job);
  const ProgramResult named = RunProgram(fromFile);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  ASSERT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(LinesStartingWith(piped.err, "PAGE: "), LinesStartingWith(named.err, "PAGE: "));
  const std::map<std::string, Setting> pipedTicket = JobTicketOf(piped.out);
  EXPECT_EQ(pipedTicket.at("JobDuplexAllDocumentsContiguously").option, "TwoSidedShortEdge");
  EXPECT_EQ(pipedTicket.at("JobCopiesAllDocuments").value, "2");
  const std::map<std::string, Setting> namedTicket = JobTicketOf(named.out);
  EXPECT_EQ(pipedTicket.at("JobDuplexAllDocumentsContiguously").option,
            namedTicket.at("JobDuplexAllDocumentsContiguously").option);
  EXPECT_EQ(pipedTicket.at("JobCopiesAllDocuments").value, namedTicket.at("JobCopiesAllDocuments").value);

  // Through cupsfilter too, which hands its standard input to the first filter, on to PDF.
  const ProgramResult chained = cups->Filter("", kPrinterA, "application/pdf", {}, job);
  ASSERT_EQ(chained.exitCode, 0) << chained.err;
  ExpectImagesInPdf(chained.out);

  // A bad job on standard input is named as such, not by our spool file.
  WriteFile(*folder / "bad.xps", "PK\x03\x04 not a package");
  const ProgramResult bad = RunProgram(fromStdin, *folder / "bad.xps");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  const std::vector<std::string> errors = LinesStartingWith(bad.err, "ERROR: ");
  ASSERT_EQ(errors.size(), 1u) << bad.err;
  EXPECT_NE(errors[0].find("standard input"), std::string::npos) << errors[0];
}

// The rules know an XPS job by its name and its ZIP signature, or without a name by the
// fixed document sequence among its first entries; any other ZIP is not theirs.
TEST_F(CupsFilterTest, TheRulesKnowXpsJobsByNameOrContent) {
  const std::string package = ReadFile(job);
  const struct {
    const char* name;
    std::string bytes;
    bool xps;
  } files[] = {{"job.xps", package, true},
               {"job.oxps", package, true},
               {"job-without-a-name", package, true},
               {"text.xps", "an XPS job in name only\n", false},
               {"archive.zip", std::string("PK\x03\x04", 4) + std::string(64, 'z'), false}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    WriteFile(*folder / file.name, file.bytes);
    const ProgramResult listed = RunProgram({kCupsfilter, "-c", (cups->Root() / "cups-files.conf").string(),
                                             "--list-filters", (*folder / file.name).string()});
    EXPECT_EQ(listed.exitCode == 0 && listed.out == "xpsfilter-cups\nxpstopdf-mupdf\n", file.xps)
        << listed.out << listed.err;
  }
}

// CUPS cancels a job with SIGTERM, also while it is still sending it: the filter ends at
// once, writes nothing and leaves no spool file behind.
TEST_F(CupsFilterTest, ACancelledJobEndsWithoutOutputOrTemporaryFiles) {
  const fs::path pipe = *folder / "job-pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Read and write, so that neither end waits for the other to open; nothing is ever written.
  const int sender = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(sender, 0);
  const fs::path temporary = *folder / "tmp";
  fs::create_directory(temporary);
  end_to_end::RunningProgram filter({"/usr/bin/env", "TMPDIR=" + temporary.string(), "PRINTER=" + std::string(kPrinterA),
                                     "CUPS_SERVERROOT=" + cups->Root().string(), kFilter.string(), "7", "user", "title",
                                     "1", ""},
                                    pipe);
  // Until the spool file exists the filter may not have its signal handling in place.
  for (int wait = 0; wait < 500 && fs::is_empty(temporary); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(fs::is_empty(temporary)) << "the filter never started spooling";
  filter.Signal(SIGTERM);
  const ProgramResult run = filter.Wait();
  close(sender);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("INFO: job cancelled"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(temporary)) << "the spool folder is gone";
}

// An option's value or a name with a line break in it stays inside its own message:
// CUPS would take a line that starts with "PPD:" as a change to the printer.
TEST_F(CupsFilterTest, TextFromTheJobCannotStartAMessageOfItsOwn) {
  const std::string options = "media=\"A9\nPPD: DefaultPageSize=A3\" 'sides=duplex\rSTATE: +media-empty'";
  const fs::path badName = *folder / "bad\nATTR: marker-levels=0.xps";  // named in the ERROR line
  WriteFile(badName, "not a package");
  for (const fs::path& input : {job, badName}) {
    SCOPED_TRACE(input);
    const ProgramResult run = RunProgram({"/usr/bin/env", "PRINTER=" + std::string(kPrinterA),
                                          "CUPS_SERVERROOT=" + cups->Root().string(), kFilter.string(), "7", "user",
                                          "title", "1", options, input.string()});
    EXPECT_NE(run.err.find("DEBUG: option media=A9\\x0APPD: DefaultPageSize=A3"), std::string::npos) << run.err;
    EXPECT_EQ(run.exitCode, input == job ? 0 : 1) << run.err;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      for (const char* prefix : {"PPD:", "STATE:", "ATTR:"}) EXPECT_NE(line.rfind(prefix, 0), 0u) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
  }
}

TEST_F(CupsFilterTest, WrongArgumentsGiveTheUsageAndStatusOne) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{kFilter.string()}, {kFilter.string(), "1", "user", "title", "1"},
        {kFilter.string(), "1", "user", "title", "1", "", job.string(), "extra"}}) {
    const ProgramResult run = RunProgram(arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: "), std::string::npos) << run.err;
  }
}

// `make install`'s tree (cmake --install into a DESTDIR): CUPS's filter folder links to the
// filter beside its module, and the chain runs from there as from the build.
TEST_F(CupsFilterTest, TheInstalledFilterRunsTheChain) {
  if (access(XPS_BUILD_DIR, W_OK) != 0) {
    GTEST_SKIP() << "cmake --install writes its manifest into the build folder, which this user cannot write";
  }
  const fs::path destination = *folder / "destination";
  const ProgramResult installed = RunProgram({"/usr/bin/env", "DESTDIR=" + destination.string(), CMAKE_COMMAND,
                                              "--install", XPS_BUILD_DIR, "--prefix", "/usr"});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  const fs::path filters = destination / "usr/lib/cups/filter";
  ASSERT_TRUE(fs::is_symlink(filters / "xpsfilter-cups"));
  EXPECT_EQ(fs::canonical(filters / "xpsfilter-cups"), fs::canonical(destination / "usr/lib/xpsfilter/xpsfilter-cups"));
  for (const char* beside : {"libxpsfilter.so", "libxpsplatform.so", "xps-jxr-worker", "xpsfilter"}) {
    EXPECT_TRUE(fs::exists(destination / "usr/lib/xpsfilter" / beside)) << beside;
  }
  const fs::path mime = destination / "usr/share/cups/mime";
  ASSERT_TRUE(fs::exists(mime / "xpsfilter.types"));
  ASSERT_TRUE(fs::exists(mime / "xpsfilter.convs"));

  ScratchFolder installedFolder;
  const CupsConfiguration fromInstall(installedFolder.Path(), filters, mime);
  const ProgramResult run = fromInstall.Filter(job.string(), kPrinterA, "application/pdf", {"copies=2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(LinesStartingWith(run.err, "PAGE: "), (std::vector<std::string>{"PAGE: 1 2", "PAGE: 2 2"})) << run.err;
  ExpectImagesInPdf(run.out);
}

}  // namespace
}  // namespace cups_test
