// UTF-8 to and from UTF-16, with U+FFFD for what is ill-formed.
#include "Codecs.h"

namespace platform::text {
namespace {

// Converts text between UTF-16 and UTF-8 one code point at a time. Each loop reads a character
// from the source, checks that it is well formed and appends it in the other encoding, with the
// helpers doing the bit packing. Ill-formed input either ends the call with an error or becomes
// U+FFFD, after which the loop goes on. No state is kept between calls, and output appended before
// a failure stays in `out`.
bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Does not check `cp`; the caller has already replaced lone surrogates. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // What remains fits in 20 bits, ten for each surrogate: U+1F600 leaves 0xF600, which gives
    // D83D and DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
  }
}

}  // namespace

DWORD EncodeUtf8(std::u16string_view source, bool rejectInvalid, std::string& out) {
  for (size_t i = 0; i < source.size(); ++i) {
    char16_t unit = source[i];
    char32_t cp = unit;
    if (IsHighSurrogate(unit) && i + 1 < source.size() && IsLowSurrogate(source[i + 1])) {
      cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (source[i + 1] - 0xDC00);
      // Skips the low surrogate just used, which would otherwise be read again as a lone one.
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      if (rejectInvalid) return ERROR_NO_UNICODE_TRANSLATION;
      cp = kReplacementChar;
    }
    AppendUtf8(cp, out);
  }
  return ERROR_SUCCESS;
}

DWORD DecodeUtf8(std::string_view source, bool rejectInvalid, std::u16string& out) {
  size_t i = 0;
  while (i < source.size()) {
    const auto lead = static_cast<unsigned char>(source[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // The range allowed for the first continuation byte excludes overlong forms,
    // surrogates and values above U+10FFFF.
    int continuations = 0;
    char32_t cp = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads outside the three ranges (80 to C1, F5 to FF) keep `continuations` at 0 and are
    // treated as one bad byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    size_t next = i + 1;
    int taken = 0;
    while (taken < continuations && next < source.size()) {
      const auto byte = static_cast<unsigned char>(source[next]);
      // The byte that does not fit is not consumed: E2 41 gives U+FFFD and then "A".
      if (byte < low || byte > high) break;
      cp = (cp << 6) | (byte & 0x3F);
      ++next;
      ++taken;
      // The narrowed range holds for the first continuation byte only; in F0 90 80 80 (U+10000)
      // the third byte would fail against 0x90.
      low = 0x80;
      high = 0xBF;
    }
    if (continuations == 0 || taken < continuations) {
      // The lead byte and the continuation bytes that fitted form one ill-formed unit.
      if (rejectInvalid) return ERROR_NO_UNICODE_TRANSLATION;
      out.push_back(kReplacementChar);
    } else {
      AppendUtf16(cp, out);
    }
    // `next` is at least i + 1, so the loop moves forward even on a bad lead byte.
    i = next;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::text
