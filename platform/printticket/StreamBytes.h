// Reading a stream from its position to its end within a limit, and writing bytes at its position.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/Stream.h"

namespace platform::printticket {

// Reads everything from the current position on. Stops after limit + 1 bytes and sets
// *overLimit, so a huge stream is never read whole. A failing Read's code is returned.
HRESULT ReadToEnd(IStream* stream, size_t limit, std::string* bytes, bool* overLimit);

// Writes all bytes at the current position; a failing or stalled Write gives its code
// (STG_E_MEDIUMFULL when it writes nothing without failing).
HRESULT WriteAll(IStream* stream, std::string_view bytes);

}  // namespace platform::printticket
