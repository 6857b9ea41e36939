// BSTR and VARIANT: length-prefixed UTF-16 strings and tagged values, and their comparison.
#pragma once

#include "platform/com/Unknown.h"

// A BSTR points at the first code unit of a NUL-terminated UTF-16 array whose byte
// length is stored in the 4 bytes before it; embedded NULs are kept by that length.
using BSTR = OLECHAR*;

// Copies `text` up to its first NUL; null for a null text or when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// Copies exactly `length` code units, NULs included; a null text gives `length` zero
// units. Null when memory runs out. Both honour Call::SysAllocString (null then).
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);  // null allowed
// Code units by the length prefix, embedded NULs counted; 0 for null.
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_HRESULT = 25,
  VT_INT_PTR = 37,
  VT_UINT_PTR = 38,
  VT_BYREF = 0x4000,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    INT_PTR intPtrVal;
    UINT_PTR uintPtrVal;
    SHORT iVal;
    USHORT uiVal;
    BYTE bVal;
    CHAR cVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    void* byref;
  };
};

// Makes the VARIANT VT_EMPTY with a zero value.
void VariantInit(VARIANT* value);
// Frees what the VARIANT owns (SysFreeString of a BSTR, Release of an interface) and
// leaves it VT_EMPTY. By-reference values own nothing. DISP_E_BADVARTYPE for an
// unknown type tag, with the VARIANT left as it was.
HRESULT VariantClear(VARIANT* value);
// Replaces the target with a copy of the source: a new BSTR (embedded NULs kept), one
// more reference to an interface. The copy is made before the target is cleared, so
// on failure (DISP_E_BADVARTYPE, E_OUTOFMEMORY) the target is left as it was.
HRESULT VariantCopy(VARIANT* target, const VARIANT* source);

// VarBstrCmp results.
constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr ULONG NORM_IGNORECASE = 0x00000001;

// Compares two BSTRs over their whole lengths (SysStringLen, embedded NULs included),
// code unit by code unit as unsigned 16-bit values; a shorter string that is a prefix
// of the longer sorts first. This platform has no linguistic collation: every locale
// compares this way. A null BSTR is the same as an empty one, as everywhere in
// Automation, so VARCMP_NULL never comes back. NORM_IGNORECASE folds ASCII and Latin-1
// letters; any other flag gives E_INVALIDARG.
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID locale, ULONG flags);
