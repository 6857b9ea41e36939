// FixedDocumentSequence: an IFixedDocumentSequence held in memory, with its print ticket.
#pragma once

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Answers IID_IFixedDocumentSequence, IID_IPartBase and IID_IUnknown.
class FixedDocumentSequence final : public IFixedDocumentSequence,
                                    public PartObject,
                                    public Counted<FixedDocumentSequence> {
 public:
  // The part has to live on the heap, because ReleaseCore deletes it when the count reaches zero.
  static Ref<FixedDocumentSequence> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                           std::shared_ptr<FailureSwitches> switches = nullptr);

  using PartObject::SetTicket;
  using PartObject::Ticket;

  // Gives the same pointer as QueryInterface does for IID_IUnknown, but without adding a
  // reference.
  IUnknown* Unknown() noexcept override { return static_cast<IFixedDocumentSequence*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  // The object may be gone once this returns 0, so the caller must not touch it afterwards.
  ULONG Release() noexcept override { return ReleaseCore(); }
  // This call and those below only forward to the Do methods that the page and image parts use
  // too, so a change of behaviour there reaches them all.
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }
  HRESULT GetPrintTicket(IPartPrintTicket** ticket) noexcept override { return DoGetPrintTicket(ticket); }
  HRESULT SetPrintTicket(IPartPrintTicket* ticket) noexcept override { return DoSetPrintTicket(ticket); }

 private:
  using PartObject::PartObject;
};

}  // namespace host::memory
