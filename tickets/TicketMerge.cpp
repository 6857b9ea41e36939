/*
 * Rewinds both tickets, creates the result stream and calls the service, all as the job's user. A
 * format error leads to the fallback, which copies the base over whatever the service wrote; any
 * other result goes back to the caller.
 */
#include "tickets/TicketMerge.h"

#include "common/HrError.h"
#include "common/UniqueValue.h"
#include "processing/Impersonation.h"
#include "processing/JobContext.h"
#include "tickets/TicketStreams.h"

namespace {

bool IsTicketFormatError(HRESULT hr) { return hr == E_PRINTTICKET_FORMAT || hr == E_DELTA_PRINTTICKET_FORMAT; }

}  // namespace

HRESULT CopyBaseTicketAsResult(IStream* base, IStream* result) {
  if (base == nullptr || result == nullptr) {
    throw hr_error(E_INVALIDARG);
  }
  ThrowIfFailed(RewindStream(base));
  const ULONGLONG size = GetStreamSize(base);
  ThrowIfFailed(result->SetSize(MakeULargeInteger(0)));
  // SetSize does not move the position, so without this seek the copy could begin beyond the
  // start.
  ThrowIfFailed(result->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr));
  // CopyTo starts at the base's current position, hence the rewind above, and leaves the result at
  // its end.
  return ThrowIfFailed(base->CopyTo(result, MakeULargeInteger(size), nullptr, nullptr));
}

HRESULT MergeAndValidateTicket(JobContext& context, IStream* base, IStream* delta, EPrintTicketScope scope,
                               ComPtr<IStream>* holder) {
  return RunImpersonated(context.userToken, [&]() -> HRESULT {
    if (base == nullptr || holder == nullptr) {
      throw hr_error(E_INVALIDARG);
    }
    ThrowIfFailed(RewindStream(base));
    if (delta != nullptr) {
      ThrowIfFailed(RewindStream(delta));
    }
    ThrowIfFailed(NewMemoryStream(holder));
    // The service's message is freed unread, before the impersonation ends.
    UniqueBstr errorMessage;
    const HRESULT merged = PTMergeAndValidatePrintTicket(context.ticketProvider, base, delta, scope,
                                                         holder->Get(), errorMessage.Put());
    if (!IsTicketFormatError(merged)) {
      return merged;
    }
    return CopyBaseTicketAsResult(base, holder->Get());
  });
}
