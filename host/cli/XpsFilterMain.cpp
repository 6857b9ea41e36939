// xpsfilter [options] IN.xps OUT.xps: one XPS file through the filter module, as a print
// filter pipeline would run it, into a new XPS file.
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
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "xpsfilter: %s\n", message.c_str());
  return kJobFailed;
}

// What can be known about the output before the job runs, so that a job is not run only
// to find at the end that its result has nowhere to go.
std::optional<std::string> OutputProblem(const fs::path& output) {
  std::error_code error;
  if (fs::is_directory(output, error)) {
    return "cannot write " + output.string() + ": it is a directory";
  }
  // A bare name such as out.xps has an empty parent path; "." stands in for it, or the folder test
  // below would fail.
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, error)) {
    return "cannot write " + output.string() + ": no folder " + folder.string();
  }
  if (access(folder.c_str(), W_OK) != 0) {
    return "cannot write " + output.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

// Returns the exit code of the process. The clock starts before the output check, so the time in
// the summary covers loading, filtering and commit.
int Run(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  if (auto problem = OutputProblem(options.output)) {
    return Fail(*problem);
  }
  std::optional<host::cli::ProgressBar> progress;
  // The empty braces are onProgress: with no callback, RunPackage sets none. An empty
  // options.module becomes an empty path, which stands for the default module.
  host::cli::PackageRunRequest request{options.input, options.output, options.printer, options.module, {},
                                       options.limits};
  // A bar redrawn in place would fill a log file with fragments, so it needs a terminal. It goes
  // to stderr and leaves stdout to the summary.
  if (!options.quiet && isatty(STDERR_FILENO)) {
    progress.emplace(stderr);
    // Runs on the filter's thread; progress is declared before request and so outlives the
    // callback that refers to it.
    request.onProgress = [&](const host::package::PackageStats& stats) { progress->Update(stats); };
  }
  host::cli::PackageRunResult result;
  try {
    // Installed before the package is opened: a signal during set-up must not end the
    // process before the package's temporary files are gone.
    host::cli::ShutdownSignals signals;
    result = host::cli::RunPackage(request, signals);
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
  // Comes before the messages below, which would otherwise start on the bar's line.
  if (progress) progress->Finish();

  // Tested before succeeded, since a stopped job has succeeded false and an empty failure text.
  // Only SIGINT and SIGTERM are watched, so what is not the first is the second.
  if (result.signal != 0) {
    return Fail(std::string("stopped by ") + (result.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                "; no output written");
  }
  if (!result.succeeded) {
    return Fail(result.failure);
  }
  if (!options.quiet) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::fputs(host::cli::FormatSummary(options.input, options.output, result.stats, elapsed).c_str(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Runs an XPS print job through the XPS print filter: print tickets validated for the printer, "
               "HD Photo images turned into JPEG.",
               "xpsfilter"};
  app.add_option("input", options.input, "the XPS job to read")->required();
  app.add_option("output", options.output, "the XPS file to write (replaced only when the job succeeds)")->required();
  app.add_option("--printer", options.printer.printer, "the printer the job is for")->capture_default_str();
  // The path checks run during parsing, so a missing directory or ticket file ends with code 2
  // before the job starts.
  app.add_option("--printer-dir", options.printer.printerDirectory,
                 "the printer directory: one folder per printer with capabilities.xml and default-ticket.xml")
      ->check(CLI::ExistingDirectory);
  app.add_option("--user-ticket", options.printer.userTicket,
                 "the user's print ticket (default: the printer's default ticket)")
      ->check(CLI::ExistingFile);
  // The variable counts only when the option is absent; with neither, module stays empty and the
  // library beside the program is used.
  app.add_option("--module", options.module,
                 "the filter module (default: libxpsfilter.so beside this command)")
      ->envname(kModuleVariable);
  host::package::PackageLimits& limits = options.limits;
  // PositiveNumber refuses 0, so 0 cannot be used to mean no limit. Without the option the default
  // from PackageLimits stays, and the help text shows it.
  app.add_option("--max-part-size", limits.maxPartSize, "bytes one part of the input may expand to")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-total-size", limits.maxTotalSize, "bytes the whole input may expand to")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-ratio", limits.maxCompressionRatio,
                 "how many times its compressed size a part of the input may expand to")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--max-markup-size", limits.maxMarkupSize, "bytes a page or other XML part may expand to")
      ->capture_default_str()->check(CLI::PositiveNumber);
  app.add_flag("-q,--quiet", options.quiet, "no progress and no summary; errors only");
  app.set_version_flag("--version", "xpsfilter 1.0");
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return std::string("xpsfilter: ") + error.what() + "\nRun with --help for more information.\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version also arrive as a ParseError, with code 0. exit prints the text and
    // returns the library's code; a nonzero one becomes 2.
    const int code = app.exit(error);
    return code == 0 ? 0 : kUsageError;
  }
  return Run(options);
}
