// The calling thread's COM apartment, as the rest of the COM runtime asks for it.
#pragma once

namespace platform::com {

// True while the calling thread has joined an apartment (CoInitializeEx) that it has
// not left again.
bool ThreadIsInApartment() noexcept;

}  // namespace platform::com
