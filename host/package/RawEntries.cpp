/*
 * Finds where an input ZIP entry's compressed bytes lie and copies them to the output without
 * recompressing, while proving that they match the directory's size and CRC. Locate must come
 * first: it compares the local header with the directory record and fills the RawEntryData that
 * CopyChecked then works from. Deflated data is inflated just for the check and the result is
 * discarded; for large entries this runs on one helper thread while the calling thread copies. The
 * scratch buffers and the decompressor have no lock of their own: they pass between the two
 * threads because CopyChecked does not return before the helper's job is done.
 */
#include "host/package/RawEntries.h"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host::package {

namespace {

using R = ZipRecord;
// Size of both the input and the output buffer when an entry is checked in chunks.
constexpr std::size_t kStreamChunk = 256 * 1024;
// Entries up to this size are read with their local header; deflated ones are checked on
// the helper thread from this size on.
constexpr std::uint64_t kHeldLimit = 64 * 1024;
constexpr std::uint64_t kHeldExtraRoom = 256;
constexpr std::uint64_t kParallelFrom = 256 * 1024;
// Entries up to this size are inflated whole by libdeflate, which is about twice as fast as
// zlib; larger ones through zlib in chunks, so that memory stays bounded.
constexpr std::uint64_t kWholeLimit = 8 << 20;
// In a 32-bit size field this value means that the real size is in the ZIP64 extra field.
constexpr std::uint64_t kAllOnes32 = 0xFFFFFFFFu;
// General purpose flag bit 3: the CRC and sizes are written after the data.
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;

}  // namespace

// Both decompressors are made at their first use and kept for later entries. `streamReady` records
// that inflateInit2 succeeded, since inflateEnd may run only on an initialised stream.
struct RawEntries::Decompressor {
  libdeflate_decompressor* whole = nullptr;
  z_stream stream{};
  bool streamReady = false;
  ~Decompressor() {
    if (whole != nullptr) libdeflate_free_decompressor(whole);
    if (streamReady) inflateEnd(&stream);
  }
};

// Growing replaces the buffer without copying the old bytes, so a pointer from an earlier Get on
// the same Scratch is dead after a larger request. New bytes are uninitialised.
unsigned char* RawEntries::Scratch::Get(std::size_t size) {
  if (size > capacity) {
    bytes = std::make_unique_for_overwrite<unsigned char[]>(size);
    capacity = size;
  }
  return bytes.get();
}

RawEntries::RawEntries(const InputPackage& input)
    : input_(input),
      directory_(input.Directory()),
      descriptor_(input.Descriptor()),
      fileSize_(input.Directory().FileSize()),
      decompressor_(std::make_unique<Decompressor>()) {}

RawEntries::~RawEntries() {
  if (helper_.joinable()) {
    {
      // Setting `quit_` under the mutex keeps the helper from missing it between testing its
      // condition and going to sleep. The join must end before the members the thread uses are
      // destroyed.
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }
}

void RawEntries::ReadAt(std::uint64_t offset, void* data, std::size_t size, const char* what) const {
  ReadInputBytes(descriptor_, offset, data, size, what);
}

RawEntryData RawEntries::Locate(const ZipEntry& entry, const std::string& part) {
  if (entry.index >= directory_.Size()) {
    throw PackageError("cannot copy " + part + ": its ZIP entry is not in the directory");
  }
  const std::uint64_t offset = directory_.HeaderOffset(entry.index);
  // Comparing by subtraction, after the first test has ruled out a negative result, avoids an
  // overflow of offset plus header size. In a file of 1000 bytes an offset of 980 leaves 20, too
  // few for the 30 bytes of a local header.
  if (offset > fileSize_ || fileSize_ - offset < R::kLocalSize) {
    throw PackageError("cannot copy " + part + ": its ZIP entry's header is outside the file");
  }
  // A small entry is read whole with its header, in one read; the name and the extra field
  // are about the length of the part name, so a little room for more is enough, and they
  // are read again, whole, when they are longer.
  const bool small = entry.compressedSize <= kHeldLimit;
  std::size_t read = 0;
  // Sets `read` to what was really read, which is less than wanted near the end of the file. A
  // second call may move the buffer, so its returned pointer must replace the first one.
  auto readHeader = [&](std::uint64_t headerSize) {
    const std::uint64_t wanted = headerSize + (small ? entry.compressedSize : 0);
    read = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, fileSize_ - offset));
    unsigned char* header = held_.Get(static_cast<std::size_t>(wanted));
    ReadAt(offset, header, read, "a local header");
    return header;
  };
  const unsigned char* header = readHeader(R::kLocalSize + part.size() + kHeldExtraRoom);
  if (ZipRecord::Field(header, 4) != R::kLocalSignature) {
    throw PackageError("cannot copy " + part + ": its ZIP entry's header is not where the directory says");
  }
  const std::uint64_t dataStart = R::kLocalSize + ZipRecord::Field(header + 26, 2) + ZipRecord::Field(header + 28, 2);
  // For a part name of 20 characters and 100 compressed bytes, the first read takes 30 + 20 + 256
  // + 100 = 406 bytes. A 19-byte entry name with a 400-byte extra field puts the data at 449, so
  // the header is read again, now 449 + 100 bytes.
  if (dataStart > read && read < fileSize_ - offset) {
    header = readHeader(dataStart);
  }
  if (dataStart > read) {
    throw PackageError("cannot copy " + part + ": its ZIP entry's header runs past the end of the file");
  }
  // Needs the name and the extra field whole in the buffer, which the check above ensures.
  CheckLocalHeader(entry, header, part);
  RawEntryData data;
  data.descriptor = descriptor_;
  data.offset = offset + dataStart;
  data.compressedSize = entry.compressedSize;
  data.size = entry.size;
  // Taken from the directory, because the local header may hold zero here. The time and date below
  // come from the local header.
  data.crc = directory_.Crc(entry.index);
  data.method = entry.method;
  data.dosTime = static_cast<std::uint16_t>(ZipRecord::Field(header + 10, 2));
  data.dosDate = static_cast<std::uint16_t>(ZipRecord::Field(header + 12, 2));
  if (data.offset > fileSize_ || data.compressedSize > fileSize_ - data.offset) {
    throw PackageError("part " + part + " is corrupt: its ZIP entry's data runs past the end of the file");
  }
  // The header can fit in the first read while the data does not: with 406 bytes read and the data
  // starting at 350, 100 bytes would end at 450. The entry is then not marked as held, and the
  // check reads its data from the file.
  if (small && dataStart + data.compressedSize <= read) {
    data.held = header + dataStart;
  }
  return data;
}

// Compares field by field and reports the first difference. `header` must hold the fixed part, the
// name and the extra field in full.
void RawEntries::CheckLocalHeader(const ZipEntry& entry, const unsigned char* header, const std::string& part) const {
  const std::uint64_t nameLength = ZipRecord::Field(header + 26, 2), extraLength = ZipRecord::Field(header + 28, 2);
  const std::string_view name(reinterpret_cast<const char*>(header + R::kLocalSize), nameLength);
  const char* raw =
      input_.WithArchive([&](zip_t* archive) { return zip_get_name(archive, entry.index, ZIP_FL_ENC_RAW); });
  const std::uint16_t flags = static_cast<std::uint16_t>(ZipRecord::Field(header + 6, 2));
  std::uint64_t crc = ZipRecord::Field(header + 14, 4), compressedSize = ZipRecord::Field(header + 18, 4), size = ZipRecord::Field(header + 22, 4);
  const char* what = nullptr;
  if (raw == nullptr || !SameEntryName(name, raw)) {
    what = "name";
  } else if (ZipRecord::Field(header + 8, 2) != entry.method) {
    what = "compression method";
  } else {
    if (size == kAllOnes32 || compressedSize == kAllOnes32) {
      // A local ZIP64 field holds both sizes, the uncompressed first; some writers put only
      // the one whose field is all ones.
      const unsigned char* extra = header + R::kLocalSize + nameLength;
      std::uint64_t at = 0;
      // Extra records are a 2-byte id, a 2-byte length and the data. Each step advances by at
      // least 4, so the walk ends even on records of length zero.
      while (at + 4 <= extraLength && ZipRecord::Field(extra + at, 2) != R::kZip64ExtraId) {
        at += 4 + ZipRecord::Field(extra + at + 2, 2);
      }
      // The record's stated length is cut to what the extra field still holds: in a field of 20
      // bytes, a first record claiming 40 counts as 16. This keeps the reads below inside the
      // header.
      const std::uint64_t length =
          at + 4 <= extraLength ? std::min<std::uint64_t>(ZipRecord::Field(extra + at + 2, 2), extraLength - at - 4) : 0;
      const unsigned char* value = extra + at + 4;
      // With both values present, a size that is not all ones keeps its 32-bit value. If both are
      // all ones and fewer than 16 bytes are there, neither is replaced and they are compared as
      // they stand.
      if (length >= 16) {
        if (size == kAllOnes32) size = ZipRecord::Field(value, 8);
        if (compressedSize == kAllOnes32) compressedSize = ZipRecord::Field(value + 8, 8);
      } else if (length >= 8 && (size == kAllOnes32) != (compressedSize == kAllOnes32)) {
        (size == kAllOnes32 ? size : compressedSize) = ZipRecord::Field(value, 8);
      }
    }
    // When its CRC and sizes follow its data, the header holds zero for those its writer did
    // not know yet (zip writing to a pipe knows the size alone); libzip reads the directory's,
    // as the copy does. Any other value is a claim, and must agree.
    const bool follow = (flags & kDataDescriptorFlag) != 0;
    auto differs = [&](std::uint64_t ours, std::uint64_t record) { return ours != record && !(follow && ours == 0); };
    if (differs(crc, directory_.Crc(entry.index))) {
      what = "CRC";
    } else if (differs(compressedSize, entry.compressedSize)) {
      what = "compressed size";
    } else if (differs(size, entry.size)) {
      what = "size";
    }
  }
  if (what != nullptr) {
    throw PackageError("cannot copy " + part + ": its ZIP entry's local header and its directory record disagree on its " +
                       what);
  }
}

// Thread loop: takes a job under the lock, checks it unlocked so that the caller can copy
// meanwhile, then posts the outcome. The references point at CopyChecked's own arguments, which
// live until `jobDone_` is seen.
void RawEntries::Helper() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return quit_ || job_ != nullptr; });
    if (quit_) {
      return;
    }
    const RawEntryData& data = *job_;
    const std::string& part = *jobPart_;
    lock.unlock();
    std::exception_ptr error;
    // An exception leaving the thread function would end the process, so it is stored for
    // CopyChecked to rethrow.
    try {
      CheckDeflated(data, part);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // Must be cleared before the next wait, or the same job would be run again.
    job_ = nullptr;
    jobError_ = error;
    jobDone_ = true;
    changed_.notify_all();
  }
}

// For stored and large deflated entries a failed check is known only after AddRaw has run, so the
// caller has to discard what was written. Smaller deflated entries are checked before anything is
// copied.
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
    // Started before `job_` is set, so a thread that cannot be created leaves no job behind.
    if (!helper_.joinable()) {
      helper_ = std::thread([this] { Helper(); });
    }
    job_ = &data;
    jobPart_ = &part;
    // Cleared before the helper is woken; left true from the previous entry, it would end the wait
    // below at once.
    jobDone_ = false;
    jobError_ = nullptr;
  }
  changed_.notify_all();
  std::exception_ptr copyError;
  // A failed copy must not leave yet: the helper may still be using `data` and `part`. The error
  // is kept until the helper is done, and then takes precedence over the helper's own.
  try {
    zip.AddRaw(name, data);
  } catch (...) {
    copyError = std::current_exception();
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return jobDone_; });
  if (copyError) {
    std::rethrow_exception(copyError);
  }
  if (jobError_) {
    std::rethrow_exception(jobError_);
  }
}

void RawEntries::CheckDeflated(const RawEntryData& data, const std::string& part) {
  // Both sizes count, since one buffer holds the compressed bytes and another the inflated ones: 1
  // MB that inflates to 20 MB is streamed.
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
    unsigned char* read = in_.Get(static_cast<std::size_t>(data.compressedSize) + 1);
    ReadAt(data.offset, read, static_cast<std::size_t>(data.compressedSize), ("the data of " + part).c_str());
    in = read;
  }
  // One byte more than the part: data that inflates beyond its size is found so.
  unsigned char* out = out_.Get(static_cast<std::size_t>(data.size) + 1);
  std::size_t produced = 0;
  libdeflate_result result = libdeflate_deflate_decompress(decompressor_->whole, in, static_cast<std::size_t>(data.compressedSize),
                                                           out, static_cast<std::size_t>(data.size) + 1, &produced);
  if (result != LIBDEFLATE_SUCCESS) {
    throw PackageError("part " + part + " is corrupt: its deflated data is damaged");
  }
  // For a part of 100 bytes the buffer has 101. An output of 99 or 101 bytes succeeds above and is
  // caught here; 150 bytes do not fit and are reported as damaged data.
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
    // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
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
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(kStreamChunk);
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) {
      throw PackageError("part " + part + " is corrupt: its deflated data is damaged");
    }
    const std::size_t made = kStreamChunk - stream.avail_out;
    crc = Crc32(crc, out, made);
    produced += made;
    // Stops at the first chunk that passes the expected size, so data that would inflate
    // enormously is not followed to its end.
    if (produced > data.size) {
      break;
    }
  }
  stream.avail_in = 0;
  if (result != Z_STREAM_END) {
    throw PackageError(produced > data.size ? "part " + part + " is corrupt: it inflates to more than its " +
                                                  std::to_string(data.size) + " bytes"
                                            : "part " + part + " is corrupt: its deflated data ends early");
  }
  // Also catches a stream that ends in the very chunk that exceeds the size, which the test above
  // lets through.
  if (produced != data.size) {
    throw PackageError("part " + part + " is corrupt: it inflates to " + std::to_string(produced) + " bytes, not " +
                       std::to_string(data.size));
  }
  if (crc != data.crc) {
    throw PackageError("part " + part + " is corrupt: CRC error");
  }
}

}  // namespace host::package
