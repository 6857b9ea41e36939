/*
 * Serves reads from a content source at a movable position, with configurable short reads, initial
 * empty reads and end-of-file reporting. Both Create overloads end in a stream over a
 * ContentSource, bytes being wrapped in one first. Seek only changes the position; ReadBytes opens
 * the cursor when it first needs data and then passes it the position for each read. One mutex
 * guards position, counters and cursor, so concurrent calls run one after the other.
 */
#include "host/memory/ReadStream.h"

#include <algorithm>

namespace host::memory {

Ref<ReadStream> ReadStream::Create(std::shared_ptr<Journal> journal, std::string label,
                                   std::shared_ptr<const Bytes> content, ReadStreamOptions options,
                                   std::shared_ptr<FailureSwitches> switches) {
  return Create(std::move(journal), std::move(label), BytesSource(std::move(content)), options, std::move(switches));
}

Ref<ReadStream> ReadStream::Create(std::shared_ptr<Journal> journal, std::string label,
                                   std::shared_ptr<const ContentSource> content, ReadStreamOptions options,
                                   std::shared_ptr<FailureSwitches> switches) {
  return Ref<ReadStream>::Adopt(
      new ReadStream(std::move(journal), std::move(label), std::move(content), options, std::move(switches)));
}

// Null content becomes an empty source. size_ is read from content_, which works because content_
// is declared before it; the size then stays fixed for the stream's life.
ReadStream::ReadStream(std::shared_ptr<Journal> journal, std::string label, std::shared_ptr<const ContentSource> content,
                       ReadStreamOptions options, std::shared_ptr<FailureSwitches> switches)
    : ObjectCore(std::move(journal), std::move(label), std::move(switches)),
      content_(content ? std::move(content) : BytesSource(nullptr)),
      size_(content_->Size()),
      options_(options) {}

ULONGLONG ReadStream::Position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

// Counts bytes over all reads, so seeking back and reading again counts them twice, unlike
// Position.
ULONGLONG ReadStream::BytesDelivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

HRESULT ReadStream::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPrintReadStream, static_cast<IPrintReadStream*>(this)},
                             {&IID_IUnknown, static_cast<IPrintReadStream*>(this)}});
}

HRESULT ReadStream::Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) noexcept {
  return Run("Seek", [&] { return CallArgs{std::to_string(offset), std::to_string(origin)}; }, [&](CallRecord& record) -> HRESULT {
    std::lock_guard lock(mutex_);
    LONGLONG base = 0;
    switch (origin) {
      case 0:
        base = 0;
        break;
      case 1:
        base = static_cast<LONGLONG>(position_);
        break;
      case 2:
        base = static_cast<LONGLONG>(size_);
        break;
      default:
        return E_INVALIDARG;
    }
    // Tests both ends without overflowing. With a base of 10, offset -11 is refused and -10 gives
    // 0; a positive offset is compared with the room left below INT64_MAX before it is added.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
      return E_INVALIDARG;
    }
    position_ = static_cast<ULONGLONG>(base + offset);
    if (newPosition != nullptr) {
      *newPosition = position_;
    }
    record.Output(std::to_string(position_));
    return S_OK;
  });
}

HRESULT ReadStream::ReadBytes(void* buffer, ULONG size, ULONG* read, BOOL* endOfFile) noexcept {
  // Cleared before Run, so the outputs are defined on every failure path.
  if (read != nullptr) {
    *read = 0;
  }
  if (endOfFile != nullptr) {
    *endOfFile = FALSE;
  }
  return Run("ReadBytes", [&] { return CallArgs{std::to_string(size)}; }, [&](CallRecord& record) -> HRESULT {
    if (buffer == nullptr && size > 0) {
      return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    // Counts calls, not bytes. With emptyReadsFirst at 2, the first two reads succeed with 0 bytes
    // and no end of file, and the third is the first to deliver.
    ++reads_;
    ULONGLONG remaining = position_ < size_ ? size_ - position_ : 0;
    ULONG count = 0;
    bool atEnd = false;
    if (reads_ > options_.emptyReadsFirst) {
      // The smallest of three limits wins. With 10 bytes, position 4, a request for 8 and a
      // maximum of 4, remaining is 6 and count 4; the next such read has 2 left and delivers 2.
      count = static_cast<ULONG>(std::min<ULONGLONG>({remaining, size, options_.maxBytesPerRead}));
      if (count > 0) {
        try {
          if (!cursor_) {
            cursor_ = content_->Open();
          }
          // A source that yields fewer bytes than its size promised counts as a read fault. The
          // position has not moved yet, so a failed read leaves it where it was.
          if (ReadFully(*cursor_, position_, static_cast<BYTE*>(buffer), count) != count) {
            throw ContentError(HRESULT_FROM_WIN32(ERROR_READ_FAULT), "the content ended before its size");
          }
        } catch (const ContentError& error) {
          return error.Code();
        }
      }
      position_ += count;
      delivered_ += count;
      // Also true when nothing was left (0 equals 0), so WithLastBytes keeps reporting the end on
      // later reads. A request for 0 bytes with data remaining does not count as exhausted.
      bool exhausted = count == remaining;
      switch (options_.endOfFile) {
        case EndOfFile::WithLastBytes:
          atEnd = exhausted;
          break;
        case EndOfFile::OnFinalEmptyRead:
          // Only a read that finds nothing left reports the end, even when it asked for 0.
          atEnd = remaining == 0;
          break;
        case EndOfFile::Never:
          atEnd = false;
          break;
      }
    }
    if (read != nullptr) {
      *read = count;
    }
    if (endOfFile != nullptr) {
      *endOfFile = atEnd ? TRUE : FALSE;
    }
    record.Output(std::to_string(count));
    record.Output(atEnd ? "eof" : "more");
    return S_OK;
  });
}

}  // namespace host::memory
