// The ticket a sequence, document or page arrived with, if it has one.
#pragma once

#include "common/ComPtr.h"
#include "common/HrError.h"
#include "pipeline/Parts.h"

// Fills `ticket` and returns true when the part has a ticket of its own; returns false
// when it has none (GetPrintTicket's HRESULT_FROM_WIN32(ERROR_NOT_FOUND)). Any other
// failure is raised as hr_error.
template <typename Part>
bool GetOwnTicket(Part& part, ComPtr<IPartPrintTicket>& ticket) {
  const HRESULT got = part.GetPrintTicket(ticket.Put());
  if (got == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
    return false;
  }
  ThrowIfFailed(got);
  return true;
}
