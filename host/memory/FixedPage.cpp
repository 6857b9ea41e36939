/*
 * Creates a page that already holds its first markup and answers its interface queries.
 */
#include "host/memory/FixedPage.h"

namespace host::memory {

Ref<FixedPage> FixedPage::Create(std::shared_ptr<Journal> journal, std::u16string uri, std::string_view markup,
                                 std::shared_ptr<FailureSwitches> switches) {
  auto part = Ref<FixedPage>::Adopt(new FixedPage(std::move(journal), std::move(uri), std::move(switches)));
  // Set directly rather than through a write stream, so the first markup leaves no journal entry
  // and no switch can fail it.
  part->SetContent(markup);
  return part;
}

HRESULT FixedPage::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IFixedPage, static_cast<IFixedPage*>(this)},
                             {&IID_IPartBase, static_cast<IFixedPage*>(this)},
                             {&IID_IUnknown, static_cast<IFixedPage*>(this)}});
}

}  // namespace host::memory
