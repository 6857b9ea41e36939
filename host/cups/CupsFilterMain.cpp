// xpsfilter-cups job-id user title copies options [file]: the XPS filter as a CUPS filter.
// The job (the file, or standard input) goes through the filter module for the queue's
// printer, with the job's options as the user's print ticket, and the filtered XPS job is
// written to standard output; messages go to the scheduler with CUPS's prefixes, each a
// line that the job's text can neither break nor make too long.
// Our headers first: <fcntl.h> defines LOCK_WRITE as a macro, which the platform's stream
// header declares as a constant.
#include "host/cli/PackageRun.h"
#include "host/cli/ShutdownSignals.h"
#include "host/cups/JobOptions.h"
#include "host/cups/PrinterSetup.h"
#include "host/cups/SchedulerMessages.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr char kNothingWritten[] = "job cancelled; nothing written";

// A private folder for the output, removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "xpsfilter-cups-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder in " + fs::temp_directory_path().string() + ": " +
                               std::strerror(errno));
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// A file in the temporary folder that has no name from the start, so that nothing is left
// of it however the process ends (SIGKILL included). Readers that want a path open it
// again as /proc/self/fd/N.
int OpenNamelessFile() {
  const fs::path folder = fs::temp_directory_path();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without O_TMPFILE: a name for as long as it takes to unlink it.
    std::string pattern = (folder / "xpsfilter-cups-XXXXXX").string();
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) throw std::runtime_error("cannot spool the job in " + folder.string() + ": " + std::strerror(errno));
  return fd;
}

struct CopyOutcome {
  bool stopped = false;  // a signal came before the end
  std::uint64_t written = 0;
};

// Waits until `fd` is ready for `events` or a signal has come; false for the signal.
bool WaitFor(int fd, short events, const host::cli::ShutdownSignals& signals, const char* what) {
  for (;;) {
    pollfd watched[2] = {{fd, events, 0}, {signals.Descriptor(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot wait for ") + what + ": " + std::strerror(errno));
    }
    if (watched[1].revents != 0) return false;
    if (watched[0].revents != 0) return true;
  }
}

// Copies `from` to `to` to its end; throws std::runtime_error when a read or write fails.
// Neither a read nor a write may block past a signal (the handler's SA_RESTART would
// resume it): each waits for its descriptor and the signal at once, and a write to a pipe
// is never more than PIPE_BUF bytes, which a pipe that polls writable takes at once.
CopyOutcome Copy(int from, int to, const host::cli::ShutdownSignals& signals, const char* what) {
  struct stat target {};
  if (fstat(to, &target) != 0) {
    throw std::runtime_error(std::string("cannot write ") + what + ": " + std::strerror(errno));
  }
  const bool mayBlock = !S_ISREG(target.st_mode) && !S_ISBLK(target.st_mode);
  const bool socket = S_ISSOCK(target.st_mode);
  const std::size_t chunk = mayBlock ? PIPE_BUF : std::size_t{1} << 16;
  CopyOutcome outcome;
  char buffer[1 << 16];
  for (;;) {
    if (!WaitFor(from, POLLIN, signals, what)) {
      outcome.stopped = true;
      return outcome;
    }
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error(std::string("cannot read ") + what + ": " + std::strerror(errno));
    }
    if (got == 0) return outcome;
    for (ssize_t sent = 0; sent < got;) {
      if (mayBlock && !WaitFor(to, POLLOUT, signals, what)) {
        outcome.stopped = true;
        return outcome;
      }
      const std::size_t size = std::min(chunk, static_cast<std::size_t>(got - sent));
      const ssize_t wrote = socket ? send(to, buffer + sent, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : write(to, buffer + sent, size);
      if (wrote < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw std::runtime_error(std::string("cannot write ") + what + ": " + std::strerror(errno));
      }
      sent += wrote;
      outcome.written += static_cast<std::uint64_t>(wrote);
    }
  }
}

std::optional<fs::path> PrinterDirectory(host::cups::SchedulerMessages& messages) {
  if (const char* variable = std::getenv("XPSFILTER_PRINTER_DIR"); variable != nullptr && *variable != '\0') {
    messages.Write("DEBUG", std::string("printer directory from XPSFILTER_PRINTER_DIR: ") + variable);
    return fs::path(variable);
  }
  const fs::path file = host::cups::ConfigurationFile();
  const host::cups::Configuration configuration = host::cups::ReadConfiguration(file);
  for (const std::string& warning : configuration.warnings) messages.Write("WARNING", warning);
  if (!configuration.printerDirectory) {
    messages.Write("DEBUG", "no printer directory in " + file.string());
    return std::nullopt;
  }
  messages.Write("DEBUG",
                 "printer directory from " + file.string() + ": " + configuration.printerDirectory->string());
  return configuration.printerDirectory;
}

int Run(int argc, char** argv, const host::cli::ShutdownSignals& signals, host::cups::SchedulerMessages& messages) {
  const host::cups::OptionsTicket options = host::cups::TicketForOptions(argv[4], argv[5]);
  for (const std::string& line : options.unmapped) messages.Write("DEBUG", "option " + line + "; left out");

  const host::cups::PreparedJob prepared =
      host::cups::PrepareJob(std::getenv("PRINTER"), PrinterDirectory(messages), options);
  for (const std::string& line : prepared.debug) messages.Write("DEBUG", line);

  fs::path input;
  std::optional<Descriptor> spool;
  if (argc == 7) {
    input = argv[6];
  } else {
    // A package is read out of order: standard input goes to a file first.
    spool.emplace(OpenNamelessFile());
    input = "/proc/self/fd/" + std::to_string(spool->Get());
    if (Copy(STDIN_FILENO, spool->Get(), signals, "the job from standard input").stopped) {
      messages.Write("INFO", kNothingWritten);
      return kFailed;
    }
  }

  std::optional<ScratchFolder> scratch(std::in_place);
  messages.Write("INFO",
                 "Validating print tickets for \"" + prepared.printer + "\" and turning HD Photo images into JPEG");
  host::cli::PackageRunRequest request;
  request.input = input;
  request.output = *scratch / "output.xps";
  request.printer.printer = prepared.printer;
  request.printer.userTicketText = prepared.userTicket;
  request.printer.jobUser = argv[2];
  if (const std::optional<std::uint32_t> id = host::cups::JobIdFromArgument(argv[1])) request.printer.jobId = *id;
  std::atomic<std::uint64_t> pagesReported{0};
  request.onProgress = [&](const host::package::PackageStats& stats) {
    for (std::uint64_t page = pagesReported.load(); page < stats.pagesSent; page = ++pagesReported) {
      messages.Write("PAGE", std::to_string(page + 1) + " " + std::to_string(options.copies));
    }
  };
  const host::cli::PackageRunResult result = host::cli::RunPackage(request, signals);
  if (result.signal != 0) {
    messages.Write("INFO", kNothingWritten);
    return kFailed;
  }
  if (!result.succeeded) {
    std::string failure = result.failure;
    if (spool) {
      // The spool file is ours; the user knows the job as what they sent.
      const std::string spooled = input.string(), named = "the job on standard input";
      for (auto at = failure.find(spooled); at != std::string::npos; at = failure.find(spooled, at + named.size())) {
        failure.replace(at, spooled.size(), named);
      }
    }
    messages.Write("ERROR", failure);
    return kFailed;
  }
  const Descriptor output(open(request.output.c_str(), O_RDONLY | O_CLOEXEC));
  if (output.Get() < 0) throw std::runtime_error("cannot read the filtered job: " + std::string(std::strerror(errno)));
  scratch.reset();  // open, it needs no name while it is copied, however long that takes
  const CopyOutcome sent = Copy(output.Get(), STDOUT_FILENO, signals, "the filtered job to standard output");
  if (sent.stopped) {
    if (sent.written == 0) {
      messages.Write("INFO", kNothingWritten);
    } else {
      // What has left cannot be called back: whoever reads it must know it is cut short.
      messages.Write("ERROR", "job cancelled while it was being written: the output is incomplete (" +
                                  std::to_string(sent.written) + " of " + std::to_string(result.stats.bytesOut) +
                                  " bytes written)");
    }
    return kFailed;
  }
  messages.Write("INFO", std::to_string(result.stats.pagesSent) + " pages, " +
                             std::to_string(result.stats.ticketsWritten) + " print tickets validated, " +
                             std::to_string(result.stats.imagesReplaced) + " HD Photo images turned into JPEG");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must fail the write, not end the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<host::cups::SchedulerMessages> messages;
  try {
    messages.emplace();
  } catch (const std::exception& error) {
    std::fputs(host::cups::SchedulerLine("ERROR", error.what()).c_str(), stderr);
    return kFailed;
  }
  if (argc != 6 && argc != 7) {
    messages->Write("ERROR", std::string("Usage: ") + (argc > 0 ? argv[0] : "xpsfilter-cups") +
                                 " job-id user title copies options [file]");
    return kFailed;
  }
  try {
    host::cli::ShutdownSignals signals;
    return Run(argc, argv, signals, *messages);
  } catch (const std::bad_alloc&) {
    messages->Write("ERROR", "out of memory");
  } catch (const std::exception& error) {
    messages->Write("ERROR", error.what());
  }
  return kFailed;
}
