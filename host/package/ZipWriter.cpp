/*
 * Writes a ZIP archive front to back through one buffer, with pwrite at offsets it tracks itself.
 * An entry is opened by Begin, filled by Write or a raw copy, and closed by End, which goes back
 * to put the real checksum and sizes into its local header and keeps a record of it. Finish turns
 * those records into the central directory and ends the archive. Throughout, position_ is the
 * archive's logical end and the last buffered_ bytes before it are still in memory. Once failed_
 * or finished_ is set, CheckUsable refuses further work.
 */
#include "host/package/ZipWriter.h"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/package/PackageJob.h"

namespace host::package {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kNameBlock = 64 * 1024;
// KeepName opens a fresh block when a name does not fit, so the longest name Begin accepts must
// fit in an empty one.
static_assert(kNameBlock > ZipWriter::kMax16);
constexpr std::size_t kLocalHeader = ZipRecord::kLocalSize;
constexpr std::size_t kCentralHeader = ZipRecord::kCentralSize;
// 2 + 2 + 8 + 8 bytes.
constexpr std::size_t kZip64Extra = 20;        // id, length, size, compressed size
constexpr std::uint16_t kZip64Id = ZipRecord::kZip64ExtraId;
// Room kept for ZIP64 sizes that were not needed: an extra field that readers skip, under
// the id that zipalign uses for padding.
constexpr std::uint16_t kPaddingId = 0xD935;
constexpr std::uint16_t kVersion20 = 20, kVersion45 = 45;
// The high byte names the host system, here Unix, which is what makes readers take the upper half
// of the external attributes as a file mode.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kUtf8Flag = 1 << 11;
// A regular file with mode 0644, in the upper 16 bits of the external attributes.
constexpr std::uint32_t kRegularFile = 0100644u << 16;
constexpr std::uint16_t kStored = 0, kDeflated = 8;
constexpr int kDeflateLevel = Z_DEFAULT_COMPRESSION;
// Every so many directory records Finish asks whether to stop.
constexpr std::size_t kStopCheckEvery = 4096;

// Little-endian fields appended to a header under construction.
class Fields {
 public:
  explicit Fields(unsigned char* at) : at_(at) {}
  Fields& U16(std::uint64_t value) { return Put(value, 2); }
  Fields& U32(std::uint64_t value) { return Put(value, 4); }
  Fields& U64(std::uint64_t value) { return Put(value, 8); }
  Fields& Bytes(const void* data, std::size_t size) {
    std::memcpy(at_, data, size);
    at_ += size;
    return *this;
  }
  unsigned char* At() const { return at_; }

 private:
  // Lowest byte first whatever the host's byte order: 0x0102 in two bytes becomes 02 01. Nothing
  // checks the room left, so the array behind it must be large enough.
  Fields& Put(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      *at_++ = static_cast<unsigned char>(value >> (8 * i));
    }
    return *this;
  }
  unsigned char* at_;
};

// Saturates instead of truncating: 5,000,000,000 becomes 4,294,967,295, the value that sends a
// reader to the ZIP64 field.
std::uint32_t Clamp32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, ZipWriter::kMax32));
}

// The limit itself counts as too large, because in a 32-bit field that value is the marker for
// ZIP64.
bool NeedsZip64(std::uint64_t size, std::uint64_t compressedSize) {
  return size >= ZipWriter::kMax32 || compressedSize >= ZipWriter::kMax32;
}

// zlib's compressBound, in 64 bits.
std::uint64_t DeflateBound(std::uint64_t size) { return size + (size >> 12) + (size >> 14) + (size >> 25) + 13; }

// The cast matters where char is signed: bytes of 0x80 and up would be negative and pass the
// comparison.
bool Ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void EndDeflate(z_stream* stream) {
  deflateEnd(stream);
  delete stream;
}

// The kernel cannot copy between these files (another file system, a file that is not a
// regular one): the data goes through a buffer instead.
bool KernelCannotCopy(int code) { return code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

}  // namespace

// Takes the checksum so far and returns it extended, so data fed in pieces gives the same result
// as in one go; start from 0.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(libdeflate_crc32(crc, data, size));
}

// The archive starts at the descriptor's current offset, or at 0 if that cannot be told. All
// entries written from data share the local time taken here, in DOS form with two-second steps:
// 13:45:30 is 13 << 11 | 45 << 5 | 15 = 28079. Years before 1980 cannot be expressed and are held
// at 1980.
ZipWriter::ZipWriter(int descriptor, std::string what)
    : descriptor_(descriptor), what_(std::move(what)), deflate_(nullptr, EndDeflate) {
  off_t start = lseek(descriptor_, 0, SEEK_CUR);
  start_ = position_ = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  buffer_.resize(kBufferSize);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  dosTime_ = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  dosDate_ = static_cast<std::uint16_t>(std::max(local.tm_year - 80, 0) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
}

ZipWriter::~ZipWriter() = default;

// Marks the writer as failed before throwing, since the file may now end in a half-written entry.
// A code of 0 means there is no system error to quote.
void ZipWriter::Fail(const std::string& doing, int code) {
  failed_ = true;
  throw PackageError("cannot write " + what_ + ": " + doing + (code != 0 ? std::string(": ") + std::strerror(code) : ""));
}

void ZipWriter::CheckUsable() const {
  if (failed_) {
    throw PackageError("cannot write " + what_ + ": an earlier write failed");
  }
  if (finished_) {
    throw PackageError("cannot write " + what_ + ": its directory is written already");
  }
}

// The buffer's first byte belongs at position_ - buffered_: with position_ 300000 and 37856 bytes
// buffered, writing starts at 262144. position_ stays as it is, because it counts buffered bytes
// already.
void ZipWriter::Flush() {
  std::size_t done = 0;
  const std::uint64_t at = position_ - buffered_;
  while (done < buffered_) {
    ssize_t wrote = pwrite(descriptor_, buffer_.data() + done, buffered_ - done, static_cast<off_t>(at + done));
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      Fail("writing failed", errno);
    }
    // No progress is treated as an error; retrying could loop forever.
    if (wrote == 0) {
      Fail("writing failed", EIO);
    }
    done += static_cast<std::size_t>(wrote);
  }
  buffered_ = 0;
}

// Flushes when the next byte finds no room, not when the buffer becomes full, so it may return
// with a full buffer.
void ZipWriter::Put(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    if (buffered_ == buffer_.size()) {
      Flush();
    }
    std::size_t part = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, part);
    buffered_ += part;
    position_ += part;
    bytes += part;
    size -= part;
  }
}

// Overwrites bytes already put, without moving position_; the range must end at or before
// position_. It may straddle the buffer's start: 30 bytes at 262130 with the buffer starting at
// 262144 send 14 to the file and 16 to the front of the buffer.
void ZipWriter::PutAt(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::uint64_t bufferStart = position_ - buffered_;
  // What comes before the buffer is in the file already; the rest is still in the buffer.
  if (offset < bufferStart) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size, bufferStart - offset));
    std::size_t done = 0;
    while (done < part) {
      ssize_t wrote = pwrite(descriptor_, bytes + done, part - done, static_cast<off_t>(offset + done));
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      if (wrote <= 0) {
        Fail("writing a header failed", wrote < 0 ? errno : EIO);
      }
      done += static_cast<std::size_t>(wrote);
    }
    bytes += part;
    offset += part;
    size -= part;
  }
  if (size > 0) {
    std::memcpy(buffer_.data() + (offset - bufferStart), bytes, size);
  }
}

// The returned pointer stays valid as more names come, since blocks are added and never resized.
// The copy has no terminating null; the record holds its length. What is left of the previous
// block is given up.
const char* ZipWriter::KeepName(std::string_view name) {
  // Names are at most kMax16 bytes, less than a block.
  if (name.size() > nameBlockLeft_) {
    nameBlocks_.push_back(std::make_unique_for_overwrite<char[]>(kNameBlock));
    nameBlockLeft_ = kNameBlock;
  }
  char* kept = nameBlocks_.back().get() + (kNameBlock - nameBlockLeft_);
  std::memcpy(kept, name.data(), name.size());
  nameBlockLeft_ -= name.size();
  return kept;
}

// Whether to reserve the ZIP64 field must be decided here: the header's length is fixed once data
// follows it.
void ZipWriter::Begin(std::string_view name, bool compress, bool roomForZip64) {
  CheckUsable();
  if (open_) {
    failed_ = true;
    throw PackageError("cannot write " + what_ + ": an entry was begun before the last one ended");
  }
  if (name.empty() || name.size() > kMax16) {
    // Nothing has been written yet, so the writer stays usable after this.
    throw PackageError("cannot write " + what_ + ": an entry name of " + std::to_string(name.size()) + " bytes");
  }
  if (compress) {
    // One stream serves all compressed entries, made at the first and reset for later ones to keep
    // its memory. The negative window size asks for raw deflate without zlib's header and trailer,
    // as ZIP requires.
    if (!deflate_) {
      auto* stream = new z_stream{};
      if (deflateInit2(stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream;
        throw std::bad_alloc();
      }
      deflate_.reset(stream);
    } else {
      deflateReset(deflate_.get());
    }
  }
  Record record{};
  record.headerOffset = position_;
  record.name = KeepName(name);
  record.nameLength = static_cast<std::uint16_t>(name.size());
  record.method = compress ? kDeflated : kStored;
  record.dosTime = dosTime_;
  record.dosDate = dosDate_;
  record.zip64InLocal = roomForZip64;
  open_ = Open{record, compress};
  // The header as it will be, with placeholders; End writes it again over itself.
  unsigned char header[kLocalHeader + kZip64Extra];
  std::memset(header, 0, sizeof header);
  Put(header, kLocalHeader);
  Put(name.data(), name.size());
  if (roomForZip64) {
    Put(header, kZip64Extra);
  }
}

// Compresses straight into the buffer. With Z_NO_FLUSH it returns when the input is used up; with
// Z_FINISH it goes on until zlib reports the end of the stream.
void ZipWriter::Deflate(const void* data, std::size_t size, int flush) {
  z_stream* stream = deflate_.get();
  stream->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream->avail_in = static_cast<uInt>(size);
  while (true) {
    if (buffered_ == buffer_.size()) {
      Flush();
    }
    const std::size_t room = buffer_.size() - buffered_;
    stream->next_out = buffer_.data() + buffered_;
    stream->avail_out = static_cast<uInt>(room);
    int result = deflate(stream, flush);
    const std::size_t made = room - stream->avail_out;
    buffered_ += made;
    position_ += made;
    if (result == Z_STREAM_END) {
      return;
    }
    // Z_BUF_ERROR only says that no progress was possible this time, which a further round with
    // more room resolves.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      Fail("deflate failed", 0);
    }
    // A completely filled output may mean zlib still holds bytes back, so room must be left over
    // before the input counts as done.
    if (flush == Z_NO_FLUSH && stream->avail_in == 0 && stream->avail_out > 0) {
      return;
    }
  }
}

// Checksum and size are taken from the data before compression, as the headers need them.
void ZipWriter::Write(const void* data, std::size_t size) {
  CheckUsable();
  if (!open_) {
    throw PackageError("cannot write " + what_ + ": data written outside an entry");
  }
  Record& record = open_->record;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // zlib counts in 32 bits: large pieces are given in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  while (size > 0) {
    std::size_t part = std::min(size, kSlice);
    record.crc = Crc32(record.crc, bytes, part);
    record.size += part;
    if (open_->compress) {
      Deflate(bytes, part, Z_NO_FLUSH);
    } else {
      Put(bytes, part);
    }
    bytes += part;
    size -= part;
  }
}

// Needs an open entry. The deflate stream is finished first, because the compressed size is
// measured from position_. With a header at 1000, a 10-byte name and ZIP64 room, data starts at
// 1000 + 30 + 10 + 20 = 1060; a position_ of 1560 then gives 500 bytes.
std::size_t ZipWriter::End() {
  Record& record = open_->record;
  if (open_->compress) {
    Deflate(nullptr, 0, Z_FINISH);
  }
  const std::uint64_t dataStart = record.headerOffset + kLocalHeader + record.nameLength +
                                  (record.zip64InLocal ? kZip64Extra : 0);
  record.compressedSize = position_ - dataStart;
  const bool zip64 = NeedsZip64(record.size, record.compressedSize);
  // The field cannot be inserted now without moving the data behind it.
  if (zip64 && !record.zip64InLocal) {
    Fail("an entry grew past what its header can say", 0);
  }
  unsigned char header[kLocalHeader + kZip64Extra];
  Fields fields(header);
  fields.U32(ZipRecord::kLocalSignature)
      .U16(zip64 ? kVersion45 : kVersion20)
      .U16(Ascii(std::string_view(record.name, record.nameLength)) ? 0 : kUtf8Flag)
      .U16(record.method)
      .U16(record.dosTime)
      .U16(record.dosDate)
      .U32(record.crc)
      .U32(zip64 ? kMax32 : record.compressedSize)
      .U32(zip64 ? kMax32 : record.size)
      .U16(record.nameLength)
      .U16(record.zip64InLocal ? kZip64Extra : 0);
  PutAt(record.headerOffset, header, kLocalHeader);
  // The reserved 20 bytes are filled either way, with the real sizes or as padding, so the data
  // stays where it is.
  if (record.zip64InLocal) {
    Fields extra(header);
    extra.U16(zip64 ? kZip64Id : kPaddingId).U16(16).U64(zip64 ? record.size : 0).U64(zip64 ? record.compressedSize : 0);
    PutAt(record.headerOffset + kLocalHeader + record.nameLength, header, kZip64Extra);
  }
  records_.push_back(record);
  open_.reset();
  // This index is what Finish accepts in its directory order.
  return records_.size() - 1;
}

// Reserves ZIP64 room by the worst case, since deflate can enlarge data: 4,294,000,000 bytes have
// a bound of 4,295,310,563, past the 32-bit limit, though the input is below it.
std::size_t ZipWriter::AddBytes(std::string_view name, const void* data, std::size_t size, bool compress) {
  Begin(name, compress, NeedsZip64(size, compress ? DeflateBound(size) : size));
  Write(data, size);
  return End();
}

// The final size is unknown here, so ZIP64 room is always kept.
void ZipWriter::BeginEntry(std::string_view name, bool compress) { Begin(name, compress, true); }

std::size_t ZipWriter::EndEntry() {
  CheckUsable();
  if (!open_) {
    throw PackageError("cannot write " + what_ + ": no entry to end");
  }
  return End();
}

// The buffer must be empty on entry, because the kernel writes at position_. Advancing position_
// alone then keeps it in step with the file. done tells the caller how much was copied.
void ZipWriter::CopyByKernel(const RawEntryData& raw, std::uint64_t& done) {
  loff_t from = static_cast<loff_t>(raw.offset + done);
  loff_t to = static_cast<loff_t>(position_);
  while (done < raw.compressedSize) {
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(raw.compressedSize - done, std::size_t{1} << 30));
    ssize_t copied = copy_file_range(raw.descriptor, &from, descriptor_, &to, wanted, 0);
    if (copied < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Falling back is possible only before the first byte. Clearing kernelCopy_ spares later
      // entries the same failed attempt.
      if (done == 0 && KernelCannotCopy(errno)) {
        kernelCopy_ = false;
        return;
      }
      Fail("copying an entry failed", errno);
    }
    if (copied == 0) {
      Fail("the input ended inside an entry's data", 0);
    }
    done += static_cast<std::uint64_t>(copied);
    position_ += static_cast<std::uint64_t>(copied);
    kernelCopied_ += static_cast<std::uint64_t>(copied);
  }
}

// Reads directly into the buffer's free room and carries on from done, so it does nothing when
// another path has copied everything.
void ZipWriter::CopyByBuffer(const RawEntryData& raw, std::uint64_t& done, std::uint32_t* crc) {
  while (done < raw.compressedSize) {
    if (buffered_ == buffer_.size()) {
      Flush();
    }
    std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(raw.compressedSize - done, buffer_.size() - buffered_));
    ssize_t got = pread(raw.descriptor, buffer_.data() + buffered_, wanted, static_cast<off_t>(raw.offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      failed_ = true;
      throw PackageError("cannot write " + what_ + ": reading an entry to copy failed: " + std::strerror(errno));
    }
    if (got == 0) {
      Fail("the input ended inside an entry's data", 0);
    }
    if (crc != nullptr) {
      *crc = Crc32(*crc, buffer_.data() + buffered_, static_cast<std::size_t>(got));
    }
    buffered_ += static_cast<std::size_t>(got);
    position_ += static_cast<std::uint64_t>(got);
    done += static_cast<std::uint64_t>(got);
    bufferCopied_ += static_cast<std::uint64_t>(got);
  }
}

// Copies already compressed data as it is, with the caller's checksum, sizes and times. crcOfCopy,
// if given, receives the checksum of the bytes as stored, which for a deflated entry is not the
// entry's own CRC.
std::size_t ZipWriter::AddRaw(std::string_view name, const RawEntryData& raw, std::uint32_t* crcOfCopy) {
  if (raw.method != kStored && raw.method != kDeflated) {
    throw PackageError("cannot write " + what_ + ": entry " + std::string(name) + " has compression method " +
                       std::to_string(raw.method));
  }
  // Begun as uncompressed even for deflated data, so that End does not run the deflate stream; the
  // true method is set right after.
  Begin(name, false, NeedsZip64(raw.size, raw.compressedSize));
  open_->record.method = raw.method;
  open_->record.dosTime = raw.dosTime;
  open_->record.dosDate = raw.dosDate;
  if (crcOfCopy != nullptr) {
    *crcOfCopy = 0;
  }
  std::uint64_t done = 0;
  if (raw.held != nullptr) {
    Put(raw.held, static_cast<std::size_t>(raw.compressedSize));
    if (crcOfCopy != nullptr) {
      *crcOfCopy = Crc32(0, raw.held, static_cast<std::size_t>(raw.compressedSize));
    }
    done = raw.compressedSize;
  }
  // Small entries are cheaper through the buffer than by a system call each.
  if (done < raw.compressedSize && crcOfCopy == nullptr && kernelCopy_ &&
      raw.compressedSize >= buffer_.size() - buffered_) {
    // The header just begun, and whatever precedes it, must be in the file before the kernel
    // appends behind it.
    Flush();
    CopyByKernel(raw, done);
  }
  CopyByBuffer(raw, done, crcOfCopy);
  Record& record = open_->record;
  record.crc = raw.crc;
  record.size = raw.size;
  return End();
}

void ZipWriter::PutCentralRecord(const Record& record) {
  const bool sizes64 = NeedsZip64(record.size, record.compressedSize);
  const bool offset64 = record.headerOffset >= kMax32;
  std::size_t extraLength = 0;
  if (sizes64 || offset64) {
    // Only values that do not fit take 8 bytes. Size 5 GiB, compressed size 1 GiB and offset 6 GiB
    // give 4 + 8 + 0 + 8 = 20; the largest case is 28.
    extraLength = 4 + (record.size >= kMax32 ? 8 : 0) + (record.compressedSize >= kMax32 ? 8 : 0) + (offset64 ? 8 : 0);
  }
  unsigned char header[kCentralHeader + 28];
  Fields fields(header);
  fields.U32(ZipRecord::kCentralSignature)
      .U16(kMadeByUnix | kVersion45)
      .U16(extraLength > 0 ? kVersion45 : kVersion20)
      .U16(Ascii(std::string_view(record.name, record.nameLength)) ? 0 : kUtf8Flag)
      .U16(record.method)
      .U16(record.dosTime)
      .U16(record.dosDate)
      .U32(record.crc)
      .U32(Clamp32(record.compressedSize))
      .U32(Clamp32(record.size))
      .U16(record.nameLength)
      .U16(extraLength)
      .U16(0)     // comment
      .U16(0)     // disk
      .U16(0)     // internal attributes
      .U32(kRegularFile)
      .U32(Clamp32(record.headerOffset));
  Put(header, kCentralHeader);
  Put(record.name, record.nameLength);
  if (extraLength > 0) {
    Fields extra(header);
    extra.U16(kZip64Id).U16(extraLength - 4);
    // The order is fixed by the format: a reader takes these values in turn for the 32-bit fields
    // that hold the marker.
    if (record.size >= kMax32) extra.U64(record.size);
    if (record.compressedSize >= kMax32) extra.U64(record.compressedSize);
    if (offset64) extra.U64(record.headerOffset);
    Put(header, extraLength);
  }
}

// Writes the directory with the entries of first leading, in that order, and the others in the
// order they were added. The entries' data is not moved; just the directory's order changes.
void ZipWriter::Finish(const std::vector<std::size_t>& first, const std::function<bool()>& stopRequested) {
  CheckUsable();
  if (open_) {
    failed_ = true;
    throw PackageError("cannot write " + what_ + ": an entry was not ended");
  }
  // A stop marks the writer as failed, as the directory may be partly written.
  auto stop = [&] {
    if (stopRequested && stopRequested()) {
      failed_ = true;
      throw PackageStopped("the output package was not written: stopped while it was being written");
    }
  };
  stop();
  const std::uint64_t directoryStart = position_;
  std::vector<bool> leading(records_.size(), false);
  for (std::size_t index : first) {
    if (index >= records_.size() || leading[index]) {
      throw PackageError("cannot write " + what_ + ": a directory order that names an entry twice or none");
    }
    leading[index] = true;
    PutCentralRecord(records_[index]);
  }
  for (std::size_t index = 0; index < records_.size(); ++index) {
    // True at index 4095, 8191 and so on, so a short directory is not interrupted here.
    if (index % kStopCheckEvery == kStopCheckEvery - 1) {
      stop();
    }
    if (!leading[index]) {
      PutCentralRecord(records_[index]);
    }
  }
  // Taken before the end records go out, which do not count as part of the directory.
  const std::uint64_t directorySize = position_ - directoryStart;
  const std::uint64_t count = records_.size();
  unsigned char end[ZipRecord::kZip64EndSize + ZipRecord::kLocatorSize + ZipRecord::kEndSize];
  if (count >= kMax16 || directorySize >= kMax32 || directoryStart >= kMax32) {
    const std::uint64_t zip64End = position_;
    // The 44 is the record's length without its first 12 bytes, the signature and this length
    // field. The locator that follows gives the record's offset, so zip64End is taken before
    // anything is put.
    Fields fields(end);
    fields.U32(ZipRecord::kZip64EndSignature)
        .U64(44)
        .U16(kMadeByUnix | kVersion45)
        .U16(kVersion45)
        .U32(0)
        .U32(0)
        .U64(count)
        .U64(count)
        .U64(directorySize)
        .U64(directoryStart)
        .U32(ZipRecord::kZip64LocatorSignature)
        .U32(0)
        .U64(zip64End)
        .U32(1);
    Put(end, ZipRecord::kZip64EndSize + ZipRecord::kLocatorSize);
  }
  // This record is written in both cases; values too large for it are saturated, which points
  // readers to the ZIP64 record.
  Fields fields(end);
  fields.U32(ZipRecord::kEndSignature)
      .U16(0)
      .U16(0)
      .U16(std::min<std::uint64_t>(count, kMax16))
      .U16(std::min<std::uint64_t>(count, kMax16))
      .U32(Clamp32(directorySize))
      .U32(Clamp32(directoryStart))
      .U16(0);
  Put(end, ZipRecord::kEndSize);
  // Last chance to stop. finished_ is set only after the flush, so a failed write never counts as
  // a finished archive.
  stop();
  Flush();
  finished_ = true;
}

}  // namespace host::package
