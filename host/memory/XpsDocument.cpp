/*
 * Makes the in-memory document root and answers interface queries on it. IID_IUnknown is answered
 * through the IXpsDocument base too, so both identifiers give the same pointer for one object.
 */
#include "host/memory/XpsDocument.h"

namespace host::memory {

Ref<XpsDocument> XpsDocument::Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                   std::shared_ptr<FailureSwitches> switches) {
  auto part = Ref<XpsDocument>::Adopt(new XpsDocument(std::move(journal), std::move(uri), std::move(switches)));
  return part;
}

HRESULT XpsDocument::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IXpsDocument, static_cast<IXpsDocument*>(this)},
                             {&IID_IUnknown, static_cast<IXpsDocument*>(this)}});
}

}  // namespace host::memory
