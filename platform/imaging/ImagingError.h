// Failures inside the imaging component: one exception carrying an HRESULT, and the catch helper.
#pragma once

#include <stdexcept>

#include "platform/com/HResult.h"

namespace platform::imaging {

class ImagingError : public std::runtime_error {
 public:
  ImagingError(HRESULT code, const char* what) : std::runtime_error(what), code_(code) {}
  HRESULT code() const noexcept { return code_; }

 private:
  HRESULT code_;
};

[[noreturn]] void Fail(HRESULT code, const char* what);

inline void ThrowIfFailed(HRESULT code, const char* what) {
  if (FAILED(code)) Fail(code, what);
}

// Maps the exception in flight to an HRESULT: allocation failure E_OUTOFMEMORY, an
// ImagingError its code, another standard exception E_FAIL, anything else E_UNEXPECTED.
// Call only from inside a catch block.
HRESULT CurrentExceptionToHResult() noexcept;

// Runs `body` and turns whatever it throws into an HRESULT; the one way in from COM.
template <typename Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return CurrentExceptionToHResult();
  }
}

}  // namespace platform::imaging
