/*
 * Builds a print ticket part around its XML and answers QueryInterface for it; the rest of its
 * behavior comes from PartObject.
 */
#include "host/memory/PrintTicketPart.h"

namespace host::memory {

Ref<PrintTicketPart> PrintTicketPart::Create(std::shared_ptr<Journal> journal, std::u16string uri, std::string_view content,
                                       std::shared_ptr<FailureSwitches> switches) {
  auto part = Ref<PrintTicketPart>::Adopt(new PrintTicketPart(std::move(journal), std::move(uri), std::move(switches)));
  // Set directly and not through a write stream, so the part starts with a replacement count of
  // zero.
  part->SetContent(content);
  return part;
}

HRESULT PrintTicketPart::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPartPrintTicket, static_cast<IPartPrintTicket*>(this)},
                             {&IID_IPartBase, static_cast<IPartPrintTicket*>(this)},
                             {&IID_IUnknown, static_cast<IPartPrintTicket*>(this)}});
}

}  // namespace host::memory
