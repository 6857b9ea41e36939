// The process's and the threads' ANSI code pages, and which code pages are supported.
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cctype>
#include <string>

#include "Codecs.h"
#include "platform/security/Security.h"

namespace platform::text {
namespace {

bool IsUtf8Charset(const char* name) {
  std::string folded;
  for (; *name != '\0'; ++name) {
    if (std::isalnum(static_cast<unsigned char>(*name))) {
      folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*name))));
    }
  }
  return folded == "utf8";
}

// The charset that setlocale(LC_CTYPE, "") would give the C library, learned without
// changing the process's locale: newlocale reads LC_ALL, LC_CTYPE and LANG the same way.
// A locale that is not installed leaves the C library in the "C" locale, and so 1252.
UINT CodePageOfEnvironment() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return kWindows1252;
  const char* charset = nl_langinfo_l(CODESET, locale);
  const bool utf8 = charset != nullptr && IsUtf8Charset(charset);
  freelocale(locale);
  return utf8 ? CP_UTF8 : kWindows1252;
}

std::atomic<UINT>& ProcessCodePage() {
  static std::atomic<UINT> codePage{CodePageOfEnvironment()};
  return codePage;
}

// The environment is read when the library is loaded, not at the first conversion, so a
// program that changes it later does not change its code page by accident.
[[maybe_unused]] const bool kReadAtLoad = (ProcessCodePage(), true);

thread_local UINT tThreadCodePage = 0;  // 0: follow the process

}  // namespace

bool IsSupportedCodePage(UINT codePage) {
  return codePage == CP_UTF8 || codePage == kWindows1252 || codePage == kShiftJis;
}

UINT ResolveCodePage(UINT codePage) {
  if (codePage == CP_ACP) return GetACP();
  if (codePage == CP_THREAD_ACP) return GetThreadAnsiCodePage();
  return IsSupportedCodePage(codePage) ? codePage : 0;
}

bool IsLeadByte(UINT codePage, BYTE byte) {
  return codePage == kShiftJis && ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC));
}

bool IsTrailByte(UINT codePage, BYTE byte) {
  return codePage == kShiftJis && byte >= 0x40 && byte <= 0xFC && byte != 0x7F;
}

}  // namespace platform::text

using platform::text::IsSupportedCodePage;
using platform::text::ProcessCodePage;
using platform::text::tThreadCodePage;

UINT GetACP() { return ProcessCodePage().load(); }

BOOL SetProcessAnsiCodePage(UINT codePage) {
  if (!IsSupportedCodePage(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ProcessCodePage().store(codePage);
  return TRUE;
}

BOOL SetThreadAnsiCodePage(UINT codePage) {
  if (codePage != 0 && !IsSupportedCodePage(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tThreadCodePage = codePage;
  return TRUE;
}

UINT GetThreadAnsiCodePage() { return tThreadCodePage != 0 ? tThreadCodePage : GetACP(); }
