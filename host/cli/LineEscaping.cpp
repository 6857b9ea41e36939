#include "host/cli/LineEscaping.h"

#include <algorithm>
#include <cstdio>

namespace host::cli {
namespace {

// The length of the well-formed UTF-8 character at the start of `text`, or 0 when its
// first byte does not start one (a stray continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF, a character cut short).
std::size_t CharacterLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

// Whether the character at the start of `text`, `length` bytes of well-formed UTF-8, is one
// that changes how the rest of a line is shown instead of showing itself (a terminal acts
// on U+009B as on ESC [).
bool ChangesTheLine(std::string_view text, std::size_t length) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (length == 2) return (at(0) == 0xC2 && at(1) <= 0x9F) || (at(0) == 0xD8 && at(1) == 0x9C);
  if (length != 3 || at(0) != 0xE2) return false;
  if (at(1) == 0x80) return at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xA8 && at(2) <= 0xAE);
  return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9;
}

}  // namespace

std::string EscapedLine(std::string_view prefix, std::string_view text, std::size_t maxLine) {
  std::string line;
  line.reserve(std::min(maxLine, prefix.size() + 1 + text.size() * 4));
  line.append(prefix);
  const std::size_t room = maxLine - 1;  // the newline
  std::size_t cutAt = line.size();  // the last character's end that leaves room for the mark
  bool cut = false;
  // A character that changes the line has each of its bytes escaped: its first here, the
  // rest as the continuation bytes they then are, so that a cut falls between escapes.
  while (!text.empty()) {
    char escaped[5];
    std::string_view token;
    std::size_t consumed = CharacterLength(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    if (consumed != 0 && byte >= 0x20 && byte != 0x7F && !ChangesTheLine(text, consumed)) {
      token = text.substr(0, consumed);
    } else {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      token = std::string_view(escaped, 4);
      consumed = 1;
    }
    if (line.size() + token.size() > room) {
      cut = true;
      break;
    }
    line.append(token);
    if (line.size() + kLineCutMark.size() <= room) cutAt = line.size();
    text.remove_prefix(consumed);
  }
  if (cut) {
    line.resize(cutAt);
    line.append(kLineCutMark);
  }
  line.push_back('\n');
  return line;
}

}  // namespace host::cli
