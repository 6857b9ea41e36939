/*
 * Opens a ZIP-based document package, checks its directory against limits and a second reading of
 * the same records, and serves its parts, content types and relationships. Open runs
 * ReadDirectory, which builds the index parts_, joins interleaved pieces and assigns content
 * types, so a package it returns is already indexed. After that Find looks parts up by name, Read
 * and ReadMarkup return whole parts, PartReader streams one, and Relationships parses the links of
 * a source. Reads of part data share one libzip archive and take mutex_ for it. Faults are thrown
 * as PackageError.
 */
#include "host/package/InputPackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "host/package/PartName.h"
#include "host/package/Xml.h"
#include "host/package/XpsStructure.h"
#include "host/package/ZipDirectory.h"

namespace host::package {

namespace {

constexpr std::string_view kContentTypesName = "[Content_Types].xml";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal would otherwise read past the end
  // of a shorter b. The casts matter too: std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string ZipMessage(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied into a string before zip_error_fini, which may free the text that zip_error_strerror
  // returned.
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

// "[3].piece" or "[3].last.piece" as the last segment of an interleaved part's entry.
struct PieceName {
  std::string partEntry;  // the entry name of the whole part
  std::uint64_t number = 0;
  bool last = false;
};

// Splits an entry such as "a/b.xml/[3].last.piece" into the part entry "a/b.xml", number 3 and
// last set. An entry that does not fit the pattern gives nullopt, and ReadDirectory then takes it
// as a whole part under its full name.
std::optional<PieceName> ParsePieceName(std::string_view entry) {
  if (!EndsWithIgnoringCase(entry, ".piece")) {
    return std::nullopt;
  }
  std::size_t slash = entry.rfind('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view segment = entry.substr(slash + 1);
  if (segment.size() < 3 || segment.front() != '[') {
    return std::nullopt;
  }
  std::size_t close = segment.find(']');
  // Position 1 would mean empty brackets. A bracket at position 10 at the latest leaves at most
  // nine digits, so the number stays at or below 999999999 and cannot overflow.
  if (close == std::string_view::npos || close == 1 || close > 10) {
    return std::nullopt;
  }
  PieceName piece;
  for (char c : segment.substr(1, close - 1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    piece.number = piece.number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::string_view rest = segment.substr(close + 1);
  if (EqualsIgnoringCase(rest, ".last.piece")) {
    piece.last = true;
  } else if (!EqualsIgnoringCase(rest, ".piece")) {
    return std::nullopt;
  }
  piece.partEntry = std::string(entry.substr(0, slash));
  return piece;
}

struct Piece {
  std::uint64_t number;
  bool last;
  ZipEntry entry;
};

// Orders an interleaved part's pieces and checks that they run [0] ... [n].last without gaps.
std::vector<ZipEntry> OrderedPieces(std::vector<Piece>& pieces, const std::string& name) {
  // Entries may stand in the directory in whatever order, so position counts for nothing until the
  // pieces are sorted by number.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.number < b.number; });
  std::vector<ZipEntry> ordered;
  ordered.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // After sorting, a complete run has number equal to index. Pieces 0, 1, 3 fail at index 2,
    // where 3 is found.
    if (pieces[i].number != i) {
      throw PackageError("interleaved part " + name + ": piece [" + std::to_string(i) +
                         (pieces[i].number < i ? "] appears twice" : "] is missing"));
    }
    // The test works in both directions: the final piece must carry the mark and the earlier ones
    // must not. A whole [Content_Types].xml, stored by ReadDirectory as piece 0 marked last,
    // passes as a run of one.
    bool shouldBeLast = i + 1 == pieces.size();
    if (pieces[i].last != shouldBeLast) {
      throw PackageError("interleaved part " + name +
                         (shouldBeLast ? ": its last piece is missing" : ": a piece follows the last one"));
    }
    ordered.push_back(pieces[i].entry);
  }
  return ordered;
}

// A part, or the whole package, that inflates beyond the ratio: a ZIP bomb. Small ones are let
// be, since a little markup can compress very well.
void CheckExpansion(std::string_view what, std::string_view name, std::uint64_t compressed, std::uint64_t size,
                    const PackageLimits& limits) {
  // Multiplying instead of dividing keeps a compressed size of zero from being a divisor; above
  // the floor such data is refused. With a ratio limit of 100, 1000 compressed bytes may become
  // 100000 but not 100001. Both conditions must hold, so data at or below the floor passes
  // whatever its ratio.
  if (size > limits.compressionRatioFloor &&
      static_cast<double>(size) > limits.maxCompressionRatio * static_cast<double>(compressed)) {
    throw PackageError(std::string(what) + std::string(name) + " expands " + std::to_string(compressed) + " bytes to " + std::to_string(size) +
                       ", beyond the compression ratio limit of " +
                       std::to_string(static_cast<long long>(limits.maxCompressionRatio)));
  }
}

// libzip's entry of that index against the record of the directory read beside it.
void CheckAgreement(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat, const ZipDirectory::Record& record) {
  // libzip keeps no entry's offset where it can be asked; the offsets are read from the same
  // records as everything compared here, in a directory that only one end record names.
  const char* what = nullptr;
  // The raw flag asks for the name bytes as stored, without libzip's conversion to UTF-8, so that
  // they can be compared with the record's own bytes.
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr || !SameEntryName(record.name, raw)) {
    what = "name";
  } else if (!(stat.valid & ZIP_STAT_SIZE) || stat.size != record.size) {
    what = "size";
  } else if (!(stat.valid & ZIP_STAT_COMP_SIZE) || stat.comp_size != record.compressedSize) {
    what = "compressed size";
  } else if (!(stat.valid & ZIP_STAT_COMP_METHOD) || stat.comp_method != record.method) {
    what = "compression method";
  } else if (!(stat.valid & ZIP_STAT_CRC) || stat.crc != record.crc) {
    what = "CRC";
  }
  if (what != nullptr) {
    throw PackageError("ZIP entry " + std::to_string(index) + ": libzip and the package's ZIP directory disagree on its " +
                       what);
  }
}

}  // namespace

std::shared_ptr<InputPackage> InputPackage::Open(const std::filesystem::path& path, const PackageLimits& limits) {
  // Owned from the start, so that a throw further down runs the destructor, which releases
  // whatever was opened by then.
  std::shared_ptr<InputPackage> package(new InputPackage());
  // One open file for libzip and for raw reads, so that both read the same file whatever
  // happens to the path meanwhile.
  package->descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (package->descriptor_ < 0) {
    throw PackageError(path.string() + ": " + std::strerror(errno));
  }
  // libzip takes over the descriptor it is given, so it gets a duplicate, and descriptor_ stays
  // with the package for the raw directory reads.
  int forLibzip = fcntl(package->descriptor_, F_DUPFD_CLOEXEC, 0);
  if (forLibzip < 0) {
    throw PackageError(path.string() + ": " + std::strerror(errno));
  }
  int code = 0;
  package->archive_ = zip_fdopen(forLibzip, 0, &code);  // takes forLibzip, also when it fails
  if (package->archive_ == nullptr) {
    throw PackageError(path.string() + " is not a readable ZIP archive: " + ZipMessage(code));
  }
  package->limits_ = limits;
  struct stat status;
  // Asks the open descriptor and not the path, so the size belongs to the file being read even if
  // the path has been replaced.
  if (fstat(package->descriptor_, &status) != 0) {
    throw PackageError(path.string() + ": " + std::strerror(errno));
  }
  package->ReadDirectory(static_cast<std::uint64_t>(status.st_size));
  return package;
}

InputPackage::~InputPackage() {
  if (archive_ != nullptr) {
    // Discarding frees the archive without writing anything back, where zip_close would commit
    // changes.
    zip_discard(archive_);
  }
  if (descriptor_ >= 0) {
    close(descriptor_);
  }
}

// Builds the index in one pass over the entries, then a second pass over the parts. Content types
// can only be assigned in the second, because [Content_Types].xml may stand anywhere in the
// directory, and its pieces have to be complete before it is read. A throw leaves the index half
// built; Open then lets go of the package.
void InputPackage::ReadDirectory(std::uint64_t fileSize) {
  const PackageLimits& limits = limits_;
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  if (count < 0) {
    throw PackageError("cannot read the ZIP directory");
  }
  // Checked before the directory is read a second time and before the loop, so the limit bounds
  // that work as well.
  if (static_cast<std::uint64_t>(count) > limits.maxParts) {
    throw PackageError("the package has " + std::to_string(count) + " ZIP entries, more than the limit of " +
                       std::to_string(limits.maxParts));
  }
  directory_ = std::make_unique<ZipDirectory>(descriptor_, fileSize);
  ZipDirectory& directory = *directory_;
  if (directory.Count() != static_cast<std::uint64_t>(count)) {
    throw PackageError("the package's ZIP directory has " + std::to_string(directory.Count()) +
                       " entries by its end record, but libzip read " + std::to_string(count));
  }
  // Parts go straight into the index (a package may have a great many); only interleaved
  // ones keep their pieces aside until all are known.
  std::unordered_map<PackagePart*, std::vector<Piece>> interleaved;
  std::vector<Piece> contentTypes;
  bool contentTypesInterleaved = false;
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0 || stat.name == nullptr) {
      throw PackageError("ZIP entry " + std::to_string(index) + ": " + zip_strerror(archive_));
    }
    // Next is called before any entry can be skipped, because the two readings advance in step:
    // record n must meet libzip's index n.
    CheckAgreement(archive_, index, stat, directory.Next());
    std::string entry = stat.name;
    if (!entry.empty() && entry.back() == '/' && stat.size == 0) {
      continue;  // a directory entry some ZIP tools add; it is no part
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
      throw PackageError("ZIP entry " + entry + " is encrypted");
    }
    if (!zip_compression_method_supported(static_cast<zip_int32_t>(stat.comp_method), 0)) {
      throw PackageError("ZIP entry " + entry + " uses an unsupported compression method (" +
                         std::to_string(stat.comp_method) + ")");
    }
    if (stat.size > limits.maxPartSize) {
      throw PackageError("ZIP entry " + entry + " is " + std::to_string(stat.size) +
                         " bytes uncompressed, more than the limit of " + std::to_string(limits.maxPartSize));
    }
    // Added after the size of the single entry was checked and tested at once, so the running sum
    // exceeds the total limit by at most one part's size before the loop ends.
    total += stat.size;
    if (total > limits.maxTotalSize) {
      throw PackageError("the package is more than " + std::to_string(limits.maxTotalSize) +
                         " bytes uncompressed, the limit");
    }
    ZipEntry zipEntry{index, stat.size, stat.comp_size, stat.comp_method};
    std::optional<PieceName> piece = ParsePieceName(entry);
    std::string partEntry = piece ? piece->partEntry : entry;
    if (EqualsIgnoringCase(partEntry, kContentTypesName)) {
      // A second entry is accepted only when it and the one before it are both pieces. Two whole
      // streams, or a whole one mixed with pieces in either order, are refused.
      if (!contentTypes.empty() && (!piece || !contentTypesInterleaved)) {
        throw PackageError("the package has more than one [Content_Types].xml");
      }
      contentTypesInterleaved = piece.has_value();
      contentTypes.push_back({piece ? piece->number : 0, piece ? piece->last : true, zipEntry});
      continue;
    }
    std::string name = PartNameFromEntry(partEntry);
    // Looked up by equivalence and not by exact spelling, so two spellings of one name meet here
    // as the same part.
    PackagePart* part = FindForUpdate(name);
    if (part == nullptr) {
      // The address taken here becomes a key of interleaved and is used until the pieces are
      // joined, so parts_ has to keep its elements in place while it grows.
      part = &parts_.emplace(PartKeyHash(name), PackagePart{})->second;
      part->name = std::move(name);
      // For an interleaved part this is the index of the piece met first, which need not be piece
      // 0.
      part->position = index;
      if (!piece) {
        part->pieces.push_back(zipEntry);
      }
    } else if (!piece || interleaved.count(part) == 0) {
      throw PackageError("duplicate part name: " + name + " and " + part->name + " are the same part");
    }
    if (piece) {
      interleaved[part].push_back({piece->number, piece->last, zipEntry});
    }
  }
  directory.Finish();
  if (parts_.size() > limits.maxParts) {
    throw PackageError("the package has more parts than the limit of " + std::to_string(limits.maxParts));
  }
  if (contentTypes.empty()) {
    throw PackageError("the package has no [Content_Types].xml");
  }
  // This call also fills defaults_, which the loop over the parts needs, so it has to come first.
  std::unordered_map<std::string, std::string> overrides =
      ReadContentTypes(OrderedPieces(contentTypes, std::string(kContentTypesName)));
  // Until now an interleaved part has an empty piece list. The sizes below are summed from that
  // list, so the pieces must be in place before them.
  for (auto& [part, pieces] : interleaved) {
    part->pieces = OrderedPieces(pieces, part->name);
  }
  interleaved.clear();

  bool typeless = false;
  for (auto& [hash, part] : parts_) {
    std::uint64_t compressed = 0;
    for (const ZipEntry& entry : part.pieces) {
      part.size += entry.size;
      compressed += entry.compressedSize;
    }
    // Tested again on the sum: each piece of an interleaved part may be within the limit while the
    // whole is not.
    if (part.size > limits.maxPartSize) {
      throw PackageError("part " + part.name + " is " + std::to_string(part.size) +
                         " bytes, more than the limit of " + std::to_string(limits.maxPartSize));
    }
    CheckExpansion("part ", part.name, compressed, part.size, limits);
    // An Override for the exact part wins over the Default for its extension. The lookup uses
    // PartKey because ReadContentTypes stored the overrides under the same kind of key.
    if (auto found = overrides.find(PartKey(part.name)); found != overrides.end()) {
      part.contentType = *contentTypes_.insert(found->second).first;
    } else if (auto byExtension = defaults_.find(Extension(part.name)); byExtension != defaults_.end()) {
      part.contentType = *contentTypes_.insert(byExtension->second).first;
    } else {
      typeless = true;
    }
  }
  // Entries that share their data count once each here, but are stored once in the file.
  CheckExpansion("the package", "", fileSize, total, limits);
  totalSize_ = total;
  // A part without a content type cannot be written into a package that others can read.
  // Only one that something names is a fault: a stray entry no one names is never written.
  if (typeless) {
    CheckAllRelationships();
  }
}

// Runs Relationships for its exceptions and drops the lists. A relationship that names a part
// without a content type throws there, while a typeless part that nothing names passes.
// ReadDirectory calls this after the index and types are complete, as the lookups depend on both.
void InputPackage::CheckAllRelationships() const {
  Relationships("/");
  for (const auto& [hash, part] : parts_) {
    if (Find(RelationshipsPartName(part.name)) != nullptr) {
      Relationships(part.name);
    }
  }
}

// Returns the overrides to the caller but puts the defaults into the member defaults_. Overrides
// are needed just once, while the types are assigned.
std::unordered_map<std::string, std::string> InputPackage::ReadContentTypes(const std::vector<ZipEntry>& pieces) {
  std::unordered_map<std::string, std::string> overrides;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  for (const ZipEntry& piece : pieces) {
    size += piece.size;
    compressed += piece.compressedSize;
  }
  // Both tests use the declared sizes and come before the read, so an oversized stream is refused
  // without being inflated.
  CheckExpansion("", kContentTypesName, compressed, size, limits_);
  if (size > limits_.maxMarkupSize) {
    throw PackageError(std::string(kContentTypesName) + " is " + std::to_string(size) +
                       " bytes, more than the limit of " + std::to_string(limits_.maxMarkupSize) + " for markup");
  }
  std::shared_ptr<const Bytes> bytes = ReadPieces(pieces, size, kContentTypesName);
  ScanXml(*bytes, kContentTypesName, limits_, [&](const XmlElement& node) {
    if (node.depth == 0 && node.localName != "Types") {
      throw PackageError("[Content_Types].xml: the root element is not Types");
    }
    if (node.depth != 1) {
      return;
    }
    std::optional<std::string> type = node.Attribute("ContentType");
    if (node.localName == "Default") {
      std::optional<std::string> extension = node.Attribute("Extension");
      if (!extension || !type) {
        throw PackageError("[Content_Types].xml: a Default without Extension or ContentType");
      }
      // The bare extension is dressed up as a part name and passed through Extension, so that the
      // key has the same form as the one ReadDirectory later derives from real part names.
      std::string key = Extension("/." + *extension);
      if (!defaults_.emplace(key, *type).second) {
        throw PackageError("[Content_Types].xml: two Defaults for the extension \"" + *extension + "\"");
      }
    } else if (node.localName == "Override") {
      std::optional<std::string> name = node.Attribute("PartName");
      if (!name || !type) {
        throw PackageError("[Content_Types].xml: an Override without PartName or ContentType");
      }
      // Keyed by PartKey, so two Overrides whose names differ in spelling but give the same key
      // count as duplicates.
      if (!overrides.emplace(PartKey(*name), *type).second) {
        throw PackageError("[Content_Types].xml: two Overrides for the part " + *name);
      }
    }
  });
  return overrides;
}

// The index is keyed by a hash, and different names can share one, so the candidates under it are
// compared by name. Null means that there is no such part.
const PackagePart* InputPackage::Find(std::string_view partName) const {
  auto [begin, end] = parts_.equal_range(PartKeyHash(partName));
  for (auto it = begin; it != end; ++it) {
    if (EquivalentPartNames(it->second.name, partName)) {
      return &it->second;
    }
  }
  return nullptr;
}

PackagePart* InputPackage::FindForUpdate(std::string_view partName) {
  // Reuses the const lookup. Casting const away is sound because this method is itself non-const,
  // so the part belongs to a modifiable package.
  return const_cast<PackagePart*>(static_cast<const InputPackage*>(this)->Find(partName));
}

std::shared_ptr<const Bytes> InputPackage::Read(const PackagePart& part) const {
  return ReadPieces(part.pieces, part.size, part.name);
}

// Feeds the pieces to sink in order, as one run of bytes. The sink receives data before the end of
// a piece has been checked, so a caller must throw away what it collected if this throws, as
// ReadPieces does.
template <typename Sink>
void InputPackage::ReadInto(const std::vector<ZipEntry>& pieces, std::string_view name, Sink&& sink) const {
  // Sized to the part, and not zeroed: zeroing 64 KiB for every small part of a long job
  // cost more than reading the parts.
  std::uint64_t total = 0;
  for (const ZipEntry& piece : pieces) total += piece.size;
  // The extra byte leaves room for the read past the end. A part of 100 bytes gets a buffer of
  // 101, and an empty one still gets 1, so its end is checked too.
  const std::size_t bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, total + 1));
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  // A libzip archive must not be used from several threads at once. The lock is held across the
  // pieces and the sink calls, so a sink must be quick and must not read from this package.
  std::lock_guard lock(mutex_);
  for (const ZipEntry& piece : pieces) {
    zip_file_t* file = zip_fopen_index(archive_, piece.index, 0);
    if (file == nullptr) {
      throw PackageError("part " + std::string(name) + " cannot be read: " + zip_strerror(archive_));
    }
    // Declared after the lock, so the file is closed while mutex_ is still held, also when an
    // exception leaves the loop.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> open(file, zip_fclose);
    std::uint64_t left = piece.size;
    // Reading one byte past the declared size makes libzip check the CRC at the end, and
    // finds data longer than the directory says without reading all of it.
    while (true) {
      // For a 100-byte piece the first read asks for 101 bytes. If it gets 100, left becomes 0 and
      // the next asks for 1; a result of 0 then ends the piece.
      zip_uint64_t wanted = std::min<std::uint64_t>(bufferSize, left + 1);
      zip_int64_t got = zip_fread(file, buffer.get(), wanted);
      if (got < 0) {
        throw PackageError("part " + std::string(name) + " is corrupt: " + zip_file_strerror(file));
      }
      if (got == 0) {
        if (left > 0) {
          throw PackageError("part " + std::string(name) + " is shorter than its ZIP directory entry says");
        }
        break;
      }
      // Tested before the sink is called, so a surplus byte is not passed on, and left cannot wrap
      // below zero.
      if (static_cast<std::uint64_t>(got) > left) {
        throw PackageError("part " + std::string(name) + " is longer than its ZIP directory entry says");
      }
      sink(buffer.get(), static_cast<std::size_t>(got));
      left -= static_cast<std::uint64_t>(got);
    }
  }
}

std::shared_ptr<const Bytes> InputPackage::ReadPieces(const std::vector<ZipEntry>& pieces, std::uint64_t size,
                                                      std::string_view name) const {
  // Comes before the reserve, so the limit also bounds the memory set aside. The caller passes
  // size as the sum of the pieces' sizes, which lets the vector fill without growing again.
  if (size > limits_.maxPartSize) {
    throw PackageError("part " + std::string(name) + " is larger than the limit of " +
                       std::to_string(limits_.maxPartSize) + " bytes");
  }
  auto bytes = std::make_shared<Bytes>();
  bytes->reserve(static_cast<std::size_t>(size));
  ReadInto(pieces, name, [&](const char* data, std::size_t count) { bytes->insert(bytes->end(), data, data + count); });
  return bytes;
}

// Applies the limit for markup before anything is inflated, as the result is meant for parsing in
// memory. Read alone applies just the part limit.
std::shared_ptr<const Bytes> InputPackage::ReadMarkup(const PackagePart& part) const {
  if (part.size > limits_.maxMarkupSize) {
    throw PackageError("part " + part.name + " is " + std::to_string(part.size) + " bytes, more than the limit of " +
                       std::to_string(limits_.maxMarkupSize) + " for markup");
  }
  return Read(part);
}

// Keeps references and copies nothing, so the package and the part must outlive the reader.
InputPackage::PartReader::PartReader(const InputPackage& package, const PackagePart& part)
    : package_(package), part_(part) {}

InputPackage::PartReader::~PartReader() {
  if (file_ != nullptr) {
    // Closing touches the shared archive, so it needs the same lock as reading. A file is still
    // open here when the reader stopped in mid-piece or failed.
    std::lock_guard lock(package_.mutex_);
    zip_fclose(file_);
  }
}

// Requires mutex_ held, file_ open and left_ at 0. If it throws, file_ stays open and the
// destructor closes it.
void InputPackage::PartReader::EndPiece() {
  // One byte more than the piece holds: libzip checks the CRC when it finds the end, and
  // data longer than the directory says shows without reading all of it.
  char extra = 0;
  const zip_int64_t got = zip_fread(file_, &extra, 1);
  if (got < 0) {
    throw PackageError("part " + part_.name + " is corrupt: " + zip_file_strerror(file_));
  }
  if (got > 0) {
    throw PackageError("part " + part_.name + " is longer than its ZIP directory entry says");
  }
  // Setting file_ to null makes ReadLocked open the next piece and keeps the destructor from
  // closing this one twice.
  zip_fclose(std::exchange(file_, nullptr));
  ++piece_;
}

std::size_t InputPackage::PartReader::Read(char* buffer, std::size_t size) {
  std::lock_guard lock(package_.mutex_);
  // A failure sticks: later calls repeat the first message and do not go on from a broken position
  // in the stream.
  if (!failure_.empty()) {
    throw PackageError(failure_);
  }
  try {
    return ReadLocked(buffer, size);
  } catch (const PackageError& error) {
    failure_ = error.what();
    throw;
  }
}

// Returns bytes from one piece at most, so a short count is not the end; 0 is, unless size was 0.
// With pieces of 10 and 5 bytes and a size of 8, full reads give 8, 2, 5 and then 0.
std::size_t InputPackage::PartReader::ReadLocked(char* buffer, std::size_t size) {
  while (size > 0 && piece_ < part_.pieces.size()) {
    const ZipEntry& piece = part_.pieces[piece_];
    if (file_ == nullptr) {
      file_ = zip_fopen_index(package_.archive_, piece.index, 0);
      if (file_ == nullptr) {
        throw PackageError("part " + part_.name + " cannot be read: " + zip_strerror(package_.archive_));
      }
      left_ = piece.size;
    }
    // Only a piece of zero bytes gets here, since a longer one is ended below by the read that
    // empties it. It is still checked, and the loop moves on, because returning 0 would look like
    // the end of the part.
    if (left_ == 0) {
      EndPiece();
      continue;
    }
    const zip_int64_t got = zip_fread(file_, buffer, std::min<std::uint64_t>(size, left_));
    if (got < 0) {
      throw PackageError("part " + part_.name + " is corrupt: " + zip_file_strerror(file_));
    }
    if (got == 0) {
      throw PackageError("part " + part_.name + " is shorter than its ZIP directory entry says");
    }
    left_ -= static_cast<std::uint64_t>(got);
    position_ += static_cast<std::uint64_t>(got);
    if (left_ == 0) {
      // Checked now, so that the read that delivers a piece's last bytes is the one that
      // fails when the piece is bad.
      EndPiece();
    }
    return static_cast<std::size_t>(got);
  }
  return 0;
}

// Parses the relationships part that belongs to source. Having none is normal and gives an empty
// list. Targets inside the package are resolved to indexed parts, and one that is missing is an
// error except for a page's required resources, which are left out and named in leftOut if the
// caller passed it.
std::vector<Relationship> InputPackage::Relationships(std::string_view source, std::vector<std::string>* leftOut) const {
  std::string relsName = RelationshipsPartName(source);
  const PackagePart* rels = Find(relsName);
  if (rels == nullptr) {
    return {};
  }
  // A relationships part is itself a part and needs a type, so a typeless one is refused before it
  // is read.
  if (rels->contentType.empty()) {
    throw PackageError("part " + rels->name + " has no content type");
  }
  std::shared_ptr<const Bytes> bytes = ReadMarkup(*rels);
  std::vector<Relationship> relationships;
  std::set<std::string> ids;
  // An empty source stands for the package root, and relative targets are resolved against this
  // base.
  std::string base = source.empty() ? std::string("/") : std::string(source);
  const PackagePart* sourcePart = Find(base);
  const bool fromPage = sourcePart != nullptr && KindOf(sourcePart->contentType) == PartKind::Page;
  ScanXml(*bytes, rels->name, limits_, [&](const XmlElement& node) {
    if (node.depth == 0 && node.localName != "Relationships") {
      throw PackageError("part " + rels->name + ": the root element is not Relationships");
    }
    if (node.depth != 1 || node.localName != "Relationship") {
      return;
    }
    Relationship relationship;
    std::optional<std::string> id = node.Attribute("Id");
    std::optional<std::string> type = node.Attribute("Type");
    std::optional<std::string> target = node.Attribute("Target");
    if (!id || !type || !target) {
      throw PackageError("part " + rels->name + ": a Relationship without Id, Type or Target");
    }
    // The Id is noted before the target is looked at, so a relationship that is later left out
    // still reserves its Id.
    if (!ids.insert(*id).second) {
      throw PackageError("part " + rels->name + ": two relationships with the Id \"" + *id + "\"");
    }
    relationship.id = *id;
    relationship.type = *type;
    relationship.target = *target;
    std::optional<std::string> mode = node.Attribute("TargetMode");
    // Without a TargetMode, or with another value than exactly "External", the target is taken as
    // internal.
    relationship.external = mode && *mode == "External";
    if (!relationship.external) {
      std::optional<std::string> resolved = ResolveReference(base, *target);
      if (!resolved) {
        // A target that does not resolve to a part name is kept and treated as external, so
        // targetPart stays unset and no lookup is made.
        relationship.external = true;
      } else {
        const PackagePart* part = Find(*resolved);
        // The kind is taken from the type stored above, so that assignment has to come first.
        if (part == nullptr && fromPage && KindOf(relationship) == RelationshipKind::RequiredResource) {
          if (leftOut != nullptr) {
            leftOut->push_back(*resolved);
          }
          // Leaves just this element: the relationship is missing from the result and the scan
          // goes on with the next.
          return;
        }
        if (part == nullptr) {
          throw PackageError("dangling relationship in " + rels->name + ": \"" + *target + "\" (" + *resolved +
                             ") is not in the package");
        }
        // A relationships part is the package's account of its parts, never one of them: the
        // writer makes each anew, and a copy beside it would be a second one of that name.
        if (IsRelationshipsPartName(part->name)) {
          throw PackageError("relationship in " + rels->name + " targets the relationships part " + part->name);
        }
        if (IsContentTypesStreamName(part->name)) {
          throw PackageError("relationship in " + rels->name + " targets the content-types stream " + part->name);
        }
        if (part->contentType.empty()) {
          throw PackageError("part " + part->name + " has no content type (a relationship in " + rels->name +
                             " names it)");
        }
        // Takes the name as the index spells it, which may differ from the spelling in the target,
        // so callers see one name for a part.
        relationship.targetPart = part->name;
      }
    }
    relationships.push_back(std::move(relationship));
  });
  return relationships;
}

}  // namespace host::package
