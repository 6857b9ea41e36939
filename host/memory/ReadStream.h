// ReadStream: an IPrintReadStream over a part's content: bytes held in memory, or a source read as the stream is read.
#pragma once

#include <memory>
#include <mutex>

#include "host/memory/ContentSource.h"
#include "host/memory/LiveObjects.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "host/memory/StreamOptions.h"
#include "host/memory/Text.h"
#include "pipeline/Streams.h"

namespace host::memory {

// Journal: Seek(offset, origin) -> new position; ReadBytes(size) -> bytes delivered, "eof"
// or "more". Seek accepts the origins 0, 1 and 2 (E_INVALIDARG otherwise, and for a
// position before the start); a position past the end reads as the end. ReadBytes fails
// with E_POINTER for a null buffer with a nonzero size; `read` and `endOfFile` may be
// null. The content is a snapshot: replacing the owner's content later does not change
// an open stream. A source that fails while it is read (a corrupt entry found at its end)
// fails that ReadBytes with the source's HRESULT, delivering nothing.
class ReadStream final : public IPrintReadStream, public ObjectCore, public Counted<ReadStream> {
 public:
  // `label` is the owner's (a part's URI); `switches` the owner's, or null for its own.
  static Ref<ReadStream> Create(std::shared_ptr<Journal> journal, std::string label,
                                std::shared_ptr<const Bytes> content, ReadStreamOptions options = {},
                                std::shared_ptr<FailureSwitches> switches = nullptr);
  static Ref<ReadStream> Create(std::shared_ptr<Journal> journal, std::string label,
                                std::shared_ptr<const ContentSource> content, ReadStreamOptions options = {},
                                std::shared_ptr<FailureSwitches> switches = nullptr);

  ULONGLONG Position() const;
  // Total bytes delivered by ReadBytes so far.
  ULONGLONG BytesDelivered() const;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) noexcept override;
  HRESULT ReadBytes(void* buffer, ULONG size, ULONG* read, BOOL* endOfFile) noexcept override;

 private:
  ReadStream(std::shared_ptr<Journal> journal, std::string label, std::shared_ptr<const ContentSource> content,
             ReadStreamOptions options, std::shared_ptr<FailureSwitches> switches);

  mutable std::mutex mutex_;
  std::shared_ptr<const ContentSource> content_;
  std::unique_ptr<ContentCursor> cursor_;  // opened at the first read that needs bytes
  ULONGLONG size_;
  ReadStreamOptions options_;
  ULONGLONG position_ = 0;
  ULONGLONG delivered_ = 0;
  unsigned reads_ = 0;
};

}  // namespace host::memory
