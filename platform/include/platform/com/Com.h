// COM runtime: apartments, the registry of in-process classes, external locks, task memory.
#pragma once

#include "platform/com/Unknown.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// Joins the calling thread to an apartment. The first join gives S_OK, each further
// join of the same kind S_FALSE (and must be matched by CoUninitialize); asking for the
// other kind than the thread is in gives RPC_E_CHANGED_MODE and changes nothing.
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// The calling thread's apartment, for tests and diagnostics: 0 none, 1 multithreaded,
// 2 single-threaded; `count` receives the number of unmatched joins.
int CoGetApartmentKindForTesting(ULONG* count);

// Registers a class factory for an in-process class; the registry holds a reference
// until CoRevokeClassObject. Platform components register their classes themselves.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// Creates an object of a registered class through its factory. The calling thread must
// be in an apartment (CO_E_NOTINITIALIZED otherwise); an unknown class gives
// REGDB_E_CLASSNOTREG. The out-pointer is null on every failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

// Locks an object from outside: each lock holds one reference on it, each unlock gives
// one back. With lastUnlockReleases the last unlock also lets go of every reference the
// lock table holds for the object.
HRESULT CoLockObjectExternal(IUnknown* object, BOOL lock, BOOL lastUnlockReleases);

void* CoTaskMemAlloc(SIZE_T size);
void* CoTaskMemRealloc(void* memory, SIZE_T size);
void CoTaskMemFree(void* memory);
