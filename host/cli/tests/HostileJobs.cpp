#include "HostileJobs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "EndToEndSupport.h"
#include "ImagingTestSupport.h"

namespace hostile {
namespace {

// Bit 11 of an entry's general-purpose flags, which says that its name is in UTF-8.
constexpr std::uint16_t kUtf8Names = 0x0800;
// A fixed time and date keep the archive's bytes independent of the clock.
constexpr std::uint16_t kDosTime = 0x6000;  // 12:00
constexpr std::uint16_t kDosDate = 0x5A92;  // 2025-04-18

// ZIP stores numbers low byte first, so 0x0800 goes out as 00 08. The 32-bit and 64-bit versions
// below keep the same order.
void Put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void Put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void Put64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Passing an earlier result as crc carries the checksum on, which is how AddStreamed covers data
// that comes in pieces; 0 starts a new one.
std::uint32_t Crc(std::string_view bytes, std::uint32_t crc = 0) {
  while (!bytes.empty()) {
    // zlib takes the length as a uInt, so longer input is fed in pieces of at most 1 GiB.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), piece));
    bytes.remove_prefix(piece);
  }
  return crc;
}

// Raw deflate (no zlib header), as ZIP holds it; `flush` Z_FINISH for a whole stream.
std::string Deflate(std::string_view content, int flush = Z_FINISH) {
  z_stream stream{};
  // Negative window bits leave out zlib's header and trailer; 15 is the 32 KiB window.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflate is called just once, so the whole output has to fit. The 16 bytes beyond deflateBound
  // leave room for the marker that ends a full flush.
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, flush);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Judged after deflateEnd, so that a throw does not leak zlib's state. A finished stream reports
  // Z_STREAM_END, a flushed one Z_OK.
  if (result != (flush == Z_FINISH ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate failed");
  return out;
}

// For the 32-bit size and offset fields: a value that does not fit throws instead of being cut
// short.
std::uint32_t Small(std::uint64_t value) {
  if (value > 0xFFFFFFFFu) throw std::runtime_error("entry too large for this ZIP writer");
  return static_cast<std::uint32_t>(value);
}

constexpr char kFrameworkNs[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
constexpr char kKeywordsNs[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";

std::string TicketStart() {
  return std::string("<psf:PrintTicket version=\"1\" xmlns:psf=\"") + kFrameworkNs + "\" xmlns:psk=\"" + kKeywordsNs +
         "\">";
}

// What the local and the central header both say of an entry, from the version needed to
// the name's length.
void PutEntryFields(std::string& header, std::uint16_t method, std::uint32_t crc, std::uint32_t compressedSize,
                    std::uint32_t size, std::size_t nameSize) {
  // 20 stands for ZIP version 2.0, which is enough to unpack a deflated entry.
  Put16(header, 20);
  Put16(header, kUtf8Names);
  Put16(header, method);
  Put16(header, kDosTime);
  Put16(header, kDosDate);
  Put32(header, crc);
  Put32(header, compressedSize);
  Put32(header, size);
  Put16(header, static_cast<std::uint16_t>(nameSize));
}

}  // namespace

ZipWriter::ZipWriter(const fs::path& path) : file_(std::fopen(path.c_str(), "wb")), path_(path) {
  if (file_ == nullptr) throw std::runtime_error("cannot create " + path.string());
}

// After Finish file_ is null and nothing is left to close. Without Finish the file is closed here
// but has no central directory.
ZipWriter::~ZipWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

// Appended bytes go through here so that offset_ stays equal to the file's length. Bytes written
// past this method would shift the positions recorded for later entries.
void ZipWriter::Write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    throw std::runtime_error("cannot write " + path_.string());
  }
  offset_ += bytes.size();
}

void ZipWriter::LocalHeader(const Central& entry) {
  std::string header;
  Put32(header, 0x04034b50);
  PutEntryFields(header, entry.method, entry.crc, entry.compressedSize, entry.size, entry.name.size());
  Put16(header, 0);
  header += entry.name;
  Write(header);
}

void ZipWriter::Add(std::string_view name, std::string_view content, bool deflate) {
  if (!deflate) {
    AddRaw(name, content, false, content.size(), Crc(content));
    return;
  }
  AddRaw(name, Deflate(content), true, content.size(), Crc(content));
}

void ZipWriter::AddRaw(std::string_view name, std::string_view data, bool deflated, std::uint64_t claimedSize,
                       std::uint32_t crc) {
  if (name.size() > 0xFFFF) throw std::runtime_error("entry name longer than ZIP allows");
  // claimedSize and crc go into the headers unchecked, so a caller can make them disagree with the
  // data; the compressed size is the data's real length. offset_ is read before the local header
  // is written and so points at that header.
  Central entry{std::string(name),
                static_cast<std::uint16_t>(deflated ? 8 : 0),
                crc,
                Small(data.size()),
                Small(claimedSize),
                offset_};
  LocalHeader(entry);
  Write(data);
  entries_.push_back(std::move(entry));
}

void ZipWriter::AddStreamed(std::string_view name, const std::function<void(const Sink&)>& produce) {
  // The header goes out first with zeros to hold the place of the CRC and sizes. The data is
  // stored as it is, so the two sizes are equal.
  Central entry{std::string(name), 0, 0, 0, 0, offset_};
  LocalHeader(entry);
  std::uint64_t size = 0;
  produce([&](std::string_view piece) {
    entry.crc = Crc(piece, entry.crc);
    size += piece.size();
    Write(piece);
  });
  entry.size = entry.compressedSize = Small(size);
  // The sizes and CRC, now known, into the local header written before the data.
  std::string fields;
  Put32(fields, entry.crc);
  Put32(fields, entry.compressedSize);
  Put32(fields, entry.size);
  // The CRC starts 14 bytes into the local header: 4 for the signature and 2 each for version,
  // flags, method, time and date. The position then returns to the end for the next Write, and
  // offset_ stays right because no bytes were added.
  if (std::fseek(file_, static_cast<long>(entry.offset + 14), SEEK_SET) != 0 ||
      std::fwrite(fields.data(), 1, fields.size(), file_) != fields.size() || std::fseek(file_, 0, SEEK_END) != 0) {
    throw std::runtime_error("cannot write " + path_.string());
  }
  entries_.push_back(std::move(entry));
}

void ZipWriter::Finish(const std::set<std::size_t>& leftOut) {
  Directory(leftOut);
  if (std::fclose(file_) != 0) {
    file_ = nullptr;
    throw std::runtime_error("cannot write " + path_.string());
  }
  file_ = nullptr;
}

void ZipWriter::Directory(const std::set<std::size_t>& leftOut) {
  const std::uint64_t directoryStart = offset_;
  std::uint64_t count = 0;
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    if (leftOut.count(index) != 0) continue;
    const Central& entry = entries_[index];
    ++count;
    std::string header;
    Put32(header, 0x02014b50);
    Put16(header, 0x031E);  // made by Unix, ZIP 3.0
    PutEntryFields(header, entry.method, entry.crc, entry.compressedSize, entry.size, entry.name.size());
    Put16(header, 0);  // extra field
    Put16(header, 0);  // comment
    Put16(header, 0);  // disk
    Put16(header, 0);  // internal attributes
    Put32(header, 0100644u << 16);
    Put32(header, Small(entry.offset));
    header += entry.name;
    Write(header);
  }
  const std::uint64_t directorySize = offset_ - directoryStart;
  std::string end;
  if (count > 0xFFFF) {
    const std::uint64_t zip64End = offset_;
    Put32(end, 0x06064b50);
    Put64(end, 44);
    Put16(end, 0x031E);
    Put16(end, 45);
    Put32(end, 0);
    Put32(end, 0);
    Put64(end, count);
    Put64(end, count);
    Put64(end, directorySize);
    Put64(end, directoryStart);
    Put32(end, 0x07064b50);
    Put32(end, 0);
    Put64(end, zip64End);
    Put32(end, 1);
  }
  const auto shortCount = static_cast<std::uint16_t>(count > 0xFFFF ? 0xFFFF : count);
  Put32(end, 0x06054b50);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, shortCount);
  Put16(end, shortCount);
  Put32(end, Small(directorySize));
  Put32(end, Small(directoryStart));
  Put16(end, 0);
  Write(end);
}

void AddPackageFrame(ZipWriter& zip) {
  zip.Add("[Content_Types].xml",
          end_to_end::FixedContentTypes(
              "<Default Extension=\"wdp\" ContentType=\"image/vnd.ms-photo\"/>"
              "<Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>"
              "<Default Extension=\"dict\" ContentType=\"application/vnd.ms-package.xps-resourcedictionary+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>"));
  zip.Add("_rels/.rels", Relationships("http://schemas.microsoft.com/xps/2005/06/fixedrepresentation", "/Seq.fdseq"));
  zip.Add("Seq.fdseq",
          "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><DocumentReference "
          "Source=\"/Doc.fdoc\"/></FixedDocumentSequence>");
}

// Page names are inserted as they are, so they must not hold characters that XML would need
// escaped. A name given twice yields two references to the same page.
std::string FixedDocument(const std::vector<std::string>& pages) {
  std::string fdoc = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  fdoc.reserve(fdoc.size() + pages.size() * 48);
  for (const std::string& page : pages) fdoc += "<PageContent Source=\"" + page + "\"/>";
  return fdoc + "</FixedDocument>";
}

std::string PageWith(std::string_view body) {
  return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\" xml:lang=\"en\">" +
         std::string(body) + "</FixedPage>";
}

std::string SimplePage() { return PageWith("<Path Data=\"M 0,0 L 40,0 40,40 Z\" Fill=\"#FF000000\"/>"); }

// Fills a 16 by 16 square whose top left corner is x, y: for 32 and 48 the viewport is
// "32,48,16,16". The viewbox covers 16 by 16 as well, the size of SmallHdPhoto in pixels.
std::string ImagePath(std::string_view part, int x, int y) {
  const std::string box = std::to_string(x) + "," + std::to_string(y) + ",16,16";
  return "<Path Data=\"M " + std::to_string(x) + "," + std::to_string(y) +
         " l 16,0 0,16 -16,0 Z\"><Path.Fill>"
         "<ImageBrush ImageSource=\"" +
         std::string(part) +
         "\" Viewbox=\"0,0,16,16\" ViewboxUnits=\"Absolute\" "
         "Viewport=\"" +
         box + "\" ViewportUnits=\"Absolute\"/></Path.Fill></Path>";
}

std::string Relationships(std::string_view type, std::string_view target) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"R1\" Type=\"" +
         std::string(type) + "\" Target=\"" + std::string(target) + "\"/></Relationships>";
}

// Encoded on the first call and kept, so later calls return the same string without encoding
// again.
const std::string& SmallHdPhoto() {
  static const std::string image = [] {
    const imaging_test::TestFormat& format = imaging_test::TestFormatNamed("8bppGray");
    const std::vector<std::uint8_t> bytes =
        imaging_test::EncodeSource(format, imaging_test::MakeSourceImage(format, 16, 16));
    return std::string(bytes.begin(), bytes.end());
  }();
  return image;
}

std::string HdPhotoClaiming(std::uint32_t width, std::uint32_t height) {
  std::string image = SmallHdPhoto();
  // These readers take the container's numbers low byte first. The codestream's width and height
  // are written high byte first further down.
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(image.at(at)) |
                                      static_cast<unsigned char>(image.at(at + 1)) << 8);
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::size_t codestream = image.find(std::string("WMPHOTO\0", 8));
  if (codestream == std::string::npos) throw std::runtime_error("no HD Photo codestream");
  // Width and height less one follow the flag bytes: 16 bits each in a short header, 32 in
  // a long one. A short header grows by four bytes into a long one, which keeps every
  // later field at its bit position within its byte.
  const std::size_t sizes = codestream + 12;
  const bool shortHeader = (static_cast<unsigned char>(image[codestream + 10]) & 0x80) != 0;
  std::string fields;
  // The codestream holds each size less one: a width of 100000 is written as 99999, the bytes 00
  // 01 86 9F. The pixel data stays that of the small image.
  for (const std::uint32_t value : {width - 1, height - 1}) {
    for (int shift = 24; shift >= 0; shift -= 8) fields += static_cast<char>((value >> shift) & 0xFF);
  }
  image.replace(sizes, shortHeader ? 4 : 8, fields);
  // Clears the short-header flag so that a reader expects the 32-bit sizes just written.
  image[codestream + 10] = static_cast<char>(image[codestream + 10] & 0x7F);
  if (shortHeader) {
    // The container's IMAGE_BYTE_COUNT (0xBCC1) grows with the codestream.
    const std::size_t directory = u32(4);
    const std::uint32_t count = u16(directory);
    bool patched = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = directory + 2 + i * 12;
      if (u16(entry) != 0xBCC1) continue;
      const std::size_t value = entry + 8;
      // Type 3 is a 16-bit value and is read and written back as two bytes; otherwise four are
      // used. The 4 added are the bytes by which the sizes grew.
      const std::uint32_t grown = (u16(entry + 2) == 3 ? u16(value) : u32(value)) + 4;
      for (int byte = 0; byte < (u16(entry + 2) == 3 ? 2 : 4); ++byte) {
        image[value + byte] = static_cast<char>((grown >> (8 * byte)) & 0xFF);
      }
      patched = true;
    }
    if (!patched) throw std::runtime_error("no IMAGE_BYTE_COUNT in the HD Photo container");
  }
  return image;
}

// Gives entry data for AddRaw with deflated set; 1024 yields a stream that inflates to 1 GiB while
// just 1 MiB of spaces is ever compressed.
std::string DeflatedSpaces(std::uint32_t mebibytes) {
  // One MiB deflated and flushed in full is a run of blocks that refers to nothing before
  // it, so copies of it follow each other; an empty final block ends the stream.
  const std::string block = Deflate(std::string(std::size_t{1} << 20, ' '), Z_FULL_FLUSH);
  std::string stream;
  stream.reserve(block.size() * mebibytes + 2);
  for (std::uint32_t i = 0; i < mebibytes; ++i) stream += block;
  // An empty block with the final bit set, in fixed Huffman codes. It can be appended as whole
  // bytes because a full flush ends on a byte boundary.
  stream += std::string("\x03\x00", 2);
  return stream;
}

// Opens depth Feature elements inside one another and then closes them, so the XML is well formed
// however deep it goes. A level takes 50 characters, which the 52 reserved cover.
std::string NestedTicket(int depth) {
  std::string ticket = TicketStart();
  ticket.reserve(ticket.size() + static_cast<std::size_t>(depth) * 52);
  for (int i = 0; i < depth; ++i) ticket += "<psf:Feature name=\"psk:JobInputBin\">";
  for (int i = 0; i < depth; ++i) ticket += "</psf:Feature>";
  return ticket + "</psf:PrintTicket>";
}

// lol0 is three characters and each level refers ten times to the one below, so lol1 expands to 30
// characters, lol2 to 300 and lol9 to 3,000,000,000. The ticket's text itself stays tiny, and the
// cost falls on a parser that expands the single reference to lol9.
std::string BillionLaughsTicket() {
  std::string ticket = "<?xml version=\"1.0\"?>\n<!DOCTYPE psf:PrintTicket [\n<!ENTITY lol0 \"lol\">\n";
  for (int level = 1; level <= 9; ++level) {
    std::string references;
    for (int i = 0; i < 10; ++i) references += "&lol" + std::to_string(level - 1) + ";";
    ticket += "<!ENTITY lol" + std::to_string(level) + " \"" + references + "\">\n";
  }
  return ticket + "]>\n" + TicketStart() +
         "<psf:Feature name=\"psk:JobInputBin\"><psf:Option name=\"psk:AutoSelect\"><psf:ScoredProperty "
         "name=\"psk:Name\"><psf:Value>&lol9;</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>"
         "</psf:PrintTicket>";
}

}  // namespace hostile
