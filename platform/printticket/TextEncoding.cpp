// UTF-8 and UTF-16 conversion.
#include "TextEncoding.h"

namespace platform::printticket {
namespace {

// Converts by way of code points: each input sequence is decoded to one char32_t, then re-encoded
// by AppendUtf8 or AppendUtf16, which do no checks and rely on the decoding side for scalar
// values. DecodeUtf8 holds the validity rules for UTF-8 and serves both the lenient conversion and
// the strict scan. UTF-16 input with a lone surrogate fails as a whole, while bad UTF-8 bytes are
// replaced.
constexpr char16_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC gives E2 82 AC: 4, 6 and 6 bits under the lead and continuation markers.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // U+1F600 leaves 0xF600, whose high ten bits 0x3D and low ten 0x200 give D83D DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// The length of the well-formed UTF-8 sequence at text[i] (shortest form, a scalar
// value), with its code point in *c; 0 when there is none.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* c) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    length = 1, *c = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, *c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, *c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, *c = lead & 0x07, minimum = 0x10000;
  }
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    *c = (*c << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the last code point and
  // surrogates such as ED A0 80.
  if (*c < minimum || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: a sequence of up to three bytes gives one unit, four bytes give two, and
  // a bad byte gives one.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const size_t length = DecodeUtf8(text, i, &c);
    if (length == 0) {
      out += kReplacement;
      // Steps one byte only, so a valid character after a broken sequence survives: E2 82 41
      // becomes two U+FFFD and an A.
      ++i;
      continue;
    }
    AppendUtf16(out, c);
    i += length;
  }
  return out;
}

std::optional<size_t> FirstInvalidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Markup is mostly ASCII: those bytes need no decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const size_t length = DecodeUtf8(text, i, &c);
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

}  // namespace platform::printticket
