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

// A thread left on the user's identity would run whatever comes next as that user (the
// rest of the job, the pipeline's next call on this thread): a failure to go back is
// reported, but the thread is put back all the same when a second try can do it.
void EndImpersonation() {
  try {
    SetCallingThreadToken(nullptr);
  } catch (...) {
    static_cast<void>(SetThreadToken(nullptr, nullptr));
    throw;
  }
}

void impersonation_detail::EndImpersonationQuietly() noexcept {
  try {
    EndImpersonation();
  } catch (...) {
  }
}
