// ImagePart: an IPartImage held in memory: content type and image bytes.
#pragma once

#include <optional>

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

inline constexpr char16_t kHdPhotoContentType[] = u"image/vnd.ms-photo";
inline constexpr char16_t kJpegContentType[] = u"image/jpeg";

// Answers IID_IPartImage, IID_IPartBase and IID_IUnknown. A part with no content type
// (as the writer's new parts start) gives a null BSTR from GetImageProperties.
class ImagePart final : public IPartImage, public PartObject, public Counted<ImagePart> {
 public:
  static Ref<ImagePart> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                               std::optional<std::u16string> contentType, Bytes content = {},
                               std::shared_ptr<FailureSwitches> switches = nullptr);

  using PartObject::ContentType;
  using PartObject::SetContentType;

  IUnknown* Unknown() noexcept override { return static_cast<IPartImage*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }
  HRESULT GetImageProperties(BSTR* contentType) noexcept override {
    return DoGetContentType("GetImageProperties", contentType);
  }
  HRESULT SetImageContent(LPCWSTR contentType) noexcept override { return DoSetImageContent(contentType); }

 private:
  friend class Writer;
  using PartObject::MakeContentWriter;
  using PartObject::PartObject;
};

}  // namespace host::memory
