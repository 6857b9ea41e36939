// FixedPage: an IFixedPage held in memory: markup, print ticket and resources by name.
#pragma once

#include <string_view>

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Answers IID_IFixedPage, IID_IPartBase and IID_IUnknown. GetStream reads the current
// markup; the stream from GetWriteStream replaces it at Close (see PartObject for the
// rules of resources and tickets, and the journal's arguments).
class FixedPage final : public IFixedPage, public PartObject, public Counted<FixedPage> {
 public:
  static Ref<FixedPage> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                               std::string_view markup = {},
                               std::shared_ptr<FailureSwitches> switches = nullptr);

  std::string Markup() const { return ContentText(); }
  void SetMarkup(std::string_view markup) { SetContent(markup); }
  using PartObject::AddResource;
  using PartObject::Resource;
  using PartObject::Resources;
  using PartObject::ResourceUris;
  using PartObject::SetTicket;
  using PartObject::SetWriteOptions;
  using PartObject::Ticket;

  IUnknown* Unknown() noexcept override { return static_cast<IFixedPage*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }
  HRESULT GetPrintTicket(IPartPrintTicket** ticket) noexcept override { return DoGetPrintTicket(ticket); }
  HRESULT SetPrintTicket(IPartPrintTicket* ticket) noexcept override { return DoSetPrintTicket(ticket); }
  HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) noexcept override { return DoGetPagePart(uri, part); }
  HRESULT GetWriteStream(IPrintWriteStream** stream) noexcept override { return DoGetWriteStream(stream); }
  HRESULT SetPagePart(IUnknown* part) noexcept override { return DoSetPagePart(part); }
  HRESULT DeleteResource(LPCWSTR uri) noexcept override { return DoDeleteResource(uri); }
  HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) noexcept override {
    return DoGetXpsPartIterator(iterator);
  }

 private:
  using PartObject::PartObject;
};

}  // namespace host::memory
