/*
 * Creates the sequence part on the heap and answers interface queries for it through the shared
 * Query helper.
 */
#include "host/memory/FixedDocumentSequence.h"

namespace host::memory {

Ref<FixedDocumentSequence> FixedDocumentSequence::Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                                     std::shared_ptr<FailureSwitches> switches) {
  // The object is born with a use count of 1, so it is adopted rather than given another
  // reference.
  auto part = Ref<FixedDocumentSequence>::Adopt(new FixedDocumentSequence(std::move(journal), std::move(uri), std::move(switches)));
  return part;
}

HRESULT FixedDocumentSequence::QueryInterface(REFIID iid, void** object) noexcept {
  // All three identifiers yield the same pointer, which keeps the COM rule that an object has one
  // IUnknown identity.
  return Query(iid, object, {{&IID_IFixedDocumentSequence, static_cast<IFixedDocumentSequence*>(this)},
                             {&IID_IPartBase, static_cast<IFixedDocumentSequence*>(this)},
                             {&IID_IUnknown, static_cast<IFixedDocumentSequence*>(this)}});
}

}  // namespace host::memory
