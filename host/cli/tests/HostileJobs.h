// Hostile XPS jobs written at test time: a ZIP writer that writes its headers by hand, so
// that it can say what libzip will not (sizes that lie, a NUL in a name, a name of 64 KiB),
// streaming its entries straight into the file, and the packages made with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hostile {

namespace fs = std::filesystem;

class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // An entry with its true sizes and CRC, deflated or stored.
  void Add(std::string_view name, std::string_view content, bool deflate = true);
  // An entry of raw data (deflated when `deflated`) whose headers claim `claimedSize`
  // uncompressed bytes and `crc`, whatever the data holds.
  void AddRaw(std::string_view name, std::string_view data, bool deflated, std::uint64_t claimedSize,
              std::uint32_t crc);
  // A stored entry whose content `produce` hands to the sink in pieces, written as it comes.
  using Sink = std::function<void(std::string_view)>;
  void AddStreamed(std::string_view name, const std::function<void(const Sink&)>& produce);
  // The number of entries so far: the index of the next.
  std::size_t Count() const { return entries_.size(); }
  // The central directory of the entries so far but those of `leftOut` (by index), and its
  // end records, with more to come: a file of two directories, each ending in its end record.
  void Directory(const std::set<std::size_t>& leftOut = {});
  // The central directory (with the ZIP64 end records when there are more than 65,535
  // entries), as Directory; nothing can be added after.
  void Finish(const std::set<std::size_t>& leftOut = {});

 private:
  struct Central {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t compressedSize, size;
    std::uint64_t offset;
  };
  void LocalHeader(const Central& entry);
  void Write(std::string_view bytes);

  std::FILE* file_ = nullptr;
  fs::path path_;
  std::uint64_t offset_ = 0;
  std::vector<Central> entries_;
};

// The parts of a one-document XPS job: content types (rels, fdseq, fdoc, fpage, wdp,
// jpg, dict as resource dictionaries, and xml as print tickets), the package relationships and the sequence, written
// into `zip`; the document and its pages are the caller's.
void AddPackageFrame(ZipWriter& zip);
// A fixed document naming the pages.
std::string FixedDocument(const std::vector<std::string>& pages);
// A small page that draws a black triangle, and one whose Path elements are `body`.
std::string SimplePage();
std::string PageWith(std::string_view body);
// A Path filled with the image `part` (drawn 16 x 16 at x, y), for a page's markup.
std::string ImagePath(std::string_view part, int x, int y);
// A relationships part of one relationship from its source.
std::string Relationships(std::string_view type, std::string_view target);
inline constexpr char kPrintTicketRelationship[] = "http://schemas.microsoft.com/xps/2005/06/printticket";
inline constexpr char kRequiredResource[] = "http://schemas.microsoft.com/xps/2005/06/required-resource";

// A 16 x 16 HD Photo image (8-bit gray) made with jxrlib's encoder, once.
const std::string& SmallHdPhoto();
// The same image whose codestream header says it is width x height pixels.
std::string HdPhotoClaiming(std::uint32_t width, std::uint32_t height);
// A deflate stream that expands to `mebibytes` MiB of spaces, made without deflating them.
std::string DeflatedSpaces(std::uint32_t mebibytes);

// Print tickets: one nested `depth` Feature elements deep, and one whose document type
// declares entities that expand to 10^9 "lol"s (the billion laughs).
std::string NestedTicket(int depth);
std::string BillionLaughsTicket();

}  // namespace hostile
