// Basic platform types: integers, wide text (UTF-16), handles and large integers.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using INT = int;
using UINT = unsigned int;
using BOOL = int;
using FLOAT = float;
using DOUBLE = double;
using SIZE_T = std::size_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using LCID = DWORD;
using HRESULT = std::int32_t;

using CHAR = char;
using LPSTR = char*;
using LPCSTR = const char*;
using LPCCH = const char*;

// Wide text is UTF-16 on this platform, whatever width wchar_t has.
using WCHAR = char16_t;
using OLECHAR = WCHAR;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPCWCH = const WCHAR*;

using HANDLE = void*;
using PHANDLE = HANDLE*;
using HMODULE = void*;
using HINSTANCE = void*;
using HGLOBAL = void*;
using LPVOID = void*;
using LPBOOL = BOOL*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The halves overlay QuadPart with the low one first, which matches a little-endian machine: there
// a QuadPart of 0x100000002 shows LowPart 2 and HighPart 1. HighPart is signed because it carries
// the sign of the whole.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// Same layout with an unsigned HighPart, so sizes and positions use the full 64 bits.
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

// Two separate 32-bit halves, aligned for 32 bits only; join them as (high << 32) | low after
// widening high to 64 bits, rather than by casting the pointer to a 64-bit type.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Writing QuadPart sets all eight bytes, so neither half is left uninitialised.
inline LARGE_INTEGER MakeLargeInteger(LONGLONG value) {
  LARGE_INTEGER li;
  li.QuadPart = value;
  return li;
}

inline ULARGE_INTEGER MakeULargeInteger(ULONGLONG value) {
  ULARGE_INTEGER li;
  li.QuadPart = value;
  return li;
}
