// DiscardControlPart: an IPartDiscardControl held in memory: which part may go after which page.
#pragma once

#include <string_view>

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Answers IID_IPartDiscardControl, IID_IPartBase and IID_IUnknown.
class DiscardControlPart final : public IPartDiscardControl,
                                 public PartObject,
                                 public Counted<DiscardControlPart> {
 public:
  // The constructors are private, so parts are made here and start out held by a Ref. Left at
  // their defaults, both discard names are empty strings.
  static Ref<DiscardControlPart> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                        std::u16string sentinelPage = {}, std::u16string partToDiscard = {},
                                        std::shared_ptr<FailureSwitches> switches = nullptr);

  // Takes the same path to IUnknown as QueryInterface does, which keeps the object's COM identity
  // the same whichever way it is asked for.
  IUnknown* Unknown() noexcept override { return static_cast<IPartDiscardControl*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  // The interface leaves reference counting to the class, and both methods forward to the one
  // count in the shared base.
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }
  // Like GetUri and GetStream, this forwards to PartObject, which holds the two names that Create
  // stored.
  HRESULT GetDiscardProperties(BSTR* sentinelPage, BSTR* partToDiscard) noexcept override {
    return DoGetDiscardProperties(sentinelPage, partToDiscard);
  }

 private:
  using PartObject::PartObject;
};

}  // namespace host::memory
