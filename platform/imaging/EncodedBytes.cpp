// Reads an encoded image from an IStream into memory.
#include "EncodedBytes.h"

#include <algorithm>

#include "ImagingError.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

// Offsets in an HD Photo file are 32-bit; the decoder also needs a little room past the end.
constexpr ULONGLONG kMaxEncodedSize = 0xFFFF0000ull;
constexpr ULONG kReadChunk = 1u << 20;

}  // namespace

EncodedBytes ReadStreamToEnd(IStream* stream) {
  if (stream == nullptr) Fail(E_INVALIDARG, "no stream");
  ULARGE_INTEGER start{}, end{};
  ThrowIfFailed(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_CUR, &start), "stream position");
  ThrowIfFailed(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_END, &end), "stream size");
  ThrowIfFailed(stream->Seek(MakeLargeInteger(static_cast<LONGLONG>(start.QuadPart)), STREAM_SEEK_SET, nullptr),
                "stream position");
  const ULONGLONG size = end.QuadPart > start.QuadPart ? end.QuadPart - start.QuadPart : 0;
  if (size > kMaxEncodedSize) Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "encoded image too large");
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(kReadChunk, bytes->size() - done));
    ULONG read = 0;
    ThrowIfFailed(stream->Read(bytes->data() + done, chunk, &read), "reading the stream");
    if (read == 0 || read > chunk) Fail(WINCODEC_ERR_STREAMREAD, "stream shorter than its size");
    done += read;
  }
  return bytes;
}

}  // namespace platform::imaging
