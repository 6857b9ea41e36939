// The encoded image, read once from the caller's stream into a memory file shared with the decoding worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/com/Stream.h"

namespace platform::imaging {

// The bytes lie in an anonymous memory file mapped here, which the decoding worker reads
// from the descriptor, so the image is held once however many processes read it. A large
// memory stream of this platform already is such a file at its start: its bytes are then
// borrowed, not copied (a later write to the stream goes to a copy of its own).
class EncodedBytes {
 public:
  // Reads `stream` from its current position to its end, leaving it at its end. The
  // stream's code when a read fails, WINCODEC_ERR_IMAGESIZEOUTOFRANGE for more than an HD
  // Photo's 32-bit offsets reach.
  static std::shared_ptr<const EncodedBytes> ReadFrom(IStream* stream);

  EncodedBytes(const EncodedBytes&) = delete;
  EncodedBytes& operator=(const EncodedBytes&) = delete;
  ~EncodedBytes();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // The memory file; -1 when there are no bytes.
  int descriptor() const { return fd_; }

 private:
  EncodedBytes() = default;

  // Whether the bytes are the memory stream's, kept as they are by `lent_`.
  static std::shared_ptr<const EncodedBytes> Borrow(IStream* stream);

  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> lent_;
};

using SharedEncodedBytes = std::shared_ptr<const EncodedBytes>;

}  // namespace platform::imaging
