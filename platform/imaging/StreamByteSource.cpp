// A ByteSource over an IStream: the stream is read in place, never copied.
#include <algorithm>
#include <limits>

#include "ByteSource.h"
#include "ComSupport.h"
#include "ImagingError.h"

namespace platform::imaging {
namespace {

// Offsets passed to ReadAt count from the position the stream had at creation, not from its
// beginning. All reads share the stream's single seek position, so each one seeks first, and reads
// that overlap in time would disturb each other.
class StreamByteSource final : public ByteSource {
 public:
  StreamByteSource(IStream* stream, std::uint64_t start, std::uint64_t size)
      : stream_(stream), start_(start), size_(size) {}

  std::uint64_t Size() const override { return size_; }

  HRESULT ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
    // Subtracting after the first test avoids the overflow that offset + size could have: with 100
    // bytes and offset 90, size 10 passes and 11 is refused.
    if (offset > size_ || size > size_ - offset) return E_INVALIDARG;
    HRESULT hr = stream_->Seek(MakeLargeInteger(static_cast<LONGLONG>(start_ + offset)), STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    auto* bytes = static_cast<BYTE*>(buffer);
    while (size > 0) {
      ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
      ULONG read = 0;
      hr = stream_->Read(bytes, chunk, &read);
      if (FAILED(hr)) return hr;
      // A short read just continues the loop, but a successful read of nothing would repeat
      // forever, and a count above the chunk would wrap `size`.
      if (read == 0 || read > chunk) return WINCODEC_ERR_STREAMREAD;
      bytes += read;
      size -= read;
    }
    return S_OK;
  }

 private:
  ComRef<IStream> stream_;
  std::uint64_t start_;
  std::uint64_t size_;
};

}  // namespace

std::shared_ptr<ByteSource> MakeStreamByteSource(IStream* stream) {
  if (stream == nullptr) Fail(E_INVALIDARG, "no stream");
  ULARGE_INTEGER start{};
  ThrowIfFailed(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_CUR, &start), "stream position");
  ULARGE_INTEGER end{};
  ThrowIfFailed(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_END, &end), "stream size");
  // Measuring moved the stream to its end, so the caller's position is put back.
  ThrowIfFailed(stream->Seek(MakeLargeInteger(static_cast<LONGLONG>(start.QuadPart)), STREAM_SEEK_SET, nullptr),
                "stream position");
  // A position past the end gives an empty source, not a wrapped size.
  std::uint64_t size = end.QuadPart >= start.QuadPart ? end.QuadPart - start.QuadPart : 0;
  return std::make_shared<StreamByteSource>(stream, start.QuadPart, size);
}

}  // namespace platform::imaging
