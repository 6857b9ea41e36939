/*
 * Reads the document's own ticket into memory, measures it and, above the limit, has it validated,
 * written to a new part and set on the document. Sending comes last, so a failure in any earlier
 * step leaves the document unsent.
 */
#include "tickets/DocumentTickets.h"

#include "common/ComPtr.h"
#include "common/HrError.h"
#include "processing/JobContext.h"
#include "tickets/OwnTicket.h"
#include "tickets/TicketMerge.h"
#include "tickets/TicketSize.h"
#include "tickets/TicketStreams.h"
#include "tickets/ValidatedTicketPart.h"

HRESULT ProcessFixedDocument(IUnknown* part, JobContext& context) {
  if (part == nullptr) {
    throw hr_error(E_INVALIDARG);
  }
  ComPtr<IFixedDocument> document;
  ThrowIfFailed(part->QueryInterface(IID_IFixedDocument, document.PutVoid()));
  ComPtr<IPartPrintTicket> ownTicket;
  const bool hasTicket = GetOwnTicket(*document, ownTicket);
  if (hasTicket) {
    ComPtr<IStream> ticket;
    ThrowIfFailed(ReadTicketPart(ownTicket.Get(), &ticket));
    // 350 bytes stay as they are, 351 are validated. Measuring also rewinds the stream.
    if (GetStreamSize(ticket.Get()) > kLargestUnvalidatedTicket) {
      ComPtr<IStream> validatedTicket;
      ThrowIfFailed(MergeAndValidateTicket(context, ticket.Get(), nullptr, kPTDocumentScope, &validatedTicket));
      ComPtr<IPartPrintTicket> validated;
      // The result can be dropped: failures are raised, not returned.
      CreateValidatedTicketPart(context, validatedTicket.Get(), &validated);
      ThrowIfFailed(document->SetPrintTicket(validated.Get()));
    }
  }
  return ThrowIfFailed(context.writer->SendFixedDocument(document.Get()));
}
