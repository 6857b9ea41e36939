// Code-page conversion between UTF-16 and narrow text, and the ANSI code page settings.
#pragma once

#include "platform/com/HResult.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

// Code pages: CP_ACP, CP_THREAD_ACP, CP_UTF8, 1252 (Windows Western) and 932 (Japanese,
// double-byte). `sourceLength` -1 means up to and including the NUL. With a `size` of 0
// the result is the length needed; a buffer that is too small is left untouched.
// Failures return 0 with the last error: ERROR_INVALID_PARAMETER (unknown code page, bad
// arguments), ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FLAGS, ERROR_NO_UNICODE_TRANSLATION,
// ERROR_NOT_SUPPORTED (the C library's converters for 1252 or 932 are not installed).
//
// 1252 and 932: a character the code page cannot hold exactly (lone surrogates included)
// becomes `defaultChar` ('?' when null; one character, two bytes if it starts with a lead
// byte) and sets *usedDefault, which is also reported for a length query. No best-fit
// look-alikes are made, with or without WC_NO_BEST_FIT_CHARS. Flags: WC_NO_BEST_FIT_CHARS.
// UTF-8: `defaultChar` and `usedDefault` must be null; lone surrogates become U+FFFD, or
// fail with ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS, the only flag.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH source, int sourceLength, LPSTR target,
                        int size, LPCCH defaultChar, LPBOOL usedDefault);
// Bytes that are ill-formed UTF-8 or that the code page does not define become U+FFFD, or
// fail with ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS. Flags: that one, and
// MB_PRECOMPOSED except for UTF-8.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH source, int sourceLength, LPWSTR target,
                        int size);

// TRUE when `byte` starts a double-byte character in the code page (never in single-byte
// code pages or UTF-8). FALSE with ERROR_INVALID_PARAMETER for an unsupported code page.
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte);

// The process's ANSI code page: 65001 when the charset of the locale that LC_ALL,
// LC_CTYPE and LANG select for the C library at start-up is UTF-8, else 1252 (also when
// that locale is not installed). Read when the library is loaded; the process's own
// locale is never changed.
UINT GetACP();
// Settings: the process's ANSI code page, and the calling thread's (0 follows the process).
// FALSE with ERROR_INVALID_PARAMETER for a code page that is not 65001, 1252 or 932 (the
// CP_ACP and CP_THREAD_ACP markers included). GetThreadAnsiCodePage gives the code page in
// force for the thread: its own, or the process's.
BOOL SetProcessAnsiCodePage(UINT codePage);
BOOL SetThreadAnsiCodePage(UINT codePage);
UINT GetThreadAnsiCodePage();
