// Failure switches for tests: make the Nth call of a platform operation fail with a code.
#pragma once

#include "platform/com/Types.h"

namespace platform::faults {

enum class Call {
  SysAllocString,         // SysAllocString and SysAllocStringLen: return null
  CoCreateGuid,           // HRESULT
  StringFromGUID2,        // returns 0; the code is ignored
  UuidToStringW,          // RPC status
  RpcStringFreeW,         // RPC status
  CreateStreamOnHGlobal,  // HRESULT
  StreamRead,             // HRESULT, memory streams
  StreamWrite,            // HRESULT, memory streams
  StreamSeek,             // HRESULT, memory streams
  StreamCopyTo,           // HRESULT, memory streams
  StreamCommit,           // HRESULT, memory streams
  SetThreadToken,         // returns FALSE with the code as the last error
  CoCreateInstance,       // HRESULT
  WideCharToMultiByte,    // returns 0 with the code as the last error
  PTOpenProvider,         // HRESULT
  PTCloseProvider,        // HRESULT
  PTMergeAndValidatePrintTicket,  // HRESULT
  CoInitializeEx,         // HRESULT; the thread's apartment is left as it was
  CoLockObjectExternal,   // HRESULT; no lock taken or given back
  Count
};

// The nth call of `call` from now on (1 = the very next one) fails with `code`. Several
// failures may be armed for one operation. Process-wide: tests that arm failures must
// not run platform calls on other threads meanwhile.
void FailNthCall(Call call, unsigned nth, LONG code);
void ClearFailures();

// For platform code: counts the call and tells whether it must fail, and with which code.
bool ShouldFail(Call call, LONG* code);

}  // namespace platform::faults
