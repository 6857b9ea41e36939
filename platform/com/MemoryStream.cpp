// The growable memory stream behind CreateStreamOnHGlobal, shared by its clones.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "MemoryStreamBytes.h"
#include "platform/FaultInjection.h"
#include "platform/com/Interlocked.h"
#include "platform/com/Stream.h"

// After the platform's headers: fcntl.h defines LOCK_WRITE and the like as macros.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using platform::faults::Call;
using platform::faults::ShouldFail;

// The most a memory stream can hold: the largest block a 32-bit platform's global
// memory can be. Growing beyond it gives STG_E_MEDIUMFULL instead of an attempt to
// allocate (and zero) an absurd amount after a Seek far past the end.
constexpr ULONGLONG kMaxStreamSize = 0xFFFFFFFFull;

// Copies to streams that are not ours go through a buffer of this size.
constexpr ULONG kCopyChunk = 64 * 1024;

// From this size on the bytes live in a memory file rather than on the heap.
constexpr std::size_t kFileThreshold = 1u << 20;

std::atomic<LONG> liveStreams{0};

std::size_t RoundUpToPage(std::size_t size) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// A stream's bytes and the room they may grow into. Small streams (print tickets, most
// of them) live on the heap. Large ones live in an anonymous memory file mapped here,
// grown in place by mremap: the kernel moves the pages rather than copying them, so
// growing never holds an old and a new block at once, and pages never written cost
// nothing. The imaging component hands the file's descriptor to its decoding worker
// instead of copying the image. Bytes between the stream's size and the capacity are
// always zero, so that growing needs no fill.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (mapped_) {
      if (data_ != nullptr) munmap(data_, capacity_);
      if (fd_ >= 0) close(fd_);
    } else {
      delete[] data_;
    }
  }

  BYTE* Data() const { return data_; }
  std::size_t Capacity() const { return capacity_; }
  int Descriptor() const { return fd_; }

  // Room for at least `wanted` bytes, keeping the first `used`. On failure the block is
  // as it was.
  HRESULT Reserve(ULONGLONG wanted, std::size_t used) noexcept {
    if (wanted <= capacity_) return S_OK;
    // Doubling keeps appends cheap; when the doubled block cannot be had, the exact
    // size may still be.
    const ULONGLONG doubled = std::min<ULONGLONG>(kMaxStreamSize, capacity_ * 2ull);
    if (doubled > wanted && SUCCEEDED(Grow(static_cast<std::size_t>(doubled), used))) return S_OK;
    return Grow(static_cast<std::size_t>(wanted), used);
  }

  // Zeroes [from, to), which a shrink cut off. Whole pages of a file go back to the
  // system rather than being written over.
  void Clear(std::size_t from, std::size_t to) noexcept {
    if (from >= to) return;
    if (mapped_) {
      const std::size_t page = RoundUpToPage(1);
      const std::size_t first = RoundUpToPage(from);
      const std::size_t last = to / page * page;
      if (first < last) {
        const bool freed = fd_ >= 0 ? fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                                static_cast<off_t>(first), static_cast<off_t>(last - first)) == 0
                                    : madvise(data_ + first, last - first, MADV_DONTNEED) == 0;
        if (freed) {
          std::memset(data_ + from, 0, first - from);
          std::memset(data_ + last, 0, to - last);
          return;
        }
      }
    }
    std::memset(data_ + from, 0, to - from);
  }

 private:
  HRESULT Grow(std::size_t capacity, std::size_t used) noexcept {
    if (!mapped_ && capacity <= kFileThreshold) {
      BYTE* grown = new (std::nothrow) BYTE[capacity];
      if (grown == nullptr) return E_OUTOFMEMORY;
      if (used != 0) std::memcpy(grown, data_, used);
      std::memset(grown + used, 0, capacity - used);
      delete[] data_;
      data_ = grown;
      capacity_ = capacity;
      return S_OK;
    }
    capacity = RoundUpToPage(capacity);
    if (!mapped_) return MoveToFile(capacity, used);
    if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(capacity)) != 0) return E_OUTOFMEMORY;
    void* moved = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
      if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(capacity_)) != 0) {
        // The file keeps its new length; the mapping, and so the stream, its old one.
      }
      return E_OUTOFMEMORY;
    }
    data_ = static_cast<BYTE*>(moved);
    capacity_ = capacity;
    return S_OK;
  }

  // From the heap into a memory file (anonymous memory when no file can be had: it still
  // grows in place, only it cannot be lent by descriptor).
  HRESULT MoveToFile(std::size_t capacity, std::size_t used) noexcept {
    int fd = memfd_create("memory-stream", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(capacity)) != 0) {
      close(fd);
      return E_OUTOFMEMORY;
    }
    void* mapped = fd >= 0 ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                           : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      if (fd >= 0) close(fd);
      return E_OUTOFMEMORY;
    }
    if (used != 0) std::memcpy(mapped, data_, used);
    delete[] data_;
    data_ = static_cast<BYTE*>(mapped);
    capacity_ = capacity;
    fd_ = fd;
    mapped_ = true;
    return S_OK;
  }

  BYTE* data_ = nullptr;
  std::size_t capacity_ = 0;
  int fd_ = -1;
  bool mapped_ = false;
};

// The bytes, shared by a stream and its clones. The mutex also guards the position of
// every stream over these bytes.
struct Storage {
  std::mutex lock;
  std::size_t size = 0;
  // Shared beyond this storage only with those it was lent to (LendMemoryStreamBytes).
  std::shared_ptr<Block> block = std::make_shared<Block>();
};

// Makes the block this storage's alone before its bytes change: bytes that were lent
// stay as they were, and the stream goes on in a copy.
HRESULT Unshare(Storage& storage) noexcept {
  if (storage.block.use_count() == 1) return S_OK;
  try {
    auto copy = std::make_shared<Block>();
    const HRESULT reserved = copy->Reserve(storage.size, 0);
    if (FAILED(reserved)) return reserved;
    if (storage.size != 0) std::memcpy(copy->Data(), storage.block->Data(), storage.size);
    storage.block = std::move(copy);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Grows the storage to at least `size` bytes, zero-filled; unchanged on failure. The
// caller has unshared it.
HRESULT GrowTo(Storage& storage, ULONGLONG size) noexcept {
  if (size > kMaxStreamSize) return STG_E_MEDIUMFULL;
  if (size <= storage.size) return S_OK;
  const HRESULT reserved = storage.block->Reserve(size, storage.size);
  if (FAILED(reserved)) return reserved;
  storage.size = static_cast<std::size_t>(size);
  return S_OK;
}

class MemoryStream final : public IStream {
 public:
  explicit MemoryStream(std::shared_ptr<Storage> storage, ULONGLONG position = 0) noexcept
      : storage_(std::move(storage)), position_(position) {
    liveStreams.fetch_add(1);
  }

  HRESULT QueryInterface(REFIID riid, void** object) noexcept override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) ||
        IsEqualIID(riid, IID_IStream)) {
      *object = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  ULONG AddRef() noexcept override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

  ULONG Release() noexcept override {
    const LONG count = InterlockedDecrement(&refs_);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
  }

  HRESULT Read(void* buffer, ULONG size, ULONG* read) noexcept override {
    if (read != nullptr) *read = 0;
    LONG code;
    if (ShouldFail(Call::StreamRead, &code)) return code;
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(storage_->lock);
    const ULONGLONG available = position_ < storage_->size ? storage_->size - position_ : 0;
    const ULONG count = static_cast<ULONG>(std::min<ULONGLONG>(size, available));
    if (count != 0) std::memcpy(buffer, storage_->block->Data() + position_, count);
    position_ += count;
    if (read != nullptr) *read = count;
    return S_OK;
  }

  HRESULT Write(const void* buffer, ULONG size, ULONG* written) noexcept override {
    if (written != nullptr) *written = 0;
    LONG code;
    if (ShouldFail(Call::StreamWrite, &code)) return code;
    if (size == 0) return S_OK;
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(storage_->lock);
    if (position_ > kMaxStreamSize || size > kMaxStreamSize - position_) return STG_E_MEDIUMFULL;
    HRESULT hr = Unshare(*storage_);
    if (SUCCEEDED(hr)) hr = GrowTo(*storage_, position_ + size);
    if (FAILED(hr)) return hr;
    std::memcpy(storage_->block->Data() + position_, buffer, size);
    position_ += size;
    if (written != nullptr) *written = size;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) noexcept override {
    LONG code;
    if (ShouldFail(Call::StreamSeek, &code)) return code;
    std::lock_guard guard(storage_->lock);
    ULONGLONG base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = position_; break;
      case STREAM_SEEK_END: base = storage_->size; break;
      default: return STG_E_INVALIDFUNCTION;
    }
    ULONGLONG target;
    if (move.QuadPart < 0) {
      const ULONGLONG back = 0ull - static_cast<ULONGLONG>(move.QuadPart);
      if (back > base) return STG_E_INVALIDFUNCTION;
      target = base - back;
    } else if (__builtin_add_overflow(base, static_cast<ULONGLONG>(move.QuadPart), &target)) {
      return STG_E_INVALIDFUNCTION;
    }
    position_ = target;
    if (newPosition != nullptr) newPosition->QuadPart = target;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER newSize) noexcept override {
    LONG code;
    if (ShouldFail(Call::StreamSetSize, &code)) return code;
    std::lock_guard guard(storage_->lock);
    Storage& storage = *storage_;
    if (newSize.QuadPart == storage.size) return S_OK;
    const HRESULT unshared = Unshare(storage);
    if (FAILED(unshared)) return unshared;
    if (newSize.QuadPart < storage.size) {
      storage.block->Clear(static_cast<std::size_t>(newSize.QuadPart), storage.size);
      storage.size = static_cast<std::size_t>(newSize.QuadPart);
      return S_OK;
    }
    return GrowTo(storage, newSize.QuadPart);
  }

  HRESULT CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                 ULARGE_INTEGER* written) noexcept override {
    if (read != nullptr) read->QuadPart = 0;
    if (written != nullptr) written->QuadPart = 0;
    LONG code;
    if (ShouldFail(Call::StreamCopyTo, &code)) return code;
    if (target == nullptr) return STG_E_INVALIDPOINTER;

    // Between two of our streams (or from a stream to itself or a clone) the bytes are
    // copied directly, under the locks.
    if (auto* other = dynamic_cast<MemoryStream*>(target)) {
      ULONGLONG copied = 0;
      const HRESULT hr = CopyToMemoryStream(*other, size.QuadPart, &copied);
      if (read != nullptr) read->QuadPart = copied;
      if (written != nullptr) written->QuadPart = copied;
      return hr;
    }
    return CopyToForeignStream(target, size.QuadPart, read, written);
  }

  HRESULT Commit(DWORD) noexcept override {
    LONG code;
    if (ShouldFail(Call::StreamCommit, &code)) return code;
    return S_OK;  // the bytes are the stream: there is nothing to write back
  }

  HRESULT Revert() noexcept override { return S_OK; }  // nothing is ever transacted

  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT Stat(STATSTG* stat, DWORD flags) noexcept override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    if (flags != STATFLAG_DEFAULT && flags != STATFLAG_NONAME) return STG_E_INVALIDFLAG;
    std::memset(stat, 0, sizeof *stat);
    stat->pwcsName = nullptr;  // a memory stream has no name to hand out
    stat->type = STGTY_STREAM;
    stat->grfMode = STGM_READWRITE;
    stat->clsid = GUID_NULL;
    std::lock_guard guard(storage_->lock);
    stat->cbSize.QuadPart = storage_->size;
    return S_OK;
  }

  HRESULT Clone(IStream** stream) noexcept override {
    if (stream == nullptr) return STG_E_INVALIDPOINTER;
    *stream = nullptr;
    ULONGLONG position;
    {
      std::lock_guard guard(storage_->lock);
      position = position_;
    }
    auto* clone = new (std::nothrow) MemoryStream(storage_, position);
    if (clone == nullptr) return E_OUTOFMEMORY;
    *stream = clone;
    return S_OK;
  }

  void Lend(platform::com::LentMemoryStreamBytes& lent) {
    std::lock_guard guard(storage_->lock);
    const Block& block = *storage_->block;
    lent.data = block.Data();
    lent.size = storage_->size;
    lent.position = position_;
    lent.descriptor = block.Descriptor();
    lent.owner = storage_->block;
  }

 private:
  ~MemoryStream() { liveStreams.fetch_sub(1); }

  // Both streams' bytes are ours: copy under both locks (one when they share bytes).
  // As if the bytes were read whole and then written, so a copy onto the same bytes
  // (the stream itself or a clone) sees the source as it was before the copy.
  HRESULT CopyToMemoryStream(MemoryStream& other, ULONGLONG size, ULONGLONG* copied) noexcept {
    std::unique_lock<std::mutex> first(storage_->lock, std::defer_lock);
    std::unique_lock<std::mutex> second(other.storage_->lock, std::defer_lock);
    if (storage_ == other.storage_) {
      first.lock();
    } else {
      std::lock(first, second);
    }
    Storage& source = *storage_;
    Storage& target = *other.storage_;
    const ULONGLONG from = position_;
    const ULONGLONG available = from < source.size ? source.size - from : 0;
    const ULONGLONG count = std::min(size, available);
    // The target's position is taken after this stream moved: a stream copying to
    // itself writes just after what it read.
    position_ += count;
    const ULONGLONG to = other.position_;
    if (count != 0) {
      HRESULT hr = (to > kMaxStreamSize || count > kMaxStreamSize - to) ? STG_E_MEDIUMFULL : Unshare(target);
      if (SUCCEEDED(hr)) hr = GrowTo(target, to + count);
      if (FAILED(hr)) {
        position_ = from;
        return hr;
      }
      // Taken after the target grew: when both are the same bytes, growing may move them.
      std::memmove(target.block->Data() + to, source.block->Data() + from, static_cast<size_t>(count));
      other.position_ = to + count;
    }
    *copied = count;
    return S_OK;
  }

  // Someone else's stream: through a buffer, one Write per piece. Bytes the target
  // did not take are given back to this stream, so its position ends just after what
  // was written.
  HRESULT CopyToForeignStream(IStream* target, ULONGLONG size, ULARGE_INTEGER* read,
                              ULARGE_INTEGER* written) noexcept {
    std::vector<BYTE> buffer;
    try {
      buffer.resize(static_cast<size_t>(std::min<ULONGLONG>(size, kCopyChunk)));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    ULONGLONG total = 0;
    HRESULT result = S_OK;
    while (total < size) {
      ULONG piece;
      {
        std::lock_guard guard(storage_->lock);
        const ULONGLONG available = position_ < storage_->size ? storage_->size - position_ : 0;
        piece = static_cast<ULONG>(std::min<ULONGLONG>({size - total, available, buffer.size()}));
        if (piece != 0) std::memcpy(buffer.data(), storage_->block->Data() + position_, piece);
        position_ += piece;
      }
      if (piece == 0) break;
      ULONG taken = 0;
      const HRESULT hr = target->Write(buffer.data(), piece, &taken);
      if (FAILED(hr)) taken = 0;
      taken = std::min(taken, piece);
      total += taken;
      if (taken < piece) {
        std::lock_guard guard(storage_->lock);
        position_ -= piece - taken;
      }
      if (FAILED(hr)) {
        result = hr;
        break;
      }
      if (taken < piece) {
        result = STG_E_MEDIUMFULL;  // the target stopped taking bytes without saying why
        break;
      }
    }
    if (read != nullptr) read->QuadPart = total;
    if (written != nullptr) written->QuadPart = total;
    return result;
  }

  LONG volatile refs_ = 1;
  std::shared_ptr<Storage> storage_;
  ULONGLONG position_;  // guarded by storage_->lock
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream** stream) {
  if (stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  LONG code;
  if (platform::faults::ShouldFail(Call::CreateStreamOnHGlobal, &code)) return code;
  if (memory != nullptr || !deleteOnRelease) return E_INVALIDARG;
  try {
    *stream = new MemoryStream(std::make_shared<Storage>());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

LONG LiveMemoryStreamsForTesting() { return liveStreams.load(); }

namespace platform::com {

bool LendMemoryStreamBytes(IStream* stream, LentMemoryStreamBytes* lent) noexcept {
  auto* memory = dynamic_cast<MemoryStream*>(stream);
  if (memory == nullptr || lent == nullptr) return false;
  memory->Lend(*lent);
  return true;
}

}  // namespace platform::com
