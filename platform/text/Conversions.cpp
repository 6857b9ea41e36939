// WideCharToMultiByte, MultiByteToWideChar and IsDBCSLeadByteEx: argument rules, code-page
// dispatch and the caller's buffer.
#include <climits>
#include <cstring>
#include <new>

#include "Codecs.h"
#include "platform/FaultInjection.h"
#include "platform/security/Security.h"

namespace {

using platform::text::IsLeadByte;
using platform::text::ResolveCodePage;

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Copies a converted text into the caller's buffer by the platform's rules: a size of 0
// asks for the length; a buffer that is too small is left untouched.
template <typename Char>
int CopyOut(const std::basic_string<Char>& text, Char* target, int size) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  const int length = static_cast<int>(text.size());
  if (size == 0) return length;
  if (length > size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(target, text.data(), text.size() * sizeof(Char));
  return length;
}

// The replacement for unmappable characters: one byte, or a lead and a trail byte in a
// double-byte code page. Empty when `given` is not a whole character.
std::string_view DefaultCharOf(UINT codePage, LPCCH given) {
  if (given == nullptr) return std::string_view(&platform::text::kDefaultChar, 1);
  if (!IsLeadByte(codePage, static_cast<BYTE>(given[0]))) return std::string_view(given, 1);
  if (!platform::text::IsTrailByte(codePage, static_cast<BYTE>(given[1]))) return {};
  return std::string_view(given, 2);
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH source, int sourceLength, LPSTR target,
                        int size, LPCCH defaultChar, LPBOOL usedDefault) {
  LONG code = 0;
  if (platform::faults::ShouldFail(platform::faults::Call::WideCharToMultiByte, &code)) {
    return Fail(static_cast<DWORD>(code));
  }
  if (source == nullptr || sourceLength == 0 || sourceLength < -1 || size < 0 ||
      (target == nullptr && size > 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const UINT resolved = ResolveCodePage(codePage);
  if (resolved == 0) return Fail(ERROR_INVALID_PARAMETER);
  const std::u16string_view text =
      sourceLength == -1 ? std::u16string_view(source, std::char_traits<char16_t>::length(source) + 1)
                         : std::u16string_view(source, static_cast<size_t>(sourceLength));
  try {
    std::string converted;
    if (resolved == CP_UTF8) {
      if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
      if (defaultChar != nullptr || usedDefault != nullptr) return Fail(ERROR_INVALID_PARAMETER);
      const DWORD error =
          platform::text::EncodeUtf8(text, (flags & WC_ERR_INVALID_CHARS) != 0, converted);
      if (error != ERROR_SUCCESS) return Fail(error);
    } else {
      // Best-fit mappings are never made, so WC_NO_BEST_FIT_CHARS changes nothing.
      if ((flags & ~WC_NO_BEST_FIT_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
      const std::string_view replacement = DefaultCharOf(resolved, defaultChar);
      if (replacement.empty()) return Fail(ERROR_INVALID_PARAMETER);
      bool used = false;
      const DWORD error =
          platform::text::EncodeLegacy(resolved, text, replacement, used, converted);
      if (error != ERROR_SUCCESS) return Fail(error);
      // Reported for a length query and a buffer that is too small as well.
      if (usedDefault != nullptr) *usedDefault = used ? TRUE : FALSE;
    }
    return CopyOut(converted, target, size);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH source, int sourceLength, LPWSTR target,
                        int size) {
  if (source == nullptr || sourceLength == 0 || sourceLength < -1 || size < 0 ||
      (target == nullptr && size > 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const UINT resolved = ResolveCodePage(codePage);
  if (resolved == 0) return Fail(ERROR_INVALID_PARAMETER);
  const std::string_view text = sourceLength == -1
                                    ? std::string_view(source, std::strlen(source) + 1)
                                    : std::string_view(source, static_cast<size_t>(sourceLength));
  const bool rejectInvalid = (flags & MB_ERR_INVALID_CHARS) != 0;
  try {
    std::u16string converted;
    DWORD error = ERROR_SUCCESS;
    if (resolved == CP_UTF8) {
      if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
      error = platform::text::DecodeUtf8(text, rejectInvalid, converted);
    } else {
      // Decoded text is always precomposed, so MB_PRECOMPOSED changes nothing.
      if ((flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
      error = platform::text::DecodeLegacy(resolved, text, rejectInvalid, converted);
    }
    if (error != ERROR_SUCCESS) return Fail(error);
    return CopyOut(converted, target, size);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte) {
  const UINT resolved = ResolveCodePage(codePage);
  if (resolved == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return IsLeadByte(resolved, byte) ? TRUE : FALSE;
}
