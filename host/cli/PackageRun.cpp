#include "host/cli/PackageRun.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "host/cli/CommandReport.h"
#include "host/cli/FilterRun.h"
#include "host/cli/HostError.h"

namespace host::cli {

PackageRunResult RunPackage(const PackageRunRequest& request, const ShutdownSignals& signals) {
  std::unique_ptr<FilterModule> module;
  PackageRunResult outcome;
  try {
    module = std::make_unique<FilterModule>(request.module.empty() ? FilterModule::DefaultPath() : request.module);
  } catch (const std::bad_alloc&) {
    outcome.failure = "out of memory";
    return outcome;
  } catch (const std::exception& error) {
    outcome.failure = error.what();
    return outcome;
  }
  // A part being read as XML (at open, or as the filter asks for it) stops at a signal too.
  PackageRunRequest stoppable = request;
  stoppable.limits.stopRequested = [&signals] { return signals.Received() != 0; };
  return RunPackage(*module, stoppable, &signals);
}

namespace {

using OutputMode = PackageRunRequest::OutputMode;

package::PackageOutput OutputOf(const PackageRunRequest& request) {
  if (request.outputMode == OutputMode::kFile) {
    return package::PackageOutput::File(request.output);
  }
  return package::PackageOutput::Unnamed(request.outputName, request.fallbackFolder);
}

// Standard output sent to the end of the input (>> in.xps) would change the input as it is read.
void RefuseStreamIntoInput(const PackageRunRequest& request) {
  struct stat input {}, stream {};
  if (fstat(request.outputStream, &stream) != 0) {
    throw package::PackageError("cannot write " + request.outputName + ": " + std::strerror(errno));
  }
  if (S_ISREG(stream.st_mode) && stat(request.input.c_str(), &input) == 0 && input.st_dev == stream.st_dev &&
      input.st_ino == stream.st_ino) {
    throw package::PackageError("the output " + request.outputName + " is the input file");
  }
}

// Fills `outcome`; throws what the package layer and the module throw.
void RunJob(FilterModule& module, const PackageRunRequest& request, const ShutdownSignals* signals,
            PackageRunResult& outcome) {
  const auto received = [signals] { return signals != nullptr ? signals->Received() : 0; };
  if (request.outputMode == OutputMode::kStream) {
    RefuseStreamIntoInput(request);
  }
  std::unique_ptr<package::PackageJob> job = package::PackageJob::Open(request.input, OutputOf(request), request.limits);
  JobSession session(request.printer, job->Reader(), job->Writer());
  if (request.onProgress) {
    job->OnProgress(request.onProgress);
  }
  if (request.onWarning) {
    job->OnWarning(request.onWarning);
  }
  FilterRunResult result;
  {
    memory::Ref<IPrintPipelineFilter> filter = module.CreateFilter();
    result = RunFilter(filter.Get(), session.Connections(), signals);
  }
  outcome.stats = job->Stats();
  if (result.signal == 0 && received() != 0) {
    result.signal = received();  // it came as the filter finished: still a stop
  }
  if (result.signal != 0) {
    outcome.signal = result.signal;
    return;
  }
  if (!result.Succeeded() || !session.ShutdownReasons().empty()) {
    outcome.failure = request.input.string() + ": " +
                      FailureLine(result, session.ShutdownReasons(), job->Error(), session.LastPart());
    return;
  }
  // Writing a large package takes long: a signal meanwhile still stops the job.
  job->Commit([&received] { return received() != 0; });
  outcome.stats = job->Stats();
  if (request.outputMode == OutputMode::kUnnamed) {
    outcome.finished = job->TakeOutput();
  } else if (request.outputMode == OutputMode::kStream) {
    const package::UniqueFd finished = job->TakeOutput();
    const package::StreamCopy copy =
        package::CopyStream(finished.Get(), request.outputStream, signals != nullptr ? signals->Descriptor() : -1,
                            "the output package", request.outputName);
    outcome.bytesStreamed = copy.bytes;
    if (copy.stopped) {
      outcome.signal = received();
      return;
    }
  }
  outcome.succeeded = true;
}

// The input as its user knows it: a spool's path means nothing to them.
std::string NameInput(std::string message, const PackageRunRequest& request) {
  if (request.inputName.empty()) {
    return message;
  }
  const std::string path = request.input.string();
  for (auto at = message.find(path); at != std::string::npos; at = message.find(path, at + request.inputName.size())) {
    message.replace(at, path.size(), request.inputName);
  }
  return message;
}

}  // namespace

PackageRunResult RunPackage(FilterModule& module, const PackageRunRequest& request, const ShutdownSignals* signals) {
  PackageRunResult outcome;
  try {
    RunJob(module, request, signals, outcome);
  } catch (const package::PackageStopped&) {
    outcome.signal = signals != nullptr ? signals->Received() : 0;
  } catch (const std::bad_alloc&) {
    outcome.failure = "out of memory";
  } catch (const std::exception& error) {
    // PackageError and HostError say what failed in their own words.
    outcome.failure = error.what();
  }
  outcome.failure = NameInput(std::move(outcome.failure), request);
  return outcome;
}

}  // namespace host::cli
