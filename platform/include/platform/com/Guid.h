// GUIDs: the 16-byte identifiers of classes and interfaces, compared in all 16 bytes.
#pragma once

#include <cstring>

#include "platform/com/Types.h"

// Holds an identifier whose fields take 4 + 2 + 2 + 8 bytes with no padding between them, so the
// memcmp behind the equality helpers sees value bytes only. IID, CLSID and UUID are aliases of
// this one type, so the compiler cannot catch one passed for another.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

using IID = GUID;
using CLSID = GUID;
using UUID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
