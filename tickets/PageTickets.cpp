#include "tickets/PageTickets.h"

#include "common/ComPtr.h"
#include "common/HrError.h"
#include "common/SharedWideString.h"
#include "common/UniqueValue.h"
#include "images/HdPhotoReplacer.h"
#include "processing/JobContext.h"
#include "tickets/OwnTicket.h"
#include "tickets/TicketMerge.h"
#include "tickets/TicketSize.h"
#include "tickets/TicketStreams.h"
#include "tickets/ValidatedTicketPart.h"

namespace {

void SettlePageTicket(IFixedPage& page, IPartPrintTicket* ownTicket, JobContext& context) {
  // Raises com_error(E_POINTER) for a page that reported a ticket but gave none.
  ComPtr<IPartPrintTicket> ticketPart(ownTicket);
  UniqueBstr uri;
  ThrowIfFailed(ticketPart->GetUri(uri.Put()));

  if (IPartPrintTicket* cached = context.ticketCache.Find(SharedWideString(uri.Get()))) {
    ThrowIfFailed(page.SetPrintTicket(cached));
    return;
  }

  ComPtr<IStream> ticket;
  ThrowIfFailed(ReadTicketPart(ticketPart.Get(), &ticket));
  if (GetStreamSize(ticket.Get()) <= kLargestUnvalidatedTicket) {
    return;
  }
  ComPtr<IStream> validatedTicket;
  ThrowIfFailed(MergeAndValidateTicket(context, ticket.Get(), nullptr, kPTPageScope, &validatedTicket));
  ComPtr<IPartPrintTicket> validated;
  CreateValidatedTicketPart(context, validatedTicket.Get(), &validated);
  ThrowIfFailed(page.SetPrintTicket(validated.Get()));
  // Only a part that is set on a page is cached, so every entry is a finished part.
  context.ticketCache.InsertOrAssign(SharedWideString(uri.Get()), validated.Get());
}

}  // namespace

HRESULT ProcessFixedPage(IUnknown* part, JobContext& context) {
  if (part == nullptr) {
    throw hr_error(E_INVALIDARG);
  }
  ComPtr<IFixedPage> page;
  ThrowIfFailed(part->QueryInterface(IID_IFixedPage, page.PutVoid()));
  ComPtr<IPartPrintTicket> ownTicket;
  const bool hasTicket = GetOwnTicket(*page, ownTicket);
  if (hasTicket) {
    SettlePageTicket(*page, ownTicket.Get(), context);
  }

  // The ticket is settled before the images are touched; a page whose images could not
  // all be replaced is not sent.
  ThrowIfFailed(HdPhotoReplacer(page.Get(), context.writer.Get()));
  return ThrowIfFailed(context.writer->SendFixedPage(page.Get()));
}
