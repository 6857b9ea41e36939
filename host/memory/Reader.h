// Reader: the IXpsDocumentProvider that yields a job's parts one by one, then the end.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "host/memory/LiveObjects.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "pipeline/DocumentFlow.h"

namespace host::memory {

// Journal (label "reader"): GetXpsPart -> the part's label, or "(end)". Each part is
// handed out with the reader's own reference: the reader keeps nothing of a part it
// has delivered. After the last part, every call gives a null part with S_OK. A
// switched failure delivers nothing and keeps the next part for the next call.
class Reader final : public IXpsDocumentProvider, public ObjectCore, public Counted<Reader> {
 public:
  static Ref<Reader> Create(std::shared_ptr<Journal> journal, std::vector<Ref<IUnknown>> parts = {});

  // Appends a part (any object, also a null one, which then reads as the end).
  void Add(Ref<IUnknown> part);
  template <typename P>
  void Add(const Ref<P>& part) {
    Add(Ref<IUnknown>(part->Unknown()));
  }
  std::size_t Remaining() const;
  // Parts handed out so far, the end not counted.
  unsigned Delivered() const;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetXpsPart(IUnknown** part) noexcept override;

 private:
  Reader(std::shared_ptr<Journal> journal, std::vector<Ref<IUnknown>> parts);

  mutable std::mutex mutex_;
  std::deque<Ref<IUnknown>> parts_;
  unsigned delivered_ = 0;
};

}  // namespace host::memory
