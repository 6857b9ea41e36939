// The CUPS filter on a live CUPS server: a cupsd of our own (its configuration, spool, logs
// and state in a temporary folder, listening on a loopback port, the system's filters and
// backends with the build's two and its MIME rules) and a file queue for a generic PDF
// printer. Jobs go in with lp as a user sends them and are checked from outside: the
// job's state and counts, the PDF the queue wrote, the scheduler's own logs, the spool.
// Nothing of the system's CUPS is read for its configuration or written.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "SamplePackage.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cups_live_test {
namespace {

namespace fs = std::filesystem;
using end_to_end::Package;
using end_to_end::Picture;
using end_to_end::ProgramResult;
using end_to_end::ReadFile;
using end_to_end::RunProgram;
using end_to_end::ScratchFolder;
using end_to_end::WriteFile;

const fs::path kFilter = XPSFILTER_CUPS;  // the PDF step and the module lie beside it
const fs::path kRules = XPSFILTER_CUPS_SOURCE;
const fs::path kMakeSample = XPS_MAKE_SAMPLE;
const fs::path kSamples = XPS_SAMPLES;
constexpr char kCupsd[] = "/usr/sbin/cupsd";
constexpr char kPdfPpd[] = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";
constexpr char kQueue[] = "xps_file_queue";
constexpr auto kJobTimeout = std::chrono::seconds(90);
constexpr int kSamplePages = 5;

std::string Tail(const fs::path& file, std::size_t lines) {
  std::error_code error;
  if (!fs::exists(file, error)) return "(no " + file.string() + ")";
  const std::string text = ReadFile(file);
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0 && seen <= lines; --start) {
    if (text[start - 1] == '\n') ++seen;
  }
  return text.substr(start);
}

// A loopback port no one listens on now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

// Whether `user` can run the filter and read what it loads, where the build left them.
bool FilterUserReaches(const passwd& user, const std::vector<fs::path>& files) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) _exit(2);
    for (const fs::path& file : files) {
      if (access(file.c_str(), R_OK) != 0) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// cupsd refuses a filter that its group or anyone may change.
bool WritableByOthers(const fs::path& file) {
  struct stat info {};
  return stat(file.c_str(), &info) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether the child `pid` has ended (and waits to be reaped).
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name = stat.rfind(')');  // the state follows the command's name
  return name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] == 'Z';
}

using Attributes = std::map<std::string, std::string>;

class LiveCupsdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      FAIL() << "the live CUPS test needs root: cupsd starts as root and runs its filters as user lp";
    }
    if (access(kCupsd, X_OK) != 0 || access(kPdfPpd, R_OK) != 0) {
      FAIL() << "the live CUPS test needs " << kCupsd << " (Debian package cups-daemon) and " << kPdfPpd
             << " (cups-filters); scripts/install-deps.sh installs them";
    }
    const passwd* lp = getpwnam("lp");
    ASSERT_NE(lp, nullptr) << "no user lp to run the filters as";
    folder_ = std::make_unique<ScratchFolder>();
    const fs::path& work = folder_->Path();
    // cupsd and its filters (user lp) go through it to their folders.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    ASSERT_NO_FATAL_FAILURE(MakeServerBin(*lp));
    if (!note_.empty()) std::cout << note_ << "\n";
    ASSERT_NO_FATAL_FAILURE(MakeDataDir());
    ASSERT_NO_FATAL_FAILURE(StartCupsd());
    const ProgramResult added =
        RunProgram({"/usr/sbin/lpadmin", "-h", host_, "-p", kQueue, "-E", "-v", "file://" + (work / "out/job.pdf").string(),
                    "-P", kPdfPpd, "-o", "printer-error-policy=abort-job"});
    ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
    sample_ = work / "sample.xps";
    const ProgramResult made = RunProgram({kMakeSample.string(), sample_.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fs::permissions(sample_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  }

  // cupsd, stopped by its process id: SIGTERM (it stops its jobs' filters), SIGKILL after
  // 20 s.
  void TearDown() override {
    if (cupsd_) {
      cupsd_->Signal(SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!Ended(cupsd_->Pid()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!Ended(cupsd_->Pid())) {
        ADD_FAILURE() << "cupsd did not stop on SIGTERM";
        cupsd_->Signal(SIGKILL);
      }
      cupsd_->Wait();
      cupsd_.reset();
    }
    folder_.reset();
  }

  // ServerBin: the system's folders linked, with filter/ and backend/ folders of links to
  // the system's programs, ours added. The filter and the programs beside it are the
  // build's when user lp can reach them there and cupsd accepts their permissions, else a
  // copy that cmake --install makes (the same layout, found through $ORIGIN).
  void MakeServerBin(const passwd& lp) {
    const fs::path bin = folder_->Path() / "bin";
    fs::create_directories(bin / "filter");
    fs::create_directories(bin / "backend");
    for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib/cups")) {
      const std::string name = entry.path().filename();
      if (name == "filter" || name == "backend") {
        for (const fs::directory_entry& program : fs::directory_iterator(entry.path())) {
          fs::create_symlink(program.path(), bin / name / program.path().filename());
        }
      } else {
        fs::create_symlink(entry.path(), bin / name);
      }
    }
    fs::path filter = kFilter;
    const fs::path beside = kFilter.parent_path();
    const std::vector<fs::path> loaded{kFilter, beside / "libxpsfilter.so", XPS_PLATFORM_LIBRARY, XPS_JXR_WORKER,
                                       beside / "xpstopdf-mupdf"};
    if (!FilterUserReaches(lp, loaded) || WritableByOthers(kFilter)) {
      const fs::path prefix = folder_->Path() / "prefix";
      const ProgramResult installed = RunProgram({CMAKE_COMMAND, "--install", XPS_BUILD_DIR, "--prefix", prefix.string()});
      ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
      filter = prefix / XPSFILTER_INSTALL_LIBDIR / "xpsfilter-cups";
      note_ = "the build tree is out of user lp's reach or writable by others: the filter runs from a copy in " +
              prefix.string();
    }
    fs::create_symlink(filter, bin / "filter" / "xpsfilter-cups");
    // A script of its own needs no link: a copy with the permissions cupsd asks of a filter.
    fs::copy_file(beside / "xpstopdf-mupdf", bin / "filter" / "xpstopdf-mupdf");
    fs::permissions(bin / "filter" / "xpstopdf-mupdf", fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec | fs::perms::others_read |
                                                         fs::perms::others_exec);
  }

  // DataDir: the system's, linked, but for mime/, which holds the system's rules and ours.
  void MakeDataDir() {
    const fs::path data = folder_->Path() / "data";
    fs::create_directories(data / "mime");
    for (const fs::directory_entry& entry : fs::directory_iterator("/usr/share/cups")) {
      if (entry.path().filename() == "mime") {
        for (const fs::directory_entry& rules : fs::directory_iterator(entry.path())) {
          fs::create_symlink(rules.path(), data / "mime" / rules.path().filename());
        }
      } else {
        fs::create_symlink(entry.path(), data / entry.path().filename());
      }
    }
    for (const char* rules : {"xpsfilter.types", "xpsfilter.convs"}) {
      fs::create_symlink(kRules / rules, data / "mime" / rules);
    }
  }

  void StartCupsd() {
    const fs::path& work = folder_->Path();
    for (const char* sub : {"root", "spool/tmp", "cache", "state", "log", "out"}) fs::create_directories(work / sub);
    const int port = FreePort();
    ASSERT_GT(port, 0);
    host_ = "127.0.0.1:" + std::to_string(port);
    WriteFile(work / "root/cups-files.conf",
              "ServerRoot " + (work / "root").string() + "\nServerBin " + (work / "bin").string() +
                  "\nDataDir " + (work / "data").string() + "\nRequestRoot " + (work / "spool").string() +
                  "\nTempDir " + (work / "spool/tmp").string() + "\nCacheDir " + (work / "cache").string() +
                  "\nStateDir " + (work / "state").string() + "\nServerKeychain " + (work / "root/ssl").string() +
                  "\nAccessLog " + (work / "log/access_log").string() + "\nErrorLog " +
                  (work / "log/error_log").string() + "\nPageLog " + (work / "log/page_log").string() +
                  "\nPrintcap " + (work / "printcap").string() +
                  "\nFileDevice Yes\nUser lp\nGroup lp\nSystemGroup root\n");
    // Open to anyone on the loopback port; no job file kept once the job is done.
    WriteFile(work / "root/cupsd.conf",
              "Listen " + host_ +
                  "\nLogLevel debug\nMaxLogSize 0\nWebInterface No\nBrowsing No\nBrowseLocalProtocols none\n"
                  "DefaultAuthType None\nDefaultEncryption Never\nPreserveJobFiles No\n"
                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n  </Limit>\n</Policy>\n");
    cupsd_ = std::make_unique<end_to_end::RunningProgram>(std::vector<std::string>{
        kCupsd, "-f", "-c", (work / "root/cupsd.conf").string(), "-s", (work / "root/cups-files.conf").string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (RunProgram({"/usr/bin/lpstat", "-h", host_, "-r"}).out.find("scheduler is running") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || Ended(cupsd_->Pid())) {
        cupsd_->Signal(SIGTERM);
        const ProgramResult ended = cupsd_->Wait();
        cupsd_.reset();
        FAIL() << "cupsd did not answer on " << host_ << " (status " << ended.exitCode << "): " << ended.err
               << Tail(work / "log/error_log", 30);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // lp with `arguments` (options, then the file unless it comes from `input`): the job's id.
  int Submit(const std::vector<std::string>& arguments, const fs::path& input = "/dev/null") {
    std::vector<std::string> command{"/usr/bin/lp", "-h", host_, "-d", kQueue};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProgramResult sent = RunProgram(command, input);
    std::smatch match;
    if (sent.exitCode != 0 || !std::regex_search(sent.out, match, std::regex(std::string(kQueue) + "-([0-9]+)"))) {
      ADD_FAILURE() << "lp failed: " << sent.out << sent.err;
      return -1;
    }
    return std::stoi(match[1]);
  }

  // The job's attributes through Get-Job-Attributes, by name ("job-state": "completed").
  Attributes JobAttributes(int job) {
    const fs::path request = folder_->Path() / "job.test";
    if (!fs::exists(request)) {
      WriteFile(request,
                "{\n NAME \"job\"\n OPERATION Get-Job-Attributes\n GROUP operation-attributes-tag\n"
                " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                " ATTR uri printer-uri $uri\n ATTR integer job-id $job\n ATTR name requesting-user-name root\n"
                " ATTR keyword requested-attributes job-state,job-state-reasons,job-impressions-completed,"
                "job-media-sheets-completed,job-printer-state-message,document-format-detected\n"
                " STATUS successful-ok\n}\n");
    }
    const ProgramResult asked =
        RunProgram({"/usr/bin/ipptool", "-tv", "-d", "job=" + std::to_string(job),
                    "ipp://" + host_ + "/printers/" + kQueue, request.string()});
    Attributes attributes;
    std::istringstream lines(asked.out.substr(std::min(asked.out.find("status-code"), asked.out.size())));
    const std::regex attribute(R"(^\s*([a-z-]+) \([^)]*\) = (.*)$)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, attribute)) attributes[match[1]] = match[2];
    }
    return attributes;
  }

  // Waits for the job to end: completed, aborted, cancelled, or stopped by a filter's
  // failure. Fails after kJobTimeout with its state and the error log's tail.
  Attributes WaitForJob(int job) {
    const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
    for (;;) {
      Attributes attributes = JobAttributes(job);
      const std::string state = attributes["job-state"];
      if (state == "completed" || state == "aborted" || state == "canceled" ||
          (state == "processing-stopped" && attributes["job-state-reasons"].find("job-completed") != std::string::npos)) {
        return attributes;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job " << job << " did not end within " << kJobTimeout.count() << " s: state \"" << state
                      << "\", reasons \"" << attributes["job-state-reasons"] << "\"\n"
                      << Tail(folder_->Path() / "log/error_log", 40);
        return attributes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The PDF the file queue wrote for the job that ended last, taken away for the next.
  fs::path TakeOutput(const std::string& name) {
    const fs::path taken = folder_->Path() / name;
    std::error_code error;
    fs::rename(folder_->Path() / "out/job.pdf", taken, error);
    EXPECT_FALSE(error) << "the queue wrote no PDF: " << error.message();
    return taken;
  }

  // pdfinfo's "Pages" and "Page size" (of the first page, in points).
  std::pair<int, std::string> PdfPagesAndSize(const fs::path& pdf) {
    const ProgramResult info = RunProgram({"/usr/bin/pdfinfo", pdf.string()});
    std::smatch pages;
    std::smatch size;
    if (info.exitCode != 0 || !std::regex_search(info.out, pages, std::regex(R"(Pages:\s+([0-9]+))")) ||
        !std::regex_search(info.out, size, std::regex(R"(Page size:\s+([0-9.]+ x [0-9.]+) pts)"))) {
      ADD_FAILURE() << "pdfinfo: " << info.out << info.err;
      return {0, ""};
    }
    return {std::stoi(pages[1]), size[1]};
  }

  // The sample's opaque HD Photo images where its pages put them, as their own decode
  // shows them, on the PDF's first kSamplePages pages drawn at the sample's resolution.
  void ExpectSampleImages(const fs::path& pdf) {
    const fs::path drawn = folder_->Path() / "drawn";
    const ProgramResult rendered =
        RunProgram({"/usr/bin/pdftoppm", "-r", std::to_string(int(sample::kRenderDpi)), "-png", "-l",
                    std::to_string(kSamplePages), pdf.string(), drawn.string()});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
    const Package input(sample_);
    const std::vector<sample::SamplePage>& pages = sample::SamplePages();
    ASSERT_EQ(pages.size(), std::size_t(kSamplePages));
    std::size_t checked = 0;
    for (std::size_t index = 0; index < pages.size(); ++index) {
      std::ostringstream name;
      name << drawn.string() << "-" << (index + 1) << ".png";
      if (!fs::exists(name.str())) name.str(drawn.string() + "-0" + std::to_string(index + 1) + ".png");
      const Picture page = end_to_end::ReadPng(name.str());
      for (const sample::SampleImage& image : pages[index].images) {
        if (image.alpha) continue;
        SCOPED_TRACE(pages[index].part + " " + image.part);
        const fs::path file = folder_->Path() / fs::path(image.part).filename();
        WriteFile(file, input.Part(image.part));
        const Picture expected = end_to_end::DecodeHdPhoto(file, false, folder_->Path());
        EXPECT_LT(end_to_end::MeanDifference(page.Crop(image.pixelX, image.pixelY, image.width, image.height), expected),
                  6.0);
        ++checked;
      }
    }
    EXPECT_GT(checked, 0u);
  }

  // Once every job has ended (and a stopped one is cancelled), neither the job's files nor
  // anything of the filters is left in the spool.
  void ExpectSpoolEmpty() {
    const fs::path spool = folder_->Path() / "spool";
    std::vector<std::string> left;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      left.clear();
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(spool)) {
        const std::string name = entry.path().filename();
        // c files are the job history cupsd keeps; d files are the jobs' documents.
        if (entry.is_regular_file() && name.rfind("c", 0) != 0) left.push_back(entry.path().string());
        if (entry.path().parent_path() == spool / "tmp") left.push_back(entry.path().string());
      }
      if (left.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "left in the spool: " << testing::PrintToString(left);
  }

  std::string ErrorLog() { return ReadFile(folder_->Path() / "log/error_log"); }

  std::unique_ptr<ScratchFolder> folder_;
  std::unique_ptr<end_to_end::RunningProgram> cupsd_;
  std::string host_;
  fs::path sample_;
  std::string note_;
};

// The sample job as it is, and again with copies, duplex and a media size: each completes,
// its pages counted once (the impressions and the page log agree with the PDF's pages), the
// PDF of the size asked for, with the HD Photo images drawn.
TEST_F(LiveCupsdTest, TheSampleJobPrintsWithItsImagesAndOptionsAndIsCountedOnce) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    int pages;         // in the PDF: two copies of five pages, each copy filled to whole sheets
    const char* size;  // points
    const char* pageLog;
  } rows[] = {
      {"plain", {}, kSamplePages, "612 x 792", "total 5 "},
      {"two copies, duplex, A4", {"-n", "2", "-o", "sides=two-sided-long-edge", "-o", "media=A4"}, 12, "595 x 842",
       "total 12 "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = row.options;
    arguments.push_back(sample_.string());
    const int job = Submit(arguments);
    ASSERT_GT(job, 0);
    Attributes attributes = WaitForJob(job);
    ASSERT_EQ(attributes["job-state"], "completed") << Tail(folder_->Path() / "log/error_log", 40);
    const fs::path pdf = TakeOutput(std::string("job-") + std::to_string(job) + ".pdf");
    const auto [pages, size] = PdfPagesAndSize(pdf);
    EXPECT_EQ(pages, row.pages);
    EXPECT_EQ(size, row.size);
    EXPECT_EQ(attributes["job-impressions-completed"], std::to_string(pages)) << "each page counted once";
    const std::string pageLog = ReadFile(folder_->Path() / "log/page_log");
    EXPECT_NE(pageLog.find(std::string(kQueue) + " root " + std::to_string(job) + " "), std::string::npos) << pageLog;
    std::istringstream lines(pageLog);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(std::string(kQueue) + " root " + std::to_string(job) + " ", 0) == 0) {
        EXPECT_NE(line.find(row.pageLog), std::string::npos) << line;
      }
    }
    // The plain job's pages are the size they were made at, so its images are where the
    // sample put them.
    if (row.options.empty()) ExpectSampleImages(pdf);
  }
  ExpectSpoolEmpty();
}

// A job with no XPS name, or a name in capitals, or from standard input (no name at all),
// is typed as XPS by its content and printed, every real producer's sample among them (the
// page counts are the samples' README's); an Office document is not taken for one.
TEST_F(LiveCupsdTest, XpsJobsAreKnownWithoutTheirNameAndOthersAreNot) {
  fs::copy_file(sample_, folder_->Path() / "report");
  fs::copy_file(sample_, folder_->Path() / "REPORT.XPS");
  const struct {
    const char* name;
    fs::path file;   // empty: from standard input
    fs::path input;  // standard input
    int pages;
  } rows[] = {
      {"no extension", folder_->Path() / "report", "/dev/null", kSamplePages},
      {"in capitals", folder_->Path() / "REPORT.XPS", "/dev/null", kSamplePages},
      {"standard input", "", sample_, kSamplePages},
      {"34202 (interleaved) on standard input", "", kSamples / "34202.xps", 2},
      {"37112 on standard input", "", kSamples / "37112.xps", 1},
      {"PAGEJAVA-141 on standard input", "", kSamples / "PAGEJAVA-141.xps", 6},
      {"email on standard input", "", kSamples / "email.xps", 1},
      {"transforms on standard input", "", kSamples / "transforms.xps", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments;
    if (!row.file.empty()) {
      fs::permissions(row.file, fs::perms::owner_read | fs::perms::others_read);
      arguments.push_back(row.file.string());
    }
    const int job = Submit(arguments, row.input);
    ASSERT_GT(job, 0);
    Attributes attributes = WaitForJob(job);
    EXPECT_EQ(attributes["document-format-detected"], "application/vnd.ms-xpsdocument");
    ASSERT_EQ(attributes["job-state"], "completed") << Tail(folder_->Path() / "log/error_log", 40);
    EXPECT_EQ(PdfPagesAndSize(TakeOutput("job-" + std::to_string(job) + ".pdf")).first, row.pages);
  }
  // An Office document's ZIP, its OPC names first as in any .docx, by standard input.
  const fs::path docx = folder_->Path() / "document";
  end_to_end::WriteZip(docx, {{"[Content_Types].xml", "<Types/>"},
                              {"_rels/.rels", "<Relationships/>"},
                              {"word/document.xml", std::string(3000, 'w')}});
  const int other = Submit({}, docx);
  ASSERT_GT(other, 0);
  Attributes attributes = WaitForJob(other);
  EXPECT_NE(attributes["document-format-detected"], "application/vnd.ms-xpsdocument");
  RunProgram({"/usr/bin/cancel", "-h", host_, std::to_string(other)});
  ExpectSpoolEmpty();
}

// A job the XPS filter cannot read stops with the XPS filter's own message as the job's
// state, not the PDF step's after it (which gets nothing); nothing is printed.
TEST_F(LiveCupsdTest, ACorruptJobShowsTheXpsFiltersMessage) {
  const std::string whole = ReadFile(sample_);
  const fs::path corrupt = folder_->Path() / "corrupt.xps";
  WriteFile(corrupt, whole.substr(0, whole.size() * 2 / 3));
  fs::permissions(corrupt, fs::perms::owner_read | fs::perms::others_read);
  const int job = Submit({corrupt.string()});
  ASSERT_GT(job, 0);
  Attributes attributes = WaitForJob(job);
  EXPECT_NE(attributes["job-state"], "completed");
  const std::string message = attributes["job-printer-state-message"];
  EXPECT_NE(message.find("ZIP"), std::string::npos) << "the XPS filter's message: " << message << "\n"
                                                    << Tail(folder_->Path() / "log/error_log", 60);
  EXPECT_EQ(message.find("xpstopdf-mupdf"), std::string::npos) << message;
  // The PDF step says nothing at error level of a job that never reached it.
  std::istringstream log(ErrorLog());
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("E ", 0) == 0) {
      EXPECT_EQ(line.find("[Job " + std::to_string(job) + "] xpstopdf-mupdf:"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(attributes["job-impressions-completed"], "0");
  RunProgram({"/usr/bin/cancel", "-h", host_, std::to_string(job)});
  ExpectSpoolEmpty();
}

}  // namespace
}  // namespace cups_live_test
