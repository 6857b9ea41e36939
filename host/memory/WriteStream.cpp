#include "host/memory/WriteStream.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

// After the platform's headers: fcntl.h defines macros that their names would clash with.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace host::memory {

namespace {

// What a part may hold in memory before it is spooled.
constexpr std::size_t kSpoolThreshold = 1u << 20;

constexpr DWORD kErrorDiskFull = 112;  // ERROR_DISK_FULL

// An unnamed file in the temporary folder, gone once closed; -1 when none can be made.
int OpenSpool() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) {
    return -1;
  }
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return fd;
  }
  // Not every file system has unnamed files: a named one, removed at once.
  std::string name = (folder / "xpsfilter-spool-XXXXXX").string();
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    unlink(name.c_str());
  }
  return fd;
}

bool WriteAllAt(int fd, const BYTE* bytes, std::size_t size, ULONGLONG offset) {
  while (size > 0) {
    const ssize_t done = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      return false;
    }
    bytes += done;
    size -= static_cast<std::size_t>(done);
    offset += static_cast<ULONGLONG>(done);
  }
  return true;
}

}  // namespace

Ref<WriteStream> WriteStream::Create(std::shared_ptr<Journal> journal, std::string label, CloseHandler onClose,
                                     WriteStreamOptions options, std::shared_ptr<FailureSwitches> switches) {
  return Ref<WriteStream>::Adopt(
      new WriteStream(std::move(journal), std::move(label), std::move(onClose), nullptr, options, std::move(switches)));
}

Ref<WriteStream> WriteStream::CreateWithSource(std::shared_ptr<Journal> journal, std::string label,
                                               SourceHandler onClose, WriteStreamOptions options,
                                               std::shared_ptr<FailureSwitches> switches) {
  return Ref<WriteStream>::Adopt(
      new WriteStream(std::move(journal), std::move(label), nullptr, std::move(onClose), options, std::move(switches)));
}

WriteStream::WriteStream(std::shared_ptr<Journal> journal, std::string label, CloseHandler onBytes,
                         SourceHandler onSource, WriteStreamOptions options, std::shared_ptr<FailureSwitches> switches)
    : ObjectCore(std::move(journal), std::move(label), std::move(switches)),
      onBytes_(std::move(onBytes)),
      onSource_(std::move(onSource)),
      options_(options) {}

WriteStream::~WriteStream() {
  if (spool_ >= 0) {
    close(spool_);
  }
}

HRESULT WriteStream::Keep(const BYTE* bytes, ULONG size) {
  if (spool_ < 0 && bytes_.size() + size > kSpoolThreshold) {
    const int spool = OpenSpool();
    if (spool >= 0 && WriteAllAt(spool, bytes_.data(), bytes_.size(), 0)) {
      spool_ = spool;
      spooled_ = bytes_.size();
      Bytes().swap(bytes_);
    } else if (spool >= 0) {
      close(spool);
    }
  }
  if (spool_ < 0) {
    if (bytes_.size() + size > bytes_.capacity() && bytes_.size() + size <= kSpoolThreshold) {
      // Grown by doubling alone, the buffer's last step before the spool takes over could
      // hold nearly twice the threshold, with its predecessor beside it while it moves.
      bytes_.reserve(std::min(std::max(bytes_.capacity() * 2, bytes_.size() + size), kSpoolThreshold));
    }
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    return S_OK;
  }
  if (!WriteAllAt(spool_, bytes, size, spooled_)) {
    return HRESULT_FROM_WIN32(errno == ENOSPC ? kErrorDiskFull : ERROR_WRITE_FAULT);
  }
  spooled_ += size;
  return S_OK;
}

HRESULT WriteStream::Kept(Bytes& content) const {
  if (closedContent_) {
    try {
      content = *ReadAll(*closedContent_);
      return S_OK;
    } catch (const ContentError& error) {
      return error.Code();
    }
  }
  if (spool_ < 0) {
    content = bytes_;
    return S_OK;
  }
  content.resize(static_cast<std::size_t>(spooled_));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = pread(spool_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    }
    done += static_cast<std::size_t>(got);
  }
  return S_OK;
}

Bytes WriteStream::Written() const {
  std::lock_guard lock(mutex_);
  Bytes content;
  if (FAILED(Kept(content))) {
    throw std::runtime_error("the write stream's spool cannot be read");
  }
  return content;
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
  return Run("WriteBytes", [&] { return CallArgs{std::to_string(size)}; }, [&](CallRecord& record) -> HRESULT {
    if (buffer == nullptr && size > 0) {
      return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (closed_) {
      return E_UNEXPECTED;
    }
    ULONG taken = std::min(size, options_.maxBytesPerWrite);
    const auto* bytes = static_cast<const BYTE*>(buffer);
    const HRESULT kept = Keep(bytes, taken);
    if (FAILED(kept)) {
      return kept;
    }
    if (written != nullptr) {
      *written = taken;
    }
    record.Output(std::to_string(taken));
    return S_OK;
  });
}

HRESULT WriteStream::Close() noexcept {
  return Run("Close", kNoArgs, [&](CallRecord& record) -> HRESULT {
    Bytes content;
    std::shared_ptr<const ContentSource> source;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return E_UNEXPECTED;
      }
      if (onSource_ && spool_ >= 0) {
        // The spool becomes the content: the owner reads it when it needs it, and the
        // stream keeps a share of it for Written().
        closedContent_ = FileSource(std::exchange(spool_, -1), spooled_);
        source = closedContent_;
      } else if (onSource_) {
        source = BytesSource(std::make_shared<const Bytes>(std::move(bytes_)));
        bytes_.clear();
        closedContent_ = source;
      } else {
        const HRESULT kept = Kept(content);
        if (FAILED(kept)) {
          return kept;
        }
      }
      closed_ = true;
    }
    record.Output(std::to_string(source ? source->Size() : content.size()));
    // Outside the lock, since the owner may look at the stream. The handler stays until
    // the stream goes, and with it the owner it may hold: a part must outlive every
    // stream over it, closed or not. Only the one Close that set `closed_` gets here.
    if (onSource_) {
      onSource_(std::move(source));
    } else if (onBytes_) {
      onBytes_(std::move(content));
    }
    return S_OK;
  });
}

}  // namespace host::memory
