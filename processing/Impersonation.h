// Impersonation of the job's user on the calling thread, always bracketed.
#pragma once

#include <type_traits>

#include "platform/com/Types.h"

// Puts the calling thread on `token` (a null token means the thread's own identity).
// A failing SetThreadToken raises hr_error with HRESULT_FROM_WIN32 of the last error;
// a failure that leaves no last error counts as success.
void BeginImpersonation(HANDLE token);
// Puts the calling thread back on its own identity; failures as BeginImpersonation. A
// failing SetThreadToken is tried once more before the failure is raised, so that the
// thread does not stay on the user's token when the platform can still put it back.
void EndImpersonation();

namespace impersonation_detail {
// For a way out that already carries a failure: that failure is the one that travels on,
// so a failure to end is dropped here.
void EndImpersonationQuietly() noexcept;
}  // namespace impersonation_detail

// Runs `body` under `token` and ends the impersonation on every way out. When the body
// raises, its failure travels on; when only the end fails, that failure is raised.
template <typename Body>
decltype(auto) RunImpersonated(HANDLE token, Body&& body) {
  BeginImpersonation(token);
  if constexpr (std::is_void_v<decltype(body())>) {
    try {
      body();
    } catch (...) {
      impersonation_detail::EndImpersonationQuietly();
      throw;
    }
    EndImpersonation();
  } else {
    auto result = [&] {
      try {
        return body();
      } catch (...) {
        impersonation_detail::EndImpersonationQuietly();
        throw;
      }
    }();
    EndImpersonation();
    return result;
  }
}
