// The growable memory stream behind CreateStreamOnHGlobal, shared by its clones.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/FaultInjection.h"
#include "platform/com/Interlocked.h"
#include "platform/com/Stream.h"

namespace {

using platform::faults::Call;
using platform::faults::ShouldFail;

// The most a memory stream can hold: the largest block a 32-bit platform's global
// memory can be. Growing beyond it gives STG_E_MEDIUMFULL instead of an attempt to
// allocate (and zero) an absurd amount after a Seek far past the end.
constexpr ULONGLONG kMaxStreamSize = 0xFFFFFFFFull;

// Copies to streams that are not ours go through a buffer of this size.
constexpr ULONG kCopyChunk = 64 * 1024;

std::atomic<LONG> liveStreams{0};

// The bytes, shared by a stream and its clones. The mutex also guards the position of
// every stream over these bytes.
struct Storage {
  std::mutex lock;
  std::vector<BYTE> bytes;
};

// Grows `bytes` to at least `size` bytes, zero-filling; leaves it unchanged on failure.
HRESULT GrowTo(std::vector<BYTE>& bytes, ULONGLONG size) noexcept {
  if (size > kMaxStreamSize) return STG_E_MEDIUMFULL;
  if (size <= bytes.size()) return S_OK;
  try {
    if (size > bytes.capacity()) {
      // Doubling keeps appends cheap; when the doubled block cannot be had, the exact
      // size may still be.
      const ULONGLONG doubled = std::min<ULONGLONG>(kMaxStreamSize, bytes.capacity() * 2ull);
      try {
        bytes.reserve(static_cast<size_t>(std::max(size, doubled)));
      } catch (const std::bad_alloc&) {
        bytes.reserve(static_cast<size_t>(size));
      }
    }
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return STG_E_MEDIUMFULL;
  }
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
    const auto& bytes = storage_->bytes;
    const ULONGLONG available = position_ < bytes.size() ? bytes.size() - position_ : 0;
    const ULONG count = static_cast<ULONG>(std::min<ULONGLONG>(size, available));
    if (count != 0) std::memcpy(buffer, bytes.data() + position_, count);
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
    auto& bytes = storage_->bytes;
    if (position_ > kMaxStreamSize || size > kMaxStreamSize - position_) return STG_E_MEDIUMFULL;
    const HRESULT grown = GrowTo(bytes, position_ + size);
    if (FAILED(grown)) return grown;
    std::memcpy(bytes.data() + position_, buffer, size);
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
      case STREAM_SEEK_END: base = storage_->bytes.size(); break;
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
    std::lock_guard guard(storage_->lock);
    auto& bytes = storage_->bytes;
    if (newSize.QuadPart <= bytes.size()) {
      bytes.resize(static_cast<size_t>(newSize.QuadPart));
      return S_OK;
    }
    return GrowTo(bytes, newSize.QuadPart);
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
    stat->cbSize.QuadPart = storage_->bytes.size();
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
    auto& source = storage_->bytes;
    auto& target = other.storage_->bytes;
    const ULONGLONG from = position_;
    const ULONGLONG available = from < source.size() ? source.size() - from : 0;
    const ULONGLONG count = std::min(size, available);
    // The target's position is taken after this stream moved: a stream copying to
    // itself writes just after what it read.
    position_ += count;
    const ULONGLONG to = other.position_;
    if (count != 0) {
      HRESULT hr = (to > kMaxStreamSize || count > kMaxStreamSize - to) ? STG_E_MEDIUMFULL
                                                                      : GrowTo(target, to + count);
      if (FAILED(hr)) {
        position_ = from;
        return hr;
      }
      std::memmove(target.data() + to, source.data() + from, static_cast<size_t>(count));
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
        const auto& bytes = storage_->bytes;
        const ULONGLONG available = position_ < bytes.size() ? bytes.size() - position_ : 0;
        piece = static_cast<ULONG>(std::min<ULONGLONG>({size - total, available, buffer.size()}));
        if (piece != 0) std::memcpy(buffer.data(), bytes.data() + position_, piece);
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
