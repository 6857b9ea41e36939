/*
 * Builds thumbnail parts and answers their interface queries; the rest of their behaviour comes
 * from PartObject.
 */
#include "host/memory/ThumbnailPart.h"

namespace host::memory {

Ref<ThumbnailPart> ThumbnailPart::Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                     std::optional<std::u16string> contentType, Bytes content,
                                     std::shared_ptr<FailureSwitches> switches) {
  // Adopt takes over the creation reference; the Ref(T*) constructor would add a second one that
  // nothing releases.
  auto part = Ref<ThumbnailPart>::Adopt(new ThumbnailPart(std::move(journal), std::move(uri), std::move(switches)));
  part->SetContentType(std::move(contentType));
  part->SetContent(std::move(content));
  return part;
}

HRESULT ThumbnailPart::QueryInterface(REFIID iid, void** object) noexcept {
  // One pointer serves all three identifiers, and it matches what Unknown() returns.
  return Query(iid, object, {{&IID_IPartThumbnail, static_cast<IPartThumbnail*>(this)},
                             {&IID_IPartBase, static_cast<IPartThumbnail*>(this)},
                             {&IID_IUnknown, static_cast<IPartThumbnail*>(this)}});
}

}  // namespace host::memory
