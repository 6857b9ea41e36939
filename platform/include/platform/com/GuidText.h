// Making GUIDs and writing them as text: CoCreateGuid, StringFromGUID2, UuidToStringW.
#pragma once

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

// A random (version 4) GUID from the kernel's random source.
HRESULT CoCreateGuid(GUID* guid);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with uppercase digits and a NUL;
// returns the count of characters written including the NUL (39), or 0 when `size`
// is too small (nothing written then).
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);

using RPC_WSTR = WCHAR*;

// Allocates the lowercase text without braces; the caller frees it with RpcStringFreeW.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
