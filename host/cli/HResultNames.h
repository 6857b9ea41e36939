// HResultNames: an HRESULT as a person reads it in a message, "0x8007000E E_OUTOFMEMORY".
#pragma once

#include <string>

#include "platform/com/HResult.h"

namespace host::cli {

// The symbolic name of a code the platform or the filter gives, or null for one it does
// not know. Win32 errors wrapped by HRESULT_FROM_WIN32 are named after the error.
const char* HResultName(HRESULT code);

// The code in hexadecimal (eight upper-case digits) followed by its name when it has one.
std::string DescribeHResult(HRESULT code);

}  // namespace host::cli
