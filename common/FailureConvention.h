// The one catch helper: turns whatever is being handled into the HRESULT the failure
// convention gives.
#pragma once

#include "common/HrError.h"

// Call only from inside a catch handler (it rethrows the exception being handled):
// std::bad_alloc gives E_OUTOFMEMORY, hr_error its code, any other std::exception
// E_FAIL, anything else (com_error included) E_UNEXPECTED.
HRESULT ResultFromCaughtException() noexcept;

// The same mapping, raised again as hr_error: for internal steps that may let only
// hr_error out. An hr_error is rethrown as it is, keeping where it was raised.
[[noreturn]] void RethrowAsHrError();
