// FixedDocument: an IFixedDocument held in memory, with its print ticket.
#pragma once

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Answers IID_IFixedDocument, IID_IPartBase and IID_IUnknown. Its pages are separate
// parts in the reader's sequence, as the pipeline delivers them.
class FixedDocument final : public IFixedDocument, public PartObject, public Counted<FixedDocument> {
 public:
  static Ref<FixedDocument> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                   std::shared_ptr<FailureSwitches> switches = nullptr);

  using PartObject::SetTicket;
  using PartObject::Ticket;

  IUnknown* Unknown() noexcept override { return static_cast<IFixedDocument*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }
  HRESULT GetPrintTicket(IPartPrintTicket** ticket) noexcept override { return DoGetPrintTicket(ticket); }
  HRESULT SetPrintTicket(IPartPrintTicket* ticket) noexcept override { return DoSetPrintTicket(ticket); }

 private:
  using PartObject::PartObject;
};

}  // namespace host::memory
