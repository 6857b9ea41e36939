// PartIterator: an IXpsPartIterator over a page's resources as they were when it was made.
#pragma once

#include <mutex>
#include <vector>

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"

namespace host::memory {

// Journaled under the page's label with the page's switches: Reset; IsDone -> "done" or
// "more"; Current -> URI; Next. Current and Next past the end give E_BOUNDS. A switched
// failure of IsDone (which returns no HRESULT) answers TRUE, ending the walk early.
class PartIterator final : public IXpsPartIterator, public ObjectCore, public Counted<PartIterator> {
 public:
  static Ref<PartIterator> Create(std::shared_ptr<Journal> journal, std::string label,
                                  std::vector<PageResource> resources,
                                  std::shared_ptr<FailureSwitches> switches = nullptr);

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT Reset() noexcept override;
  BOOL IsDone() noexcept override;
  HRESULT Current(BSTR* uri, IUnknown** part) noexcept override;
  HRESULT Next() noexcept override;

 private:
  PartIterator(std::shared_ptr<Journal> journal, std::string label, std::vector<PageResource> resources,
               std::shared_ptr<FailureSwitches> switches);

  mutable std::mutex mutex_;
  std::vector<PageResource> resources_;
  std::size_t position_ = 0;
};

}  // namespace host::memory
