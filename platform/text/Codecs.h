// Private to the code-page component: code-page resolution and the codecs behind the
// conversion calls.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/CodePage.h"

namespace platform::text {

constexpr UINT kWindows1252 = 1252;
constexpr UINT kShiftJis = 932;
constexpr char kDefaultChar = '?';  // the default character of 1252 and 932
constexpr char16_t kReplacementChar = u'\uFFFD';

bool IsSupportedCodePage(UINT codePage);
// The code page that `codePage` stands for now, with CP_ACP and CP_THREAD_ACP resolved;
// 0 when it is not supported.
UINT ResolveCodePage(UINT codePage);
// For a resolved code page: whether `byte` starts a double-byte character, and whether it
// can be the second byte of one.
bool IsLeadByte(UINT codePage, BYTE byte);
bool IsTrailByte(UINT codePage, BYTE byte);

// The codecs append to `out` and return ERROR_SUCCESS or the Win32 error of the failure;
// `out` is unspecified after a failure. They may throw std::bad_alloc.
//
// Lone surrogates become U+FFFD, or fail with ERROR_NO_UNICODE_TRANSLATION when
// `rejectInvalid`.
DWORD EncodeUtf8(std::u16string_view source, bool rejectInvalid, std::string& out);
// Each maximal ill-formed subsequence becomes one U+FFFD, or fails as above.
DWORD DecodeUtf8(std::string_view source, bool rejectInvalid, std::u16string& out);

// 1252 and 932, through the C library's converters. A character without an exact
// mapping in the code page (lone surrogates included) becomes `defaultChar` and sets
// `usedDefault`. ERROR_NOT_SUPPORTED when the converters are missing.
DWORD EncodeLegacy(UINT codePage, std::u16string_view source, std::string_view defaultChar,
                   bool& usedDefault, std::string& out);
// Bytes the code page does not define become U+FFFD, or fail as above.
DWORD DecodeLegacy(UINT codePage, std::string_view source, bool rejectInvalid,
                   std::u16string& out);

}  // namespace platform::text
