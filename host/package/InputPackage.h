// InputPackage: the input XPS file as OPC parts over libzip: names, pieces, content types, relationships.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/memory/Text.h"
#include "host/package/PackageJob.h"

namespace host::package {

using host::memory::Bytes;
class ZipDirectory;

struct ZipEntry {
  zip_uint64_t index = 0;
  std::uint64_t size = 0;             // uncompressed, as the central directory says
  std::uint64_t compressedSize = 0;
  std::uint16_t method = ZIP_CM_STORE;
};

// What the output holds under a name, so that the same part sent again can be told from another.
struct WrittenContent {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};
struct WrittenPart {
  bool fromInput = false;             // the input's entry, copied
  WrittenContent content;
};

// One logical part: a single ZIP entry, or the pieces of an interleaved part in order.
struct PackagePart {
  std::string name;                   // "/Documents/1/Pages/1.fpage", as the package spells it
  std::vector<ZipEntry> pieces;
  std::uint64_t size = 0;
  std::uint64_t position = 0;         // archive index of its first entry: where it stands
  std::string_view contentType;       // empty when the package gives it none; held by the package
  // The output's record of this name, kept here so that a long job holds no second index of
  // its parts; only the writer uses it, under its lock.
  mutable std::optional<WrittenPart> written;
};

struct Relationship {
  std::string id;
  std::string type;
  std::string target;                 // as written
  bool external = false;
  std::string targetPart;             // the part it names (internal ones)
};

class InputPackage {
 public:
  // Reads the ZIP directory and [Content_Types].xml; throws PackageError. The directory is
  // read by libzip and once more by ZipDirectory, for the copying of entries as they are: a
  // package whose end records leave its directory ambiguous, or where the two disagree on any
  // entry, is refused. When some part has no content type, reads every relationships part
  // too: a part that is named by a relationship must have one.
  static std::shared_ptr<InputPackage> Open(const std::filesystem::path& path, const PackageLimits& limits);
  ~InputPackage();
  InputPackage(const InputPackage&) = delete;
  InputPackage& operator=(const InputPackage&) = delete;

  // The part of that name (by equivalence), or null.
  const PackagePart* Find(std::string_view partName) const;

  // The whole content, checked against the directory's size and CRC; throws PackageError.
  std::shared_ptr<const Bytes> Read(const PackagePart& part) const;
  // As Read, for a part to be read as XML: one larger than the limit for markup is refused
  // before it is inflated.
  std::shared_ptr<const Bytes> ReadMarkup(const PackagePart& part) const;

  // Reads a part forward, piece after piece, without holding it: each piece is checked
  // against the directory's size and CRC as it ends, so a fault shows at the read that
  // reaches it. Each read takes the package's lock; readers of one package may be open
  // at once, each at its own place. Throws PackageError.
  class PartReader {
   public:
    PartReader(const InputPackage& package, const PackagePart& part);
    ~PartReader();
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;
    // Up to `size` bytes from where it stands; 0 only at the end.
    std::size_t Read(char* buffer, std::size_t size);
    std::uint64_t Position() const { return position_; }

   private:
    // Under the lock: the piece's last check (its CRC, nothing past its size), then the next piece.
    void EndPiece();
    std::size_t ReadLocked(char* buffer, std::size_t size);
    const InputPackage& package_;
    const PackagePart& part_;
    std::size_t piece_ = 0;
    zip_file_t* file_ = nullptr;
    std::uint64_t left_ = 0;        // of the open piece
    std::uint64_t position_ = 0;
    std::string failure_;           // once a read failed, every later one fails the same
  };
  // The source's relationships ("/" for the package's own), none when it has no
  // relationships part. Internal targets must be parts of the package with a content type
  // (PackageError if not), but for a page's required resources: one that is not in the
  // package is left out, as other readers draw the page without it, and its target is added
  // to `leftOut` when given (on every read of the page's relationships alike).
  std::vector<Relationship> Relationships(std::string_view source, std::vector<std::string>* leftOut = nullptr) const;

  // Extension (lower case) -> content type.
  const std::map<std::string, std::string>& Defaults() const { return defaults_; }
  const PackageLimits& Limits() const { return limits_; }
  // Parts (an interleaved one once), and their uncompressed bytes, as the directory says.
  std::uint64_t PartCount() const { return parts_.size(); }
  std::uint64_t TotalSize() const { return totalSize_; }
  // The input file, open for reading, for reading entries' raw data with pread or
  // copy_file_range at explicit offsets (which leave libzip's own file position alone).
  int Descriptor() const { return descriptor_; }
  // The ZIP directory as read beside libzip, every record found to agree with libzip's entry
  // of its index: where each entry's local header is, and its CRC.
  const ZipDirectory& Directory() const { return *directory_; }
  // Runs `use` with the archive under the package's lock (libzip archives are not thread-safe).
  template <typename Use>
  auto WithArchive(Use&& use) const {
    std::lock_guard lock(mutex_);
    return use(archive_);
  }

 private:
  InputPackage() = default;
  void ReadDirectory(std::uint64_t fileSize);
  // Reads the relationships of every part that has them, for their checks.
  void CheckAllRelationships() const;
  PackagePart* FindForUpdate(std::string_view partName);
  // Reads the Defaults; gives the Overrides by part key.
  std::unordered_map<std::string, std::string> ReadContentTypes(const std::vector<ZipEntry>& pieces);
  std::shared_ptr<const Bytes> ReadPieces(const std::vector<ZipEntry>& pieces, std::uint64_t size,
                                          std::string_view name) const;
  // Reads each piece to its end into `sink(data, size)`, checking sizes and CRCs.
  template <typename Sink>
  void ReadInto(const std::vector<ZipEntry>& pieces, std::string_view name, Sink&& sink) const;

  zip_t* archive_ = nullptr;
  int descriptor_ = -1;               // the same file that libzip reads
  std::unique_ptr<ZipDirectory> directory_;
  mutable std::mutex mutex_;
  // By PartKeyHash; names compared with EquivalentPartNames, so that no key is kept per part.
  std::unordered_multimap<std::uint64_t, PackagePart> parts_;
  std::map<std::string, std::string> defaults_;
  // Each distinct content type once: a package has a handful of them and many parts.
  std::set<std::string, std::less<>> contentTypes_;
  PackageLimits limits_;
  std::uint64_t totalSize_ = 0;
};

}  // namespace host::package
