/*
 * Creates parts that offer no interface beyond IUnknown, so a query for IPartBase finds no entry
 * either.
 */
#include "host/memory/UnknownPart.h"

namespace host::memory {

Ref<UnknownPart> UnknownPart::Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                   std::shared_ptr<FailureSwitches> switches) {
  // Neither content nor content type is set, unlike for a thumbnail.
  auto part = Ref<UnknownPart>::Adopt(new UnknownPart(std::move(journal), std::move(uri), std::move(switches)));
  return part;
}

HRESULT UnknownPart::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IUnknown, static_cast<IUnknown*>(this)}});
}

}  // namespace host::memory
