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
#include "host/package/UnnamedFiles.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr std::chrono::milliseconds kSchedulerReadLimit{2000};
constexpr char kNothingWritten[] = "job cancelled; nothing written";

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
  for (const std::string& line : prepared.warnings) messages.Write("WARNING", line);
  for (const std::string& line : prepared.debug) messages.Write("DEBUG", line);

  host::cli::PackageRunRequest request;
  // A package is read out of order: standard input goes to a file first. That file, and the
  // filtered package before it is copied out, have no name, so that nothing of the job is
  // left in the temporary folder however the filter ends (SIGKILL included).
  host::package::SpooledInput spool;
  if (argc == 7) {
    request.input = argv[6];
  } else {
    spool = host::package::SpoolInput(STDIN_FILENO, signals.Descriptor(), "the job from standard input");
    if (spool.stopped) {
      messages.Write("INFO", kNothingWritten);
      return kFailed;
    }
    request.input = spool.path;
    request.inputName = "the job on standard input";
  }
  request.outputMode = host::cli::PackageRunRequest::OutputMode::kStream;
  request.outputStream = STDOUT_FILENO;
  request.outputName = "standard output";

  messages.Write("INFO",
                 "Validating print tickets for \"" + prepared.printer + "\" and turning HD Photo images into JPEG");
  request.printer.printer = prepared.printer;
  request.printer.userTicketText = prepared.userTicket;
  request.printer.jobUser = argv[2];
  if (const std::optional<std::uint32_t> id = host::cups::JobIdFromArgument(argv[1])) request.printer.jobId = *id;
  std::atomic<std::uint64_t> pagesReported{0};
  const bool countsPages = host::cups::PrinterReceivesFilterOutput(std::getenv("FINAL_CONTENT_TYPE"));
  if (!countsPages) messages.Write("DEBUG", "pages are counted by the filters after this one");
  request.onProgress = [&](const host::package::PackageStats& stats) {
    if (!countsPages) return;
    for (std::uint64_t page = pagesReported.load(); page < stats.pagesSent; page = ++pagesReported) {
      messages.Write("PAGE", std::to_string(page + 1) + " " + std::to_string(options.copies));
    }
  };
  // A fault in the package that the job went past: what is printed differs from what was sent.
  request.onWarning = [&](const std::string& line) { messages.Write("WARNING", line); };
  const host::cli::PackageRunResult result = host::cli::RunPackage(request, signals);
  if (result.signal != 0) {
    if (result.bytesStreamed == 0) {
      messages.Write("INFO", kNothingWritten);
    } else {
      // What has left cannot be called back: whoever reads it must know it is cut short.
      messages.Write("ERROR", "job cancelled while it was being written: the output is incomplete (" +
                                  std::to_string(result.bytesStreamed) + " of " +
                                  std::to_string(result.stats.bytesOut) + " bytes written)");
    }
    return kFailed;
  }
  if (!result.succeeded) {
    messages.Write("ERROR", result.failure);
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
  int status = kFailed;
  try {
    host::cli::ShutdownSignals signals;
    status = Run(argc, argv, signals, *messages);
  } catch (const std::bad_alloc&) {
    messages->Write("ERROR", "out of memory");
  } catch (const std::exception& error) {
    messages->Write("ERROR", error.what());
  }
  // The scheduler must read our ERROR line before it sees us end, or the queue shows its
  // "Filter failed" instead.
  if (status != 0) messages->WaitUntilRead(kSchedulerReadLimit);
  return status;
}
