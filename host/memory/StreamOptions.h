// How the in-memory read and write streams behave: short reads, end-of-file rules, short writes.
#pragma once

#include "platform/com/Types.h"

namespace host::memory {

inline constexpr ULONG kNoLimit = 0xFFFFFFFFu;

enum class EndOfFile {
  WithLastBytes,     // the read that delivers the last bytes also sets the flag
  OnFinalEmptyRead,  // the flag comes only with a separate read that delivers 0 bytes
  Never,             // once everything is read: 0 bytes and no flag, forever (a stuck producer)
};

struct ReadStreamOptions {
  ULONG maxBytesPerRead = kNoLimit;  // a ReadBytes delivers at most this many bytes
  EndOfFile endOfFile = EndOfFile::WithLastBytes;
  unsigned emptyReadsFirst = 0;      // the first reads of a stream give 0 bytes and no flag
};

struct WriteStreamOptions {
  // A WriteBytes takes at most this many bytes and reports just those as written; the
  // rest is not kept (0: nothing is taken, 0 is reported).
  ULONG maxBytesPerWrite = kNoLimit;
};

}  // namespace host::memory
