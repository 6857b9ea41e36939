/*
 * Copies ZIP entries from the input package to an output without recompressing them, yet proves
 * each one sound against the sizes and CRC in the central directory. The constructor reads that
 * directory once and keeps a header offset and a CRC per entry, in directory order; Locate turns
 * an entry into a RawEntryData, and CopyChecked writes it while verifying it. Large deflated
 * entries are verified on a helper thread during the copy, with the mutex and condition variable
 * handing over one job at a time. The scratch buffers and the decompressor are shared by all
 * checks, which works because CopyChecked does not return before its check has ended.
 */
#include "host/package/RawEntries.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host::package {

namespace {

using R = ZipRecord;
// Size of both the input and the output buffer of the streaming check, so its memory does not grow
// with the entry.
constexpr std::size_t kStreamChunk = 256 * 1024;
// Entries up to this size are read with their local header; deflated ones are checked on
// the helper thread from this size on.
constexpr std::uint64_t kHeldLimit = 64 * 1024;
// Spare bytes read after a small entry's expected end, to cover a local extra field whose length
// is unknown until the header has been read.
constexpr std::uint64_t kHeldExtraRoom = 256;
constexpr std::uint64_t kParallelFrom = 256 * 1024;
// Entries up to this size are inflated whole by libdeflate, which is about twice as fast as
// zlib; larger ones through zlib in chunks, so that memory stays bounded.
constexpr std::uint64_t kWholeLimit = 8 << 20;

// Reads a little-endian number byte by byte, so neither alignment nor the machine's byte order
// matters. The highest byte is taken first: bytes 34 12 give 0x12, then 0x12 << 8 | 0x34 = 0x1234.
// At most 8 bytes fit the result.
std::uint64_t Le(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = value << 8 | at[i];
  }
  return value;
}

}  // namespace

// State reused across entries to save setting it up each time. It has no lock: either the calling
// thread or the helper runs a check, not both at once.
struct RawEntries::Decompressor {
  libdeflate_decompressor* whole = nullptr;
  z_stream stream{};
  // Set after inflateInit2 has succeeded, so that the destructor does not call inflateEnd on a
  // stream that was never set up.
  bool streamReady = false;
  ~Decompressor() {
    if (whole != nullptr) libdeflate_free_decompressor(whole);
    if (streamReady) inflateEnd(&stream);
  }
};

// Growing replaces the buffer without copying, so old contents are lost and pointers from earlier
// calls dangle. The bytes are left uninitialised; callers use just what they have written.
unsigned char* RawEntries::Scratch::Get(std::size_t size) {
  if (size > capacity) {
    bytes = std::make_unique_for_overwrite<unsigned char[]>(size);
    capacity = size;
  }
  return bytes.get();
}

// The descriptor is borrowed from the input and not closed here. libzip's entry count goes to
// ReadDirectory, which insists on the same number; a negative count is treated as zero.
RawEntries::RawEntries(const InputPackage& input)
    : descriptor_(input.Descriptor()), decompressor_(std::make_unique<Decompressor>()) {
  struct stat status;
  if (fstat(descriptor_, &status) != 0) {
    throw PackageError(std::string("cannot read the input package: ") + std::strerror(errno));
  }
  fileSize_ = static_cast<std::uint64_t>(status.st_size);
  zip_int64_t count = input.WithArchive([](zip_t* archive) { return zip_get_num_entries(archive, 0); });
  ReadDirectory(static_cast<std::uint64_t>(std::max<zip_int64_t>(count, 0)));
}

RawEntries::~RawEntries() {
  // The helper exists only if a large deflated entry was copied. The flag is set under the mutex
  // so that the helper cannot test it, miss the change and then sleep through the notification.
  if (helper_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }
}

// Fills the whole buffer or throws. pread takes its own offset and leaves the descriptor's
// position alone, which lets the helper read an entry for checking while the main thread copies
// the same one. Short reads continue where they stopped, and a signal (EINTR) just repeats the
// call.
void RawEntries::ReadAt(std::uint64_t offset, void* data, std::size_t size, const char* what) const {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = pread(descriptor_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw PackageError(std::string("cannot read ") + what + " of the input package: " + std::strerror(errno));
    }
    if (got == 0) {
      throw PackageError(std::string("the input package ends inside ") + what);
    }
    done += static_cast<std::size_t>(got);
  }
}

// Finds the end record, takes the count, size and start of the directory from it or from its ZIP64
// counterpart, then walks the central records to fill headerOffsets_ and crcs_.
void RawEntries::ReadDirectory(std::uint64_t expectedCount) {
  const char* what = "the ZIP directory";
  // The end record is the last one whose comment runs to the end of the file.
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize_, R::kEndSize + 0xFFFF));
  std::vector<unsigned char> bytes(tail);
  ReadAt(fileSize_ - tail, bytes.data(), tail, what);
  std::size_t end = tail;
  // Searches backwards, since the record sits near the end of the file. The decrement in the
  // condition makes the first position tried tail - kEndSize, the last at which a whole record
  // fits; a tail shorter than a record skips the loop and leaves `end` at `tail`, which means not
  // found.
  for (std::size_t at = tail >= R::kEndSize ? tail - R::kEndSize + 1 : 0; at-- > 0;) {
    // The signature could also occur inside a comment, so the comment length at byte 20 must lead
    // exactly to the end of the file.
    if (Le(&bytes[at], 4) == R::kEndSignature && at + R::kEndSize + Le(&bytes[at + 20], 2) == tail) {
      end = at;
      break;
    }
  }
  if (end == tail) {
    throw PackageError("the input package's ZIP directory cannot be found for copying its entries");
  }
  std::uint64_t count = Le(&bytes[end + 10], 2);
  std::uint64_t directorySize = Le(&bytes[end + 12], 4);
  std::uint64_t directoryStart = Le(&bytes[end + 16], 4);
  const std::uint64_t endOffset = fileSize_ - tail + end;
  // A ZIP64 locator, if there is one, lies directly before the end record. Its signature decides
  // whether the 64-bit values replace the 16-bit and 32-bit ones read above.
  if (endOffset >= R::kLocatorSize) {
    unsigned char locator[R::kLocatorSize];
    ReadAt(endOffset - R::kLocatorSize, locator, R::kLocatorSize, what);
    if (Le(locator, 4) == R::kZip64LocatorSignature) {
      unsigned char record[R::kZip64EndSize];
      std::uint64_t at = Le(locator + 8, 8);
      if (at > fileSize_ - R::kZip64EndSize) {
        throw PackageError("the input package's ZIP64 directory record is outside the file");
      }
      ReadAt(at, record, R::kZip64EndSize, what);
      if (Le(record, 4) != R::kZip64EndSignature) {
        throw PackageError("the input package's ZIP64 directory record is not where its locator says");
      }
      count = Le(record + 32, 8);
      directorySize = Le(record + 40, 8);
      directoryStart = Le(record + 48, 8);
    }
  }
  // Locate uses libzip's entry index to look into the vectors filled here, so a directory with
  // another number of entries would pair entries with the wrong offsets.
  if (count != expectedCount) {
    throw PackageError("the input package's ZIP directory has " + std::to_string(count) + " entries, not the " +
                       std::to_string(expectedCount) + " that were read");
  }
  // Comparing with the remaining length rather than adding start and size avoids overflow with
  // huge ZIP64 values.
  if (directoryStart > fileSize_ || directorySize > fileSize_ - directoryStart) {
    throw PackageError("the input package's ZIP directory is outside the file");
  }
  headerOffsets_.reserve(static_cast<std::size_t>(count));
  crcs_.reserve(static_cast<std::size_t>(count));
  std::vector<unsigned char> chunk;
  std::uint64_t chunkStart = 0;
  std::uint64_t at = directoryStart;
  const std::uint64_t directoryEnd = directoryStart + directorySize;
  // Makes [at, at + size) of the directory readable in `chunk`.
  auto need = [&](std::uint64_t size) -> const unsigned char* {
    if (at + size > directoryEnd) {
      throw PackageError("the input package's ZIP directory ends inside a record");
    }
    // A record that straddles the end of the chunk starts a new chunk at its own first byte. The
    // larger of `size` and kDirectoryChunk is read, cut at the directory's end, so even a record
    // longer than a chunk is contiguous. Refilling invalidates pointers returned earlier.
    if (at < chunkStart || at + size > chunkStart + chunk.size()) {
      chunkStart = at;
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(directoryEnd - at, std::max<std::uint64_t>(size, kDirectoryChunk))));
      ReadAt(chunkStart, chunk.data(), chunk.size(), what);
    }
    return chunk.data() + (at - chunkStart);
  };
  for (std::uint64_t index = 0; index < count; ++index) {
    const unsigned char* fixed = need(R::kCentralSize);
    if (Le(fixed, 4) != R::kCentralSignature) {
      throw PackageError("the input package's ZIP directory has a bad record");
    }
    // The variable parts are the name, the extra field and the comment. With the 46-byte fixed
    // part, a 10-byte name, 28 bytes of extra field and no comment, the record takes 84 bytes.
    const std::uint64_t recordSize = R::kCentralSize + Le(fixed + 28, 2) + Le(fixed + 30, 2) + Le(fixed + 32, 2);
    // May read the chunk anew: every field is read from `record`, none from `fixed`.
    const unsigned char* record = need(recordSize);
    const std::uint64_t nameLength = Le(record + 28, 2), extraLength = Le(record + 30, 2);
    // These two flags serve to find the offset's place in the ZIP64 field; the sizes themselves
    // come from the ZipEntry later.
    const bool sizeInExtra = Le(record + 24, 4) == 0xFFFFFFFFu, compressedInExtra = Le(record + 20, 4) == 0xFFFFFFFFu;
    std::uint64_t offset = Le(record + 42, 4);
    if (offset == 0xFFFFFFFFu) {
      // The ZIP64 field holds, in order, the values whose 32-bit fields are all ones.
      const unsigned char* extra = record + R::kCentralSize + nameLength;
      const unsigned char* extraEnd = extra + extraLength;
      bool found = false;
      while (extra + 4 <= extraEnd) {
        const std::uint64_t id = Le(extra, 2), length = Le(extra + 2, 2);
        if (extra + 4 + length > extraEnd) break;
        if (id == R::kZip64ExtraId) {
          // Each size held in the field precedes the offset by 8 bytes. With both there, skip is
          // 16 and the offset is at byte 20 of the field, after its 4-byte header, so the length
          // must be at least 24.
          const std::uint64_t skip = (sizeInExtra ? 8 : 0) + (compressedInExtra ? 8 : 0);
          if (length >= skip + 8) {
            offset = Le(extra + 4 + skip, 8);
            found = true;
          }
          break;
        }
        extra += 4 + length;
      }
      if (!found) {
        throw PackageError("the input package's ZIP directory has a record without its ZIP64 offset");
      }
    }
    // Pushed for each record in directory order, which keeps both vectors aligned with the entry
    // index.
    headerOffsets_.push_back(offset);
    crcs_.push_back(static_cast<std::uint32_t>(Le(record + 16, 4)));
    at += recordSize;
  }
}

// Reads the local header to learn where the data begins, since the name and extra field there may
// differ in length from those in the central directory. The result may point into held_, so the
// next call overwrites it.
RawEntryData RawEntries::Locate(const ZipEntry& entry, const std::string& part) {
  if (entry.index >= headerOffsets_.size()) {
    throw PackageError("cannot copy " + part + ": its ZIP entry is not in the directory");
  }
  const std::uint64_t offset = headerOffsets_[entry.index];
  if (offset > fileSize_ || fileSize_ - offset < R::kLocalSize) {
    throw PackageError("cannot copy " + part + ": its ZIP entry's header is outside the file");
  }
  // A small entry is read whole with its header, in one read; the name and the extra field
  // are about the length of the part name, so a little room for more is enough.
  const std::uint64_t guess = R::kLocalSize + part.size() + kHeldExtraRoom + entry.compressedSize;
  const bool small = entry.compressedSize <= kHeldLimit;
  // Cut at the end of the file, because the guess for a small entry near the end can reach past it
  // and ReadAt throws on a short file.
  const std::size_t read =
      static_cast<std::size_t>(std::min<std::uint64_t>(small ? guess : R::kLocalSize, fileSize_ - offset));
  unsigned char* header = held_.Get(small ? static_cast<std::size_t>(guess) : R::kLocalSize);
  ReadAt(offset, header, read, "a local header");
  if (Le(header, 4) != R::kLocalSignature) {
    throw PackageError("cannot copy " + part + ": its ZIP entry's header is not where the directory says");
  }
  RawEntryData data;
  data.descriptor = descriptor_;
  const std::uint64_t dataStart = R::kLocalSize + Le(header + 26, 2) + Le(header + 28, 2);
  data.offset = offset + dataStart;
  data.compressedSize = entry.compressedSize;
  data.size = entry.size;
  // The CRC comes from the central directory: a local header may carry zero there when the entry
  // was written as a stream.
  data.crc = crcs_[entry.index];
  data.method = entry.method;
  data.dosTime = static_cast<std::uint16_t>(Le(header + 10, 2));
  data.dosDate = static_cast<std::uint16_t>(Le(header + 12, 2));
  if (data.offset > fileSize_ || data.compressedSize > fileSize_ - data.offset) {
    throw PackageError("part " + part + " is corrupt: its ZIP entry's data runs past the end of the file");
  }
  // The data is held only if all of it came with the header. For a 21-byte part name and 1000 data
  // bytes the guess is 30 + 21 + 256 + 1000 = 1307; with a 20-byte name and 300 bytes of extra
  // field the data would end at 30 + 320 + 1000 = 1350, so it is left to be read from the file.
  if (small && dataStart + data.compressedSize <= read) {
    data.held = header + dataStart;
  }
  return data;
}

// Loop of the helper thread: waits for a job, checks it unlocked and posts the outcome in
// jobError_ and jobDone_.
void RawEntries::Helper() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return quit_ || job_ != nullptr; });
    if (quit_) {
      return;
    }
    // These references point to the caller's arguments. They stay valid without the lock because
    // CopyChecked waits for jobDone_ before it returns or throws.
    const RawEntryData& data = *job_;
    const std::string& part = *jobPart_;
    lock.unlock();
    std::exception_ptr error;
    try {
      CheckDeflated(data, part);
    } catch (...) {
      // Carried over to the calling thread, since an exception that left the thread's function
      // would end the process.
      error = std::current_exception();
    }
    lock.lock();
    // Cleared before the next wait, whose condition would otherwise hold at once and run the
    // finished job again.
    job_ = nullptr;
    jobError_ = error;
    jobDone_ = true;
    changed_.notify_all();
  }
}

// Chooses when the check happens: during the copy for stored entries, before it for held or
// smaller deflated ones, beside it on the helper for the rest. In the first and last case bytes
// may already be in `zip` when a failure is thrown.
void RawEntries::CopyChecked(ZipWriter& zip, std::string_view name, const RawEntryData& data, const std::string& part) {
  if (data.method == ZIP_CM_STORE) {
    if (data.size != data.compressedSize) {
      throw PackageError("part " + part + " is corrupt: a stored ZIP entry whose sizes differ");
    }
    std::uint32_t crc = 0;
    zip.AddRaw(name, data, &crc);
    if (crc != data.crc) {
      throw PackageError("part " + part + " is corrupt: CRC error");
    }
    return;
  }
  if (data.method != ZIP_CM_DEFLATE) {
    throw PackageError("part " + part + " uses a compression method that cannot be copied (" +
                       std::to_string(data.method) + ")");
  }
  if (data.held != nullptr || data.compressedSize < kParallelFrom) {
    CheckDeflated(data, part);
    zip.AddRaw(name, data);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Started while the mutex is held, so the new thread cannot look for a job until the fields
    // below are set and the lock is released.
    if (!helper_.joinable()) {
      helper_ = std::thread([this] { Helper(); });
    }
    job_ = &data;
    jobPart_ = &part;
    jobDone_ = false;
    jobError_ = nullptr;
  }
  changed_.notify_all();
  std::exception_ptr copyError;
  try {
    zip.AddRaw(name, data);
  } catch (...) {
    // Kept rather than let through: leaving now would destroy `data` and `part` while the helper
    // may still be using them.
    copyError = std::current_exception();
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return jobDone_; });
  // If both the copy and the check failed, the copy's error is the one reported.
  if (copyError) {
    std::rethrow_exception(copyError);
  }
  if (jobError_) {
    std::rethrow_exception(jobError_);
  }
}

void RawEntries::CheckDeflated(const RawEntryData& data, const std::string& part) {
  // Both sizes count, because the whole-entry check holds the compressed and the inflated data in
  // memory together.
  if (data.size <= kWholeLimit && data.compressedSize <= kWholeLimit) {
    CheckDeflatedWhole(data, part);
  } else {
    CheckDeflatedStreaming(data, part);
  }
}

void RawEntries::CheckDeflatedWhole(const RawEntryData& data, const std::string& part) {
  if (decompressor_->whole == nullptr) {
    decompressor_->whole = libdeflate_alloc_decompressor();
    if (decompressor_->whole == nullptr) throw std::bad_alloc();
  }
  const unsigned char* in = data.held;
  if (in == nullptr) {
    // The extra byte makes Get allocate even for an entry of no data, where a request for 0 bytes
    // could return null.
    unsigned char* read = in_.Get(static_cast<std::size_t>(data.compressedSize) + 1);
    ReadAt(data.offset, read, static_cast<std::size_t>(data.compressedSize), ("the data of " + part).c_str());
    in = read;
  }
  // One byte more than the part: data that inflates beyond its size is found so.
  unsigned char* out = out_.Get(static_cast<std::size_t>(data.size) + 1);
  std::size_t produced = 0;
  // Passing `produced` lets libdeflate accept output shorter than the buffer. For a size of 100
  // the buffer has 101 bytes: 99 or 101 produced fail the size comparison below, and anything
  // longer does not fit and is reported as damaged.
  libdeflate_result result = libdeflate_deflate_decompress(decompressor_->whole, in, static_cast<std::size_t>(data.compressedSize),
                                                           out, static_cast<std::size_t>(data.size) + 1, &produced);
  if (result != LIBDEFLATE_SUCCESS) {
    throw PackageError("part " + part + " is corrupt: its deflated data is damaged");
  }
  if (produced != data.size) {
    throw PackageError("part " + part + " is corrupt: it inflates to " + std::to_string(produced) + " bytes, not " +
                       std::to_string(data.size));
  }
  if (Crc32(0, out, produced) != data.crc) {
    throw PackageError("part " + part + " is corrupt: CRC error");
  }
}

void RawEntries::CheckDeflatedStreaming(const RawEntryData& data, const std::string& part) {
  z_stream& stream = decompressor_->stream;
  if (!decompressor_->streamReady) {
    // Negative window bits select raw deflate, the form ZIP stores, without a zlib header or
    // trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    decompressor_->streamReady = true;
  } else {
    inflateReset(&stream);
  }
  unsigned char* in = in_.Get(kStreamChunk);
  unsigned char* out = out_.Get(kStreamChunk);
  std::uint64_t read = 0, produced = 0;
  std::uint32_t crc = 0;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      if (read == data.compressedSize) {
        break;
      }
      std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(data.compressedSize - read, kStreamChunk));
      ReadAt(data.offset + read, in, wanted, ("the data of " + part).c_str());
      read += wanted;
      stream.next_in = in;
      stream.avail_in = static_cast<uInt>(wanted);
    }
    // The output buffer is reused on each pass: its bytes are needed just for the running CRC and
    // the count.
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(kStreamChunk);
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) {
      throw PackageError("part " + part + " is corrupt: its deflated data is damaged");
    }
    const std::size_t made = kStreamChunk - stream.avail_out;
    crc = Crc32(crc, out, made);
    produced += made;
    // Stops data that inflates beyond its stated size within one chunk of the limit instead of
    // inflating it to the end.
    if (produced > data.size) {
      break;
    }
  }
  // inflateReset leaves avail_in as it is, so input still unread when the loop ends would be taken
  // for the start of the next entry.
  stream.avail_in = 0;
  if (result != Z_STREAM_END) {
    throw PackageError(produced > data.size ? "part " + part + " is corrupt: it inflates to more than its " +
                                                  std::to_string(data.size) + " bytes"
                                            : "part " + part + " is corrupt: its deflated data ends early");
  }
  if (produced != data.size) {
    throw PackageError("part " + part + " is corrupt: it inflates to " + std::to_string(produced) + " bytes, not " +
                       std::to_string(data.size));
  }
  if (crc != data.crc) {
    throw PackageError("part " + part + " is corrupt: CRC error");
  }
}

}  // namespace host::package
