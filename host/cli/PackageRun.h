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
  std::filesystem::path input;
  std::filesystem::path output;  // replaced only when the job succeeds
  PrinterChoice printer;
  std::filesystem::path module;  // empty: FilterModule::DefaultPath()
  // Called on the filter's thread after each part is sent.
  std::function<void(const package::PackageStats&)> onProgress;
  package::PackageLimits limits;
};

struct PackageRunResult {
  bool succeeded = false;
  int signal = 0;        // SIGINT or SIGTERM when one stopped the job, else 0
  std::string failure;   // one line saying why, when the job neither succeeded nor was stopped
  package::PackageStats stats;
};

// Loads the module, opens the package, runs the filter (shut down when `signals` sees a
// signal) and commits the output only when everything succeeded: a failed or stopped job
// leaves no output. Every failure, whether of the package, the module, the printer or the
// filter, comes back as `failure`; nothing is thrown.
PackageRunResult RunPackage(const PackageRunRequest& request, const ShutdownSignals& signals);

// The same through a module already loaded (`request.module` is not looked at), as a
// host that runs many jobs keeps it: any number of jobs may share it at once, each with
// a filter of its own. `signals` may be null: then nothing but the job's end stops it.
PackageRunResult RunPackage(FilterModule& module, const PackageRunRequest& request, const ShutdownSignals* signals);

}  // namespace host::cli
