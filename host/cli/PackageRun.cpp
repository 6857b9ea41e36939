/*
 * Carries one package from opening to commit and turns the ways it can end into a
 * PackageRunResult. The first overload only loads the module and hands over to the second, which
 * builds the job, the session and the filter in that order and releases them in reverse. Commit is
 * reached only with no signal received, no failing HRESULT and no shutdown reason from the filter.
 */
#include "host/cli/PackageRun.h"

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
  // The module is destroyed after this call, so the filter is released before its code may be
  // unloaded.
  return RunPackage(*module, request, &signals);
}

PackageRunResult RunPackage(FilterModule& module, const PackageRunRequest& request, const ShutdownSignals* signals) {
  const auto received = [signals] { return signals != nullptr ? signals->Received() : 0; };
  PackageRunResult outcome;
  try {
    // Declared before the session, which works on its reader and writer, so that it outlives the
    // session.
    std::unique_ptr<package::PackageJob> job = package::PackageJob::Open(request.input, request.output, request.limits);
    JobSession session(request.printer, job->Reader(), job->Writer());
    if (request.onProgress) {
      job->OnProgress(request.onProgress);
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
      return outcome;
    }
    // A filter can ask the pipeline to end the job and still return S_OK, so a shutdown reason
    // alone is a failure too.
    if (!result.Succeeded() || !session.ShutdownReasons().empty()) {
      outcome.failure = request.input.string() + ": " +
                        FailureLine(result, session.ShutdownReasons(), job->Error(), session.LastPart());
      return outcome;
    }
    // Writing a large package takes long: a signal meanwhile still stops the job.
    job->Commit([&received] { return received() != 0; });
    outcome.stats = job->Stats();
    outcome.succeeded = true;
  } catch (const package::PackageStopped&) {
    // Read again here, since a signal during Commit came after the check above.
    outcome.signal = received();
  } catch (const std::bad_alloc&) {
    outcome.failure = "out of memory";
  } catch (const std::exception& error) {
    // PackageError and HostError say what failed in their own words.
    outcome.failure = error.what();
  }
  return outcome;
}

}  // namespace host::cli
