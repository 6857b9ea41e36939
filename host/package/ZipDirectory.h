// ZipDirectory: the input's ZIP directory as read here, from its one end record, for the offsets of its entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::package {

// Reads `size` bytes at `offset` of the input package open as `descriptor`, or throws
// PackageError naming `what` ("a local header"): a read error, or the file ending first.
void ReadInputBytes(int descriptor, std::uint64_t offset, void* data, std::size_t size, const std::string& what);

// libzip reads the input but does not say where an entry's data starts, so the directory is
// read here too, once, as the package opens. Two readers of one file must see one directory:
// were libzip to take one end record and this another, a part the filter read through libzip
// would be copied into the output from other bytes. So the end record must be the only one a
// ZIP reader could take (see the constructor), and the caller compares every record read here
// with libzip's entry of that index. What is kept afterwards is 12 bytes an entry.
class ZipDirectory {
 public:
  // The directory is read so many bytes at a time.
  static constexpr std::size_t kChunk = 1 << 20;

  struct Record {
    std::string_view name;            // as stored; valid until the next Next()
    std::uint64_t size = 0;           // uncompressed
    std::uint64_t compressedSize = 0;
    std::uint64_t headerOffset = 0;   // of the local header
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
  };

  // Finds the end record (with its ZIP64 records) of the file open as `descriptor` (not
  // owned), `fileSize` bytes long. Throws PackageError, saying which, when the file has no
  // end record, more than one, or bytes after the end record's comment. Every occurrence
  // of the end record's signature where a reader might look for one (the last 65,578 bytes:
  // libzip looks 65,558 bytes back, one beyond the reach of a comment) counts as one, unless
  // its fields rule it out: another disk, counts that differ, a directory that does not end
  // before it, a comment longer than the rest of the file, a first directory record without
  // its signature. A signature inside a comment (the end record's own too) is let be when so
  // ruled out; one that could be read as an end record leaves the package ambiguous, and it
  // is refused.
  ZipDirectory(int descriptor, std::uint64_t fileSize);

  std::uint64_t Count() const { return count_; }
  // The next record of the directory, in order; its offset and CRC are kept. Throws
  // PackageError for a record that is damaged or runs past the directory.
  const Record& Next();
  // After the last record: checks that the records fill the directory exactly, and lets the
  // directory's bytes go.
  void Finish();

  // By index, once read.
  std::uint64_t HeaderOffset(std::uint64_t index) const { return headerOffsets_[index]; }
  std::uint32_t Crc(std::uint64_t index) const { return crcs_[index]; }
  std::uint64_t Size() const { return headerOffsets_.size(); }
  std::uint64_t FileSize() const { return fileSize_; }

 private:
  // Whether the signature at `at` (of the file) could be read as an end record; `tail` holds
  // the file from `tailStart` on.
  bool Readable(const std::vector<unsigned char>& tail, std::uint64_t tailStart, std::uint64_t at) const;
  void ReadAt(std::uint64_t offset, void* data, std::size_t size) const;
  const unsigned char* Need(std::uint64_t size);

  int descriptor_;
  std::uint64_t fileSize_;
  std::uint64_t count_ = 0;
  std::uint64_t start_ = 0, end_ = 0;  // of the directory
  std::uint64_t at_ = 0;               // the next record
  std::vector<unsigned char> chunk_;
  std::uint64_t chunkStart_ = 0;
  Record record_;
  std::vector<std::uint64_t> headerOffsets_;
  std::vector<std::uint32_t> crcs_;
};

// The same entry name as libzip gives it raw (ZIP_FL_ENC_RAW): libzip reads a NUL in a name
// as a space, and so do the readers it stands beside.
bool SameEntryName(std::string_view stored, std::string_view libzipRaw);

}  // namespace host::package
