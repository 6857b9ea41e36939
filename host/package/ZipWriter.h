// ZipWriter: a ZIP file written front to back, each entry as it comes, its central directory last.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::package {

// The records' signatures and fixed sizes, for the writer and for the reading of raw entries.
struct ZipRecord {
  static constexpr std::uint32_t kLocalSignature = 0x04034b50;
  static constexpr std::uint32_t kCentralSignature = 0x02014b50;
  static constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
  static constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
  static constexpr std::uint32_t kEndSignature = 0x06054b50;
  static constexpr std::size_t kLocalSize = 30, kCentralSize = 46, kZip64EndSize = 56, kLocatorSize = 20, kEndSize = 22;
  static constexpr std::uint16_t kZip64ExtraId = 0x0001;

  // A field of `bytes` bytes, little-endian as every number in the records.
  static std::uint64_t Field(const unsigned char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
      value = value << 8 | at[i];
    }
    return value;
  }
};

// The ZIP CRC-32 of `size` bytes, continuing from `crc` (0 to begin).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

// An entry's data as it stands in a ZIP file, ready to be copied as it is.
struct RawEntryData {
  int descriptor = -1;                // the file it is in (not owned)
  std::uint64_t offset = 0;           // of the data, past the local header
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;             // uncompressed
  std::uint32_t crc = 0;
  std::uint16_t method = 0;           // 0 stored, 8 deflated
  std::uint16_t dosTime = 0, dosDate = 0;  // the entry's modification time, MS-DOS form
  const unsigned char* held = nullptr;  // the data, when it is in memory already
};

// Entries are written one at a time: each local header is written before its data, with
// placeholders that are filled in place once the data is written (in the buffer while it
// is still there, else with pwrite), so that every header holds its real sizes and CRC
// and no data descriptor follows; streaming readers rely on that. ZIP64 fields are used
// where a size, an offset or the number of entries needs them. Every write throws
// PackageError saying what failed (a full disk, an I/O error); after a failure the writer
// refuses to go on, and whatever it wrote is the caller's to remove.
class ZipWriter {
 public:
  // Writes into `descriptor` (not owned), from its current offset on: entries' offsets are
  // the file's own. `what` names the file in messages.
  ZipWriter(int descriptor, std::string what);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Returns the index of the entry's record, for Finish. `name` is the entry name ("a/b.xml").
  std::size_t AddBytes(std::string_view name, const void* data, std::size_t size, bool compress);
  // An entry whose bytes come in pieces: Begin, Write as they come, End. Its size is not known
  // before, so its local header keeps room for ZIP64 sizes (an extra field that readers skip
  // when it is not needed).
  void BeginEntry(std::string_view name, bool compress);
  void Write(const void* data, std::size_t size);
  std::size_t EndEntry();
  // The entry's data copied as it is (its modification time too), with copy_file_range where the kernel can, else by reads
  // and writes. Its size and CRC are the ones given: checking them is the caller's. With
  // `crcOfCopy`, the data goes through the buffer and *crcOfCopy is the CRC of the bytes
  // copied (of a stored entry, the check costs no second read).
  std::size_t AddRaw(std::string_view name, const RawEntryData& raw, std::uint32_t* crcOfCopy = nullptr);

  // Writes the central directory, the entries of `first` first, then every other in the
  // order written. `stopRequested`, when given, is asked as it goes: once it says true,
  // Finish throws PackageStopped.
  void Finish(const std::vector<std::size_t>& first, const std::function<bool()>& stopRequested = {});

  // The CRC and the uncompressed size of the entry of that index.
  std::uint32_t Crc(std::size_t index) const { return records_[index].crc; }
  std::uint64_t Size(std::size_t index) const { return records_[index].size; }
  std::size_t Entries() const { return records_.size(); }
  // Bytes of the file written so far, past the starting offset.
  std::uint64_t BytesWritten() const { return position_ - start_; }
  // Bytes of raw entries that the kernel copied, and that went through reads and writes.
  std::uint64_t KernelCopied() const { return kernelCopied_; }
  std::uint64_t BufferCopied() const { return bufferCopied_; }

  // When sizes, offsets or counts need ZIP64 fields.
  static constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
  static constexpr std::uint64_t kMax16 = 0xFFFFu;

 private:
  // What the central directory needs of an entry; the name lives in names_.
  struct Record {
    std::uint64_t headerOffset;
    std::uint64_t compressedSize;
    std::uint64_t size;
    const char* name;
    std::uint32_t crc;
    std::uint16_t nameLength;
    std::uint16_t method;
    std::uint16_t dosTime, dosDate;   // a copied entry's own, else when the writer was made
    bool zip64InLocal;                // the local header has the ZIP64 extra field (or room for it)
  };
  struct Open {
    Record record;
    bool compress;
  };

  void Begin(std::string_view name, bool compress, bool roomForZip64);
  std::size_t End();
  void Deflate(const void* data, std::size_t size, int flush);
  void Put(const void* data, std::size_t size);
  void Flush();
  void PutAt(std::uint64_t offset, const void* data, std::size_t size);
  [[noreturn]] void Fail(const std::string& doing, int code);
  void CheckUsable() const;
  const char* KeepName(std::string_view name);
  void CopyByKernel(const RawEntryData& raw, std::uint64_t& done);
  void CopyByBuffer(const RawEntryData& raw, std::uint64_t& done, std::uint32_t* crc);
  void PutCentralRecord(const Record& record);

  int descriptor_;
  std::string what_;
  std::uint64_t start_ = 0;
  std::uint64_t position_ = 0;        // where the next byte goes (buffered or not)
  std::vector<unsigned char> buffer_;
  std::size_t buffered_ = 0;
  std::uint16_t dosTime_ = 0, dosDate_ = 0;
  std::deque<Record> records_;        // a deque: no copy of the whole directory as it grows
  std::vector<std::unique_ptr<char[]>> nameBlocks_;
  std::size_t nameBlockLeft_ = 0;
  std::optional<Open> open_;
  std::unique_ptr<z_stream, void (*)(z_stream*)> deflate_;
  bool failed_ = false;
  bool finished_ = false;
  bool kernelCopy_ = true;            // until the kernel says it cannot copy between these files
  std::uint64_t kernelCopied_ = 0, bufferCopied_ = 0;
};

}  // namespace host::package
