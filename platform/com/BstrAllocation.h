// Allocating BSTRs inside the platform, past the SysAllocString failure switch.
#pragma once

#include "platform/com/Automation.h"

namespace platform::com {

// Copies `length` code units of `text` (zeros when `text` is null) into a new BSTR;
// null when memory runs out or the length cannot be stored. Unlike SysAllocStringLen
// it does not count as a SysAllocString call for the failure switches, so that the
// platform's own copies (VariantCopy) do not use up failures armed for the caller.
BSTR AllocateBstr(const OLECHAR* text, UINT length) noexcept;

}  // namespace platform::com
