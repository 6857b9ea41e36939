// UnknownPart: a part of no known kind; it answers IID_IUnknown and nothing else.
#pragma once

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

class UnknownPart final : public IUnknown, public PartObject, public Counted<UnknownPart> {
 public:
  static Ref<UnknownPart> Create(std::shared_ptr<Journal> journal, std::u16string uri,
                                 std::shared_ptr<FailureSwitches> switches = nullptr);

  IUnknown* Unknown() noexcept override { return this; }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }

 private:
  using PartObject::PartObject;
};

}  // namespace host::memory
