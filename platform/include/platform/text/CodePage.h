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
// the result is the length needed. A character the code page cannot hold becomes
// `defaultChar` (the code page's own default character when null) and sets *usedDefault.
// Failures return 0 with the last error: ERROR_INVALID_PARAMETER (unknown code page, bad
// arguments), ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FLAGS, ERROR_NO_UNICODE_TRANSLATION.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH source, int sourceLength, LPSTR target,
                        int size, LPCCH defaultChar, LPBOOL usedDefault);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH source, int sourceLength, LPWSTR target,
                        int size);

// TRUE when `byte` starts a double-byte character in the code page (never in single-byte
// code pages or UTF-8).
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte);

// The process's ANSI code page: 65001 when the C library's locale charset at start-up is
// UTF-8, else 1252.
UINT GetACP();
// Settings: the process's ANSI code page, and the calling thread's (0 follows the process).
// FALSE with ERROR_INVALID_PARAMETER for a code page that is not supported.
BOOL SetProcessAnsiCodePage(UINT codePage);
BOOL SetThreadAnsiCodePage(UINT codePage);
UINT GetThreadAnsiCodePage();
