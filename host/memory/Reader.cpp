/*
 * Works as a queue: parts are appended at the back, and each GetXpsPart call moves one from the
 * front to the caller.
 */
#include "host/memory/Reader.h"

namespace host::memory {

Ref<Reader> Reader::Create(std::shared_ptr<Journal> journal, std::vector<Ref<IUnknown>> parts) {
  return Ref<Reader>::Adopt(new Reader(std::move(journal), std::move(parts)));
}

// Copies the references into the deque; the vector's own are released when the constructor ends.
Reader::Reader(std::shared_ptr<Journal> journal, std::vector<Ref<IUnknown>> parts)
    : ObjectCore(std::move(journal), "reader", nullptr), parts_(parts.begin(), parts.end()) {}

void Reader::Add(Ref<IUnknown> part) {
  std::lock_guard lock(mutex_);
  parts_.push_back(std::move(part));
}

std::size_t Reader::Remaining() const {
  std::lock_guard lock(mutex_);
  return parts_.size();
}

unsigned Reader::Delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

HRESULT Reader::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IXpsDocumentProvider, static_cast<IXpsDocumentProvider*>(this)},
                             {&IID_IUnknown, static_cast<IXpsDocumentProvider*>(this)}});
}

HRESULT Reader::GetXpsPart(IUnknown** part) noexcept {
  if (part != nullptr) {
    *part = nullptr;
  }
  return Run("GetXpsPart", kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (part == nullptr) {
      return E_POINTER;
    }
    Ref<IUnknown> next;
    {
      std::lock_guard lock(mutex_);
      if (!parts_.empty()) {
        next = std::move(parts_.front());
        parts_.pop_front();
        // A null entry is used up without being counted, and the caller gets null with S_OK. Parts
        // queued behind it are still delivered by later calls.
        if (next) {
          ++delivered_;
        }
      }
    }
    // The label has to be read before Detach, which leaves next empty.
    record.Output(next ? LabelOf(next.Get()) : std::string("(end)"));
    *part = next.Detach();
    return S_OK;
  });
}

}  // namespace host::memory
