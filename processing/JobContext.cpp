#include "processing/JobContext.h"

#include <utility>

#include "common/FailureConvention.h"
#include "processing/Impersonation.h"

namespace {
constexpr DWORD kPrintTicketProviderVersion = 1;
}  // namespace

JobContext::JobContext(IPipelineProperties* incoming) : properties(incoming) {
  try {
    ThrowIfFailed(properties->GetUserSecurityToken(&userToken));
    RunImpersonated(userToken, [&] {
      // Lent by the properties object for as long as it lives: not freed here.
      BSTR printerName = nullptr;
      ThrowIfFailed(properties->GetPrinterName(&printerName));
      ThrowIfFailed(PTOpenProvider(printerName, kPrintTicketProviderVersion, &ticketProvider));
    });
  } catch (...) {
    // Only the end of the impersonation can fail after the open. A context that is not
    // made is never ended, so the provider is closed here, or its handle would be lost
    // for as long as the service runs: as the user, as it was opened, and as the thread
    // is when even that cannot begin.
    if (ticketProvider != nullptr) {
      const HPTPROVIDER opened = std::exchange(ticketProvider, nullptr);
      bool closed = false;
      try {
        RunImpersonated(userToken, [&] {
          closed = true;
          static_cast<void>(PTCloseProvider(opened));
        });
      } catch (...) {
      }
      if (!closed) {
        static_cast<void>(PTCloseProvider(opened));
      }
    }
    RethrowAsHrError();
  }
}

JobContext::~JobContext() {
  try {
    End();
  } catch (...) {
  }
}

void JobContext::End() {
  if (std::exchange(ended, true)) {
    return;
  }
  HRESULT failure = S_OK;
  try {
    RunImpersonated(userToken, [&] {
      if (ticketProvider != nullptr) {
        ThrowIfFailed(PTCloseProvider(std::exchange(ticketProvider, nullptr)));
      }
    });
  } catch (...) {
    failure = ResultFromCaughtException();
  }
  // The impersonation could not begin: the provider is closed all the same, on the
  // thread's own identity, and the failure to impersonate is what is reported.
  if (ticketProvider != nullptr) {
    static_cast<void>(PTCloseProvider(std::exchange(ticketProvider, nullptr)));
  }
  writer.Reset();
  reader.Reset();
  ticketCache.Clear();
  properties.Reset();
  if (FAILED(failure)) {
    throw hr_error(failure);
  }
}
