// Result codes: HRESULT values and the Win32 error codes that the system uses.
#pragma once

#include "platform/com/Types.h"

// Classifies results by sign: an HRESULT with its top bit set is negative and means failure, while
// zero or a positive value means success. Win32 and RPC codes follow another rule, zero for
// success and small positive numbers for errors, so SUCCEEDED would accept their errors too. A
// Win32 code therefore goes through HRESULT_FROM_WIN32 before these two tests can judge it.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The cast is needed because a literal such as 0x80004005 does not fit a signed 32-bit integer;
// the same bits come out as a negative number.
constexpr HRESULT MakeHResult(std::uint32_t value) { return static_cast<HRESULT>(value); }

// Win32 error codes.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
// Stays distinct from code 8 after conversion: 14 becomes 0x8007000E, which is E_OUTOFMEMORY,
// while 8 becomes 0x80070008, so a test for E_OUTOFMEMORY alone misses the latter.
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_PRINT_CANCELLED = 63;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;
constexpr DWORD ERROR_PRINT_JOB_RESTART_REQUIRED = 3020;

// Zero stays S_OK, and a value with the top bit set passes unchanged, so converting an HRESULT
// failure again does no harm. Otherwise the low 16 bits are joined with facility 7 and the failure
// bit: 122 (0x7A) gives 0x8007007A. Bits above the low 16 are dropped.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return static_cast<HRESULT>(error) <= 0
             ? static_cast<HRESULT>(error)
             : static_cast<HRESULT>((error & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

constexpr HRESULT S_OK = 0;
// Positive, so SUCCEEDED accepts it; only a comparison with S_OK tells the two apart.
constexpr HRESULT S_FALSE = 1;

constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_PENDING = MakeHResult(0x8000000A);
constexpr HRESULT E_BOUNDS = MakeHResult(0x8000000B);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);

constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHResult(0x800401FD);

constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeHResult(0x80030008);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHResult(0x80030009);
constexpr HRESULT STG_E_INVALIDPARAMETER = MakeHResult(0x80030057);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070);
constexpr HRESULT STG_E_INVALIDFLAG = MakeHResult(0x800300FF);

constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000A);

// Print Ticket service results.
constexpr HRESULT S_PT_NO_CONFLICT = MakeHResult(0x00040001);
// Also a success to SUCCEEDED, so a caller that must know a conflict was resolved has to compare
// the value itself.
constexpr HRESULT S_PT_CONFLICT_RESOLVED = MakeHResult(0x00040002);
constexpr HRESULT E_PRINTTICKET_FORMAT = MakeHResult(0x80040003);
constexpr HRESULT E_PRINTCAPABILITIES_FORMAT = MakeHResult(0x80040004);
constexpr HRESULT E_DELTA_PRINTTICKET_FORMAT = MakeHResult(0x80040005);

// RPC runtime status codes.
using RPC_STATUS = LONG;
constexpr RPC_STATUS RPC_S_OK = 0;
// The same number as ERROR_OUTOFMEMORY and positive, so test against RPC_S_OK; FAILED would be
// false here.
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
