// PrintTicketPart: an IPartPrintTicket held in memory: a ticket's name and XML.
#pragma once

#include <string_view>

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Answers IID_IPartPrintTicket, IID_IPartBase and IID_IUnknown.
class PrintTicketPart final : public IPartPrintTicket, public PartObject, public Counted<PrintTicketPart> {
 public:
  static Ref<PrintTicketPart> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                     std::string_view content = {},
                                     std::shared_ptr<FailureSwitches> switches = nullptr);

  // Uses the same base as QueryInterface does for IID_IUnknown. COM compares objects by that
  // pointer, so the two must stay in step.
  IUnknown* Unknown() noexcept override { return static_cast<IPartPrintTicket*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  // The shared body checks the pointer and journals the call, so nothing needs adding here.
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }

 private:
  // Lets Writer reach MakeContentWriter, which the private using-declaration below closes to other
  // callers.
  friend class Writer;
  using PartObject::MakeContentWriter;
  using PartObject::PartObject;
};

}  // namespace host::memory
