// FilterRun: one job through a filter, as the pipeline runs it: initialise, start on a thread
// of its own, shut down on a signal.
#pragma once

#include <functional>

#include "host/cli/ShutdownSignals.h"
#include "pipeline/FilterPipeline.h"

namespace host::cli {

struct PipelineConnections {
  IInterFilterCommunicator* communicator = nullptr;
  IPrintPipelinePropertyBag* bag = nullptr;
  IPrintPipelineManagerControl* control = nullptr;
};

struct FilterRunResult {
  HRESULT initialize = S_OK;
  HRESULT start = S_OK;  // not run (S_OK) when InitializeFilter failed
  // The signal that made the host call ShutdownOperation, or 0. A filter that was shut
  // down may still return S_OK from StartOperation: its output is incomplete all the same.
  int signal = 0;

  bool Succeeded() const { return SUCCEEDED(initialize) && SUCCEEDED(start) && signal == 0; }
};

// InitializeFilter on the calling thread; then StartOperation on a new thread, while the
// calling thread watches `signals` (may be null) and calls ShutdownOperation when one
// arrives. `afterShutdown`, when given, runs right after that call, on the watching thread.
// Returns once StartOperation has returned.
FilterRunResult RunFilter(IPrintPipelineFilter* filter, const PipelineConnections& connections,
                          const ShutdownSignals* signals, const std::function<void()>& afterShutdown = {});

}  // namespace host::cli
