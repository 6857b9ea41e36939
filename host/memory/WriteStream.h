// WriteStream: an IPrintWriteStream that collects bytes and hands them to its owner at Close.
#pragma once

#include <functional>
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

// Journal: WriteBytes(size) -> bytes taken; Close. A stream released without Close
// hands nothing to its owner: the owner keeps its old content. After Close, WriteBytes
// and a second Close fail with E_UNEXPECTED. WriteBytes fails with E_POINTER for a null
// buffer with a nonzero size; `written` may be null.
//
// Past a mebibyte, what is written is spooled to an unnamed temporary file as it comes
// (in the temporary folder), so that a large part is held in memory once, by its owner
// after Close, rather than twice; where no such file can be made it stays in memory. A
// spool that cannot take a write fails that WriteBytes (ERROR_DISK_FULL, or
// ERROR_WRITE_FAULT), keeping nothing of it. An owner that takes the content as a source
// is handed the spool itself at Close, read only when the content is; one that takes bytes
// gets them read back, and a spool that cannot be read back fails the Close
// (ERROR_READ_FAULT), which hands nothing and may be tried again.
class WriteStream final : public IPrintWriteStream, public ObjectCore, public Counted<WriteStream> {
 public:
  // Called once, at the first Close, with everything taken. It may hold a reference to
  // the owner, which then lives as long as the stream, also after Close.
  using CloseHandler = std::function<void(Bytes content)>;
  // As CloseHandler, with the content as a source (the spool, once there is one).
  using SourceHandler = std::function<void(std::shared_ptr<const ContentSource> content)>;

  static Ref<WriteStream> Create(std::shared_ptr<Journal> journal, std::string label, CloseHandler onClose,
                                 WriteStreamOptions options = {},
                                 std::shared_ptr<FailureSwitches> switches = nullptr);
  static Ref<WriteStream> CreateWithSource(std::shared_ptr<Journal> journal, std::string label,
                                           SourceHandler onClose, WriteStreamOptions options = {},
                                           std::shared_ptr<FailureSwitches> switches = nullptr);

  Bytes Written() const;
  bool IsClosed() const;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT WriteBytes(const void* buffer, ULONG size, ULONG* written) noexcept override;
  HRESULT Close() noexcept override;

 private:
  WriteStream(std::shared_ptr<Journal> journal, std::string label, CloseHandler onBytes, SourceHandler onSource,
              WriteStreamOptions options, std::shared_ptr<FailureSwitches> switches);
  ~WriteStream() override;

  // Under the mutex: adds what a write took; all or nothing.
  HRESULT Keep(const BYTE* bytes, ULONG size);
  // Under the mutex: everything taken so far; ERROR_READ_FAULT when the spool cannot be read.
  HRESULT Kept(Bytes& content) const;

  mutable std::mutex mutex_;
  CloseHandler onBytes_;
  SourceHandler onSource_;
  std::shared_ptr<const ContentSource> closedContent_;  // what Close handed on as a source
  WriteStreamOptions options_;
  Bytes bytes_;           // what is taken, until it is spooled
  int spool_ = -1;        // the spool's descriptor once there is one
  ULONGLONG spooled_ = 0;
  bool closed_ = false;
};

}  // namespace host::memory
