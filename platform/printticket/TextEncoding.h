// UTF-8 and UTF-16 conversion for printer names and error messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::printticket {

// Null for text that is not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

// Invalid UTF-8 sequences become U+FFFD: messages quote outside input and must still
// come out as text.
std::u16string Utf8ToUtf16(std::string_view text);

// The offset of the first byte that starts no well-formed UTF-8 sequence (overlong
// forms and surrogates included); std::nullopt for valid UTF-8.
std::optional<size_t> FirstInvalidUtf8(std::string_view text);

}  // namespace platform::printticket
