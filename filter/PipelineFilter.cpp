#include "filter/PipelineFilter.h"

#include "common/FailureConvention.h"
#include "processing/JobContext.h"
#include "processing/PartDispatch.h"
#include "processing/PipelineProperties.h"
#include "platform/com/Com.h"

namespace {

constexpr HRESULT kRestartRequired = HRESULT_FROM_WIN32(ERROR_PRINT_JOB_RESTART_REQUIRED);
constexpr HRESULT kPrintCancelled = HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED);

// Holds `incoming` in `held` unless it is already the one held; the new pointer gains its
// reference before the old one is given back.
template <typename I>
void Hold(ComPtr<I>& held, I* incoming) {
  if (held.Get() != incoming) {
    held = ComPtr<I>(incoming);
  }
}

// Asks the communicator for one end of the part stream and keeps it as `I`. The held
// end is let go before the new one is asked for, so a failing QueryInterface leaves it
// empty.
template <typename I, typename Request>
HRESULT ConnectEnd(ComPtr<I>& held, REFIID riid, Request request) {
  ComPtr<IUnknown> delivered;
  RETURN_IF_FAILED(request(delivered.PutVoid()));
  if (!delivered) {
    throw com_error(E_POINTER);
  }
  held.Reset();
  return delivered->QueryInterface(riid, held.PutVoid());
}

}  // namespace

HRESULT CreatePipelineFilter(PipelineFilter** filter) noexcept try {
  if (filter == nullptr) {
    return E_INVALIDARG;
  }
  *filter = new PipelineFilter();
  return S_OK;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT PipelineFilter::InitializeFilter(IInterFilterCommunicator* communicator,
                                         IPrintPipelinePropertyBag* bag,
                                         IPrintPipelineManagerControl* control) noexcept try {
  if (communicator == nullptr || bag == nullptr || control == nullptr) {
    return E_INVALIDARG;
  }
  Hold(managerControl, control);
  Hold(propertyBag, bag);
  RETURN_IF_FAILED(ConnectEnd(reader, IID_IXpsDocumentProvider,
                              [&](void** out) { return communicator->RequestReader(out); }));
  return ConnectEnd(writer, IID_IXpsDocumentConsumer,
                    [&](void** out) { return communicator->RequestWriter(out); });
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT PipelineFilter::ShutdownOperation() noexcept {
  shutdownRequested.store(1);
  return S_OK;
}

HRESULT PipelineFilter::StartOperation() noexcept {
  const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(joined) && joined != RPC_E_CHANGED_MODE) {
    return joined;
  }

  HRESULT result = RunJob();
  if (FAILED(result)) {
    if (result == kRestartRequired) {
      if (managerControl) {
        managerControl->RequestShutdown(kRestartRequired, nullptr);
      }
    } else if (shutdownRequested.load() != 0) {
      // The pipeline asked us to stop; whatever failed on the way out is not news to it.
      result = S_OK;
    } else if (managerControl) {
      managerControl->RequestShutdown(kPrintCancelled, nullptr);
    }
  }

  if (writer) {
    writer->CloseSender();
  }
  if (SUCCEEDED(joined)) {
    CoUninitialize();
  }
  return result;
}

HRESULT PipelineFilter::RunJob() noexcept try {
  if (!reader || !writer) {
    return E_FAIL;
  }
  ComPtr<IPipelineProperties> properties = CreatePipelineProperties(propertyBag.Get());
  HRESULT result = S_OK;
  {
    JobContext context(properties.Get());
    context.shutdownRequested = &shutdownRequested;
    context.reader = reader;
    context.writer = writer;
    // On a failure the context is ended by its destructor on the way out; the loop's
    // failure is the one reported then, not a failure to end.
    result = ThrowIfFailed(ProcessParts(context));
    context.End();
  }
  properties.Reset();
  return result;
} catch (...) {
  return ResultFromCaughtException();
}
