/*
 * Provides part content from memory or from an open file behind one interface. A source knows the
 * size and opens cursors, and a cursor copies bytes from a given offset, possibly fewer than
 * asked. ReadFully repeats such reads until the buffer is full or the source ends, and ReadAll
 * builds on it to return the whole content.
 */
#include "host/memory/ContentSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace host::memory {

namespace {

// Keeps a reference to the bytes and no share in them, so the source that opened the cursor must
// outlive it.
class BytesCursor final : public ContentCursor {
 public:
  explicit BytesCursor(const Bytes& bytes) : bytes_(bytes) {}
  std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t size) override {
    if (offset >= bytes_.size()) {
      return 0;
    }
    // Cuts the read at the end: with 10 bytes held, offset 8 and size 4 give 2. The offset check
    // above keeps the subtraction from wrapping round.
    const std::size_t count = std::min<std::uint64_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, count);
    return count;
  }

 private:
  const Bytes& bytes_;
};

class HeldBytes final : public ContentSource {
 public:
  explicit HeldBytes(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_->size(); }
  std::unique_ptr<ContentCursor> Open() const override { return std::make_unique<BytesCursor>(*bytes_); }
  std::shared_ptr<const Bytes> Held() const override { return bytes_; }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

// Borrows the descriptor from OpenFile, which closes it, so this cursor must not be used after its
// source is gone.
class FileCursor final : public ContentCursor {
 public:
  FileCursor(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}
  std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t size) override {
    if (offset >= size_) {
      return 0;
    }
    const std::size_t wanted = std::min<std::uint64_t>(size, size_ - offset);
    while (true) {
      const ssize_t got = pread(descriptor_, buffer, wanted, static_cast<off_t>(offset));
      // A signal can interrupt pread before it has read anything; the same read is then simply
      // repeated.
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        // The file was as long as this when it was written: it is gone or failing.
        throw ContentError(HRESULT_FROM_WIN32(ERROR_READ_FAULT),
                           got < 0 ? std::string("the spool file cannot be read: ") + std::strerror(errno)
                                   : std::string("the spool file is shorter than what was written to it"));
      }
      return static_cast<std::size_t>(got);
    }
  }

 private:
  int descriptor_;
  std::uint64_t size_;
};

class OpenFile final : public ContentSource {
 public:
  OpenFile(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}
  ~OpenFile() override { close(descriptor_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  std::uint64_t Size() const override { return size_; }
  // pread leaves the file's position alone, so cursors need no state of their own.
  std::unique_ptr<ContentCursor> Open() const override { return std::make_unique<FileCursor>(descriptor_, size_); }

 private:
  int descriptor_;
  std::uint64_t size_;
};

}  // namespace

std::shared_ptr<const ContentSource> BytesSource(std::shared_ptr<const Bytes> bytes) {
  // Null becomes an empty buffer, as HeldBytes dereferences its pointer without a check.
  return std::make_shared<HeldBytes>(bytes ? std::move(bytes) : std::make_shared<const Bytes>());
}

std::shared_ptr<const ContentSource> FileSource(int descriptor, std::uint64_t size) {
  return std::make_shared<OpenFile>(descriptor, size);
}

// Needed because one ReadAt may return less than asked. With size 10 and 7 bytes left, a first
// read of 7 is followed by one that returns 0, and the result is 7. A size of 0 makes no read.
std::size_t ReadFully(ContentCursor& cursor, std::uint64_t offset, BYTE* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got = cursor.ReadAt(offset + done, buffer + done, size - done);
    if (got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

std::shared_ptr<const Bytes> ReadAll(const ContentSource& source) {
  // Bytes already in memory are shared, not copied.
  if (std::shared_ptr<const Bytes> held = source.Held()) {
    return held;
  }
  auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(source.Size()));
  // The temporary cursor lives until the end of this statement, which covers the whole read.
  const std::size_t got = ReadFully(*source.Open(), 0, bytes->data(), bytes->size());
  if (got != bytes->size()) {
    throw ContentError(HRESULT_FROM_WIN32(ERROR_READ_FAULT), "the content is shorter than its size");
  }
  return bytes;
}

}  // namespace host::memory
