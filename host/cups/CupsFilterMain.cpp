// xpsfilter-cups job-id user title copies options [file]: the XPS filter as a CUPS filter.
// The job (the file, or standard input) goes through the filter module for the queue's
// printer, with the job's options as the user's print ticket, and the filtered XPS job is
// written to standard output; messages go to standard error with CUPS's prefixes.
// Our headers first: <fcntl.h> defines LOCK_WRITE as a macro, which the platform's stream
// header declares as a constant.
#include "host/cli/PackageRun.h"
#include "host/cli/ShutdownSignals.h"
#include "host/cups/JobOptions.h"
#include "host/cups/PrinterSetup.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;

// CUPS reads each line of standard error as a message, and some of them change the
// printer ("PPD:", "ATTR:", "STATE:"): text that comes from the job or its options (a
// part's name, an option's value) must never start a line of its own.
void Message(const char* prefix, const std::string& text) {
  std::string line;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  std::fprintf(stderr, "%s: %s\n", prefix, line.c_str());
}

// A private folder for the spooled input and the output, removed with what it holds.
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

// Copies `from` to `to` to its end. Returns false when a signal came first; throws
// std::runtime_error when a read or write fails. Reads wait for input and the signal at
// once, so that a job cancelled while CUPS is still sending it ends at once.
bool Copy(int from, int to, const host::cli::ShutdownSignals& signals, const char* what) {
  char buffer[1 << 16];
  for (;;) {
    pollfd watched[2] = {{from, POLLIN, 0}, {signals.Descriptor(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot wait for ") + what + ": " + std::strerror(errno));
    }
    if (watched[1].revents != 0) return false;
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error(std::string("cannot read ") + what + ": " + std::strerror(errno));
    }
    if (got == 0) return true;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("cannot write ") + what + ": " + std::strerror(errno));
      }
      sent += wrote;
    }
  }
}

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

std::optional<fs::path> PrinterDirectory() {
  if (const char* variable = std::getenv("XPSFILTER_PRINTER_DIR"); variable != nullptr && *variable != '\0') {
    Message("DEBUG", std::string("printer directory from XPSFILTER_PRINTER_DIR: ") + variable);
    return fs::path(variable);
  }
  const fs::path file = host::cups::ConfigurationFile();
  const host::cups::Configuration configuration = host::cups::ReadConfiguration(file);
  for (const std::string& warning : configuration.warnings) Message("WARNING", warning);
  if (!configuration.printerDirectory) {
    Message("DEBUG", "no printer directory in " + file.string());
    return std::nullopt;
  }
  Message("DEBUG", "printer directory from " + file.string() + ": " + configuration.printerDirectory->string());
  return configuration.printerDirectory;
}

int Run(int argc, char** argv, const host::cli::ShutdownSignals& signals) {
  const host::cups::OptionsTicket options = host::cups::TicketForOptions(argv[4], argv[5]);
  for (const std::string& line : options.unmapped) Message("DEBUG", "option " + line + "; left out");

  const host::cups::PreparedJob prepared =
      host::cups::PrepareJob(std::getenv("PRINTER"), PrinterDirectory(), options);
  for (const std::string& line : prepared.debug) Message("DEBUG", line);

  ScratchFolder scratch;
  fs::path input;
  if (argc == 7) {
    input = argv[6];
  } else {
    // A package is read out of order: standard input goes to a file first.
    input = scratch / "input.xps";
    const Descriptor spool(open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (spool.Get() < 0) throw std::runtime_error("cannot spool the job: " + std::string(std::strerror(errno)));
    if (!Copy(STDIN_FILENO, spool.Get(), signals, "the job from standard input")) {
      Message("INFO", "job cancelled; nothing written");
      return kFailed;
    }
  }

  Message("INFO", "Validating print tickets for \"" + prepared.printer + "\" and turning HD Photo images into JPEG");
  host::cli::PackageRunRequest request;
  request.input = input;
  request.output = scratch / "output.xps";
  request.printer.printer = prepared.printer;
  request.printer.userTicketText = prepared.userTicket;
  request.printer.jobUser = argv[2];
  if (const std::optional<std::uint32_t> id = host::cups::JobIdFromArgument(argv[1])) request.printer.jobId = *id;
  std::atomic<std::uint64_t> pagesReported{0};
  request.onProgress = [&](const host::package::PackageStats& stats) {
    for (std::uint64_t page = pagesReported.load(); page < stats.pagesSent; page = ++pagesReported) {
      std::fprintf(stderr, "PAGE: %llu %d\n", static_cast<unsigned long long>(page + 1), options.copies);
    }
  };
  const host::cli::PackageRunResult result = host::cli::RunPackage(request, signals);
  if (result.signal != 0) {
    Message("INFO", "job cancelled; nothing written");
    return kFailed;
  }
  if (!result.succeeded) {
    std::string failure = result.failure;
    if (argc == 6) {
      // The spool file is ours; the user knows the job as what they sent.
      const std::string spooled = input.string(), named = "the job on standard input";
      for (auto at = failure.find(spooled); at != std::string::npos; at = failure.find(spooled, at + named.size())) {
        failure.replace(at, spooled.size(), named);
      }
    }
    Message("ERROR", failure);
    return kFailed;
  }
  const Descriptor output(open(request.output.c_str(), O_RDONLY | O_CLOEXEC));
  if (output.Get() < 0) throw std::runtime_error("cannot read the filtered job: " + std::string(std::strerror(errno)));
  if (!Copy(output.Get(), STDOUT_FILENO, signals, "the filtered job to standard output")) {
    Message("INFO", "job cancelled while it was being written");
    return kFailed;
  }
  Message("INFO", std::to_string(result.stats.pagesSent) + " pages, " + std::to_string(result.stats.ticketsWritten) +
                      " print tickets validated, " + std::to_string(result.stats.imagesReplaced) +
                      " HD Photo images turned into JPEG");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must fail the write, not end the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argc > 0 ? argv[0] : "xpsfilter-cups");
    return kFailed;
  }
  try {
    host::cli::ShutdownSignals signals;
    return Run(argc, argv, signals);
  } catch (const std::bad_alloc&) {
    Message("ERROR", "out of memory");
  } catch (const std::exception& error) {
    Message("ERROR", error.what());
  }
  return kFailed;
}
