/*
 * Builds an XPS package in memory from a list of page descriptions and then writes it out as a
 * ZIP. WriteJobPackage drives the work: it generates the tickets, relationships, page markup and
 * HD Photo images as strings and collects them in a PartList, which keeps their order and drops
 * repeated names. The archive is opened only after the parts are complete, so a failure while
 * generating them touches no file. The built-in page lists are made once, and the plain one is
 * derived from the sample's, so a change to the sample's first or third page reaches both jobs.
 */
#include "SamplePackage.h"

#include <zip.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "ImagingTestSupport.h"

namespace sample {
namespace {

constexpr char kSchemaNamespaces[] =
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\"";
// Starts with a space because Ticket joins it straight onto kSchemaNamespaces. Typed values such
// as xsi:type="xsd:integer" need both prefixes declared, so a bare ticket can hold plain options
// only.
constexpr char kValueNamespaces[] =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";

// `bare`: without the XML declaration and the namespaces that typed values need.
std::string Ticket(const std::string& settings, bool bare = false) {
  return std::string(bare ? "" : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + "<psf:PrintTicket version=\"1\" " +
         kSchemaNamespaces + (bare ? "" : kValueNamespaces) + ">\n" + settings + "</psf:PrintTicket>\n";
}

std::string Option(const char* feature, const char* option) {
  return std::string("  <psf:Feature name=\"psk:") + feature + "\"><psf:Option name=\"psk:" + option +
         "\"/></psf:Feature>\n";
}

std::string JobTicket() {
  return Ticket(Option("JobDuplexAllDocumentsContiguously", "OneSided") +
                "  <psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">2"
                "</psf:Value></psf:ParameterInit>\n");
}
std::string DocumentTicket() { return Ticket(Option("DocumentCollate", "Collated") + Option("PageOrientation", "Portrait")); }
std::string SharedPageTicket() {
  // The media size is in microns: 210000 by 297000 is A4, 210 by 297 mm.
  return Ticket(
      "  <psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\">"
      "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">210000</psf:Value>"
      "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">"
      "297000</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>\n" +
      Option("PageOrientation", "Portrait"));
}
std::string DistinctPageTicket() {
  return Ticket(Option("PageOrientation", "Landscape") +
                "  <psf:Feature name=\"psk:PageOutputColor\"><psf:Option name=\"psk:Monochrome\">"
                "<psf:ScoredProperty name=\"psk:DeviceBitsPerPixel\"><psf:Value xsi:type=\"xsd:integer\">8"
                "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>\n");
}
// Small enough that the filter passes it on as it is.
std::string ShortPageTicket() { return Ticket(Option("PageOrientation", "Landscape"), true); }

constexpr char kHdPhotoType[] = "image/vnd.ms-photo";
constexpr char kRelationshipsNamespace[] = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr char kPrintTicketRelationship[] = "http://schemas.microsoft.com/xps/2005/06/printticket";
constexpr char kRequiredResourceRelationship[] = "http://schemas.microsoft.com/xps/2005/06/required-resource";

// Image placement in page units (1/96 inch) for a 1:1 drawing at kRenderDpi.
std::string Units(std::uint32_t pixels) {
  const std::uint32_t scaled = static_cast<std::uint32_t>(pixels * 96 / kRenderDpi);
  // The cast drops any fraction, and multiplying back reveals it. 150 pixels give 96 units and 96
  // * 150 equals 150 * 96, so that passes; 10 pixels give 6.4, cut to 6, and 900 is not 960, so
  // that throws. Only multiples of 25 pixels (16 units) get through.
  if (scaled * kRenderDpi != pixels * 96.0) throw std::logic_error("sample image not on whole page units");
  return std::to_string(scaled);
}

SampleImage Image(std::string part, std::string reference, std::string format, std::uint32_t pixelX) {
  SampleImage image;
  image.part = std::move(part);
  image.reference = std::move(reference);
  // Must come before the move of `format` below, which leaves the string without a dependable
  // value for the lookup.
  image.alpha = imaging_test::TestFormatNamed(format).alpha;
  image.format = std::move(format);
  image.width = 300;
  image.height = 200;
  image.pixelX = pixelX;
  image.pixelY = 300;
  return image;
}

std::vector<SamplePage> MakePages() {
  // Used by the first and the last page under one part name, so the package holds a single copy of
  // it that both pages refer to.
  const SampleImage rgb = Image("/Resources/Images/rgb.wdp", "/Resources/Images/rgb.wdp", "24bppRGB", 150);
  std::vector<SamplePage> pages(5);
  pages[0] = {"/Documents/1/Pages/1.fpage", 1, 1, false, TicketKind::Shared, "/Metadata/PageShared_PT.xml", {rgb}};
  // The relative reference is resolved against the page's folder: from /Documents/1/Pages/ it
  // leads to /Documents/1/Resources/alpha.wdp, the part name given beside it. The two must be
  // changed together.
  pages[1] = {"/Documents/1/Pages/2.fpage", 1, 2, true, TicketKind::Shared, "/Metadata/PageShared_PT.xml",
              {Image("/Documents/1/Resources/alpha.wdp", "../Resources/alpha.wdp", "32bppBGRA", 450)}};
  pages[2] = {"/Documents/1/Pages/3.fpage", 1, 3, false, TicketKind::Distinct, "/Documents/1/Pages/3_PT.xml",
              {Image("/Resources/Images/gray.wdp", "/Resources/Images/gray.wdp", "8bppGray", 150)}};
  pages[3] = {"/Documents/2/Pages/1.fpage", 2, 1, true, TicketKind::Short, "/Documents/2/Pages/1_PT.xml", {}};
  pages[4] = {"/Documents/2/Pages/2.fpage", 2, 2, false, TicketKind::None, "", {rgb}};
  // Placed at x 750 so that it stays clear of the first image, which covers pixels 150 to 450 of
  // the same rows.
  pages[4].images.push_back(Image("/Resources/Images/deep.wdp", "/Resources/Images/deep.wdp", "48bppRGB", 750));
  return pages;
}

std::string PageMarkup(const SamplePage& page) {
  const bool utf16 = page.utf16;
  // The page measures 816 by 1056 units, 8.5 by 11 inches, or 1275 by 1650 pixels at kRenderDpi.
  // The encoding named in the declaration has to agree with the bytes returned at the end.
  std::string markup = std::string("<?xml version=\"1.0\" encoding=\"") + (utf16 ? "UTF-16" : "UTF-8") + "\"?>\n" +
                       "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\" "
                       "xml:lang=\"en-US\">\n"
                       "  <Path Data=\"M 48,48 L 768,48 768,1008 48,1008 Z\" Stroke=\"#FF203080\" StrokeThickness=\"4\"/>\n"
                       "  <Path Data=\"M 96,480 L 720,480 720,560 96,560 Z\" Fill=\"#FFE0A030\"/>\n";
  // As many marks as the page's number, and a colour per document, so that no two pages look alike.
  for (int mark = 0; mark < page.number; ++mark) {
    // Marks are 32 units wide and start 48 apart, so page 3 has them at x 96, 144 and 192.
    markup += "  <Path Data=\"M " + std::to_string(96 + 48 * mark) + ",640 l 32,0 0,32 -32,0 Z\" Fill=\"" +
              (page.document == 1 ? "#FF30A050" : "#FFA03070") + "\"/>\n";
  }
  for (const SampleImage& image : page.images) {
    const std::string x = Units(image.pixelX), y = Units(image.pixelY);
    const std::string w = Units(image.width), h = Units(image.height);
    // The far edges are converted from their pixel positions. An image 300 wide at pixel 150 ends
    // at 450, which is 288 units, the same as 96 + 192.
    const std::string right = Units(image.pixelX + image.width), bottom = Units(image.pixelY + image.height);
    // The Viewbox takes the image's size in pixels, while the path and the Viewport are in page
    // units. For a 300 by 200 image that is a Viewbox of 300,200 and a Viewport of 192,128.
    markup += "  <Path Data=\"M " + x + "," + y + " L " + right + "," + y + " " + right + "," + bottom + " " + x + "," +
              bottom + " Z\">\n    <Path.Fill>\n      <ImageBrush ImageSource=\"" + image.reference +
              "\" Viewbox=\"0,0," + std::to_string(image.width) + "," + std::to_string(image.height) +
              "\" ViewboxUnits=\"Absolute\" Viewport=\"" + x + "," + y + "," + w + "," + h +
              "\" ViewportUnits=\"Absolute\" TileMode=\"None\"/>\n    </Path.Fill>\n  </Path>\n";
  }
  markup += "</FixedPage>\n";
  if (!utf16) return markup;
  std::string wide = "\xFF\xFE";  // little-endian byte order mark
  for (char c : markup) {
    // Following each byte with a zero is correct UTF-16 for ASCII only: '<' becomes 3C 00. A byte
    // from 0x80 up would be part of a UTF-8 sequence and come out as wrong characters, so it
    // throws. The cast is needed where char is signed.
    if (static_cast<unsigned char>(c) >= 0x80) throw std::logic_error("page markup is ASCII");
    wide += c;
    wide += '\0';
  }
  return wide;
}

struct Relationship {
  std::string type;
  std::string target;
};

std::string Relationships(const std::vector<Relationship>& relationships) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"") +
                    kRelationshipsNamespace + "\">\n";
  // Ids need to be unique only within one relationships part, so each call counts from R0 again.
  int id = 0;
  for (const Relationship& relationship : relationships) {
    xml += "  <Relationship Id=\"R" + std::to_string(id++) + "\" Type=\"" + relationship.type + "\" Target=\"" +
           relationship.target + "\"/>\n";
  }
  return xml + "</Relationships>\n";
}

// The parts in the order they go into the archive; a part name maps to its bytes.
class PartList {
 public:
  // The first content given for a name wins and later content is dropped without comparison, so
  // callers that share a part name must mean the same bytes.
  void Add(const std::string& name, std::string content) {
    if (index_.count(name) != 0) return;  // shared parts are written once
    index_[name] = parts_.size();
    parts_.push_back({name, std::move(content)});
  }
  void Write(const std::filesystem::path& path) const {
    int error = 0;
    // ZIP_TRUNCATE discards what an existing file at this path held, so entries of an earlier
    // package do not survive.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
      zip_error_t detail;
      zip_error_init_with_code(&detail, error);
      const std::string message = zip_error_strerror(&detail);
      zip_error_fini(&detail);
      throw std::runtime_error("cannot create " + path.string() + ": " + message);
    }
    for (const auto& [name, content] : parts_) {
      // The final 0 leaves the buffer with the caller. libzip does not copy it and reads it as
      // late as zip_close, so `parts_` must stay unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
      // ZIP entry names have no leading slash.
      if (source == nullptr || zip_file_add(archive, name.c_str() + 1, source, ZIP_FL_ENC_UTF_8) < 0) {
        // zip_file_add takes over the source only when it succeeds; after a failure it still has
        // to be freed here.
        if (source != nullptr) zip_source_free(source);
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot add " + name + ": " + message);
      }
    }
    if (zip_close(archive) != 0) {
      // A failed zip_close leaves the archive open, so it must still be discarded. The message is
      // copied first because its text belongs to the archive.
      const std::string message = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error("cannot write " + path.string() + ": " + message);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> parts_;
  std::map<std::string, std::size_t> index_;
};

std::string HdPhoto(const SampleImage& image) {
  const imaging_test::TestFormat& format = imaging_test::TestFormatNamed(image.format);
  const imaging_test::SourceImage source = imaging_test::MakeSourceImage(format, image.width, image.height);
  // Stays in scope until the function returns, and so covers the encoding on the next line.
  imaging_test::JxrlibLeakPause pause(format.alpha);
  const std::vector<std::uint8_t> bytes = imaging_test::EncodeSource(format, source, imaging_test::AlphaStorage::Planar);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// `tickets`: the job's and the first document's print tickets (pages have their own).
void WriteJobPackage(const std::filesystem::path& path, const std::vector<SamplePage>& pages, bool tickets) {
  PartList parts;
  // Types are given by extension alone, so a part with a new extension needs its own entry here.
  // Every .xml part counts as a print ticket.
  parts.Add("/[Content_Types].xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
            "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
            "  <Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>\n"
            "  <Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>\n"
            "  <Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>\n"
            "  <Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>\n"
            "  <Default Extension=\"wdp\" ContentType=\"" + std::string(kHdPhotoType) + "\"/>\n"
            "</Types>\n");
  parts.Add("/_rels/.rels",
            Relationships({{"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation", "/FixedDocumentSequence.fdseq"}}));
  // Taken from the last page, which is why pages must come in document order. An empty list gives
  // 0 and a sequence without documents.
  const int documents = pages.empty() ? 0 : pages.back().document;
  std::string fdseq = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
  for (int document = 1; document <= documents; ++document) {
    // The first reference absolute, the others relative.
    fdseq += "  <DocumentReference Source=\"" + std::string(document == 1 ? "/" : "") + "Documents/" +
             std::to_string(document) + "/FixedDocument.fdoc\"/>\n";
  }
  parts.Add("/FixedDocumentSequence.fdseq", fdseq + "</FixedDocumentSequence>\n");
  if (tickets) {
    parts.Add("/_rels/FixedDocumentSequence.fdseq.rels", Relationships({{kPrintTicketRelationship, kJobTicketPart}}));
    parts.Add(kJobTicketPart, JobTicket());
  }

  for (int document = 1; document <= documents; ++document) {
    const std::string folder = "/Documents/" + std::to_string(document);
    std::string fdoc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
    for (const SamplePage& page : pages) {
      if (page.document == document) {
        // This name comes from `number`, but the page is stored under `part`. They must agree, as
        // 2 does with /Documents/1/Pages/2.fpage, or the reference leads nowhere.
        fdoc += "  <PageContent Source=\"Pages/" + std::to_string(page.number) + ".fpage\"/>\n";
      }
    }
    parts.Add(folder + "/FixedDocument.fdoc", fdoc + "</FixedDocument>\n");
    if (document == 1 && tickets) {
      // Relative to /Documents/1/, so it resolves to kDocumentTicketPart.
      parts.Add(folder + "/_rels/FixedDocument.fdoc.rels",
                Relationships({{kPrintTicketRelationship, "Metadata/Document_PT.xml"}}));
      parts.Add(kDocumentTicketPart, DocumentTicket());
    }
    for (const SamplePage& page : pages) {
      if (page.document != document) continue;
      const std::string name = std::to_string(page.number) + ".fpage";
      std::vector<Relationship> relationships;
      for (const SampleImage& image : page.images) {
        relationships.push_back({kRequiredResourceRelationship, image.reference});
        // An image used on two pages is encoded both times, and PartList keeps the first result.
        parts.Add(image.part, HdPhoto(image));
      }
      switch (page.ticket) {
        case TicketKind::None: break;
        case TicketKind::Shared: parts.Add(page.ticketPart, SharedPageTicket()); break;
        case TicketKind::Distinct: parts.Add(page.ticketPart, DistinctPageTicket()); break;
        case TicketKind::Short: parts.Add(page.ticketPart, ShortPageTicket()); break;
      }
      if (page.ticket != TicketKind::None) relationships.push_back({kPrintTicketRelationship, page.ticketPart});
      // Written for every page, even when the list is empty.
      parts.Add(folder + "/Pages/_rels/" + name + ".rels", Relationships(relationships));
      parts.Add(page.part, PageMarkup(page));
    }
  }
  // Checked before anything is written, and for jobs without tickets too. An edit that pushes the
  // short ticket over 350 bytes, or brings either of the others down to it, stops every package
  // from being made.
  if (ShortPageTicket().size() > 350 || SharedPageTicket().size() <= 350 || DistinctPageTicket().size() <= 350) {
    throw std::logic_error("the sample's ticket sizes no longer show what they are meant to");
  }
  parts.Write(path);
}

const std::vector<SamplePage>& SamplePages() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // Initialisation is thread-safe.
  static const std::vector<SamplePage> pages = MakePages();
  return pages;
}

const std::vector<SamplePage>& PlainPages() {
  static const std::vector<SamplePage> pages = [] {
    const std::vector<SamplePage>& sample = SamplePages();
    // These are copies, so the edits below leave the sample's own pages alone. The sample's page 3
    // becomes page 2 here, and both its number and its part name change so that the document's
    // reference still finds it.
    std::vector<SamplePage> plain = {sample[0], sample[2]};
    plain[1].number = 2;
    plain[1].part = "/Documents/1/Pages/2.fpage";
    for (SamplePage& page : plain) {
      page.ticket = TicketKind::None;
      page.ticketPart.clear();
    }
    return plain;
  }();
  return pages;
}

void WriteSamplePackage(const std::filesystem::path& path) { WriteJobPackage(path, SamplePages(), true); }

void WritePlainPackage(const std::filesystem::path& path) { WriteJobPackage(path, PlainPages(), false); }

}  // namespace sample
