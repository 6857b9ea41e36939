// Windows-1252 and code page 932 (Shift-JIS) through the C library's iconv converters.
#include <iconv.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <array>

#include "Codecs.h"

namespace platform::text {
namespace {

// Characters are converted one at a time to UTF-32 in the machine's byte order.
constexpr const char* kUtf32 = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

using CharsetNames = std::array<const char*, 2>;  // iconv's names, the preferred first

CharsetNames NamesOf(UINT codePage) {
  return codePage == kShiftJis ? CharsetNames{"CP932", "WINDOWS-31J"}
                               : CharsetNames{"WINDOWS-1252", "CP1252"};
}

// Missing converters mean a broken C library installation, not a bad call; say so once
// per code page, since the caller only sees ERROR_NOT_SUPPORTED.
void ReportMissingConverter(UINT codePage) {
  static std::atomic<bool> reported1252{false};
  static std::atomic<bool> reported932{false};
  std::atomic<bool>& reported = codePage == kShiftJis ? reported932 : reported1252;
  if (reported.exchange(true)) return;
  std::fprintf(stderr,
               "libxpsplatform: iconv has no converter for code page %u (tried %s and %s); "
               "the C library's gconv modules are missing (Debian package libc6)\n",
               codePage, NamesOf(codePage)[0], NamesOf(codePage)[1]);
}

// One iconv conversion descriptor for one direction. iconv_t is not safe to share between
// threads, so each conversion call opens its own.
class Converter {
 public:
  Converter(UINT codePage, bool toCodePage) {
    for (const char* name : NamesOf(codePage)) {
      cd_ = toCodePage ? iconv_open(name, kUtf32) : iconv_open(kUtf32, name);
      if (IsOpen()) return;
    }
  }
  ~Converter() {
    if (IsOpen()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool IsOpen() const { return cd_ != kClosed; }

  // Converts exactly the bytes given into `out`; false when iconv does not take all of
  // them. Returns the count written in `written`.
  bool Convert(const void* in, size_t inLength, void* out, size_t outCapacity, size_t& written) {
    char* inPos = const_cast<char*>(static_cast<const char*>(in));
    char* outPos = static_cast<char*>(out);
    size_t inLeft = inLength;
    size_t outLeft = outCapacity;
    size_t result = iconv(cd_, &inPos, &inLeft, &outPos, &outLeft);
    written = outCapacity - outLeft;
    if (result == static_cast<size_t>(-1) || inLeft != 0) {
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return false;
    }
    return true;
  }

 private:
  static inline const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_ = kClosed;
};

// Decodes one character's bytes; false when the code page does not define them.
bool DecodeOne(Converter& decoder, const char* bytes, size_t length, char32_t& cp) {
  char32_t result[2];
  size_t written = 0;
  if (!decoder.Convert(bytes, length, result, sizeof result, written)) return false;
  if (written != sizeof(char32_t)) return false;
  cp = result[0];
  return true;
}

// Encodes one character; false unless the code page holds it exactly. The C library's
// table for 932 maps some characters it cannot hold to look-alikes (U+00A5 to the
// backslash byte, U+301C to the byte pair of U+FF5E); such a best fit can make two names
// that differ look the same, so only mappings that decode back to the same character
// count.
bool EncodeOne(Converter& encoder, Converter& decoder, char32_t cp, std::string& out) {
  char bytes[8];
  size_t written = 0;
  if (!encoder.Convert(&cp, sizeof cp, bytes, sizeof bytes, written) || written == 0) return false;
  char32_t back = 0;
  if (!DecodeOne(decoder, bytes, written, back) || back != cp) return false;
  out.append(bytes, written);
  return true;
}

}  // namespace

DWORD EncodeLegacy(UINT codePage, std::u16string_view source, std::string_view defaultChar,
                   bool& usedDefault, std::string& out) {
  Converter encoder(codePage, true);
  Converter decoder(codePage, false);
  if (!encoder.IsOpen() || !decoder.IsOpen()) {
    ReportMissingConverter(codePage);
    return ERROR_NOT_SUPPORTED;
  }
  usedDefault = false;
  for (size_t i = 0; i < source.size(); ++i) {
    char16_t unit = source[i];
    // ASCII is the same in both code pages; skipping iconv for it keeps markup names cheap.
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
      continue;
    }
    char32_t cp = unit;
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < source.size() && source[i + 1] >= 0xDC00 &&
        source[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (source[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone || !EncodeOne(encoder, decoder, cp, out)) {
      out.append(defaultChar);
      usedDefault = true;
    }
  }
  return ERROR_SUCCESS;
}

DWORD DecodeLegacy(UINT codePage, std::string_view source, bool rejectInvalid,
                   std::u16string& out) {
  Converter decoder(codePage, false);
  if (!decoder.IsOpen()) {
    ReportMissingConverter(codePage);
    return ERROR_NOT_SUPPORTED;
  }
  size_t i = 0;
  while (i < source.size()) {
    const auto byte = static_cast<unsigned char>(source[i]);
    if (byte < 0x80) {
      out.push_back(byte);
      ++i;
      continue;
    }
    size_t length = 1;
    if (IsLeadByte(codePage, byte)) {
      // A lead byte without a proper trail byte is one bad byte: what follows it is
      // decoded on its own, so a stray lead byte cannot swallow the next character.
      if (i + 1 < source.size() && IsTrailByte(codePage, static_cast<BYTE>(source[i + 1]))) {
        length = 2;
      }
    }
    char32_t cp = 0;
    bool defined = (length == 2 || !IsLeadByte(codePage, byte)) &&
                   DecodeOne(decoder, source.data() + i, length, cp) && cp < 0x10000;
    if (!defined) {
      if (rejectInvalid) return ERROR_NO_UNICODE_TRANSLATION;
      cp = kReplacementChar;
    }
    out.push_back(static_cast<char16_t>(cp));
    i += length;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::text
