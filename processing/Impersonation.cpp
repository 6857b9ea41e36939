#include "processing/Impersonation.h"

#include "common/HrError.h"
#include "platform/security/Security.h"

namespace {

void SetCallingThreadToken(HANDLE token) {
  if (!SetThreadToken(nullptr, token)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) {
      throw hr_error(HRESULT_FROM_WIN32(error));
    }
  }
}

}  // namespace

void BeginImpersonation(HANDLE token) { SetCallingThreadToken(token); }

void EndImpersonation() { SetCallingThreadToken(nullptr); }

void impersonation_detail::EndImpersonationQuietly() noexcept {
  try {
    EndImpersonation();
  } catch (...) {
  }
}
