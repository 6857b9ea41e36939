// Random access to the bytes of an encoded image, wherever they are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/com/Stream.h"

namespace platform::imaging {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads exactly `size` bytes at `offset`, which the caller keeps inside Size(). Fails
  // with the stream's code, or WINCODEC_ERR_STREAMREAD when the bytes are no longer there.
  virtual HRESULT ReadAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// The bytes of `stream` from its current position to its end, as they are now. Keeps a
// reference to the stream and seeks it before every read, so the stream must not be
// shared with another thread meanwhile.
std::shared_ptr<ByteSource> MakeStreamByteSource(IStream* stream);

}  // namespace platform::imaging
