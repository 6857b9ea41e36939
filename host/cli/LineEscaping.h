// LineEscaping: one line of text from a job, safe to print where a user or the CUPS
// scheduler reads it, for the xpsfilter command's messages and the CUPS filter's alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host::cli {

// What ends a line that was cut.
inline constexpr std::string_view kLineCutMark = " [cut]";

// `prefix` (ours, written as it is) and `text` with every byte below 0x20, 0x7F, every byte
// that is not part of a well-formed UTF-8 character and every byte of a C1 control (U+0080
// to U+009F), of U+2028, U+2029 and of the bidirectional marks and controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) written as "\xNN", so that a part's
// name cannot break the line, drive a terminal or make the line read as other words. When
// the whole, with its newline, is longer than `maxLine` bytes, it is cut at a character
// (never inside an escape) and ended by kLineCutMark. `maxLine` leaves room for the prefix,
// the mark and the newline.
std::string EscapedLine(std::string_view prefix, std::string_view text, std::size_t maxLine);

}  // namespace host::cli
