// VARIANT life cycle: initialising, clearing (freeing what it owns) and copying.
#include <cstring>

#include "BstrAllocation.h"
#include "platform/com/Automation.h"

namespace {

// The value types this platform knows; anything else is DISP_E_BADVARTYPE.
bool IsKnownValueType(VARTYPE type) {
  switch (type) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT: case VT_HRESULT: case VT_INT_PTR: case VT_UINT_PTR:
      return true;
    default:
      return false;
  }
}

bool IsValidType(VARTYPE type) {
  if ((type & VT_BYREF) != 0) {
    const VARTYPE base = type & ~VT_BYREF;
    return base != VT_EMPTY && base != VT_NULL && IsKnownValueType(base);
  }
  return IsKnownValueType(type);
}

void MakeEmpty(VARIANT* value) { std::memset(value, 0, sizeof *value); }

}  // namespace

// The value is zeroed too, so that a member read before anything was stored is 0
// rather than whatever the memory held.
void VariantInit(VARIANT* value) {
  if (value != nullptr) MakeEmpty(value);
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (!IsValidType(value->vt)) return DISP_E_BADVARTYPE;
  // Empty the VARIANT before letting go, so that a Release that reaches back into it
  // finds nothing left to free.
  const VARIANT old = *value;
  MakeEmpty(value);
  switch (old.vt) {
    case VT_BSTR:
      SysFreeString(old.bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (old.punkVal != nullptr) old.punkVal->Release();
      break;
    default:
      break;  // plain values and references own nothing
  }
  return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
  if (target == nullptr || source == nullptr) return E_INVALIDARG;
  if (target == source) return S_OK;
  if (!IsValidType(source->vt)) return DISP_E_BADVARTYPE;

  VARIANT copy = *source;
  if (copy.vt == VT_BSTR && source->bstrVal != nullptr) {
    copy.bstrVal = platform::com::AllocateBstr(source->bstrVal, SysStringLen(source->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal != nullptr) {
    copy.punkVal->AddRef();
  }

  const HRESULT cleared = VariantClear(target);
  if (FAILED(cleared)) {
    VariantClear(&copy);
    return cleared;
  }
  *target = copy;
  return S_OK;
}
