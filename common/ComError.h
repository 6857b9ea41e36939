// com_error: the COM support's own error, raised by a smart pointer used while null and by
// a failed string copy.
#pragma once

#include "platform/com/HResult.h"

// Deliberately not a std::exception: the failure convention has no typed clause for it,
// so wherever it is caught it becomes E_UNEXPECTED, not the code it carries.
class com_error {
 public:
  explicit com_error(HRESULT code) noexcept : hr(code) {}
  HRESULT Error() const noexcept { return hr; }

 private:
  HRESULT hr;
};
