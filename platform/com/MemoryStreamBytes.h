// Private to the platform library: the bytes behind a memory stream, lent without a copy.
#pragma once

#include <memory>

#include "platform/com/Stream.h"

namespace platform::com {

// A memory stream's bytes as they were when lent. `owner` keeps them so: while any
// owner lives, a write to the stream (or a clone) first moves the stream to a copy of
// its own, so what was lent never changes under its reader.
struct LentMemoryStreamBytes {
  const BYTE* data = nullptr;
  ULONGLONG size = 0;       // of the whole stream
  ULONGLONG position = 0;   // the stream's position when lent
  // The anonymous memory file whose first `size` bytes they are (larger ones live in one;
  // the file itself may be longer), or -1 when they are not in a file. Closed with the
  // owner; whoever needs it longer duplicates it.
  int descriptor = -1;
  std::shared_ptr<const void> owner;
};

// False, with `lent` untouched, for a stream that is not a memory stream of this library.
bool LendMemoryStreamBytes(IStream* stream, LentMemoryStreamBytes* lent) noexcept;

}  // namespace platform::com
