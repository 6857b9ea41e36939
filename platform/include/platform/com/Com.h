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
// other kind than the thread is in gives RPC_E_CHANGED_MODE and changes nothing. A
// non-null `reserved` or an unknown flag gives E_INVALIDARG. Call::CoInitializeEx.
HRESULT CoInitializeEx(void* reserved, DWORD flags);
// Takes back one join; the last one leaves the apartment. Without a join: nothing.
void CoUninitialize();

// The calling thread's apartment, for tests and diagnostics: 0 none, 1 multithreaded,
// 2 single-threaded; `count` (may be null) receives the number of unmatched joins.
int CoGetApartmentKindForTesting(ULONG* count);

// Registers a class factory for an in-process class; the registry holds a reference
// until CoRevokeClassObject. Platform components register their classes themselves,
// also from static initialisers: registering needs no apartment. The newest
// registration of a class answers; revoking it brings the one before back. A
// REGCLS_SINGLEUSE registration makes one object, then stops answering. A null factory
// or cookie, a context outside CLSCTX_ALL or another flag gives E_INVALIDARG.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie);
// Releases the registry's reference; E_INVALIDARG for a cookie that is not registered.
HRESULT CoRevokeClassObject(DWORD cookie);

// Creates an object of a registered class through its factory's CreateInstance. The
// calling thread must be in an apartment (CO_E_NOTINITIALIZED otherwise); a class not
// registered for any of the asked contexts gives REGDB_E_CLASSNOTREG, a null out-pointer
// E_INVALIDARG. The out-pointer is null on every failure. Call::CoCreateInstance.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

// Locks an object from outside: each lock holds one reference on it, each unlock gives
// one back, whichever of the object's interfaces is passed. With no marshalling there
// is no stub reference to keep, so the last unlock always lets go, whatever
// lastUnlockReleases says. Unlocking an object that is not locked does nothing and
// gives S_OK; a null object E_INVALIDARG. Thread-safe. Call::CoLockObjectExternal.
HRESULT CoLockObjectExternal(IUnknown* object, BOOL lock, BOOL lastUnlockReleases);

// Task memory. Alloc of 0 bytes gives a block of its own; Realloc of null allocates,
// Realloc to 0 bytes frees and gives null; on failure null, the old block kept.
void* CoTaskMemAlloc(SIZE_T size);
void* CoTaskMemRealloc(void* memory, SIZE_T size);
void CoTaskMemFree(void* memory);
