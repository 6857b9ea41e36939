// The pipeline's part streams: read streams, write streams and read-stream factories.
#pragma once

#include "platform/com/Unknown.h"

inline constexpr IID IID_IPrintReadStream = {0x3fe6f2cc, 0x045d, 0x48d9, {0x9f, 0xef, 0x70, 0x20, 0x6a, 0x4c, 0x9c, 0xa6}};
inline constexpr IID IID_IPrintWriteStream = {0x56cd3d91, 0x5c08, 0x4205, {0xa1, 0x33, 0x48, 0xed, 0x1b, 0xdd, 0x61, 0x0c}};
inline constexpr IID IID_IPrintReadStreamFactory = {0x4dfef3d0, 0xeb85, 0x495e, {0x90, 0x75, 0xe9, 0xbf, 0xfd, 0xb0, 0x30, 0xe4}};

struct IPrintReadStream : IUnknown {
  // origin: 0 from the start, 1 from the current position, 2 from the end. The new
  // position is written when `newPosition` is not null; seeking the end yields the length.
  virtual HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) = 0;
  // Reads up to `size` bytes. `endOfFile` is set to TRUE once everything has been read,
  // at the latest together with the last bytes.
  virtual HRESULT ReadBytes(void* buffer, ULONG size, ULONG* read, BOOL* endOfFile) = 0;
};

struct IPrintWriteStream : IUnknown {
  virtual HRESULT WriteBytes(const void* buffer, ULONG size, ULONG* written) = 0;
  // Completes the content; nothing may be written after it.
  virtual HRESULT Close() = 0;
};

struct IPrintReadStreamFactory : IUnknown {
  // A new read stream over the content, positioned at its start; one reference.
  virtual HRESULT GetStream(IPrintReadStream** stream) = 0;
};
