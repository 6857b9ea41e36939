// VarBstrCmp: ordinal comparison of two BSTRs, optionally ignoring letter case.
#include <algorithm>

#include "platform/com/Automation.h"

namespace {

// Simple case folding to upper case for ASCII and Latin-1. The letters whose upper case
// lies outside Latin-1 fold where that is one code unit (y with diaeresis); the micro
// sign and sharp s have no single-unit upper case here and stay as they are.
OLECHAR FoldCase(OLECHAR unit) {
  if (unit >= u'a' && unit <= u'z') return unit - (u'a' - u'A');
  if (unit >= 0x00E0 && unit <= 0x00FE && unit != 0x00F7) return unit - 0x20;
  if (unit == 0x00FF) return 0x0178;
  return unit;
}

}  // namespace

HRESULT VarBstrCmp(BSTR left, BSTR right, LCID, ULONG flags) {
  if ((flags & ~NORM_IGNORECASE) != 0) return E_INVALIDARG;
  const bool ignoreCase = (flags & NORM_IGNORECASE) != 0;
  const UINT leftLength = SysStringLen(left);
  const UINT rightLength = SysStringLen(right);
  const UINT common = std::min(leftLength, rightLength);
  for (UINT i = 0; i < common; ++i) {
    OLECHAR a = left[i];
    OLECHAR b = right[i];
    if (ignoreCase) {
      a = FoldCase(a);
      b = FoldCase(b);
    }
    if (a != b) return a < b ? VARCMP_LT : VARCMP_GT;
  }
  if (leftLength == rightLength) return VARCMP_EQ;
  return leftLength < rightLength ? VARCMP_LT : VARCMP_GT;
}
