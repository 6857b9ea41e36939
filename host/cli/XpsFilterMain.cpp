// xpsfilter [options] IN.xps OUT.xps: one XPS file through the filter module, as a print
// filter pipeline would run it, into a new XPS file. "-" reads standard input or writes
// standard output; a FIFO or a character device is written as a stream, a link's target
// replaced, as cp does.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "host/cli/CommandReport.h"
#include "host/cli/JobSession.h"
#include "host/cli/PackageRun.h"
#include "host/cli/ShutdownSignals.h"
#include "host/package/OutputTarget.h"
#include "host/package/UnnamedFiles.h"

namespace {

namespace fs = std::filesystem;

// The process ends with 0 for a finished job, 1 for one that failed or was stopped, and 2 for a
// command line that could not be used.
constexpr int kJobFailed = 1;
constexpr int kUsageError = 2;
constexpr char kModuleVariable[] = "XPSFILTER_MODULE";

struct Options {
  std::string input;
  std::string output;
  host::cli::PrinterChoice printer;
  std::string module;
  bool quiet = false;
  host::package::PackageLimits limits;
  host::package::ClosedStandardStreams closed;
};

int Fail(const std::string& message) {
  std::fputs(host::cli::ErrorLine(message).c_str(), stderr);
  return kJobFailed;
}

constexpr char kStandardStream[] = "-";
constexpr char kStandardInput[] = "standard input";
constexpr char kStandardOutput[] = "standard output";

// What can be known about a file output before the job runs, so that a job is not run only
// to find at the end that its result has nowhere to go. `file` is the name with its links
// followed.
std::optional<std::string> OutputProblem(const fs::path& output, const fs::path& file) {
  std::error_code error;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, error)) {
    return "cannot write " + output.string() + ": no folder " + folder.string();
  }
  if (access(folder.c_str(), W_OK) != 0) {
    return "cannot write " + output.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

// Standard input that is a file the output names too: the job would change its own input.
bool InputIsOutput(const std::optional<host::package::OutputTarget>& target) {
  struct stat input {}, output {};
  if (fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode)) {
    return false;
  }
  const bool found = target ? lstat(target->path.c_str(), &output) == 0 : fstat(STDOUT_FILENO, &output) == 0;
  return found && output.st_dev == input.st_dev && output.st_ino == input.st_ino;
}

std::string StopLine(int signal, const std::string& what) {
  return std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + "; " + what;
}

int Run(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  namespace package = host::package;
  using OutputMode = host::cli::PackageRunRequest::OutputMode;
  host::cli::PackageRunRequest request;
  request.input = options.input;
  request.output = options.output;
  request.printer = options.printer;
  request.module = options.module;
  request.limits = options.limits;
  const bool toStandardOutput = options.output == kStandardStream;
  std::optional<package::OutputTarget> target;
  if (options.input == kStandardStream && options.closed.input) {
    return Fail("cannot read standard input: it is closed");
  }
  // Nobody types a package: a "-" left there by mistake would wait for it without a word.
  if (options.input == kStandardStream && isatty(STDIN_FILENO)) {
    return Fail("standard input is a terminal; not reading an XPS package from it (redirect it or name a file)");
  }
  if (toStandardOutput) {
    if (options.closed.output) {
      return Fail("cannot write standard output: it is closed");
    }
    // As compressors do: a package is no use on a terminal, and would garble it.
    if (isatty(STDOUT_FILENO)) {
      return Fail("standard output is a terminal; not writing an XPS package to it (redirect it or name a file)");
    }
    request.outputMode = OutputMode::kStream;
    request.outputStream = STDOUT_FILENO;
    request.outputName = kStandardOutput;
  } else {
    try {
      target = package::ResolveOutput(options.output);
    } catch (const std::exception& error) {
      return Fail(error.what());
    }
    if (target->kind == package::OutputTarget::Kind::kFile) {
      if (auto problem = OutputProblem(options.output, target->path)) {
        return Fail(*problem);
      }
    } else {
      request.outputMode = OutputMode::kStream;
      request.outputName = options.output;
      request.fallbackFolder = target->path.has_parent_path() ? target->path.parent_path() : fs::path(".");
    }
  }
  if (options.input == kStandardStream && InputIsOutput(target)) {
    return Fail("the output " + (toStandardOutput ? std::string(kStandardOutput) : options.output) +
                " is the input file");
  }
  std::optional<host::cli::ProgressBar> progress;
  if (!options.quiet && isatty(STDERR_FILENO)) {
    progress.emplace(stderr);
    request.onProgress = [&](const host::package::PackageStats& stats) { progress->Update(stats); };
  }
  // Quiet too: what was printed is not quite what the input holds, and the user must know.
  request.onWarning = [&](const std::string& text) {
    const std::string line = host::cli::WarningLine(text);
    if (progress) {
      progress->Print(line);
    } else {
      std::fputs(line.c_str(), stderr);
    }
  };
  host::cli::PackageRunResult result;
  package::SpooledInput spool;
  package::UniqueFd stream;
  try {
    // Installed before anything is read or opened: a signal while standard input is read,
    // while a FIFO waits for its reader or during set-up must not end the process before
    // the job's temporary files are gone.
    host::cli::ShutdownSignals signals;
    if (options.input == kStandardStream) {
      spool = package::SpoolInput(STDIN_FILENO, signals.Descriptor(), kStandardInput);
      if (spool.stopped) {
        return Fail(StopLine(signals.Received(), "no output written"));
      }
      request.input = spool.path;
      request.inputName = kStandardInput;
    }
    if (request.outputMode == OutputMode::kStream && !toStandardOutput) {
      // Opened before the job runs, as cp opens its target: a reader waiting on the FIFO
      // sees its end, empty, when the job fails.
      stream = package::OpenStreamForWriting(options.output, signals.Descriptor());
      if (!stream) {
        return Fail(StopLine(signals.Received(), "no output written"));
      }
      request.outputStream = stream.Get();
    }
    result = host::cli::RunPackage(request, signals);
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
  if (progress) progress->Finish();

  if (result.signal != 0) {
    if (result.bytesStreamed != 0) {
      // What has left cannot be called back: whoever reads it must know it is cut short.
      return Fail(StopLine(result.signal, "the output " + request.outputName + " is incomplete (" +
                                              host::cli::GroupedNumber(result.bytesStreamed) + " of " +
                                              host::cli::GroupedNumber(result.stats.bytesOut) + " bytes written)"));
    }
    return Fail(StopLine(result.signal, "no output written"));
  }
  if (!result.succeeded) {
    return Fail(result.failure);
  }
  if (!options.quiet) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const std::string input = request.inputName.empty() ? options.input : request.inputName;
    const std::string output = toStandardOutput ? kStandardOutput : options.output;
    // Standard output may be the package itself: the summary goes beside the progress then.
    std::fputs(host::cli::FormatSummary(input, output, result.stats, elapsed).c_str(),
               toStandardOutput ? stderr : stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.closed = host::package::HoldClosedStandardDescriptors();
  CLI::App app{"Runs an XPS print job through the XPS print filter: print tickets validated for the printer, "
               "HD Photo images turned into JPEG.",
               "xpsfilter"};
  app.add_option("input", options.input, "the XPS job to read (-: standard input)")->required();
  app.add_option("output", options.output,
                 "the XPS file to write (replaced only when the job succeeds; a link's target is; a FIFO or a "
                 "character device is given the finished job; -: standard output)")
      ->required();
  app.add_option("--printer", options.printer.printer, "the printer the job is for")->capture_default_str();
  app.add_option("--printer-dir", options.printer.printerDirectory,
                 "the printer directory: one folder per printer with capabilities.xml and default-ticket.xml")
      ->check(CLI::ExistingDirectory);
  app.add_option("--user-ticket", options.printer.userTicket,
                 "the user's print ticket (default: the printer's default ticket)")
      ->check(CLI::ExistingFile);
  app.add_option("--module", options.module,
                 "the filter module (default: libxpsfilter.so beside this command)")
      ->envname(kModuleVariable);
  host::package::PackageLimits& limits = options.limits;
  app.add_option("--max-part-size", limits.maxPartSize, "bytes one part of the input may expand to")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-total-size", limits.maxTotalSize, "bytes the whole input may expand to")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-ratio", limits.maxCompressionRatio,
                 "how many times its compressed size a part of the input may expand to")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-markup-size", limits.maxMarkupSize, "bytes a page or other XML part may expand to")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_flag("-q,--quiet", options.quiet, "no progress and no summary; errors and warnings only");
  app.set_version_flag("--version", "xpsfilter 1.0");
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return std::string("xpsfilter: ") + error.what() + "\nRun with --help for more information.\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : kUsageError;
  }
  return Run(options);
}
