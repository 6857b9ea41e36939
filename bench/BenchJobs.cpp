/*
 * Builds XPS packages for benchmarks out of generated pictures, font-like bytes and markup
 * strings, and reuses any file already present under its expected name. The makers queue named
 * parts in an in-memory archive: normally the package frame first, then resources, tickets,
 * relationship parts and pages. Nothing reaches the disk until the archive is written, in one go,
 * under a temporary name. Generated content comes from fixed seeds, so a deleted fixture is
 * rebuilt from the same input. File names carry only the makers' parameters, so a change to seeds,
 * quality or markup takes effect only once the old fixtures are deleted. The target folder must
 * already exist, as nothing here creates it.
 */
#include "BenchJobs.h"

#include <jpeglib.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "../platform/tests/ImagingTestFixtures.h"
#include "platform/imaging/Imaging.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr char kRelationshipsNamespace[] = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr char kPrintTicketRelationship[] = "http://schemas.microsoft.com/xps/2005/06/printticket";
constexpr char kRequiredResourceRelationship[] = "http://schemas.microsoft.com/xps/2005/06/required-resource";
constexpr char kXpsNamespace[] = "http://schemas.microsoft.com/xps/2005/06";

// Parts in archive order; the bytes stay here until the archive is closed, since libzip
// reads its buffers only then.
class Archive {
 public:
  // Names are package part names and must begin with a slash, which Write strips. Pass false for
  // `deflate` when the bytes are already compressed, such as JPEG or HD Photo, where a second pass
  // would cost time and gain almost nothing.
  void Add(std::string name, std::string bytes, bool deflate = true) {
    parts_.push_back({std::move(name), std::move(bytes), deflate});
  }
  // Moves the parts out in their order and appends them, so no payload is copied. `other` is left
  // holding emptied entries and must not be written afterwards.
  void AddAll(Archive&& other) {
    for (Part& part : other.parts_) parts_.push_back(std::move(part));
  }

  // Written beside the target and renamed, so that an interrupted run leaves no fixture
  // that a later run would take for a whole one.
  void Write(const fs::path& path) const {
    const fs::path partial = path.string() + ".partial";
    int error = 0;
    // ZIP_TRUNCATE discards whatever an interrupted run left under the temporary name, so old
    // entries cannot mix with the new ones.
    zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("cannot create " + partial.string());
    for (const Part& part : parts_) {
      // The final 0 tells libzip not to free the buffer: it still belongs to `parts_`, which must
      // stay unchanged until zip_close has read it.
      zip_source_t* source = zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
      // Zip entry names have no leading slash, so the first character is skipped: "/_rels/.rels"
      // is stored as "_rels/.rels". Without an overwrite flag, a name added twice makes
      // zip_file_add fail, and so ends in the exception below.
      const zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, part.name.c_str() + 1, source, ZIP_FL_ENC_UTF_8);
      if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                                part.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
        // A successful zip_file_add hands the source to the archive, which then frees it. Only
        // when the add itself failed is the source still ours; freeing it after a failed
        // compression setting would free it twice.
        if (index < 0 && source != nullptr) zip_source_free(source);
        // The message is copied before zip_discard, because the text belongs to the archive and
        // goes away with it.
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot add " + part.name + ": " + message);
      }
    }
    // The compression and writing happen here, so a full disk shows up at this point. A failed
    // zip_close leaves the archive open, hence the discard.
    if (zip_close(archive) != 0) {
      const std::string message = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error("cannot write " + partial.string() + ": " + message);
    }
    fs::rename(partial, path);
  }

 private:
  struct Part {
    std::string name;
    std::string bytes;
    bool deflate;
  };
  std::vector<Part> parts_;
};

// `type` is a borrowed pointer, so it has to outlive the call that formats it; the callers pass
// constants or literals.
struct Relationship {
  const char* type;
  std::string target;
};

// Ids count up from R0, which keeps them unique within one relationships part. Types and targets
// go into the XML unescaped, so they must not contain quotes, ampersands or angle brackets.
std::string Relationships(const std::vector<Relationship>& relationships) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"") +
                    kRelationshipsNamespace + "\">\n";
  int id = 0;
  for (const Relationship& r : relationships)
    xml += "  <Relationship Id=\"R" + std::to_string(id++) + "\" Type=\"" + r.type + "\" Target=\"" + r.target + "\"/>\n";
  return xml + "</Relationships>\n";
}

// The package's frame around one document of `pageCount` pages, /Documents/1/Pages/N.fpage.
void AddFrame(Archive& archive, int pageCount) {
  // Parts get their content type from their extension alone, so a part with a new extension needs
  // an entry here. Every .xml part is declared a print ticket.
  archive.Add("/[Content_Types].xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
              "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
              "  <Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>\n"
              "  <Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>\n"
              "  <Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>\n"
              "  <Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>\n"
              "  <Default Extension=\"wdp\" ContentType=\"image/vnd.ms-photo\"/>\n"
              "  <Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>\n"
              "  <Default Extension=\"ttf\" ContentType=\"application/vnd.ms-opentype\"/>\n"
              "</Types>\n");
  archive.Add("/_rels/.rels", Relationships({{"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation",
                                              "/FixedDocumentSequence.fdseq"}}));
  archive.Add("/FixedDocumentSequence.fdseq", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FixedDocumentSequence xmlns=\"") +
                                                  kXpsNamespace +
                                                  "\">\n  <DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/>\n"
                                                  "</FixedDocumentSequence>\n");
  std::string fdoc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FixedDocument xmlns=\"") + kXpsNamespace + "\">\n";
  // The sources are relative to /Documents/1/, so "Pages/3.fpage" means the part that PageName(3)
  // names. Pages count from 1, and the caller must add each page announced here.
  for (int page = 1; page <= pageCount; ++page) fdoc += "  <PageContent Source=\"Pages/" + std::to_string(page) + ".fpage\"/>\n";
  archive.Add("/Documents/1/FixedDocument.fdoc", fdoc + "</FixedDocument>\n");
}

std::string PageName(int page) { return "/Documents/1/Pages/" + std::to_string(page) + ".fpage"; }
// Package readers find a part's relationships by position: a _rels folder beside the part, and the
// part's file name with .rels appended. This must change together with PageName.
std::string PageRelationshipsName(int page) { return "/Documents/1/Pages/_rels/" + std::to_string(page) + ".fpage.rels"; }

// A Letter page: a frame, and what `body` draws.
std::string PageMarkup(const std::string& body) {
  // 816 by 1056 is 8.5 by 11 inches at XPS's 96 units to the inch. The body is inserted as raw
  // markup after the border, so it paints over it.
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FixedPage xmlns=\"") + kXpsNamespace +
         "\" Width=\"816\" Height=\"1056\" xml:lang=\"en-US\">\n"
         "  <Path Data=\"M 48,48 L 768,48 768,1008 48,1008 Z\" Stroke=\"#FF203080\" StrokeThickness=\"4\"/>\n" +
         body + "</FixedPage>\n";
}

std::string ImageBrushPath(const std::string& source, std::uint32_t width, std::uint32_t height) {
  // The viewport equals the path's rectangle (720 - 96 = 624 wide, 960 - 96 = 864 high), so one
  // tile fills it and the picture is stretched to that shape whatever its own proportions.
  return "  <Path Data=\"M 96,96 L 720,96 720,960 96,960 Z\">\n    <Path.Fill>\n      <ImageBrush ImageSource=\"" + source +
         "\" Viewbox=\"0,0," + std::to_string(width) + "," + std::to_string(height) +
         "\" ViewboxUnits=\"Absolute\" Viewport=\"96,96,624,864\" ViewportUnits=\"Absolute\" TileMode=\"None\"/>\n"
         "    </Path.Fill>\n  </Path>\n";
}

std::string Glyphs(const std::string& font, const std::string& text, int y) {
  // `y` is the baseline of the text, in page units. The text is not escaped, so it must be free of
  // XML's special characters.
  return "  <Glyphs FontUri=\"" + font + "\" FontRenderingEmSize=\"14\" OriginX=\"96\" OriginY=\"" + std::to_string(y) +
         "\" Fill=\"#FF000000\" UnicodeString=\"" + text + "\"/>\n";
}

// A page ticket long enough that the filter validates it rather than passing it on;
// `width` (micrometres) tells tickets apart.
std::string PageTicket(int width) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<psf:PrintTicket version=\"1\" "
         "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
         "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
         "  <psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:CustomMediaSize\">"
         "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">" +
         std::to_string(width) +
         "</psf:Value></psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value "
         "xsi:type=\"xsd:integer\">297000</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>\n"
         "  <psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>\n"
         "</psf:PrintTicket>\n";
}

// Gradients under a soft pattern, with fine noise: compresses like a photograph.
std::vector<std::uint8_t> PhotoPixels(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  // The product is taken in size_t, since 32-bit arithmetic could wrap for a very large picture.
  // Rows are packed without padding, which both encoders' callers rely on.
  std::vector<std::uint8_t> bgr(std::size_t{width} * height * 3);
  std::uint32_t noise = seed;
  std::uint8_t* p = bgr.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, p += 3) {
      // A linear congruential generator that wraps modulo 2^32 by design; the same seed gives the
      // same picture.
      noise = noise * 1103515245u + 12345u;
      // Uses three high bits, as the low bits of such a generator repeat quickly. The result runs
      // from -4 to 3 and is shared by the three channels of the pixel.
      const int grain = static_cast<int>((noise >> 27) & 7) - 4;
      const double wave = std::sin(x * 0.013) * std::cos(y * 0.017);
      // Clamping matters at the ends of the gradients: in the top row the value can be 0 - 4 = -4,
      // which the cast alone would turn into 252, a bright speck in a dark area.
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(200.0 * y / height) + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(128 + 90 * wave) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(255.0 * x / width) + grain, 0, 255));
    }
  }
  return bgr;
}

std::string EncodeJpeg(const std::vector<std::uint8_t>& bgr, std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The standard error handler ends the process on a fatal error, so there is no failure result to
  // check below.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the output and enlarges it as needed. Both
  // variables get their final values only in jpeg_finish_compress, and the buffer is then the
  // caller's to free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  // A libjpeg-turbo extension that takes BGR rows directly. It must be set before
  // jpeg_set_defaults, which picks the file's colour space from it, and the quality must follow
  // the defaults, which would reset it.
  info.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgr.data() + std::size_t{info.next_scanline} * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string jpeg(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return jpeg;
}

// Font-like bytes: tables of repeating records with varying fields, which deflate to
// about half, as real outlines do. The filter and the package layer pass fonts on unread.
std::string FontBytes(std::size_t size, std::uint32_t seed) {
  std::string font(size, '\0');
  std::uint32_t state = seed;
  // Each step fills one 8-byte record with a mix of constants, position counters and 12 generated
  // bits.
  for (std::size_t i = 0; i < size; i += 8) {
    state = state * 1664525u + 1013904223u;
    const std::uint8_t record[8] = {0x00, 0x01, static_cast<std::uint8_t>(i >> 9), static_cast<std::uint8_t>(state >> 24),
                                    static_cast<std::uint8_t>((state >> 20) & 0x0F), 0x40, 0x00, static_cast<std::uint8_t>(i >> 3)};
    // The last record is cut short when `size` is not a multiple of 8; a size of 12 takes 8 bytes,
    // then 4.
    std::memcpy(font.data() + i, record, std::min<std::size_t>(8, size - i));
  }
  return font;
}

}  // namespace

TranscodeFixture MakeTranscodeJob(const fs::path& folder, std::uint32_t width, std::uint32_t height, std::uint32_t tileRows) {
  // Values 0 and 1 of `tileRows` both mean an untiled image and share one name; larger ones add a
  // suffix, as in "transcode-640x480-tiles4".
  const std::string stem = "transcode-" + std::to_string(width) + "x" + std::to_string(height) +
                           (tileRows > 1 ? "-tiles" + std::to_string(tileRows) : "");
  TranscodeFixture fixture{folder / (stem + ".wdp"), folder / (stem + ".xps"), 0};
  if (!fs::exists(fixture.image)) {
    imaging_test::HdPhotoSpec spec;
    const GUID format = GUID_WICPixelFormat24bppBGR;
    std::memcpy(spec.pixelFormat.data(), &format, sizeof format);
    spec.width = width;
    spec.height = height;
    spec.stride = width * 3;
    spec.pixels = PhotoPixels(width, height, 7);
    spec.quantizer = 10;
    // HD Photo divides a picture into macroblocks of 16 lines, and tile rows are measured in them;
    // a partial last one counts as whole.
    const std::uint32_t macroblockRows = (height + 15) / 16;
    // Taking differences of rounded-down running totals makes the heights add up exactly and
    // differ by at most one. A height of 1200 has 75 macroblock rows, which four tile rows split
    // into 18, 19, 19 and 19. More tile rows than macroblock rows would give some a height of 0.
    for (std::uint32_t i = 0; tileRows > 1 && i < tileRows; ++i)
      spec.tileRowHeights.push_back(macroblockRows * (i + 1) / tileRows - macroblockRows * i / tileRows);
    const std::vector<std::uint8_t> file = imaging_test::EncodeHdPhoto(spec);
    const fs::path partial = fixture.image.string() + ".partial";
    {
      // The enclosing block closes the file before the rename below, so buffered bytes are flushed
      // first. A unique_ptr does not call its deleter on null, so a failed open simply reaches the
      // check.
      std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(partial.c_str(), "wb"), std::fclose);
      if (!out || std::fwrite(file.data(), 1, file.size(), out.get()) != file.size())
        throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, fixture.image);
    // The job embeds the image's bytes, so a job left from an earlier image is dropped and rebuilt
    // below. Removing a file that does not exist is not an error.
    fs::remove(fixture.job);
  }
  // Read from the disk rather than from the encoder's output, so that it is also right when the
  // image was already there.
  fixture.imageBytes = fs::file_size(fixture.image);
  if (!fs::exists(fixture.job)) {
    std::string bytes(fixture.imageBytes, '\0');
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(fixture.image.c_str(), "rb"), std::fclose);
    if (!in || std::fread(bytes.data(), 1, bytes.size(), in.get()) != bytes.size())
      throw std::runtime_error("cannot read " + fixture.image.string());
    Archive archive;
    AddFrame(archive, 1);
    archive.Add("/Resources/Images/photo.wdp", std::move(bytes), false);
    archive.Add(PageRelationshipsName(1), Relationships({{kRequiredResourceRelationship, "/Resources/Images/photo.wdp"}}));
    archive.Add(PageName(1), PageMarkup(ImageBrushPath("/Resources/Images/photo.wdp", width, height)));
    archive.Write(fixture.job);
  }
  return fixture;
}

TranscodeFixture MakeManyImagesJob(const fs::path& folder, int count, std::uint32_t side) {
  // This also leaves the one-image job of the same size in the folder.
  const TranscodeFixture one = MakeTranscodeJob(folder, side, side);
  // `imageBytes` is the size of a single image, not of all `count` together.
  TranscodeFixture fixture{one.image, folder / ("images-" + std::to_string(count) + "x" + std::to_string(side) + ".xps"),
                           one.imageBytes};
  if (fs::exists(fixture.job)) return fixture;
  std::string bytes(fixture.imageBytes, '\0');
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(fixture.image.c_str(), "rb"), std::fclose);
  if (!in || std::fread(bytes.data(), 1, bytes.size(), in.get()) != bytes.size())
    throw std::runtime_error("cannot read " + fixture.image.string());
  Archive archive;
  AddFrame(archive, 1);
  std::vector<Relationship> relationships;
  std::string body;
  for (int i = 0; i < count; ++i) {
    const std::string part = "/Resources/Images/photo" + std::to_string(i) + ".wdp";
    // `bytes` is copied for each part, so memory grows with `count` times the image size until the
    // archive is gone.
    archive.Add(part, bytes, false);
    relationships.push_back({kRequiredResourceRelationship, part});
    // Every image is drawn into the same rectangle, so they lie on top of one another and the last
    // one shows.
    body += ImageBrushPath(part, side, side);
  }
  archive.Add(PageRelationshipsName(1), Relationships(relationships));
  archive.Add(PageName(1), PageMarkup(body));
  const fs::path partial = fixture.job.string() + ".partial";
  archive.Write(partial);
  fs::rename(partial, fixture.job);
  return fixture;
}

fs::path MakeTicketJob(const fs::path& folder, int pages, PageTickets tickets, int sharedTickets, bool text) {
  const char* kind = tickets == PageTickets::None ? "none" : tickets == PageTickets::Shared ? "shared" : "distinct";
  // The ticket count enters the name only for shared tickets, the one case where it changes the
  // content, as in "tickets-100-shared10-text.xps".
  const fs::path path = folder / ("tickets-" + std::to_string(pages) + "-" + kind +
                                  (tickets == PageTickets::Shared ? std::to_string(sharedTickets) : "") + (text ? "-text" : "-bare") +
                                  ".xps");
  if (fs::exists(path)) return path;
  Archive archive;
  AddFrame(archive, pages);
  const std::string font = "/Resources/Fonts/text.ttf";
  if (text) archive.Add(font, FontBytes(32 << 10, 5));
  if (tickets == PageTickets::Shared)
    for (int t = 0; t < sharedTickets; ++t)
      archive.Add("/Metadata/Page" + std::to_string(t) + "_PT.xml", PageTicket(210000 + 1000 * t));
  for (int page = 1; page <= pages; ++page) {
    std::vector<Relationship> relationships;
    if (text) relationships.push_back({kRequiredResourceRelationship, font});
    if (tickets == PageTickets::Shared) {
      // Shared tickets need `sharedTickets` to be at least 1. With 10, page 1 uses ticket 1, page
      // 10 uses ticket 0 and page 11 uses ticket 1 again, matching the parts numbered from 0
      // above.
      relationships.push_back({kPrintTicketRelationship, "/Metadata/Page" + std::to_string(page % sharedTickets) + "_PT.xml"});
    } else if (tickets == PageTickets::Distinct) {
      const std::string ticket = "/Documents/1/Pages/" + std::to_string(page) + "_PT.xml";
      // The page number goes into the width, so no two tickets have the same bytes.
      archive.Add(ticket, PageTicket(100000 + page));
      relationships.push_back({kPrintTicketRelationship, ticket});
    }
    // A bare page without a ticket refers to nothing, and gets no relationships part.
    if (!relationships.empty()) archive.Add(PageRelationshipsName(page), Relationships(relationships));
    // Keeps the drawing between 200 and 899, inside the page border, while neighbouring pages
    // still differ; positions repeat after 700 pages.
    const int y = 200 + page % 700;
    archive.Add(PageName(page), PageMarkup(text ? Glyphs(font, "Page " + std::to_string(page) + " of the ticket job", y)
                                                : "  <Path Data=\"M 96," + std::to_string(y) +
                                                      " l 600,0 0,8 -600,0 Z\" Fill=\"#FF30A050\"/>\n"));
  }
  archive.Write(path);
  return path;
}

fs::path MakeCopyJob(const fs::path& folder, int megabytes) {
  const fs::path path = folder / ("copy-" + std::to_string(megabytes) + "MiB.xps");
  if (fs::exists(path)) return path;
  constexpr std::uint32_t kWidth = 1600, kHeight = 1200;
  constexpr int kDistinctImages = 8, kFonts = 12;
  constexpr std::size_t kFontBytes = 3u << 20;
  std::vector<std::string> images;
  // Encoding is slow, so only eight pictures are made, and the pages take turns with copies of
  // them.
  for (int i = 0; i < kDistinctImages; ++i) images.push_back(EncodeJpeg(PhotoPixels(kWidth, kHeight, 100 + i), kWidth, kHeight));

  Archive archive;
  std::uint64_t total = 0;
  // Widened before the shift, since an int would overflow from 2048 MiB on.
  const std::uint64_t target = std::uint64_t(megabytes) << 20;
  for (int f = 0; f < kFonts; ++f) {
    archive.Add("/Resources/Fonts/font" + std::to_string(f) + ".ttf", FontBytes(kFontBytes, 31u * f + 1));
    // The twelve fonts count as 12 * 1.5 = 18 MiB, so a target of 18 MiB or less is met before the
    // loop and the job has no pages.
    total += kFontBytes / 2;  // about what deflate leaves
  }
  int pages = 0;
  std::vector<std::pair<std::string, std::string>> pageParts;
  // The total leaves out markup and zip overhead, and the last image may carry it past the target,
  // so the file size is approximate.
  while (total < target) {
    ++pages;
    const std::string image = "/Resources/Images/page" + std::to_string(pages) + ".jpg";
    const std::string font = "/Resources/Fonts/font" + std::to_string(pages % kFonts) + ".ttf";
    // Each page's image a part of its own: a JPEG comment makes the bytes differ.
    std::string jpeg = images[pages % kDistinctImages];
    const std::string comment = "page " + std::to_string(pages);
    // A comment segment is FF FE, then a two-byte big-endian length that counts itself: "page 12"
    // has 7 characters, giving 9. The high byte is fixed at 0, so the text must stay short.
    const char marker[4] = {'\xFF', '\xFE', 0, static_cast<char>(comment.size() + 2)};
    // Offset 2 is just after the two-byte start-of-image marker, which has to remain first. The
    // explicit length 4 is needed because the marker contains a zero byte, where a plain C string
    // would end.
    jpeg.insert(2, std::string(marker, 4) + comment);
    // Has to come before the move on the next line, which empties the string.
    total += jpeg.size();
    archive.Add(image, std::move(jpeg), false);
    archive.Add(PageRelationshipsName(pages), Relationships({{kRequiredResourceRelationship, image},
                                                            {kRequiredResourceRelationship, font}}));
    // The baseline at 1000 puts the text below the image, which ends at 960, and above the
    // border's lower edge at 1008.
    archive.Add(PageName(pages), PageMarkup(ImageBrushPath(image, kWidth, kHeight) +
                                            Glyphs(font, "Page " + std::to_string(pages) + " of the copy job", 1000)));
  }
  // The frame lists every page, and their number is known only after the loop, so it goes into a
  // second archive that then takes over the parts.
  Archive framed;
  AddFrame(framed, pages);
  // The frame first, as a writer streams it; then fonts, images and pages as added.
  framed.AddAll(std::move(archive));
  framed.Write(path);
  return path;
}

}  // namespace bench
