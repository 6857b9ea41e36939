// FontPart, ColorProfilePart, ResourceDictionaryPart: the page resources that are not images.
#pragma once

#include <optional>

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Answers IID_IPartFont, IID_IPartBase and IID_IUnknown.
class FontPart final : public IPartFont, public PartObject, public Counted<FontPart> {
 public:
  // The default content type applies only when the argument is left out. Passing std::nullopt
  // hands on no type at all, which is not the same as an empty string.
  static Ref<FontPart> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                              std::optional<std::u16string> contentType = u"application/vnd.ms-opentype",
                              Bytes content = {}, std::shared_ptr<FailureSwitches> switches = nullptr);

  using PartObject::ContentType;

  // The cast picks the IPartFont base, so the object has one fixed IUnknown address. COM compares
  // objects by that pointer, so QueryInterface has to answer IID_IUnknown with the same one.
  IUnknown* Unknown() noexcept override { return static_cast<IPartFont*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  // The interface leaves AddRef and Release to the final class. Both forward to the inherited
  // core, so that references taken through any interface pointer share one count.
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }
  // The method name goes along because DoGetContentType serves several kinds of part, each with
  // its own interface method: a thumbnail passes "GetThumbnailProperties" to the same helper.
  HRESULT GetFontProperties(BSTR* contentType) noexcept override {
    return DoGetContentType("GetFontProperties", contentType);
  }

 private:
  using PartObject::PartObject;
};

// Answers IID_IPartColorProfile, IID_IPartBase and IID_IUnknown.
class ColorProfilePart final : public IPartColorProfile, public PartObject, public Counted<ColorProfilePart> {
 public:
  // Takes no content type, unlike a font: this class overrides no method that would report one.
  static Ref<ColorProfilePart> Create(std::shared_ptr<Journal> journal, std::u16string uri, Bytes content = {},
                                      std::shared_ptr<FailureSwitches> switches = nullptr);

  IUnknown* Unknown() noexcept override { return static_cast<IPartColorProfile*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }

 private:
  using PartObject::PartObject;
};

// Answers IID_IPartResourceDictionary, IID_IPartBase and IID_IUnknown.
class ResourceDictionaryPart final : public IPartResourceDictionary,
                                     public PartObject,
                                     public Counted<ResourceDictionaryPart> {
 public:
  // The content comes as text here, not as Bytes, so a string literal can be passed directly.
  static Ref<ResourceDictionaryPart> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                            std::string_view content = {},
                                            std::shared_ptr<FailureSwitches> switches = nullptr);

  IUnknown* Unknown() noexcept override { return static_cast<IPartResourceDictionary*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }

 private:
  // MakeContentWriter is redeclared in the private section, so through this class only its own
  // members and Writer can name it. The friend declaration and the using-declaration belong
  // together: without the first, Writer could not reach the second.
  friend class Writer;
  using PartObject::MakeContentWriter;
  using PartObject::PartObject;
};

}  // namespace host::memory
