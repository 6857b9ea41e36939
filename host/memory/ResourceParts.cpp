/*
 * Builds three kinds of resource part and answers the interface queries for them. Each Create
 * makes the part, puts it in a Ref and then fills in its content, so a caller never receives a
 * part that is half set up. The kinds differ in the interface they answer to and in what Create
 * takes: only fonts are given a content type here.
 */
#include "host/memory/ResourceParts.h"

namespace host::memory {

Ref<FontPart> FontPart::Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                std::optional<std::u16string> contentType, Bytes content,
                                std::shared_ptr<FailureSwitches> switches) {
  // The Ref owns the part before the setters run, so an exception from one of them releases it
  // instead of leaking it.
  auto part = Ref<FontPart>::Adopt(new FontPart(std::move(journal), std::move(uri), std::move(switches)));
  // The type is optional, and an absent one is passed on as absent rather than replaced by a
  // default.
  part->SetContentType(std::move(contentType));
  part->SetContent(std::move(content));
  return part;
}

HRESULT FontPart::QueryInterface(REFIID iid, void** object) noexcept {
  // The base identifier and IUnknown get the IPartFont pointer too, which keeps the part's
  // identity the same whichever one is asked for.
  return Query(iid, object, {{&IID_IPartFont, static_cast<IPartFont*>(this)},
                             {&IID_IPartBase, static_cast<IPartFont*>(this)},
                             {&IID_IUnknown, static_cast<IPartFont*>(this)}});
}

Ref<ColorProfilePart> ColorProfilePart::Create(std::shared_ptr<Journal> journal, std::u16string uri, Bytes content,
                                        std::shared_ptr<FailureSwitches> switches) {
  auto part = Ref<ColorProfilePart>::Adopt(new ColorProfilePart(std::move(journal), std::move(uri), std::move(switches)));
  part->SetContent(std::move(content));
  return part;
}

HRESULT ColorProfilePart::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPartColorProfile, static_cast<IPartColorProfile*>(this)},
                             {&IID_IPartBase, static_cast<IPartColorProfile*>(this)},
                             {&IID_IUnknown, static_cast<IPartColorProfile*>(this)}});
}

// The content is passed as a text view, not as Bytes, so the caller's characters must stay valid
// until Create returns.
Ref<ResourceDictionaryPart> ResourceDictionaryPart::Create(std::shared_ptr<Journal> journal, std::u16string uri, std::string_view content,
                                              std::shared_ptr<FailureSwitches> switches) {
  auto part = Ref<ResourceDictionaryPart>::Adopt(new ResourceDictionaryPart(std::move(journal), std::move(uri), std::move(switches)));
  part->SetContent(content);
  return part;
}

HRESULT ResourceDictionaryPart::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPartResourceDictionary, static_cast<IPartResourceDictionary*>(this)},
                             {&IID_IPartBase, static_cast<IPartResourceDictionary*>(this)},
                             {&IID_IUnknown, static_cast<IPartResourceDictionary*>(this)}});
}

}  // namespace host::memory
