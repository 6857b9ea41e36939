#include "host/memory/WriteStream.h"

#include <algorithm>

namespace host::memory {

Ref<WriteStream> WriteStream::Create(std::shared_ptr<Journal> journal, std::string label, CloseHandler onClose,
                                     WriteStreamOptions options, std::shared_ptr<FailureSwitches> switches) {
  return Ref<WriteStream>::Adopt(
      new WriteStream(std::move(journal), std::move(label), std::move(onClose), options, std::move(switches)));
}

WriteStream::WriteStream(std::shared_ptr<Journal> journal, std::string label, CloseHandler onClose,
                         WriteStreamOptions options, std::shared_ptr<FailureSwitches> switches)
    : ObjectCore(std::move(journal), std::move(label), std::move(switches)),
      onClose_(std::move(onClose)),
      options_(options) {}

Bytes WriteStream::Written() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool WriteStream::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

HRESULT WriteStream::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPrintWriteStream, static_cast<IPrintWriteStream*>(this)},
                             {&IID_IUnknown, static_cast<IPrintWriteStream*>(this)}});
}

HRESULT WriteStream::WriteBytes(const void* buffer, ULONG size, ULONG* written) noexcept {
  if (written != nullptr) {
    *written = 0;
  }
  return Run("WriteBytes", {std::to_string(size)}, [&](CallRecord& record) -> HRESULT {
    if (buffer == nullptr && size > 0) {
      return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (closed_) {
      return E_UNEXPECTED;
    }
    ULONG taken = std::min(size, options_.maxBytesPerWrite);
    const auto* bytes = static_cast<const BYTE*>(buffer);
    bytes_.insert(bytes_.end(), bytes, bytes + taken);
    if (written != nullptr) {
      *written = taken;
    }
    record.Output(std::to_string(taken));
    return S_OK;
  });
}

HRESULT WriteStream::Close() noexcept {
  return Run("Close", {}, [&](CallRecord& record) -> HRESULT {
    Bytes content;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return E_UNEXPECTED;
      }
      closed_ = true;
      content = bytes_;
    }
    record.Output(std::to_string(content.size()));
    // Outside the lock, since the owner may look at the stream. The handler stays until
    // the stream goes, and with it the owner it may hold: a part must outlive every
    // stream over it, closed or not. Only the one Close that set `closed_` gets here.
    if (onClose_) {
      onClose_(std::move(content));
    }
    return S_OK;
  });
}

}  // namespace host::memory
