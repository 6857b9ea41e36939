// Making GUIDs and writing them as text: CoCreateGuid, StringFromGUID2, UuidToStringW.
#pragma once

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

// A random (version 4, RFC 4122 variant) GUID from the kernel's random source.
// E_INVALIDARG for a null out-parameter. Call::CoCreateGuid.
HRESULT CoCreateGuid(GUID* guid);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with uppercase digits and a NUL;
// returns the count of characters written including the NUL (39), or 0 when `size`
// is too small (nothing written then) or Call::StringFromGUID2 is armed.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);

using RPC_WSTR = WCHAR*;

// Allocates the 36-character lowercase text without braces; the caller frees it with
// RpcStringFreeW. On failure (Call::UuidToStringW: its code) `*text` is null.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
// Frees the text and sets the pointer to null. An armed Call::RpcStringFreeW returns
// its code, but the text is freed all the same, so that failure tests do not leak.
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case, nothing around it);
// RPC_S_INVALID_STRING_UUID otherwise. A null text gives GUID_NULL.
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
