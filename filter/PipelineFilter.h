// PipelineFilter: the filter object that the print filter pipeline drives.
#pragma once

#include <atomic>

#include "common/ComObject.h"
#include "common/ComPtr.h"
#include "pipeline/FilterPipeline.h"
#include "server/ModuleLock.h"

// Keeps the pipeline's connections from InitializeFilter and runs a whole job inside
// StartOperation. ShutdownOperation may come from any thread at any time; it only sets
// a flag that the run reads before each part and once more at its end.
class PipelineFilter final : public ComObject<IPrintPipelineFilter, IID_IPrintPipelineFilter> {
 public:
  PipelineFilter() noexcept = default;

  HRESULT InitializeFilter(IInterFilterCommunicator* communicator, IPrintPipelinePropertyBag* propertyBag,
                           IPrintPipelineManagerControl* managerControl) noexcept override;
  HRESULT ShutdownOperation() noexcept override;
  HRESULT StartOperation() noexcept override;

 private:
  // The run proper: properties, job context, the dispatch loop. Returns the run's
  // result by the failure convention; reporting it is StartOperation's business.
  HRESULT RunJob() noexcept;

  // Declaration order is release order, reversed: the connections go first, then the
  // module lock count falls.
  ModuleLock moduleLock;
  std::atomic<LONG> shutdownRequested{0};
  ComPtr<IPrintPipelineManagerControl> managerControl;
  ComPtr<IPrintPipelinePropertyBag> propertyBag;
  ComPtr<IXpsDocumentProvider> reader;
  ComPtr<IXpsDocumentConsumer> writer;
};

// Creates a filter with one reference, owned by the caller. E_INVALIDARG for a null
// out-parameter, E_OUTOFMEMORY (out-parameter untouched) when it cannot be allocated.
HRESULT CreatePipelineFilter(PipelineFilter** filter) noexcept;
