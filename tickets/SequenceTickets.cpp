/*
 * Merges the per-user ticket with the sequence's own, writes the result to a new part, sets that
 * part on the sequence and sends it. No size limit applies here, so every sequence that is sent
 * has a new ticket.
 */
#include "tickets/SequenceTickets.h"

#include "common/ComPtr.h"
#include "common/HrError.h"
#include "processing/JobContext.h"
#include "tickets/OwnTicket.h"
#include "tickets/TicketMerge.h"
#include "tickets/TicketStreams.h"
#include "tickets/ValidatedTicketPart.h"

HRESULT ProcessFixedDocumentSequence(IUnknown* part, JobContext& context) {
  if (part == nullptr) {
    throw hr_error(E_INVALIDARG);
  }
  // Declaration order is release order, reversed.
  ComPtr<IStream> perUserTicket;
  ThrowIfFailed(context.properties->GetPerUserPrintTicket(perUserTicket.Put()));
  ComPtr<IFixedDocumentSequence> sequence;
  ThrowIfFailed(part->QueryInterface(IID_IFixedDocumentSequence, sequence.PutVoid()));
  ComPtr<IPartPrintTicket> ownTicket;
  const bool hasTicket = GetOwnTicket(*sequence, ownTicket);

  ComPtr<IStream> merged;
  if (!hasTicket) {
    // The per-user ticket is validated alone. ThrowIfFailed is needed because the merge returns
    // the service's failures instead of raising them.
    ThrowIfFailed(MergeAndValidateTicket(context, perUserTicket.Get(), nullptr, kPTJobScope, &merged));
  } else {
    ComPtr<IStream> delta;
    ThrowIfFailed(ReadTicketPart(ownTicket.Get(), &delta));
    ThrowIfFailed(MergeAndValidateTicket(context, perUserTicket.Get(), delta.Get(), kPTJobScope, &merged));
  }

  ComPtr<IPartPrintTicket> validated;
  CreateValidatedTicketPart(context, merged.Get(), &validated);
  // Set only when the copy is complete, so the sequence never refers to a half-written part.
  ThrowIfFailed(sequence->SetPrintTicket(validated.Get()));
  return ThrowIfFailed(context.writer->SendFixedDocumentSequence(sequence.Get()));
}
