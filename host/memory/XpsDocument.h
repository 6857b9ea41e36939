// XpsDocument: the IXpsDocument at the root of a job, held in memory, with its thumbnail.
#pragma once

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Answers IID_IXpsDocument and IID_IUnknown only: the document is not an IPartBase, so
// its URI is only its label in the journal.
class XpsDocument final : public IXpsDocument, public PartObject, public Counted<XpsDocument> {
 public:
  static Ref<XpsDocument> Create(std::shared_ptr<Journal> journal, std::u16string uri = u"/",
                                 std::shared_ptr<FailureSwitches> switches = nullptr);

  using PartObject::Thumbnail;

  IUnknown* Unknown() noexcept override { return static_cast<IXpsDocument*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetThumbnail(IPartThumbnail** thumbnail) noexcept override { return DoGetThumbnail(thumbnail); }
  HRESULT SetThumbnail(IPartThumbnail* thumbnail) noexcept override { return DoSetThumbnail(thumbnail); }

 private:
  using PartObject::PartObject;
};

}  // namespace host::memory
