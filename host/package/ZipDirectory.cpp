/*
 * Finds the one end record at the tail of the input, takes from it (or from its ZIP64 record)
 * where the central directory lies, then walks that directory record by record. The constructor
 * settles the bounds, the count and the cursor; each Next reads one record through a sliding chunk
 * and moves the cursor on, and Finish checks that count and bounds were met exactly before it
 * frees the chunk. Next is to be called Count() times, then Finish. Offsets and CRCs stay
 * available by index afterwards, while a record's name lasts only as long as the chunk it points
 * into.
 */
#include "host/package/ZipDirectory.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "host/package/PackageJob.h"
#include "host/package/ZipWriter.h"

namespace host::package {

namespace {

using R = ZipRecord;
// libzip looks for end records in the last 65,558 bytes (room for a comment of 65,536), one
// byte beyond the reach of the longest comment; the search here goes a locator's length
// further still, so that a reader that also makes room for one finds nothing this does not.
constexpr std::uint64_t kSearchSpan = 22 + 0x10000 + 20;
// A 32-bit field holding this value says that the real number stands in the record's ZIP64 extra
// field.
constexpr std::uint64_t kAllOnes32 = 0xFFFFFFFFu;

}  // namespace

// The sizes are compared first, so std::equal cannot run past the shorter name. The match goes one
// way only: a stored NUL equals a space from libzip, but a stored space does not equal a NUL.
bool SameEntryName(std::string_view stored, std::string_view libzipRaw) {
  return stored.size() == libzipRaw.size() &&
         std::equal(stored.begin(), stored.end(), libzipRaw.begin(),
                    [](char ours, char theirs) { return ours == theirs || (ours == '\0' && theirs == ' '); });
}

// pread may return fewer bytes than asked, so the loop goes on from `done` until all are there. It
// leaves the descriptor's own file offset alone. A size of 0 reads nothing and succeeds.
void ReadInputBytes(int descriptor, std::uint64_t offset, void* data, std::size_t size, const std::string& what) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = pread(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw PackageError("cannot read " + what + " of the input package: " + std::strerror(errno));
    }
    // Zero means the end of the file; without this test the loop would never finish.
    if (got == 0) {
      throw PackageError("the input package ends inside " + what);
    }
    done += static_cast<std::size_t>(got);
  }
}

void ZipDirectory::ReadAt(std::uint64_t offset, void* data, std::size_t size) const {
  ReadInputBytes(descriptor_, offset, data, size, "the ZIP directory");
}

// The caller keeps `at` at least an end record's length before the end of the file, so every fixed
// field read here lies inside `tail`, and the subtraction from fileSize_ below cannot wrap.
bool ZipDirectory::Readable(const std::vector<unsigned char>& tail, std::uint64_t tailStart, std::uint64_t at) const {
  const unsigned char* record = tail.data() + (at - tailStart);
  if (at - tailStart >= R::kLocatorSize && ZipRecord::Field(record - R::kLocatorSize, 4) == R::kZip64LocatorSignature) {
    return true;  // its ZIP64 records would say what it holds: taken for an end record
  }
  const std::uint64_t entriesHere = ZipRecord::Field(record + 8, 2), entries = ZipRecord::Field(record + 10, 2);
  const std::uint64_t size = ZipRecord::Field(record + 12, 4), start = ZipRecord::Field(record + 16, 4);
  // The four bytes at offset 4 are two 16-bit disk numbers, tested at once. `start` and `size`
  // come from 32-bit fields, so their 64-bit sum cannot overflow.
  if (ZipRecord::Field(record + 4, 4) != 0 || entriesHere != entries || start + size > at ||
      ZipRecord::Field(record + 20, 2) > fileSize_ - at - R::kEndSize) {
    return false;
  }
  // An empty archive has no first record whose signature could be checked, so only a directory
  // size of 0 is accepted.
  if (entries == 0) {
    return size == 0;
  }
  unsigned char signature[4];
  if (size < R::kCentralSize) {
    return false;
  }
  // The directory has room for a whole record and ends by `at`, so these four bytes are within the
  // file.
  ReadAt(start, signature, sizeof signature);
  return ZipRecord::Field(signature, 4) == R::kCentralSignature;
}

ZipDirectory::ZipDirectory(int descriptor, std::uint64_t fileSize) : descriptor_(descriptor), fileSize_(fileSize) {
  if (fileSize_ < R::kEndSize) {
    throw PackageError("the input package is too short to hold a ZIP end record");
  }
  // The tail holds every place where a reader of ZIP files might take an end record to begin
  // (a signature libzip takes where no comment could reach the end of the file is refused as
  // a second end record, or as bytes after the last one), and the ZIP64 locator that may
  // stand before it.
  const std::uint64_t firstPlace = fileSize_ - std::min<std::uint64_t>(fileSize_, kSearchSpan);
  // For a file of 100,000 bytes, the first place is 100,000 - 65,578 = 34,422 and the tail begins
  // 20 bytes earlier, at 34,402. For a short file both come to 0.
  const std::uint64_t tailStart = firstPlace - std::min<std::uint64_t>(firstPlace, R::kLocatorSize);
  std::vector<unsigned char> tail(static_cast<std::size_t>(fileSize_ - tailStart));
  ReadAt(tailStart, tail.data(), tail.size());
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t found = kNone;
  // The scan goes on after a match, since a second readable record must be noticed and refused.
  for (std::uint64_t at = firstPlace; at + R::kEndSize <= fileSize_; ++at) {
    if (tail[at - tailStart] != 0x50 || ZipRecord::Field(&tail[at - tailStart], 4) != R::kEndSignature ||
        !Readable(tail, tailStart, at)) {
      continue;
    }
    if (found != kNone) {
      throw PackageError("the input package has more than one ZIP end record (at bytes " + std::to_string(found) +
                         " and " + std::to_string(at) + "), so its directory is ambiguous");
    }
    found = at;
  }
  if (found == kNone) {
    throw PackageError("the input package has no ZIP end record");
  }
  const unsigned char* end = &tail[found - tailStart];
  // The comment's length is tested here again because Readable accepts a record with a locator
  // before it without looking at that length.
  const std::uint64_t recordEnd = found + R::kEndSize + ZipRecord::Field(end + 20, 2);
  if (recordEnd > fileSize_) {
    throw PackageError("the input package's ZIP end record has a comment longer than the rest of the file");
  }
  if (recordEnd < fileSize_) {
    throw PackageError("the input package has " + std::to_string(fileSize_ - recordEnd) +
                       " bytes after its ZIP end record");
  }
  count_ = ZipRecord::Field(end + 10, 2);
  std::uint64_t size = ZipRecord::Field(end + 12, 4);
  start_ = ZipRecord::Field(end + 16, 4);
  std::uint64_t describedBy = found;  // the record that says where the directory is
  if (found - tailStart >= R::kLocatorSize && ZipRecord::Field(end - R::kLocatorSize, 4) == R::kZip64LocatorSignature) {
    const unsigned char* locator = end - R::kLocatorSize;
    const std::uint64_t at = ZipRecord::Field(locator + 8, 8);
    if (ZipRecord::Field(locator + 4, 4) != 0 || ZipRecord::Field(locator + 16, 4) != 1) {
      throw PackageError("the input package's ZIP64 end record is on another disk");
    }
    // The first test keeps the subtraction in the second from wrapping. With the end record at
    // 1,000 the locator is at 980, so the 56-byte ZIP64 record may begin at 924 at the latest.
    if (at > found - R::kLocatorSize || found - R::kLocatorSize - at < R::kZip64EndSize) {
      throw PackageError("the input package's ZIP64 end record is not before its locator");
    }
    unsigned char record[R::kZip64EndSize];
    ReadAt(at, record, R::kZip64EndSize);
    if (ZipRecord::Field(record, 4) != R::kZip64EndSignature) {
      throw PackageError("the input package's ZIP64 end record is not where its locator says");
    }
    if (ZipRecord::Field(record + 16, 4) != 0 || ZipRecord::Field(record + 20, 4) != 0 || ZipRecord::Field(record + 24, 8) != ZipRecord::Field(record + 32, 8)) {
      throw PackageError("the input package's ZIP64 end record describes another disk");
    }
    // With a locator present, all three values come from the ZIP64 record, whatever the end
    // record's own fields hold.
    count_ = ZipRecord::Field(record + 32, 8);
    size = ZipRecord::Field(record + 40, 8);
    start_ = ZipRecord::Field(record + 48, 8);
    // The directory must now end before the ZIP64 record, which stands ahead of the end record.
    describedBy = at;
  } else if (ZipRecord::Field(end + 4, 4) != 0 || ZipRecord::Field(end + 8, 2) != count_) {
    throw PackageError("the input package's ZIP end record describes another disk");
  }
  // Compared by subtraction, since 64-bit values from the file could overflow if added. This also
  // makes `start_ + size` below sound.
  if (start_ > describedBy || size > describedBy - start_) {
    throw PackageError("the input package's ZIP directory does not end before its end record");
  }
  end_ = start_ + size;
  at_ = start_;
  // A record takes 46 bytes at least: a count beyond that is a lie, and no reason to reserve.
  headerOffsets_.reserve(static_cast<std::size_t>(std::min(count_, size / R::kCentralSize)));
  crcs_.reserve(headerOffsets_.capacity());
}

// Returns `size` contiguous bytes at the cursor without moving it. The pointer holds until a later
// call reads the chunk anew.
const unsigned char* ZipDirectory::Need(std::uint64_t size) {
  if (size > end_ - at_) {
    throw PackageError("the input package's ZIP directory ends inside a record");
  }
  // A record that straddles the chunk's end is read again from its own start: with 16 bytes left
  // in the chunk and 46 needed, the new chunk begins at the cursor.
  if (at_ < chunkStart_ || at_ + size > chunkStart_ + chunk_.size()) {
    chunkStart_ = at_;
    chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end_ - at_, std::max<std::uint64_t>(size, kChunk))));
    ReadAt(chunkStart_, chunk_.data(), chunk_.size());
  }
  return chunk_.data() + (at_ - chunkStart_);
}

// The returned reference is to the one record_ member, which the next call overwrites. The count
// is tested first, so the kept offsets never outnumber what the end record declares.
const ZipDirectory::Record& ZipDirectory::Next() {
  if (headerOffsets_.size() >= count_) {
    throw PackageError("the input package's ZIP directory has more records than its end record says");
  }
  const unsigned char* fixed = Need(R::kCentralSize);
  if (ZipRecord::Field(fixed, 4) != R::kCentralSignature) {
    throw PackageError("the input package's ZIP directory has a bad record");
  }
  // The name, extra field and comment lengths are 16 bits each, so a record takes 196,651 bytes at
  // most.
  const std::uint64_t recordSize = R::kCentralSize + ZipRecord::Field(fixed + 28, 2) + ZipRecord::Field(fixed + 30, 2) + ZipRecord::Field(fixed + 32, 2);
  // May read the chunk anew: every field is read from `record`, none from `fixed`.
  const unsigned char* record = Need(recordSize);
  const std::uint64_t nameLength = ZipRecord::Field(record + 28, 2), extraLength = ZipRecord::Field(record + 30, 2);
  record_.name = std::string_view(reinterpret_cast<const char*>(record + R::kCentralSize), nameLength);
  record_.method = static_cast<std::uint16_t>(ZipRecord::Field(record + 10, 2));
  record_.crc = static_cast<std::uint32_t>(ZipRecord::Field(record + 16, 4));
  record_.compressedSize = ZipRecord::Field(record + 20, 4);
  record_.size = ZipRecord::Field(record + 24, 4);
  record_.headerOffset = ZipRecord::Field(record + 42, 4);
  // The ZIP64 field holds, in this order, the values whose 32-bit fields are all ones.
  std::uint64_t* const wide[] = {&record_.size, &record_.compressedSize, &record_.headerOffset};
  if (std::any_of(std::begin(wide), std::end(wide), [](const std::uint64_t* value) { return *value == kAllOnes32; })) {
    const unsigned char* extra = record + R::kCentralSize + nameLength;
    std::uint64_t at = 0;
    // Each extra field is a 2-byte id, a 2-byte length and its data. A 5-byte field standing first
    // puts the next at 9. A length that overshoots the area ends the loop, and the test after it
    // then throws.
    while (at + 4 <= extraLength && ZipRecord::Field(extra + at, 2) != R::kZip64ExtraId) {
      at += 4 + ZipRecord::Field(extra + at + 2, 2);
    }
    if (at + 4 > extraLength) {
      throw PackageError("the input package's ZIP directory has a record without its ZIP64 field");
    }
    // Capped to what the extra area still holds, so a field claiming more cannot draw values from
    // the bytes that follow.
    std::uint64_t left = std::min<std::uint64_t>(ZipRecord::Field(extra + at + 2, 2), extraLength - at - 4);
    const unsigned char* value = extra + at + 4;
    // Only the values that are all ones take 8 bytes each. If the size and the header offset are,
    // but the compressed size is 1,000, the size is read from bytes 0 to 7 and the offset from
    // bytes 8 to 15.
    for (std::uint64_t* field : wide) {
      if (*field != kAllOnes32) {
        continue;
      }
      if (left < 8) {
        throw PackageError("the input package's ZIP directory has a ZIP64 field too short for its record");
      }
      *field = ZipRecord::Field(value, 8);
      value += 8;
      left -= 8;
    }
  }
  // Both vectors grow together, so a record's place in the directory is its index in each.
  headerOffsets_.push_back(record_.headerOffset);
  crcs_.push_back(record_.crc);
  at_ += recordSize;
  return record_;
}

void ZipDirectory::Finish() {
  if (headerOffsets_.size() != count_) {
    throw PackageError("the input package's ZIP directory has " + std::to_string(headerOffsets_.size()) +
                       " records, not the " + std::to_string(count_) + " its end record says");
  }
  if (at_ != end_) {
    throw PackageError("the input package's ZIP directory holds " + std::to_string(end_ - at_) +
                       " bytes after its last record");
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do. The record is
  // then reset because its name pointed into those bytes.
  std::vector<unsigned char>().swap(chunk_);
  record_ = Record{};
}

}  // namespace host::package
