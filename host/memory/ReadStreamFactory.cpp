/*
 * Holds one immutable byte buffer and opens a new read stream over it on each request, so streams
 * share the bytes but have separate positions.
 */
#include "host/memory/ReadStreamFactory.h"

#include "host/memory/ReadStream.h"

namespace host::memory {

Ref<ReadStreamFactory> ReadStreamFactory::Create(std::shared_ptr<Journal> journal, Bytes content, std::string label) {
  return Ref<ReadStreamFactory>::Adopt(new ReadStreamFactory(std::move(journal), std::move(content), std::move(label)));
}

ReadStreamFactory::ReadStreamFactory(std::shared_ptr<Journal> journal, Bytes content, std::string label)
    : ObjectCore(std::move(journal), std::move(label), nullptr),
      content_(std::make_shared<const Bytes>(std::move(content))) {}

// Affects streams handed out afterwards; a stream already open keeps the options it was created
// with.
void ReadStreamFactory::SetReadOptions(ReadStreamOptions options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

// Returns a full copy of the bytes, which the caller may change without touching the streams.
Bytes ReadStreamFactory::Content() const {
  std::lock_guard lock(mutex_);
  return *content_;
}

HRESULT ReadStreamFactory::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPrintReadStreamFactory, static_cast<IPrintReadStreamFactory*>(this)},
                             {&IID_IUnknown, static_cast<IPrintReadStreamFactory*>(this)}});
}

HRESULT ReadStreamFactory::GetStream(IPrintReadStream** stream) noexcept {
  if (stream != nullptr) {
    *stream = nullptr;
  }
  return Run("GetStream", kNoArgs, [&](CallRecord&) -> HRESULT {
    if (stream == nullptr) {
      return E_POINTER;
    }
    // Keeps the options from changing while the stream is built. Detach then passes the stream's
    // only reference to the caller, who must release it.
    std::lock_guard lock(mutex_);
    *stream = ReadStream::Create(GetJournal(), Label(), content_, options_, SharedSwitches()).Detach();
    return S_OK;
  });
}

}  // namespace host::memory
