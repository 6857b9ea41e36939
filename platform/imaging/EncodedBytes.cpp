// Reads an encoded image from an IStream into a mapped memory file.
#include "EncodedBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "../com/MemoryStreamBytes.h"
#include "ImagingError.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

// Offsets in an HD Photo file are 32-bit; the decoder also needs a little room past the end.
constexpr ULONGLONG kMaxEncodedSize = 0xFFFF0000ull;
constexpr ULONG kReadChunk = 1u << 20;

}  // namespace

std::shared_ptr<const EncodedBytes> EncodedBytes::Borrow(IStream* stream) {
  com::LentMemoryStreamBytes lent;
  // The worker reads the file from its start, and cannot take the standard descriptors,
  // which its own replace.
  if (!com::LendMemoryStreamBytes(stream, &lent) || lent.descriptor <= 2 || lent.position != 0 || lent.size == 0)
    return nullptr;
  if (lent.size > kMaxEncodedSize) Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "encoded image too large");
  ThrowIfFailed(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_END, nullptr), "stream position");
  std::shared_ptr<EncodedBytes> bytes(new EncodedBytes());
  bytes->fd_ = lent.descriptor;
  bytes->data_ = const_cast<std::uint8_t*>(lent.data);
  bytes->size_ = static_cast<std::size_t>(lent.size);
  bytes->lent_ = std::move(lent.owner);
  return bytes;
}

std::shared_ptr<const EncodedBytes> EncodedBytes::ReadFrom(IStream* stream) {
  if (stream == nullptr) Fail(E_INVALIDARG, "no stream");
  if (auto borrowed = Borrow(stream)) return borrowed;
  ULARGE_INTEGER start{}, end{};
  ThrowIfFailed(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_CUR, &start), "stream position");
  ThrowIfFailed(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_END, &end), "stream size");
  ThrowIfFailed(stream->Seek(MakeLargeInteger(static_cast<LONGLONG>(start.QuadPart)), STREAM_SEEK_SET, nullptr),
                "stream position");
  const ULONGLONG size = end.QuadPart > start.QuadPart ? end.QuadPart - start.QuadPart : 0;
  if (size > kMaxEncodedSize) Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "encoded image too large");

  std::shared_ptr<EncodedBytes> bytes(new EncodedBytes());
  if (size == 0) return bytes;
  bytes->fd_ = memfd_create("hdphoto", MFD_CLOEXEC);
  if (bytes->fd_ >= 0 && bytes->fd_ <= 2) {
    // Kept clear of the standard descriptors, which the worker's are put in place of.
    const int moved = fcntl(bytes->fd_, F_DUPFD_CLOEXEC, 3);
    close(bytes->fd_);
    bytes->fd_ = moved;
  }
  if (bytes->fd_ < 0 || ftruncate(bytes->fd_, static_cast<off_t>(size)) != 0)
    Fail(E_OUTOFMEMORY, "no memory file for the encoded image");
  void* mapped = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, bytes->fd_, 0);
  if (mapped == MAP_FAILED) Fail(E_OUTOFMEMORY, "the encoded image could not be mapped");
  bytes->data_ = static_cast<std::uint8_t*>(mapped);
  bytes->size_ = static_cast<std::size_t>(size);

  std::size_t done = 0;
  while (done < bytes->size_) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(kReadChunk, bytes->size_ - done));
    ULONG read = 0;
    ThrowIfFailed(stream->Read(bytes->data_ + done, chunk, &read), "reading the stream");
    if (read == 0 || read > chunk) Fail(WINCODEC_ERR_STREAMREAD, "stream shorter than its size");
    done += read;
  }
  // Nothing writes to it from now on; a stray write faults instead of changing the image.
  mprotect(bytes->data_, bytes->size_, PROT_READ);
  return bytes;
}

EncodedBytes::~EncodedBytes() {
  if (lent_) return;  // the memory stream's, which its owner releases
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform::imaging
