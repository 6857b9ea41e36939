/*
 * Creates an image part with its content type and bytes in place and answers its interface
 * queries.
 */
#include "host/memory/ImagePart.h"

namespace host::memory {

Ref<ImagePart> ImagePart::Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                 std::optional<std::u16string> contentType, Bytes content,
                                 std::shared_ptr<FailureSwitches> switches) {
  auto part = Ref<ImagePart>::Adopt(new ImagePart(std::move(journal), std::move(uri), std::move(switches)));
  // Type and bytes are set before the part is returned, so no caller sees it half filled; neither
  // step counts as a journaled call.
  part->SetContentType(std::move(contentType));
  part->SetContent(std::move(content));
  return part;
}

HRESULT ImagePart::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPartImage, static_cast<IPartImage*>(this)},
                             {&IID_IPartBase, static_cast<IPartImage*>(this)},
                             {&IID_IUnknown, static_cast<IPartImage*>(this)}});
}

}  // namespace host::memory
