/*
 * Builds the discard control part and answers its interface queries; the rest of its behaviour
 * comes from PartObject.
 */
#include "host/memory/DiscardControlPart.h"

namespace host::memory {

Ref<DiscardControlPart> DiscardControlPart::Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                          std::u16string sentinelPage, std::u16string partToDiscard,
                                          std::shared_ptr<FailureSwitches> switches) {
  auto part = Ref<DiscardControlPart>::Adopt(new DiscardControlPart(std::move(journal), std::move(uri), std::move(switches)));
  // Set in a second step, since the inherited constructor takes just the journal, the name and the
  // switches.
  part->SetDiscardProperties(std::move(sentinelPage), std::move(partToDiscard));
  return part;
}

HRESULT DiscardControlPart::QueryInterface(REFIID iid, void** object) noexcept {
  // The three ids lead to the same interface pointer, so a caller comparing IUnknown pointers sees
  // one object.
  return Query(iid, object, {{&IID_IPartDiscardControl, static_cast<IPartDiscardControl*>(this)},
                             {&IID_IPartBase, static_cast<IPartDiscardControl*>(this)},
                             {&IID_IUnknown, static_cast<IPartDiscardControl*>(this)}});
}

}  // namespace host::memory
