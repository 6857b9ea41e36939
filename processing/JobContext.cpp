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
  writer.Reset();
  reader.Reset();
  ticketCache.Clear();
  properties.Reset();
  if (FAILED(failure)) {
    throw hr_error(failure);
  }
}
