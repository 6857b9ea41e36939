/*
 * Creates the in-memory document part and answers its interface queries.
 */
#include "host/memory/FixedDocument.h"

namespace host::memory {

Ref<FixedDocument> FixedDocument::Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                     std::shared_ptr<FailureSwitches> switches) {
  auto part = Ref<FixedDocument>::Adopt(new FixedDocument(std::move(journal), std::move(uri), std::move(switches)));
  return part;
}

HRESULT FixedDocument::QueryInterface(REFIID iid, void** object) noexcept {
  // The three ids resolve through IFixedDocument to one pointer, as COM requires the same IUnknown
  // for each query on an object.
  return Query(iid, object, {{&IID_IFixedDocument, static_cast<IFixedDocument*>(this)},
                             {&IID_IPartBase, static_cast<IFixedDocument*>(this)},
                             {&IID_IUnknown, static_cast<IFixedDocument*>(this)}});
}

}  // namespace host::memory
