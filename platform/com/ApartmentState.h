// The calling thread's COM apartment, as the rest of the COM runtime asks for it.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::com {

// True while the calling thread has joined an apartment (CoInitializeEx) that it has
// not left again.
bool ThreadIsInApartment() noexcept;

// The calling thread's apartment, from its first join to its last leave: a number no
// other apartment of any thread has had or will have in this process; 0 when in none.
std::uint64_t ThisApartment() noexcept;

// Runs `ending` on this thread when its apartment ends, at the CoUninitialize that leaves
// it for the last time; the latest registered runs first. It must not throw. A thread
// that exits without leaving runs none of them, so what one ends must also end with the
// thread. Throws std::logic_error outside an apartment, std::bad_alloc.
void AtApartmentEnd(std::function<void()> ending);

}  // namespace platform::com
