// PackageRun: one XPS file through the filter module into another, as both commands run a job.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "host/cli/FilterModule.h"
#include "host/cli/JobSession.h"
#include "host/cli/ShutdownSignals.h"
#include "host/package/PackageJob.h"

namespace host::cli {

struct PackageRunRequest {
  std::filesystem::path input;   // a file, or a package::SpooledInput's path
  // The input in messages when it is not `input` itself ("standard input" for a spool): it
  // takes the place of every mention of `input` in the failure.
  std::string inputName;
  std::filesystem::path output;  // outputMode kFile: replaced only when the job succeeds
  enum class OutputMode {
    kFile,
    // Copied, once the job has succeeded, to `outputStream` (not owned: a FIFO, a character
    // device, standard output), which is given nothing when the job fails or is stopped.
    kStream,
    // Kept in a file with no name, handed back as PackageRunResult::finished.
    kUnnamed,
  };
  OutputMode outputMode = OutputMode::kFile;
  int outputStream = -1;
  std::string outputName;  // kStream, kUnnamed: the output in messages ("standard output")
  // kStream, kUnnamed: where the unnamed file is made when the temporary folder can hold
  // none (the FIFO's own folder, say); empty for none.
  std::filesystem::path fallbackFolder;
  PrinterChoice printer;
  std::filesystem::path module;  // empty: FilterModule::DefaultPath()
  // Called on the filter's thread after each part is sent.
  std::function<void(const package::PackageStats&)> onProgress;
  // Called with each fault in the input that the job went past, one line of the package's
  // words (not escaped, not bounded: the caller's stream decides how lines are written);
  // first those found as the package is opened, then on the filter's thread as parts are read.
  std::function<void(const std::string&)> onWarning;
  package::PackageLimits limits;
};

struct PackageRunResult {
  bool succeeded = false;
  int signal = 0;        // SIGINT or SIGTERM when one stopped the job, else 0
  std::string failure;   // one line saying why, when the job neither succeeded nor was stopped
  package::PackageStats stats;
  // kStream: the bytes that reached the stream: all of them (stats.bytesOut) when the job
  // succeeded, fewer when a signal or a failure cut the copy short, none before it began.
  std::uint64_t bytesStreamed = 0;
  // kUnnamed, when the job succeeded: the package, open for reading at its start.
  package::UniqueFd finished;
};

// Loads the module, opens the package, runs the filter (shut down when `signals` sees a
// signal) and commits the output only when everything succeeded: a failed or stopped job
// leaves no output (and writes nothing to a stream). A stream that is the input file
// (standard output appending to it) is refused before the job runs. Every failure, whether of the package, the module, the printer or the
// filter, comes back as `failure`; nothing is thrown.
PackageRunResult RunPackage(const PackageRunRequest& request, const ShutdownSignals& signals);

// The same through a module already loaded (`request.module` is not looked at), as a
// host that runs many jobs keeps it: any number of jobs may share it at once, each with
// a filter of its own. `signals` may be null: then nothing but the job's end stops it.
PackageRunResult RunPackage(FilterModule& module, const PackageRunRequest& request, const ShutdownSignals* signals);

}  // namespace host::cli
