// User tokens, impersonation of the calling thread, and the thread's last error.
#pragma once

#include "platform/com/HResult.h"

// The calling thread's last Win32 error; each thread has its own.
DWORD GetLastError();
void SetLastError(DWORD error);

// A pseudo-handle for the calling thread, as SetThreadToken accepts it.
HANDLE GetCurrentThread();

// Makes a token for a user, as a logon would: the host makes one for the user a job
// belongs to. Returns null with ERROR_INVALID_PARAMETER for a null or empty name.
// The token stays valid until CloseHandle.
HANDLE CreateUserToken(LPCWSTR userName);

// Closes a token handle. FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
// A thread still running under the token keeps it (and its user name) alive until it
// leaves it; the closed handle itself can no longer be set on a thread. Handle values are
// never reused. Closing the GetCurrentThread() pseudo-handle does nothing and gives TRUE.
BOOL CloseHandle(HANDLE handle);

// Sets the token the thread runs under: `thread` null (or pointing at GetCurrentThread())
// means the calling thread; a null token puts the thread back on its own identity. An
// invalid token or thread handle gives FALSE with ERROR_INVALID_HANDLE as the last error
// and leaves the thread's token as it was. Success leaves the last error alone.
BOOL SetThreadToken(PHANDLE thread, HANDLE token);

// For services: the token under which the calling thread runs now, or null when it runs
// under its own (the process's) identity. The handle is borrowed, not duplicated.
HANDLE GetCallerToken();

// The user name of a token (null for a handle that is not an open token, except that the
// calling thread's current token answers even after its handle was closed). The text
// lives as long as the token.
LPCWSTR GetTokenUserName(HANDLE token);
