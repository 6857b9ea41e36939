// ThumbnailPart: an IPartThumbnail held in memory, as the XPS document may carry one.
#pragma once

#include <optional>

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Answers IID_IPartThumbnail, IID_IPartBase and IID_IUnknown.
class ThumbnailPart final : public IPartThumbnail, public PartObject, public Counted<ThumbnailPart> {
 public:
  // A thumbnail counts as PNG unless the caller names another type; std::nullopt passes none.
  static Ref<ThumbnailPart> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                   std::optional<std::u16string> contentType = u"image/png", Bytes content = {},
                                   std::shared_ptr<FailureSwitches> switches = nullptr);

  // Must stay the same cast as the IID_IUnknown entry in QueryInterface, or one object would show
  // two COM identities.
  IUnknown* Unknown() noexcept override { return static_cast<IPartThumbnail*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }
  // Reports the content type alone, through the helper that fonts use too; the name passed tells
  // the two methods apart.
  HRESULT GetThumbnailProperties(BSTR* contentType) noexcept override {
    return DoGetContentType("GetThumbnailProperties", contentType);
  }

 private:
  using PartObject::PartObject;
};

}  // namespace host::memory
