/*
 * Walks a list of page resources with a cursor, for COM callers. Create moves the list in, and
 * from then on only the cursor changes, under a mutex. A caller loops over IsDone, Current and
 * Next, and uses Reset to start again from the first resource. These four calls do their work in a
 * callback given to Run, which supplies the record that takes their outputs.
 */
#include "host/memory/PartIterator.h"

namespace host::memory {

Ref<PartIterator> PartIterator::Create(std::shared_ptr<Journal> journal, std::string label,
                                       std::vector<PageResource> resources,
                                       std::shared_ptr<FailureSwitches> switches) {
  return Ref<PartIterator>::Adopt(
      new PartIterator(std::move(journal), std::move(label), std::move(resources), std::move(switches)));
}

PartIterator::PartIterator(std::shared_ptr<Journal> journal, std::string label, std::vector<PageResource> resources,
                           std::shared_ptr<FailureSwitches> switches)
    : ObjectCore(std::move(journal), std::move(label), std::move(switches)), resources_(std::move(resources)) {}

HRESULT PartIterator::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IXpsPartIterator, static_cast<IXpsPartIterator*>(this)},
                             {&IID_IUnknown, static_cast<IXpsPartIterator*>(this)}});
}

HRESULT PartIterator::Reset() noexcept {
  return Run("Reset", kNoArgs, [&](CallRecord&) -> HRESULT {
    std::lock_guard lock(mutex_);
    position_ = 0;
    return S_OK;
  });
}

BOOL PartIterator::IsDone() noexcept {
  // This starting value is what the caller gets if Run returns without reaching the callback.
  bool done = true;
  Run("IsDone", kNoArgs, [&](CallRecord& record) -> HRESULT {
    std::lock_guard lock(mutex_);
    done = position_ >= resources_.size();
    record.Output(done ? "done" : "more");
    return S_OK;
  });
  return done ? TRUE : FALSE;
}

HRESULT PartIterator::Current(BSTR* uri, IUnknown** part) noexcept {
  // Both outputs are cleared before Run, so a call that fails early leaves null behind, not stale
  // pointers.
  if (uri != nullptr) {
    *uri = nullptr;
  }
  if (part != nullptr) {
    *part = nullptr;
  }
  return Run("Current", kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (uri == nullptr || part == nullptr) {
      return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (position_ >= resources_.size()) {
      return E_BOUNDS;
    }
    const PageResource& current = resources_[position_];
    *uri = NewBstr(current.uri);
    current.part.CopyTo(part);
    record.Output(Utf8(current.uri));
    return S_OK;
  });
}

HRESULT PartIterator::Next() noexcept {
  return Run("Next", kNoArgs, [&](CallRecord&) -> HRESULT {
    std::lock_guard lock(mutex_);
    if (position_ >= resources_.size()) {
      return E_BOUNDS;
    }
    // With two resources, Next at position 1 moves to 2 and returns S_OK; IsDone then answers TRUE
    // and a further Next gives E_BOUNDS.
    ++position_;
    return S_OK;
  });
}

}  // namespace host::memory
