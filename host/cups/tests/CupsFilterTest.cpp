// The CUPS filter in real CUPS: cupsfilter runs the filter chain from the rules in a
// temporary CUPS configuration (no daemon, nothing of the system's configuration changed),
// XPS to PDF through MuPDF and XPS to filtered XPS, from a file or standard input; a
// corrupted job fails with an ERROR line and no output; `make install`'s tree works the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "SamplePackage.h"
#include "TicketSettings.h"
#include "host/cli/JobSession.h"
#include "host/cups/JobOptions.h"
#include "host/cups/SchedulerMessages.h"

// After the platform's headers: <fcntl.h> defines LOCK_WRITE, which they declare.
#include <fcntl.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The scheduler's reading of a filter's standard error: a line ends at a newline (a
// carriage return is taken as one too, to be safe), and one that fills its 2,047-byte
// buffer without one is cut there, the rest read as a line of its own.
std::vector<std::string> SchedulerPieces(const std::string& err) {
  constexpr std::size_t kBuffer = 2047;
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : err) {
    if (c == '\n' || c == '\r') {
      pieces.push_back(piece);
      piece.clear();
      continue;
    }
    piece.push_back(c);
    if (piece.size() == kBuffer) {
      pieces.push_back(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// Every piece the scheduler reads is a line of ours: within the bound, with a prefix the
// filter means ("PPD:", "ATTR:", "STATE:" and the other prefixes that act on the printer
// or the job never), and it says something.
void ExpectOnlyOurLines(const std::string& err) {
  static const std::vector<std::string> ours{"DEBUG: ", "INFO: ", "WARNING: ", "ERROR: ", "PAGE: "};
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  std::size_t longest = 0;
  for (const std::string& piece : SchedulerPieces(err)) {
    longest = std::max(longest, piece.size());
    const bool known =
        std::any_of(ours.begin(), ours.end(), [&](const std::string& p) { return piece.rfind(p, 0) == 0; });
    EXPECT_TRUE(known) << "a line of its own: " << piece.substr(0, 120);
  }
  EXPECT_LT(longest, host::cups::kMaxSchedulerLine) << "the longest line, newline excluded";
}

// "PPD:" over and over, so that wherever the scheduler would cut a long line, one of the
// four paddings 0 to 3 puts "PPD:" at the start of the rest.
std::string PpdRun(std::size_t padding, std::size_t bytes) {
  std::string text(padding, 'x');
  while (text.size() < bytes) text += "PPD:";
  return text;
}

constexpr char kPageMarkup[] =
    "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\" xml:lang=\"en\">"
    "<Path Data=\"M 0,0 L 10,0 10,10 Z\" Fill=\"#FF000000\"/></FixedPage>";

// A package of one page whose start part and page are named as given.
end_to_end::Parts OnePagePackage(const std::string& startTarget = "/Seq.fdseq",
                                 const std::string& page = "/Pages/1.fpage",
                                 const std::string& pageMarkup = kPageMarkup) {
  end_to_end::Parts parts = end_to_end::DocumentFrame({page}, {}, startTarget);
  parts.emplace_back(page, pageMarkup);
  return parts;
}

// The filter started with standard output on a pipe of one page that the test holds and
// never reads, standard error in a file; killed at the end if it still runs.
class FilterOnFullPipe {
 public:
  FilterOnFullPipe(const std::vector<std::string>& argv, const fs::path& input, const fs::path& err) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fcntl(ends[0], F_SETPIPE_SZ, 4096);
    pipe_ = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
  }
  ~FilterOnFullPipe() {
    if (!ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(pipe_);
  }
  pid_t Pid() const { return pid_; }
  // True once the pipe is full (the filter is waiting to write), false if it ended first.
  bool WaitUntilFull() {
    for (int wait = 0; wait < 2000; ++wait) {
      int held = 0;
      ioctl(pipe_, FIONREAD, &held);
      if (held >= fcntl(pipe_, F_GETPIPE_SZ)) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        ended_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Its exit status once it ends within `limit`, else nullopt.
  std::optional<int> EndsWithin(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended_) return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// Waits until the process `pid` holds open files in `folder` (named or not) for which
// `enough` says yes, given their sizes. False after 10 s.
bool WaitForFilesHeld(pid_t pid, const fs::path& folder, const std::function<bool(std::vector<std::uintmax_t>)>& enough) {
  const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (int wait = 0; wait < 5000; ++wait) {
    std::vector<std::uintmax_t> sizes;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(descriptors, error)) {
      const std::string target = fs::read_symlink(entry.path(), error).string();
      struct stat file {};
      if (!error && target.rfind(folder.string() + "/", 0) == 0 && stat(entry.path().c_str(), &file) == 0 &&
          S_ISREG(file.st_mode)) {
        sizes.push_back(static_cast<std::uintmax_t>(file.st_size));
      }
    }
    if (enough(sizes)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Its spool of standard input holds `size` bytes so far.
bool WaitForSpool(pid_t pid, const fs::path& folder, std::uintmax_t size) {
  return WaitForFilesHeld(pid, folder, [size](const std::vector<std::uintmax_t>& sizes) {
    return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
  });
}

// True once `done` says so, false after 10 s.
bool WaitUntil(const std::function<bool()>& done) {
  for (int wait = 0; wait < 5000; ++wait) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A job of `pages` pages without images, long enough to filter that a test can catch it at it.
std::vector<std::pair<std::string, std::string>> ManyPagesPackage(int pages) {
  std::vector<std::pair<std::string, std::string>> parts = OnePagePackage();
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  parts.pop_back();
  for (int page = 1; page <= pages; ++page) {
    const std::string name = "/Pages/" + std::to_string(page) + ".fpage";
    document += "<PageContent Source=\"" + name + "\"/>";
    parts.emplace_back(name, kPageMarkup);
  }
  parts[3].second = document + "</FixedDocument>";
  return parts;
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
    ASSERT_EQ(pdf.rfind("%PDF", 0), 0u) << "not a PDF: " << pdf.size() << " bytes " << pdf.substr(0, 60);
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

  // The filter on its own, for the test queue, with TMPDIR `temporary`: job 7 of "user"
  // with `title` and `options`, one copy; the caller adds the file, if any.
  std::vector<std::string> FilterCommand(const fs::path& temporary, const std::string& title,
                                         const std::string& options) const {
    return {"/usr/bin/env",    "TMPDIR=" + temporary.string(), "PRINTER=" + std::string(kPrinterA),
            "CUPS_SERVERROOT=" + cups->Root().string(), kFilter.string(), "7", "user", title, "1", options};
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
  EXPECT_EQ(LinesStartingWith(run.err, "PAGE: "), std::vector<std::string>{}) << "the filters after it count pages";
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

// A page is counted once, by the filter whose output the printer receives: ours when the
// chain ends in XPS (or the filter runs alone), else whichever comes after it.
TEST_F(CupsFilterTest, PagesAreCountedOnlyWhenThePrinterReceivesTheFiltersOutput) {
  const struct {
    const char* finalType;  // null: not set
    bool counted;
  } rows[] = {{nullptr, true},
              {"application/x-xps-filtered", true},
              {"application/vnd.ms-xpsdocument", true},
              {"APPLICATION/OXPS", true},
              {"application/pdf", false},
              {"application/vnd.cups-pdf", false},
              {"image/pwg-raster", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.finalType ? row.finalType : "(unset)");
    std::vector<std::string> command = FilterCommand(folder->Path(), "plain", "copies=2");
    if (row.finalType != nullptr) command.insert(command.begin() + 1, std::string("FINAL_CONTENT_TYPE=") + row.finalType);
    command.push_back(job.string());
    const ProgramResult run = RunProgram(command);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> expected =
        row.counted ? std::vector<std::string>{"PAGE: 1 2", "PAGE: 2 2"} : std::vector<std::string>{};
    EXPECT_EQ(LinesStartingWith(run.err, "PAGE: "), expected) << run.err;
    EXPECT_NE(run.err.find("INFO: 2 pages"), std::string::npos) << "the summary is written either way";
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
  EXPECT_NE(run.err.find("WARNING: no printer \"Office_Laser\" (no folder \"Office_Laser\" in " + kPrinters.string() +
                         "): the job is validated for \"Generic XPS Printer\""),
            std::string::npos)
      << run.err;
  EXPECT_EQ(JobTicketOf(run.out).at("PageMediaSize").option, "ISOA3");
}

// The filter as CUPS runs it, as a user who cannot read everything (nobody when the test
// runs as root, which reads anything): the job from standard input, the printer directory
// from the environment.
ProgramResult RunAsFilterUser(const std::vector<std::string>& argv, const fs::path& input, const fs::path& scratch) {
  const fs::path out = scratch / "out";
  const fs::path err = scratch / "err";
  const passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(input.c_str(), O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ProgramResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

// A printer file the filter's user cannot read is named with its reason, not taken for a
// bad description; a printer folder it cannot enter, or a directory it cannot list, is a
// warning with its reason, the job going on for the generic printer.
TEST_F(CupsFilterTest, PrinterFilesOutOfTheFilterUsersReachAreNamed) {
  const fs::path printers = *folder / "printers";
  fs::create_directory(printers);
  for (const char* name : {"Closed_Caps", "Closed_Ticket", "Closed_Folder", "Unsearchable_Folder"}) {
    fs::copy(kPrinters / kPrinterA, printers / name, fs::copy_options::recursive);
  }
  fs::create_directories(*folder / "closed-directory");
  fs::permissions(printers / "Closed_Caps" / "capabilities.xml", fs::perms::none);
  fs::permissions(printers / "Closed_Ticket" / "default-ticket.xml", fs::perms::none);
  fs::permissions(printers / "Closed_Folder", fs::perms::owner_all);
  // Listed, but none of its files can be opened.
  fs::permissions(printers / "Unsearchable_Folder", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(*folder / "closed-directory", fs::perms::owner_all);
  fs::permissions(folder->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(printers, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  if (geteuid() != 0) {
    fs::permissions(printers / "Closed_Folder", fs::perms::none);
    fs::permissions(printers / "Unsearchable_Folder", fs::perms::owner_read);
    fs::permissions(*folder / "closed-directory", fs::perms::none);
  }
  const std::string generic = "): the job is validated for \"Generic XPS Printer\"";
  const struct {
    const char* queue;
    fs::path directory;
    int exitCode;
    std::string line;
  } rows[] = {
      {"Closed_Caps", printers, 1,
       "ERROR: cannot open printer \"Closed_Caps\": cannot read " + (printers / "Closed_Caps/capabilities.xml").string() +
           ": Permission denied"},
      {"Closed_Ticket", printers, 1,
       "ERROR: cannot open printer \"Closed_Ticket\": cannot read " +
           (printers / "Closed_Ticket/default-ticket.xml").string() + ": Permission denied"},
      {"Closed_Folder", printers, 0,
       "WARNING: no printer \"Closed_Folder\" (cannot read " + (printers / "Closed_Folder").string() +
           ": Permission denied" + generic},
      {"Unsearchable_Folder", printers, 1,
       "ERROR: cannot open printer \"Unsearchable_Folder\": cannot read " +
           (printers / "Unsearchable_Folder/capabilities.xml").string() + ": Permission denied"},
      {"Office", *folder / "closed-directory", 0,
       "WARNING: no printer \"Office\" (cannot read " + (*folder / "closed-directory").string() +
           ": Permission denied" + generic},
      {"Office", *folder / "no-such-directory", 0,
       "WARNING: no printer \"Office\" (cannot read " + (*folder / "no-such-directory").string() +
           ": No such file or directory" + generic},
  };
  fs::copy_file(job, *folder / "job.xps");
  fs::permissions(*folder / "job.xps", fs::perms::owner_read | fs::perms::others_read);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.queue);
    const ProgramResult run = RunAsFilterUser({"/usr/bin/env", "PRINTER=" + std::string(row.queue),
                                               "XPSFILTER_PRINTER_DIR=" + row.directory.string(), "TMPDIR=/tmp",
                                               kFilter.string(), "7", "user", "title", "1", ""},
                                              *folder / "job.xps", folder->Path());
    EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
    EXPECT_NE(run.err.find(row.line + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.empty(), row.exitCode != 0);
  }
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

// A fault in the package that other readers go past: the job prints, and the scheduler is
// told in one WARNING line a fault, bounded and escaped as every line.
TEST_F(CupsFilterTest, AFaultTheJobGoesPastIsAWarningLine) {
  std::vector<std::pair<std::string, std::string>> parts = OnePagePackage();
  parts.emplace_back("/Pages/_rels/1.fpage.rels",
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"F\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" "
                     "Target=\"/Fonts/gone&#10;PPD: DefaultPageSize=Letter.odttf\"/></Relationships>");
  const fs::path input = *folder / "tolerated.xps";
  end_to_end::WriteZip(input, parts);
  std::vector<std::string> command = FilterCommand(folder->Path(), "title", "");
  command.push_back(input.string());
  const ProgramResult run = RunProgram(command);
  ASSERT_EQ(run.exitCode, 0) << run.err.substr(0, 2000);
  ExpectOnlyOurLines(run.err);
  const std::vector<std::string> warnings = LinesStartingWith(run.err, "WARNING: ");
  ASSERT_EQ(warnings.size(), 1u) << run.err.substr(0, 2000);
  EXPECT_EQ(warnings[0], "WARNING: page /Pages/1.fpage: /Fonts/gone\\x0APPD: DefaultPageSize=Letter.odttf is not in "
                         "the package; the page is printed without it");
  WriteFile(*folder / "filtered.xps", run.out);
  const Package output(*folder / "filtered.xps");
  EXPECT_TRUE(output.Relationships("/Pages/1.fpage").empty()) << "no relationship to a part not there";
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

// The rules know an XPS job by its name (.xps, .oxps, in any case) and its ZIP signature,
// or without a name by an XPS part among its first entries, however far in (a stored
// thumbnail ahead of the sequence, print tickets first, an interleaved package); other
// ZIPs, Office's and OpenDocument's OPC-like ones included, are not theirs.
TEST_F(CupsFilterTest, TheRulesKnowXpsJobsByNameOrContent) {
  struct File {
    std::string name;
    std::string bytes;
    bool xps;
  };
  std::vector<File> files{{"job.xps", ReadFile(job), true},
                          {"job", ReadFile(job), true},
                          {"text.xps", "an XPS job in name only\n", false},
                          {"archive.zip", std::string("PK\x03\x04", 4) + std::string(64, 'z'), false}};
  for (const char* sample : {"34202", "37112", "PAGEJAVA-141", "email", "transforms"}) {
    const std::string bytes = ReadFile(fs::path(XPS_SAMPLES) / (std::string(sample) + ".xps"));
    std::string upper = sample;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(sample) + ".xps", upper + ".XPS", std::string(sample) + ".Oxps",
                                    std::string(sample)}) {
      files.push_back({name, bytes, true});
    }
  }
  const std::string filler(2000, 'x');
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;
  } others[] = {
      {"report", {{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"},
                  {"word/document.xml", filler}, {"docProps/core.xml", filler}}},
      {"letter", {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"META-INF/manifest.xml", filler},
                  {"content.xml", filler}}},
      {"tool", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"com/example/Main.class", filler}}},
      {"notes", {{"notes/readme.txt", filler}, {"notes/todo.txt", filler}}},
  };
  for (const auto& other : others) {
    end_to_end::WriteZip(*folder / other.name, other.parts);
    files.push_back({other.name, ReadFile(*folder / other.name), false});
  }
  for (const File& file : files) {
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
  // Read and write, so that neither end waits for the other to open.
  const int sender = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(sender, 0);
  const std::string half = ReadFile(job).substr(0, 5000);
  ASSERT_EQ(write(sender, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  const fs::path temporary = *folder / "tmp";
  fs::create_directory(temporary);
  end_to_end::RunningProgram filter(FilterCommand(temporary, "title", ""), pipe);
  // Until the spool holds what was sent the filter may not have its signal handling in place.
  ASSERT_TRUE(WaitForSpool(filter.Pid(), temporary, half.size())) << "the filter never spooled";
  filter.Signal(SIGTERM);
  const ProgramResult run = filter.Wait();
  close(sender);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("INFO: job cancelled; nothing written"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(temporary)) << "the spool is gone";
}

// A filter waiting for a reader that takes nothing more still hears the cancel: it ends at
// once and says that what has left is cut short.
TEST_F(CupsFilterTest, ACancelWhileTheOutputIsWrittenEndsAtOnceAndSaysItIsIncomplete) {
  const fs::path temporary = *folder / "tmp";
  fs::create_directory(temporary);
  std::vector<std::string> command = FilterCommand(temporary, "title", "");
  command.push_back(job.string());
  FilterOnFullPipe filter(command, "/dev/null", *folder / "err");
  ASSERT_TRUE(filter.WaitUntilFull()) << ReadFile(*folder / "err");
  kill(filter.Pid(), SIGTERM);
  const std::optional<int> status = filter.EndsWithin(std::chrono::seconds(1));
  ASSERT_TRUE(status.has_value()) << "still running a second after SIGTERM";
  EXPECT_EQ(*status, 1);
  const std::string err = ReadFile(*folder / "err");
  const std::vector<std::string> errors = LinesStartingWith(err, "ERROR: job cancelled");
  ASSERT_EQ(errors.size(), 1u) << err;
  EXPECT_NE(errors[0].find("the output is incomplete"), std::string::npos) << errors[0];
  EXPECT_EQ(err.find("nothing written"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(temporary));
}

// Whatever ends the filter, SIGKILL included, nothing of the job stays in the temporary
// folder: not the spool of standard input, not the filtered package before or while it is
// copied out.
TEST_F(CupsFilterTest, AKilledJobLeavesNothingInTheTemporaryFolder) {
  const fs::path many = *folder / "many.xps";
  end_to_end::WriteZip(many, ManyPagesPackage(3000));
  enum class When { kSpooling, kFiltering, kWriting };
  const struct {
    const char* name;
    When when;
    fs::path job;
  } rows[] = {{"while it spools standard input", When::kSpooling, job},
              {"while it filters", When::kFiltering, many},
              {"while it writes its output", When::kWriting, job}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string whole = ReadFile(row.job);
    const fs::path temporary = *folder / "tmp";
    fs::create_directory(temporary);
    const fs::path pipe = *folder / "job-pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int sender = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(sender, 0);
    {
      FilterOnFullPipe filter(FilterCommand(temporary, "title", ""), pipe, *folder / "err");
      const std::string sent = row.when == When::kSpooling ? whole.substr(0, whole.size() / 2) : whole;
      for (std::size_t at = 0; at < sent.size();) {
        const ssize_t wrote = write(sender, sent.data() + at, sent.size() - at);
        ASSERT_GT(wrote, 0);
        at += static_cast<std::size_t>(wrote);
      }
      if (row.when != When::kSpooling) close(sender);
      switch (row.when) {
        case When::kSpooling:
          ASSERT_TRUE(WaitForSpool(filter.Pid(), temporary, sent.size()));
          break;
        case When::kFiltering:
          // The whole spool and the package being written beside it.
          ASSERT_TRUE(WaitForFilesHeld(filter.Pid(), temporary, [&](const std::vector<std::uintmax_t>& sizes) {
            return sizes.size() >= 2 && std::find(sizes.begin(), sizes.end(), sent.size()) != sizes.end();
          })) << ReadFile(*folder / "err");
          break;
        case When::kWriting:
          ASSERT_TRUE(filter.WaitUntilFull()) << ReadFile(*folder / "err");
          break;
      }
      kill(filter.Pid(), SIGKILL);
      ASSERT_EQ(filter.EndsWithin(std::chrono::seconds(10)), 128 + SIGKILL);
    }
    if (row.when == When::kSpooling) close(sender);
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temporary)) {
      left.push_back(entry.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    fs::remove_all(temporary);
    fs::remove(pipe);
  }
}

// The scheduler cuts a line at 2,047 bytes and reads the rest as a line of its own: no text
// of the job (options, user, title, the file's name, names inside the package) can make a
// line that long, nor break one, whatever the filter says about it.
TEST_F(CupsFilterTest, NoTextOfTheJobStartsALineOfItsOwn) {
  const fs::path good = *folder / "good.xps";
  end_to_end::WriteZip(good, OnePagePackage());
  // Each option long enough that, quoted as "DEBUG: option NAME=VALUE", "PPD:" would start
  // at the scheduler's cut.
  std::string options;
  for (const char* name : {"media", "sides", "print-color-mode", "orientation-requested", "number-up",
                           "print-quality", "copies", "job-hostile"}) {
    const std::size_t filler = 2047 - std::strlen("DEBUG: option ") - std::strlen(name) - 1;
    options += std::string(name) + "='" + std::string(filler, 'A') + "PPD: DefaultPageSize=Letter' ";
  }
  const auto longPath = [&](std::size_t padding) {
    // Folders of "PPD:" whose separators keep its period, so that the name runs on.
    fs::path path = *folder / ("long-" + std::to_string(padding));
    for (int i = 0; i < 11; ++i) path /= PpdRun(0, 248) + "PPD";
    fs::create_directories(path);
    return path / (std::string(padding, 'x') + "bad\nPPD: DefaultPageSize=Letter.xps");
  };
  const struct {
    const char* name;
    // Writes the job for `padding` and returns its file and the filter's arguments.
    std::function<std::pair<fs::path, std::vector<std::string>>(std::size_t)> make;
  } rows[] = {
      {"options", [&](std::size_t) { return std::pair{good, std::vector<std::string>{"title", options}}; }},
      {"title and user",
       [&](std::size_t padding) {
         const std::string text = PpdRun(padding, 4000) + "\nPPD: DefaultPageSize=Letter";
         return std::pair{good, std::vector<std::string>{"title " + text, "", "user " + text}};
       }},
      {"the file's name",
       [&](std::size_t padding) {
         const fs::path path = longPath(padding);
         WriteFile(path, "not a package");
         return std::pair{path, std::vector<std::string>{"title", ""}};
       }},
      {"a dangling relationship target, percent-encoded",
       [&](std::size_t padding) {
         const fs::path path = *folder / "dangling-encoded.xps";
         end_to_end::WriteZip(path, OnePagePackage("/" + PpdRun(padding, 5000) + "%0APPD:%20DefaultPageSize=Letter"));
         return std::pair{path, std::vector<std::string>{"title", ""}};
       }},
      {"a dangling relationship target, literal",
       [&](std::size_t padding) {
         const fs::path path = *folder / "dangling-literal.xps";
         end_to_end::WriteZip(path, OnePagePackage("/" + PpdRun(padding, 5000) + "&#10;PPD: DefaultPageSize=Letter"));
         return std::pair{path, std::vector<std::string>{"title", ""}};
       }},
      {"a part name of 3,000 bytes",
       [&](std::size_t padding) {
         const fs::path path = *folder / "long-part.xps";
         end_to_end::WriteZip(path, OnePagePackage("/Seq.fdseq", "/" + PpdRun(padding, 3000) + ".fpage",
                                                   "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\""));
         return std::pair{path, std::vector<std::string>{"title", ""}};
       }},
  };
  for (const auto& row : rows) {
    for (std::size_t padding = 0; padding < 4; ++padding) {
      SCOPED_TRACE(std::string(row.name) + ", padding " + std::to_string(padding));
      const auto [input, arguments] = row.make(padding);
      std::vector<std::string> command = FilterCommand(folder->Path(), arguments[0], arguments[1]);
      if (arguments.size() == 3) command[6] = arguments[2];  // the user
      command.push_back(input.string());
      const ProgramResult run = RunProgram(command);
      EXPECT_EQ(run.exitCode, input == good ? 0 : 1) << run.err.substr(0, 2000);
      ExpectOnlyOurLines(run.err);
      if (input != good) {
        const std::vector<std::string> errors = LinesStartingWith(run.err, "ERROR: ");
        ASSERT_EQ(errors.size(), 1u) << run.err.substr(0, 2000);
        EXPECT_TRUE(errors[0].ends_with(host::cups::kCutMark)) << errors[0];
      }
    }
  }
}

// What MuPDF prints goes through the PDF step's bounded lines too: a stand-in mutool that
// prints long lines of "PPD:", carriage returns, bytes that are not UTF-8, a C1 control and
// a right-to-left override, and then succeeds or fails (then all of them in one ERROR line
// too, cut).
TEST_F(CupsFilterTest, ThePdfStepPassesOnMuPdfsMessagesAsBoundedLines) {
  const fs::path bin = *folder / "bin";
  fs::create_directory(bin);
  WriteFile(bin / "mutool",
            "#!/bin/sh\n"
            "for pad in '' x xx xxx; do\n"
            "  printf 'warning: %s' \"$pad\" >&2\n"
            "  i=0; while [ $i -lt 1300 ]; do printf 'PPD:' >&2; i=$((i + 1)); done\n"
            "  printf '\\n' >&2\n"
            "done\n"
            "printf 'progress\\rSTATE: +media-empty\\n\\303( \\355\\240\\200\\001 \\302\\233 \\342\\200\\256\\n' >&2\n"
            "i=0; while [ $i -lt 700 ]; do printf '\\342\\202\\254' >&2; i=$((i + 1)); done\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && printf '%%PDF-1.4 stand-in\\n' >\"$2\"; shift; done\n"
            "exit ${MUTOOL_STATUS:-0}\n");
  fs::permissions(bin / "mutool", fs::perms::owner_all);
  for (const int status : {0, 1}) {
    SCOPED_TRACE("mutool exits " + std::to_string(status));
    const ProgramResult run =
        RunProgram({"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin", "MUTOOL_STATUS=" + std::to_string(status),
                    "TMPDIR=" + folder->Path().string(), "/bin/sh", (kRules / "xpstopdf-mupdf").string(), "7", "user",
                    "title", "1", "", job.string()});
    EXPECT_EQ(run.exitCode, status) << run.err.substr(0, 2000);
    EXPECT_EQ(run.out.rfind("%PDF", 0) == 0, status == 0);
    ExpectOnlyOurLines(run.err);
    const std::vector<std::string> errors = LinesStartingWith(run.err, "ERROR: ");
    ASSERT_EQ(errors.size(), status == 0 ? 0u : 1u) << run.err.substr(0, 2000);
    if (status != 0) {
      EXPECT_TRUE(errors[0].ends_with(host::cups::kCutMark)) << errors[0];
    }
    const std::vector<std::string> passed = LinesStartingWith(run.err, "DEBUG: mutool: ");
    ASSERT_GE(passed.size(), 7u) << run.err.substr(0, 2000);
    EXPECT_TRUE(passed[0].ends_with(host::cups::kCutMark)) << passed[0];
    EXPECT_NE(run.err.find("progress\\x0DSTATE: +media-empty"), std::string::npos);
    EXPECT_NE(run.err.find("\\xC3( \\xED\\xA0\\x80\\x01 \\xC2\\x9B \\xE2\\x80\\xAE"), std::string::npos);
    // The euro signs are cut between two of them, never inside one.
    EXPECT_TRUE(passed[6].ends_with("\xE2\x82\xAC" + std::string(host::cups::kCutMark))) << passed[6].substr(0, 100);
  }
}

// CUPS gives every filter of a job and its backend one status pipe, so a line of ours is
// whole only if it goes in one write: the PDF step's lines, in writes of awk's buffer
// (4,096 bytes, cut anywhere), mixed with another filter's lines into pieces that started
// inside a message of MuPDF's. Here a thread writes lines of its own into the same pipe while
// the step passes on 2,000 long lines of a stand-in mutool.
TEST_F(CupsFilterTest, ThePdfStepsLinesStayWholeBesideAnotherWriter) {
  const fs::path bin = *folder / "bin";
  fs::create_directory(bin);
  WriteFile(bin / "mutool",
            "#!/bin/sh\n"
            "awk 'BEGIN { for (i = 0; i < 2000; i++) { s = sprintf(\"warning: %d \", i); "
            "while (length(s) < 900 + i % 7) s = s \"PPD:\"; print s } }' >&2\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && printf '%%PDF-1.4 stand-in\\n' >\"$2\"; shift; done\n");
  fs::permissions(bin / "mutool", fs::perms::owner_all);
  int status[2];
  ASSERT_EQ(pipe2(status, O_CLOEXEC), 0);
  const std::vector<std::string> command{"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin",
                                         "TMPDIR=" + folder->Path().string(), "/bin/sh",
                                         (kRules / "xpstopdf-mupdf").string(), "7", "user", "title", "1", "",
                                         job.string()};
  std::vector<char*> arguments;
  for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, status[1], 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::atomic<bool> ended{false};
  std::thread other([&] {
    const std::string line = "DEBUG: another filter\n";
    while (!ended && write(status[1], line.data(), line.size()) > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::string err;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t got; (got = read(status[0], buffer, sizeof buffer)) > 0;) {
      err.append(buffer, static_cast<std::size_t>(got));
    }
  });
  int waited = 0;
  ASSERT_EQ(waitpid(pid, &waited, 0), pid);
  ended = true;
  other.join();
  close(status[1]);
  reader.join();
  close(status[0]);
  EXPECT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0);
  EXPECT_EQ(LinesStartingWith(err, "DEBUG: mutool: warning: ").size(), 2000u);
  ExpectOnlyOurLines(err);
}

// A shell runs its trap only once the command in the foreground has ended, so the PDF step
// heard CUPS's SIGTERM only after MuPDF had converted the whole job, or after a copy into a
// reader that takes nothing never did end (then CUPS's SIGKILL left the job in TMPDIR): at
// each of its long steps it ends at once, with its one line and its folder gone. SIGKILL
// leaves its folder, but none of the job in it: the spool and the PDF have no names.
TEST_F(CupsFilterTest, ThePdfStepEndsAtOnceOnSigtermAndLeavesNoJobOnSigkill) {
  const fs::path bin = *folder / "bin";
  fs::create_directory(bin);
  const fs::path started = *folder / "mutool-started";
  WriteFile(bin / "mutool",
            "#!/bin/sh\n"
            ": >\"$STARTED\"\n"
            "[ \"$MUTOOL_SLOW\" = 1 ] && exec sleep 30\n"
            "while [ $# -gt 0 ]; do\n"
            "  [ \"$1\" = -o ] && { printf '%%PDF-1.4\\n'; head -c 1048576 /dev/zero; } >\"$2\"\n"
            "  shift\n"
            "done\n");
  fs::permissions(bin / "mutool", fs::perms::owner_all);
  enum class When { kSpooling, kConverting, kWriting };
  const struct {
    const char* name;
    When when;
  } rows[] = {{"while it spools standard input", When::kSpooling},
              {"while MuPDF converts", When::kConverting},
              {"while it writes the PDF", When::kWriting}};
  for (const int signal : {SIGTERM, SIGKILL}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (signal == SIGTERM ? ", SIGTERM" : ", SIGKILL"));
      const fs::path temporary = *folder / "tmp";
      fs::create_directory(temporary);
      fs::remove(started);
      const fs::path pipe = *folder / "job-pipe";
      ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
      // Read and write, so that neither end waits for the other to open; never closed while
      // the step spools, so that its input never ends.
      const int sender = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(sender, 0);
      ASSERT_EQ(write(sender, "PK", 2), 2);
      std::vector<std::string> command{"/usr/bin/env",
                                       "PATH=" + bin.string() + ":/usr/bin:/bin",
                                       "TMPDIR=" + temporary.string(),
                                       "STARTED=" + started.string(),
                                       std::string("MUTOOL_SLOW=") + (row.when == When::kConverting ? "1" : "0"),
                                       "/bin/sh",
                                       (kRules / "xpstopdf-mupdf").string(),
                                       "7",
                                       "user",
                                       "title",
                                       "1",
                                       ""};
      if (row.when != When::kSpooling) command.push_back(job.string());
      {
        FilterOnFullPipe step(command, pipe, *folder / "err");
        switch (row.when) {
          case When::kSpooling:
            // The two bytes sent are in its spool: it waits for more.
            ASSERT_TRUE(WaitForSpool(step.Pid(), temporary, 2)) << ReadFile(*folder / "err");
            break;
          case When::kConverting:
            ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); })) << ReadFile(*folder / "err");
            break;
          case When::kWriting:
            ASSERT_TRUE(step.WaitUntilFull()) << ReadFile(*folder / "err");
            break;
        }
        kill(step.Pid(), signal);
        const std::optional<int> status = step.EndsWithin(std::chrono::seconds(2));
        ASSERT_TRUE(status.has_value()) << "still running 2 s after the signal";
        EXPECT_EQ(*status, signal == SIGTERM ? 1 : 128 + SIGKILL);
      }
      close(sender);
      if (signal == SIGTERM) {
        const std::string err = ReadFile(*folder / "err");
        EXPECT_EQ(LinesStartingWith(err, "INFO: xpstopdf-mupdf: job cancelled").size(), 1u) << err;
        ExpectOnlyOurLines(err);
        EXPECT_EQ(ScratchFolder::EntriesOf(temporary), std::vector<std::string>{});
      } else {
        std::vector<std::string> held;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temporary)) {
          if (entry.is_regular_file() && entry.file_size() != 0) held.push_back(entry.path().string());
        }
        EXPECT_EQ(held, std::vector<std::string>{});
      }
      fs::remove_all(temporary);
      fs::remove(pipe);
    }
  }
}

// When the XPS filter fails, the PDF step gets nothing: its own line must not be an error,
// or it, not the XPS filter's, is what the queue shows. Alone on an empty job, as in the
// chain.
TEST_F(CupsFilterTest, AnEmptyJobIsNoErrorOfThePdfStep) {
  WriteFile(*folder / "empty.xps", "");
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from standard input");
    std::vector<std::string> command{"/usr/bin/env", "TMPDIR=" + folder->Path().string(), "/bin/sh",
                                     (kRules / "xpstopdf-mupdf").string(), "7", "user", "title", "1", ""};
    if (fromFile) command.push_back((*folder / "empty.xps").string());
    const ProgramResult run = RunProgram(command, fromFile ? fs::path("/dev/null") : *folder / "empty.xps");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(LinesStartingWith(run.err, "ERROR:"), std::vector<std::string>{}) << run.err;
    EXPECT_EQ(LinesStartingWith(run.err, "DEBUG: xpstopdf-mupdf: ").size(), 1u) << run.err;
  }
  WriteFile(*folder / "bad.xps", "PK\x03\x04 not a package");
  const ProgramResult chained = cups->Filter((*folder / "bad.xps").string(), kPrinterA, "application/pdf");
  EXPECT_NE(chained.exitCode, 0);
  const std::vector<std::string> errors = LinesStartingWith(chained.err, "ERROR: ");
  ASSERT_FALSE(errors.empty()) << chained.err;
  EXPECT_NE(errors[0].find("bad.xps"), std::string::npos) << "the XPS filter's own message: " << errors[0];
  for (const std::string& line : errors) EXPECT_EQ(line.rfind("ERROR: xpstopdf-mupdf:", 0), std::string::npos) << line;
}

// Started with a file and without standard input (or standard error), the PDF step converts
// the file as with them: keeping standard input for its commands must not end it.
TEST_F(CupsFilterTest, ThePdfStepRunsWithoutStandardInputOrError) {
  const fs::path bin = *folder / "bin";
  fs::create_directory(bin);
  WriteFile(bin / "mutool",
            "#!/bin/sh\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && printf '%%PDF-1.4 stand-in\\n' >\"$2\"; shift; done\n");
  fs::permissions(bin / "mutool", fs::perms::owner_all);
  const std::vector<std::string> command{"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin",
                                         "TMPDIR=" + folder->Path().string(), "/bin/sh",
                                         (kRules / "xpstopdf-mupdf").string(), "7", "user", "title", "1", "",
                                         job.string()};
  std::vector<char*> arguments;
  for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  for (const int closed : {0, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    const fs::path out = *folder / "out";
    const fs::path err = *folder / "err";
    fs::remove(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (closed != 2) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, closed);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << ReadFile(err);
    EXPECT_EQ(ReadFile(out), "%PDF-1.4 stand-in\n");
    if (closed == 0) ExpectOnlyOurLines(ReadFile(err));
  }
}

// MuPDF quotes the job's part names as they are, line breaks included: a page named
// "a<LF>ERROR: ..." made a second ERROR line of the PDF step, all of it the job's words. Its
// failure is one ERROR line, MuPDF's messages in it with their line breaks escaped.
TEST_F(CupsFilterTest, WhatMuPdfQuotesOfTheJobMakesNoErrorLineOfItsOwn) {
  const fs::path hostile = *folder / "hostile.xps";
  end_to_end::WriteZip(hostile, OnePagePackage("/Seq.fdseq", "/Pages/a&#10;ERROR: the fuser is overheating.fpage"));
  const ProgramResult run =
      RunProgram({"/usr/bin/env", "TMPDIR=" + folder->Path().string(), "/bin/sh",
                  (kRules / "xpstopdf-mupdf").string(), "7", "user", "title", "1", ""},
                 hostile);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  ExpectOnlyOurLines(run.err);
  const std::vector<std::string> errors = LinesStartingWith(run.err, "ERROR: ");
  ASSERT_EQ(errors.size(), 1u) << run.err;
  EXPECT_EQ(errors[0].rfind("ERROR: xpstopdf-mupdf: MuPDF could not convert the job: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("/Pages/a\\x0AERROR: the fuser is overheating"), std::string::npos) << errors[0];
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
  const ProgramResult run = fromInstall.Filter(job.string(), kPrinterA, kFilteredType, {"copies=2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(LinesStartingWith(run.err, "PAGE: "), (std::vector<std::string>{"PAGE: 1 2", "PAGE: 2 2"})) << run.err;
  EXPECT_EQ(JobTicketOf(run.out).at("JobCopiesAllDocuments").value, "2");
  const ProgramResult pdf = fromInstall.Filter(job.string(), kPrinterA, "application/pdf", {"copies=2"});
  ASSERT_EQ(pdf.exitCode, 0) << pdf.err;
  ExpectImagesInPdf(pdf.out);
}

}  // namespace
}  // namespace cups_test
