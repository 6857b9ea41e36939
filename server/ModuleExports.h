// The module's entry points: the two COM exports and the loader's DllMain.
#pragma once

#include "platform/com/Unknown.h"

#define XPS_FILTER_EXPORT extern "C" __attribute__((visibility("default")))

// For the filter's class: IID_IClassFactory gives a new class factory,
// IID_IPrintPipelineFilter a new filter; every other interface (IID_IUnknown too) gives
// E_NOINTERFACE. Checks, in order: a null out-pointer (E_INVALIDARG), another class
// (CLASS_E_CLASSNOTAVAILABLE), the interface.
XPS_FILTER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object);

// S_OK when no filter or factory of this module is alive, else S_FALSE.
XPS_FILTER_EXPORT HRESULT DllCanUnloadNow();

// Nothing on this platform calls it by itself: a loader calls it with DLL_PROCESS_ATTACH
// right after loading the module and DLL_PROCESS_DETACH right before unloading it.
// Switches off thread notifications at attach; returns TRUE for every reason.
XPS_FILTER_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

// The exports' types, for a loader that looks them up by name.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllMainFunction = BOOL (*)(HINSTANCE, DWORD, LPVOID);
