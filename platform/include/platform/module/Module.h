// Module entry support: the DllMain reason codes and DisableThreadLibraryCalls.
#pragma once

#include "platform/com/Types.h"

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// Asks the loader not to send thread attach and detach notifications to the module.
// FALSE with ERROR_INVALID_HANDLE for a null module handle.
BOOL DisableThreadLibraryCalls(HMODULE module);
// Whether a module has asked for that, for loaders and tests.
BOOL AreThreadLibraryCallsDisabled(HMODULE module);
