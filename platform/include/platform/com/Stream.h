// IStream and the memory stream made by CreateStreamOnHGlobal.
#pragma once

#include "platform/com/Unknown.h"

inline constexpr IID IID_ISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
inline constexpr IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Seek origins.
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

// Commit flags.
constexpr DWORD STGC_DEFAULT = 0;

// Access modes, as Stat reports them.
constexpr DWORD STGM_READ = 0x0;
constexpr DWORD STGM_WRITE = 0x1;
constexpr DWORD STGM_READWRITE = 0x2;

// Stat flags and storage types.
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STGTY_STREAM = 2;

// Lock types.
constexpr DWORD LOCK_WRITE = 1;
constexpr DWORD LOCK_EXCLUSIVE = 2;
constexpr DWORD LOCK_ONLYONCE = 4;

struct STATSTG {
  LPOLESTR pwcsName;  // freed by the caller with CoTaskMemFree; memory streams give none
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

// The counts that operations hand back are optional (null allowed) and are 0 after a
// failure.
struct ISequentialStream : IUnknown {
  // Reads up to `size` bytes at the current position; fewer (S_OK) at the end of the
  // stream, none at or after it.
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  // Writes at the current position, growing the stream; a gap left by a Seek past the
  // end reads as zeros. All or nothing.
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
};

struct IStream : ISequentialStream {
  // A position may lie past the end. One that would be negative, or an unknown origin,
  // gives STG_E_INVALIDFUNCTION and leaves the position where it was.
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
  // Growing zero-fills; shrinking leaves the position alone, even past the new end.
  virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
  // Copies `size` bytes (or up to the end) from this stream's position to the target's,
  // as if read whole and then written: a copy onto the stream itself or a clone
  // duplicates the range just after it.
  virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                         ULARGE_INTEGER* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD lockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD lockType) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  // A new stream over the same bytes, with a position of its own (starting where
  // this one is).
  virtual HRESULT Clone(IStream** stream) = 0;
};

// Creates a growable memory stream. `memory` must be null: this platform has no global
// memory handles, so the stream always starts empty over memory of its own. Only
// deleteOnRelease == TRUE is supported (the memory goes with the last reference);
// FALSE gives E_INVALIDARG, since no handle could be handed back to free it.
// A memory stream holds at most 0xFFFFFFFF bytes: growing beyond that gives
// STG_E_MEDIUMFULL, running out of memory E_OUTOFMEMORY, the stream unchanged either
// way. LockRegion and UnlockRegion give STG_E_INVALIDFUNCTION; Commit and Revert have
// nothing to do. Streams over the same bytes may be used from several threads.
// Failure switches: Call::CreateStreamOnHGlobal, StreamRead, StreamWrite, StreamSeek,
// StreamCopyTo and StreamCommit.
HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream** stream);

// The number of memory stream objects (clones included) alive in the process, so that
// tests can tell that every stream they made was released.
LONG LiveMemoryStreamsForTesting();
