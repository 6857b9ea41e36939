#include "host/cli/PackageRun.h"

#include <memory>
#include <new>

#include "host/cli/CommandReport.h"
#include "host/cli/FilterModule.h"
#include "host/cli/FilterRun.h"
#include "host/cli/HostError.h"

namespace host::cli {

PackageRunResult RunPackage(const PackageRunRequest& request, const ShutdownSignals& signals) {
  PackageRunResult outcome;
  try {
    FilterModule module(request.module.empty() ? FilterModule::DefaultPath() : request.module);
    std::unique_ptr<package::PackageJob> job = package::PackageJob::Open(request.input, request.output, request.limits);
    JobSession session(request.printer, job->Reader(), job->Writer());
    if (request.onProgress) {
      job->OnProgress(request.onProgress);
    }
    FilterRunResult result;
    {
      memory::Ref<IPrintPipelineFilter> filter = module.CreateFilter();
      result = RunFilter(filter.Get(), session.Connections(), &signals);
    }
    outcome.stats = job->Stats();
    if (result.signal == 0 && signals.Received() != 0) {
      result.signal = signals.Received();  // it came as the filter finished: still a stop
    }
    if (result.signal != 0) {
      outcome.signal = result.signal;
      return outcome;
    }
    if (!result.Succeeded() || !session.ShutdownReasons().empty()) {
      outcome.failure = request.input.string() + ": " +
                        FailureLine(result, session.ShutdownReasons(), job->Error(), session.LastPart());
      return outcome;
    }
    // Writing a large package takes long: a signal meanwhile still stops the job.
    job->Commit([&signals] { return signals.Received() != 0; });
    outcome.stats = job->Stats();
    outcome.succeeded = true;
  } catch (const package::PackageStopped&) {
    outcome.signal = signals.Received();
  } catch (const std::bad_alloc&) {
    outcome.failure = "out of memory";
  } catch (const std::exception& error) {
    // PackageError and HostError say what failed in their own words.
    outcome.failure = error.what();
  }
  return outcome;
}

}  // namespace host::cli
