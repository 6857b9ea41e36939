/*
 * Determines a page's encoding from its first bytes and lets callers address the markup by code
 * unit whatever that encoding is. DetectMarkupEncoding comes first; its answer, given to the
 * MarkupText constructor, fixes the unit width and, for Ansi, fills the lead-byte table. Scanning
 * reads the bytes in place through At, StartsWith and CharacterUnits, while Decode and Encode
 * convert only the ranges and names asked for: UTF-16 by hand, 8-bit encodings through the Windows
 * code-page functions. A failed conversion gives an empty text, except that lack of memory raises
 * std::bad_alloc.
 */
#include "images/MarkupText.h"

#include <new>

#include "platform/security/Security.h"

#include "platform/text/CodePage.h"

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower` must already be in lower case.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != lower[i]) {
      return false;
    }
  }
  return true;
}

// The encoding an 8-bit XML declaration names; empty when there is no declaration or it
// names none.
std::string_view DeclaredEncoding(std::string_view markup) {
  constexpr std::string_view kOpen = "<?xml";
  // The space after "<?xml" is required so that "<?xml-stylesheet" is not taken for the
  // declaration.
  if (markup.substr(0, kOpen.size()) != kOpen || markup.size() <= kOpen.size() || !IsXmlSpace(markup[kOpen.size()])) {
    return {};
  }
  // Keeps the search inside the declaration, so that the word "encoding" further on in the page is
  // not picked up. Without "?>" the whole markup is searched.
  const std::size_t close = markup.find("?>");
  const std::string_view declaration = markup.substr(0, close);
  std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) {
    return {};
  }
  // Past the eight letters of "encoding". Spaces may surround the '=', and either quote may be
  // used: "encoding = 'utf-8'" gives "utf-8".
  at += 8;
  while (at < declaration.size() && IsXmlSpace(declaration[at])) ++at;
  if (at >= declaration.size() || declaration[at] != '=') return {};
  ++at;
  while (at < declaration.size() && IsXmlSpace(declaration[at])) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  const char quote = declaration[at++];
  // The value ends at the same kind of quote that opened it.
  const std::size_t end = declaration.find(quote, at);
  if (end == std::string_view::npos) return {};
  return declaration.substr(at, end - at);
}

}  // namespace

// A byte-order mark outranks whatever the declaration says, so the marks are tested first.
MarkupEncoding DetectMarkupEncoding(std::string_view markup) {
  const auto starts = [&](std::string_view prefix) { return markup.substr(0, prefix.size()) == prefix; };
  // The length is passed explicitly because the pattern holds zero bytes, at which a plain literal
  // would be cut short.
  if (starts("\xFF\xFE") || starts(std::string_view("<\0?\0", 4))) {
    return MarkupEncoding::Utf16LE;
  }
  if (starts("\xFE\xFF") || starts(std::string_view("\0<\0?", 4))) {
    return MarkupEncoding::Utf16BE;
  }
  if (starts("\xEF\xBB\xBF")) {
    return MarkupEncoding::Utf8;
  }
  const std::string_view declared = DeclaredEncoding(markup);
  if (declared.empty() || EqualsIgnoringCase(declared, "utf-8") || EqualsIgnoringCase(declared, "utf8")) {
    return MarkupEncoding::Utf8;
  }
  return MarkupEncoding::Ansi;
}

// `size_` is computed from `width_`, which works because the class declares `width_` first. Seven
// bytes of UTF-16 give three units.
MarkupText::MarkupText(std::string_view bytes, MarkupEncoding encoding)
    : bytes_(bytes),
      encoding_(encoding),
      width_(encoding == MarkupEncoding::Utf16LE || encoding == MarkupEncoding::Utf16BE ? 2 : 1),
      size_(bytes.size() / width_) {
  // For the other encodings the table stays false and CharacterUnits returns 1 throughout.
  if (encoding == MarkupEncoding::Ansi) {
    const UINT codePage = GetACP();
    for (unsigned byte = 0x80; byte < 0x100; ++byte) {
      leadBytes_[byte] = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(byte)) != FALSE;
      doubleByte_ = doubleByte_ || leadBytes_[byte];
    }
  }
}

// There is no bounds check: `unit` must be below Size().
char16_t MarkupText::At(std::size_t unit) const {
  // Unsigned, so that a byte of 0x80 or more is not sign-extended into the upper half of the unit.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes_[at]); };
  switch (encoding_) {
    case MarkupEncoding::Utf16LE:
      return static_cast<char16_t>(byte(2 * unit) | (byte(2 * unit + 1) << 8));
    case MarkupEncoding::Utf16BE:
      return static_cast<char16_t>((byte(2 * unit) << 8) | byte(2 * unit + 1));
    default:
      return byte(unit);
  }
}

std::size_t MarkupText::CharacterUnits(std::size_t unit) const {
  // A lead byte in the last place counts as one unit, so that stepping never goes past Size().
  // UTF-8 needs no such care, since every byte of its multi-byte characters is 0x80 or more and
  // cannot look like an ASCII delimiter.
  if (doubleByte_ && unit + 1 < size_ && leadBytes_[static_cast<unsigned char>(bytes_[unit])]) {
    return 2;
  }
  return 1;
}

bool MarkupText::StartsWith(std::size_t unit, std::string_view ascii) const {
  if (unit + ascii.size() > size_) {
    return false;
  }
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (At(unit + i) != static_cast<unsigned char>(ascii[i])) {
      return false;
    }
  }
  return true;
}

// Needs begin <= end <= Size(). UTF-16 units are copied one by one in native order, surrogates
// included.
std::u16string MarkupText::Decode(std::size_t begin, std::size_t end) const {
  std::u16string text;
  if (width_ == 2) {
    text.reserve(end - begin);
    for (std::size_t unit = begin; unit < end; ++unit) {
      text.push_back(At(unit));
    }
    return text;
  }
  const UINT codePage = encoding_ == MarkupEncoding::Utf8 ? CP_UTF8 : CP_THREAD_ACP;
  const char* source = bytes_.data() + begin;
  const int length = static_cast<int>(end - begin);
  // The conversion function reports a zero length as an error, so an empty range is answered
  // before the call.
  if (length == 0) {
    return text;
  }
  // The first call only measures; the second fills the buffer.
  const int needed = MultiByteToWideChar(codePage, 0, source, length, nullptr, 0);
  if (needed <= 0) {
    // Must directly follow the failed conversion, before another call can replace the last error.
    ThrowIfConversionLackedMemory();
    return text;
  }
  text.resize(static_cast<std::size_t>(needed));
  if (MultiByteToWideChar(codePage, 0, source, length, text.data(), needed) != needed) {
    ThrowIfConversionLackedMemory();
    // A second call that disagrees with the measured size leaves no partial text behind.
    text.clear();
  }
  return text;
}

void ThrowIfConversionLackedMemory() {
  if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) {
    throw std::bad_alloc();
  }
}

std::string MarkupText::Encode(std::u16string_view text) const {
  std::string encoded;
  if (width_ == 2) {
    encoded.reserve(2 * text.size());
    // No byte-order mark is added, because the result is put into the middle of existing markup.
    // For '/', 0x2F, little-endian gives the bytes 2F 00 and big-endian 00 2F.
    for (char16_t unit : text) {
      const char low = static_cast<char>(unit & 0xFF);
      const char high = static_cast<char>(unit >> 8);
      if (encoding_ == MarkupEncoding::Utf16LE) {
        encoded += low;
        encoded += high;
      } else {
        encoded += high;
        encoded += low;
      }
    }
    return encoded;
  }
  if (text.empty()) {
    return encoded;
  }
  const UINT codePage = encoding_ == MarkupEncoding::Utf8 ? CP_UTF8 : CP_THREAD_ACP;
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    ThrowIfConversionLackedMemory();
    return encoded;
  }
  encoded.resize(static_cast<std::size_t>(needed));
  if (WideCharToMultiByte(codePage, 0, text.data(), length, encoded.data(), needed, nullptr, nullptr) != needed) {
    ThrowIfConversionLackedMemory();
    // Empty is the failure signal that EncodeName turns into E_FAIL.
    encoded.clear();
  }
  return encoded;
}
