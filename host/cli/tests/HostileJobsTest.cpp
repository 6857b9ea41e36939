// Hostile jobs through the xpsfilter command, as a user would run it: each ends within the
// time and memory its row states, with a clear failure (exit 1, one line naming the
// problem, nothing left beside the output's name) or a correct result (exit 0, an output
// that reads back and draws). Time and peak memory are those of the command and its
// decoding workers, measured by hostile-launcher from wait4.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "EndToEndSupport.h"
#include "HostileJobs.h"
#include "ImagingTestSupport.h"
#include "host/cli/JobSession.h"
#include "platform/printticket/PrintTicket.h"

namespace hostile {
namespace {

using end_to_end::Package;
using end_to_end::ProgramResult;
using end_to_end::ScratchFolder;

const fs::path kCommand = XPSFILTER_COMMAND;
const fs::path kLauncher = HOSTILE_LAUNCHER;

// The bounds below are for the normal build; a sanitizer build runs slower and bigger.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(HOSTILE_SANITIZED)
// AddressSanitizer holds up to 256 MiB of freed memory back, and grows every block.
constexpr double kTimeFactor = 6.0;
constexpr double kMemoryFactor = 3.0;
constexpr double kMemoryOverhead = 256.0;
#else
constexpr double kTimeFactor = 1.0;
constexpr double kMemoryFactor = 1.0;
constexpr double kMemoryOverhead = 0.0;
#endif

struct Cost {
  double seconds = 0;
  double mebibytes = 0;
};

// The command on `in` through the launcher; the cost is what the launcher measured.
ProgramResult RunMeasured(const fs::path& in, const fs::path& out, double timeLimit, Cost* cost) {
  const fs::path report = fs::path(in).replace_extension(".cost");
  const ProgramResult run =
      end_to_end::RunProgram({kLauncher.string(), report.string(), std::to_string(static_cast<int>(timeLimit) + 1),
                              kCommand.string(), "--quiet", in.string(), out.string()});
  std::ifstream figures(report);
  int code = -1;
  long kib = 0;
  figures >> code >> cost->seconds >> kib;
  cost->mebibytes = static_cast<double>(kib) / 1024.0;
  fs::remove(report);
  EXPECT_EQ(code, run.exitCode) << "the launcher's report";
  return run;
}

std::string PerUserTicket() {
  HPTPROVIDER provider = nullptr;
  EXPECT_EQ(PTOpenProvider(kGenericPrinterName, 1, &provider), S_OK);
  std::string ticket = host::cli::PrinterDefaultTicket(provider);
  PTCloseProvider(provider);
  return ticket;
}

bool Drawn(const end_to_end::Picture& picture) {
  return std::any_of(picture.rgb.begin(), picture.rgb.end(), [](std::uint8_t sample) { return sample < 128; });
}

// A one-page job: the frame, a document of the page /P/1.fpage, and what `parts` adds
// (the page among them).
void WriteOnePageJob(const fs::path& in, const std::function<void(ZipWriter&)>& parts) {
  ZipWriter zip(in);
  AddPackageFrame(zip);
  zip.Add("Doc.fdoc", FixedDocument({"/P/1.fpage"}));
  parts(zip);
  zip.Finish();
}

// A job of the simple page, with `extra` entries after it.
void WriteSimpleJob(const fs::path& in, const std::function<void(ZipWriter&)>& extra = {}) {
  WriteOnePageJob(in, [&](ZipWriter& zip) {
    zip.Add("P/1.fpage", SimplePage());
    if (extra) extra(zip);
  });
}

// A one-page job whose page draws the image /I/1.wdp, given as `image`.
void WriteImageJob(const fs::path& in, const std::string& image) {
  WriteOnePageJob(in, [&](ZipWriter& zip) {
    zip.Add("P/1.fpage", PageWith(ImagePath("/I/1.wdp", 0, 0)));
    zip.Add("I/1.wdp", image, false);
  });
}

// A job whose one document names its page `times` times; the page draws the HD Photo
// image `image` when there is one.
void WriteRepeatedPageJob(const fs::path& in, std::size_t times, const std::string& image = "") {
  ZipWriter zip(in);
  AddPackageFrame(zip);
  zip.Add("Doc.fdoc", FixedDocument(std::vector<std::string>(times, "/P/1.fpage")));
  zip.Add("P/1.fpage", image.empty() ? SimplePage() : PageWith(ImagePath("/I/1.wdp", 0, 0)));
  if (!image.empty()) zip.Add("I/1.wdp", image, false);
  zip.Finish();
}

// The same hostile ticket as the job's, the document's and the page's.
void WriteTicketJob(const fs::path& in, const std::string& ticket) {
  ZipWriter zip(in);
  AddPackageFrame(zip);
  zip.Add("_rels/Seq.fdseq.rels", Relationships(kPrintTicketRelationship, "/T/Job.xml"));
  zip.Add("T/Job.xml", ticket);
  zip.Add("Doc.fdoc", FixedDocument({"/P/1.fpage"}));
  zip.Add("_rels/Doc.fdoc.rels", Relationships(kPrintTicketRelationship, "/T/Document.xml"));
  zip.Add("T/Document.xml", ticket);
  zip.Add("P/1.fpage", SimplePage());
  zip.Add("P/_rels/1.fpage.rels", Relationships(kPrintTicketRelationship, "/T/Page.xml"));
  zip.Add("T/Page.xml", ticket);
  zip.Finish();
}

// A malformed ticket is no failure: the job gets the per-user ticket, and the document and
// the page keep theirs as they were.
void ExpectTicketsOf(const Package& out, const std::string& ticket) {
  const end_to_end::Structure structure = end_to_end::ReadStructure(out);
  EXPECT_EQ(out.Part(out.TicketOf(structure.sequence)), PerUserTicket());
  EXPECT_EQ(out.Part(out.TicketOf(structure.documents.at(0))), ticket);
  EXPECT_EQ(out.Part(out.TicketOf(structure.pages.at(0).at(0))), ticket);
}

// The parts whose names end in `extension`; relationships parts left out.
std::size_t PartsNamed(const Package& package, const std::string& extension) {
  const std::vector<std::string> names = package.PartNames();
  return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& name) {
    return name.find("/_rels/") == std::string::npos && name.size() > extension.size() &&
           name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
  }));
}

// The output's entries by name, read with libzip.
std::map<std::string, std::string> Entries(const fs::path& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << path << " as a ZIP";
    return entries;
  }
  for (zip_int64_t index = 0; index < zip_get_num_entries(archive, 0); ++index) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat);
    std::string content(stat.size, '\0');
    if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0)) {
      EXPECT_EQ(zip_fread(file, content.data(), stat.size), static_cast<zip_int64_t>(stat.size)) << stat.name;
      zip_fclose(file);
    }
    entries[stat.name] = std::move(content);
  }
  zip_close(archive);
  return entries;
}

// The images of the page of many: every fourth one HD Photo.
std::string ImageName(int image) { return "/I/" + std::to_string(image) + (image % 4 == 0 ? ".wdp" : ".jpg"); }

// The small HD Photo image as the imaging component turns it into JPEG.
std::string SmallJpeg() {
  const imaging_test::ApartmentScope apartment;
  HRESULT result = E_FAIL;
  const std::string& hdPhoto = SmallHdPhoto();
  const std::vector<std::uint8_t> jpeg =
      imaging_test::TranscodeBytes(std::vector<std::uint8_t>(hdPhoto.begin(), hdPhoto.end()), &result);
  EXPECT_EQ(result, S_OK);
  return std::string(jpeg.begin(), jpeg.end());
}

enum class Reader { Mupdf, Gxps };

struct Row {
  const char* id;  // the test's name
  const char* name;
  std::function<void(const fs::path& in)> make;
  // Bounds in the normal build, seconds and MiB, two to three times what was measured on
  // a loaded machine (at least 2 s); what the unbounded behaviour would cost is said
  // above each row.
  double seconds;
  double mebibytes;
  int exitCode;           // 1: a clear failure; 0: a correct result
  std::string says = "";  // what the failure's line must name
  std::size_t pages = 1;  // of a correct result
  Reader reader = Reader::Mupdf;
  std::function<void(const Package& out)> check = {};
  // Instead of reading the output back whole: for names too long for end_to_end::Package,
  // whose regular expression recurses once per character.
  std::function<void(const fs::path& out)> checkFile = {};
  // Of a correct result: the warning lines (faults gone past) it prints, and what the last says.
  std::size_t warnings = 0;
  std::string lastWarning = "";
};

constexpr std::size_t kPages = 100'000;
constexpr std::size_t kResources = 100'000;
constexpr int kImages = 10'000;
constexpr std::size_t kMarkupBytes = std::size_t{100} << 20;
constexpr std::size_t kDictionaries = 10'000;  // the most one page may use

// A page's relationships: required resources /I/0.jpg to /I/<count - 1>.jpg.
std::string JpegResources(std::size_t count) {
  std::string relationships = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t image = 0; image < count; ++image) {
    relationships += "<Relationship Id=\"R" + std::to_string(image) + "\" Type=\"" + std::string(kRequiredResource) +
                     "\" Target=\"/I/" + std::to_string(image) + ".jpg\"/>";
  }
  return relationships + "</Relationships>";
}

// A resource dictionary whose one brush, keyed `key`, draws the image `image`.
std::string DictionaryOfBrush(const std::string& key, std::string_view image) {
  return "<ResourceDictionary xmlns=\"http://schemas.microsoft.com/xps/2005/06\" "
         "xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\"><ImageBrush x:Key=\"" +
         key + "\" ImageSource=\"" + std::string(image) +
         "\" Viewbox=\"0,0,16,16\" ViewboxUnits=\"Absolute\" Viewport=\"0,0,16,16\" ViewportUnits=\"Absolute\"/>"
         "</ResourceDictionary>";
}

const std::string& Nested() {
  static const std::string ticket = NestedTicket(10'000);
  return ticket;
}
const std::string& Laughs() {
  static const std::string ticket = BillionLaughsTicket();
  return ticket;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Inflated, 3.75 GiB.
      {"ZipBombClaimingGigabytes", "ZIP bomb: an image entry of 1 KiB claiming 3.75 GiB",
       [](const fs::path& in) {
         WriteSimpleJob(in, [](ZipWriter& zip) {
           zip.Add("P/_rels/1.fpage.rels", Relationships(kRequiredResource, "/I/bomb.wdp"));
           zip.AddRaw("I/bomb.wdp", std::string(1024, '\0'), false, 0xF0000000u, 0);
         });
       },
       2, 48, 1, "more than the limit of"},
      // Inflated, 900 MiB.
      {"ZipBombBeyondTheRatio", "ZIP bomb: an image entry of 1 KiB claiming 900 MiB",
       [](const fs::path& in) {
         WriteSimpleJob(in, [](ZipWriter& zip) {
           zip.Add("P/_rels/1.fpage.rels", Relationships(kRequiredResource, "/I/bomb.wdp"));
           zip.AddRaw("I/bomb.wdp", std::string(1024, '\0'), false, std::uint64_t{900} << 20, 0);
         });
       },
       2, 48, 1, "compression ratio limit"},
      // Inflated whole, 2 GiB and a couple of seconds.
      {"ZipBombWhoseSizeLies", "ZIP bomb: a page entry claiming 1 KiB that inflates to 2 GiB",
       [](const fs::path& in) {
         WriteOnePageJob(in, [&](ZipWriter& zip) { zip.AddRaw("P/1.fpage", DeflatedSpaces(2048), true, 1024, 0); });
       },
       2, 48, 1, "/P/1.fpage is longer than its ZIP directory entry says"},
      // Held whole, the job would take its whole input and more.
      {"HundredThousandPages", "100,000 pages",
       [](const fs::path& in) {
         ZipWriter zip(in);
         AddPackageFrame(zip);
         std::vector<std::string> pages;
         pages.reserve(kPages);
         for (std::size_t page = 1; page <= kPages; ++page) pages.push_back("/P/" + std::to_string(page) + ".fpage");
         zip.Add("Doc.fdoc", FixedDocument(pages));
         const std::string page = SimplePage();
         for (const std::string& name : pages) zip.Add(name.substr(1), page, false);
         zip.Finish();
       },
       20, 160, 0, "", kPages},
      // A scan of the page's resources for each one added: 100,000 took 36 s, and five
      // minutes on a loaded machine.
      {"HundredThousandResourcesOnAPage", "a page with 100,000 required resources",
       [](const fs::path& in) {
         WriteOnePageJob(in, [](ZipWriter& zip) {
           zip.Add("P/1.fpage", SimplePage());
           zip.Add("P/_rels/1.fpage.rels", JpegResources(kResources));
           const std::string jpeg = SmallJpeg();
           for (std::size_t image = 0; image < kResources; ++image) {
             zip.Add("I/" + std::to_string(image) + ".jpg", jpeg, false);
           }
         });
       },
       8, 640, 0, "", 1, Reader::Mupdf,
       [](const Package& out) { EXPECT_EQ(PartsNamed(out, ".jpg"), kResources); }},
      // Work per image that grows with the images before it shows as minutes. One in four
      // is HD Photo, each decoded by a worker process of its own (some 3 ms each, 15 ms
      // under AddressSanitizer); the others are JPEG images, passed on as they are.
      {"TenThousandImagesOnAPage", "a page with 10,000 images, 2,500 of them HD Photo",
       [](const fs::path& in) {
         WriteOnePageJob(in, [&](ZipWriter& zip) {
           std::string body;
           for (int image = 0; image < kImages; ++image) {
             body += ImagePath(ImageName(image), (image % 100) * 16, (image / 100) * 16);
           }
           zip.Add("P/1.fpage", PageWith(body));
           const std::string jpeg = SmallJpeg();
           for (int image = 0; image < kImages; ++image) {
             zip.Add(ImageName(image).substr(1), image % 4 == 0 ? SmallHdPhoto() : jpeg, false);
           }
         });
       },
       30, 112, 0, "", 1, Reader::Mupdf,
       [](const Package& out) {
         EXPECT_EQ(PartsNamed(out, ".jpg"), static_cast<std::size_t>(kImages));
         EXPECT_EQ(PartsNamed(out, ".wdp"), 0u);
       }},
      // Decoded, 40 GB of pixels.
      {"HdPhotoBeyondTheLimits", "an HD Photo image claiming 100,000 x 100,000 pixels",
       [](const fs::path& in) { WriteImageJob(in, HdPhotoClaiming(100'000, 100'000)); }, 2, 48, 1,
       "WINCODEC_ERR_IMAGESIZEOUTOFRANGE"},
      // Within the limits: decoded, 256 Mi pixels of what lies past the data.
      {"HdPhotoWithinTheLimitsWithoutItsData",
       "an HD Photo image claiming 16,000 x 16,000 pixels with the data of 16 x 16",
       [](const fs::path& in) { WriteImageJob(in, HdPhotoClaiming(16'000, 16'000)); }, 2, 48, 1,
       "WINCODEC_ERR_BADIMAGE"},
      // A stack 10,000 frames deep in a recursive reader.
      {"TicketNestedTenThousandDeep", "a print ticket nested 10,000 deep",
       [](const fs::path& in) { WriteTicketJob(in, Nested()); }, 2, 48, 0, "", 1, Reader::Mupdf,
       [](const Package& out) { ExpectTicketsOf(out, Nested()); }},
      // Expanded, 3 GB of "lol".
      {"BillionLaughsTicket", "a billion-laughs print ticket", [](const fs::path& in) { WriteTicketJob(in, Laughs()); },
       2, 48, 0, "", 1, Reader::Mupdf, [](const Package& out) { ExpectTicketsOf(out, Laughs()); }},
      // Read as a tree, several times the markup.
      {"HundredMebibytesOfMarkup", "100 MiB of page markup (four million elements) with an HD Photo image",
       [](const fs::path& in) {
         WriteOnePageJob(in, [&](ZipWriter& zip) {
           zip.AddStreamed("P/1.fpage", [](const ZipWriter::Sink& sink) {
             const std::string page = PageWith(ImagePath("/I/1.wdp", 0, 0) + "\n");
             const std::size_t body = page.rfind("</FixedPage>");
             sink(std::string_view(page).substr(0, body));
             std::string chunk;
             for (int element = 0; element < 20'000; ++element)
               chunk += "<Canvas Name=\"C" + std::to_string(element) + "\"/>\n";
             for (std::size_t written = 0; written < kMarkupBytes; written += chunk.size()) sink(chunk);
             sink(std::string_view(page).substr(body));
           });
           zip.Add("I/1.wdp", SmallHdPhoto(), false);
         });
       },
       20, 900, 0, "", 1, Reader::Mupdf,
       [](const Package& out) {
         const std::string& markup = out.Part("/P/1.fpage");
         EXPECT_GT(markup.size(), kMarkupBytes);
         EXPECT_EQ(markup.find("/I/1.wdp"), std::string::npos) << "the markup names the new image";
         EXPECT_EQ(PartsNamed(out, ".jpg"), 1u);
         EXPECT_EQ(PartsNamed(out, ".wdp"), 0u);
       }},
      // A file written outside the output.
      // Read whole as its start tag arrives piece by piece: a scan of the attribute per
      // piece, minutes (without libxml2's cap on one value, which refuses it).
      {"PathOf16MiB", "a page whose one path holds 16 MiB of data",
       [](const fs::path& in) {
         WriteOnePageJob(in, [&](ZipWriter& zip) {
           zip.AddStreamed("P/1.fpage", [](const ZipWriter::Sink& sink) {
             const std::string page = PageWith("<Path Fill=\"#FF000000\" Data=\"M 0,0 @Z\"/>");
             const std::size_t points = page.find('@');
             sink(std::string_view(page).substr(0, points));
             std::string chunk;
             for (int point = 0; point < 1000; ++point)
               chunk += "L " + std::to_string(point % 90) + "," + std::to_string(point % 70) + " ";
             for (std::size_t written = 0; written < (std::size_t{16} << 20); written += chunk.size()) sink(chunk);
             sink(std::string_view(page).substr(points + 1));
           });
         });
       },
       2, 96, 1, "an attribute value, a text or a name is longer than the limit of 10,000,000 bytes"},
      // Each open element held: a part of start tags alone costs many times its size.
      {"MarkupNestedTenThousandDeep", "page markup nested 10,000 deep",
       [](const fs::path& in) {
         std::string canvases;
         for (int level = 0; level < 10'000; ++level) canvases += "<Canvas>";
         for (int level = 0; level < 10'000; ++level) canvases += "</Canvas>";
         WriteOnePageJob(in, [&](ZipWriter& zip) { zip.Add("P/1.fpage", PageWith(canvases)); });
       },
       2, 48, 1, "/P/1.fpage: elements nest deeper than the limit of 256 levels"},
      // libxml2's duplicate check and tree over one start tag, before anything is shown of it:
      // minutes, and seconds for the declarations, through each of which a prefix is looked up.
      {"TwoHundredThousandAttributesOnAnElement", "a page element with 200,000 attributes",
       [](const fs::path& in) {
         std::string canvas = "<Canvas";
         for (int i = 0; i < 200'000; ++i) canvas += " a" + std::to_string(i) + "=\"\"";
         WriteOnePageJob(in, [&](ZipWriter& zip) { zip.Add("P/1.fpage", PageWith(canvas + "/>")); });
       },
       2, 48, 1, "/P/1.fpage: an element has more than the limit of 1024 attributes"},
      {"HundredThousandNamespaceDeclarationsOnAnElement", "a page element with 100,000 namespace declarations",
       [](const fs::path& in) {
         std::string canvas = "<Canvas";
         for (int i = 0; i < 100'000; ++i) canvas += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
         WriteOnePageJob(in, [&](ZipWriter& zip) { zip.Add("P/1.fpage", PageWith(canvas + "/>")); });
       },
       2, 48, 1, "/P/1.fpage: an element has more than the limit of 256 namespace declarations in scope"},
      {"PartNameWithDotDot", "a part name with ..",
       [](const fs::path& in) {
         WriteSimpleJob(in, [](ZipWriter& zip) { zip.Add("P/../../evil.fpage", SimplePage()); });
       },
       2, 48, 1, "\"..\" segment"},
      // libzip reads a NUL in a name as a space: the entry is one that nothing names, and
      // is left out; a reader that stops at the NUL would have found a second page.
      {"NulInASecondEntrysName", "a NUL in a second entry's name, which reads as the page's up to it",
       [](const fs::path& in) {
         WriteSimpleJob(in, [](ZipWriter& zip) { zip.Add(std::string("P/1.fpage\0.x", 12), PageWith("")); });
       },
       2, 48, 0, "", 1, Reader::Mupdf,
       [](const Package& out) {
         EXPECT_EQ(out.Part("/P/1.fpage"), SimplePage());
         for (const std::string& name : out.PartNames()) EXPECT_NE(name.substr(name.size() - 2), ".x") << name;
       }},
      {"NulInThePagesName", "a NUL in the name of the page's only entry",
       [](const fs::path& in) {
         WriteOnePageJob(in, [&](ZipWriter& zip) { zip.Add(std::string("P/1.fpage\0.x", 12), SimplePage()); });
       },
       2, 48, 1, "/P/1.fpage, which is not in the package"},
      // MuPDF cannot find a part named that long, in the input as in the output: libgxps draws it.
      {"PageNameOf64KiB",
       "a page name of 64 KiB",
       [](const fs::path& in) {
         const std::string name = "P/" + std::string(0xFFFF - 8, 'a') + ".fpage";
         ZipWriter zip(in);
         AddPackageFrame(zip);
         zip.Add("Doc.fdoc", FixedDocument({"/" + name}));
         zip.Add(name, SimplePage());
         zip.Finish();
       },
       2,
       48,
       0,
       "",
       1,
       Reader::Gxps,
       {},
       [](const fs::path& out) {
         const std::map<std::string, std::string> entries = Entries(out);
         const auto page = std::find_if(entries.begin(), entries.end(),
                                        [](const auto& entry) { return entry.first.size() > 0xFF00; });
         ASSERT_NE(page, entries.end());
         EXPECT_EQ(page->second, SimplePage());
       }},
      {"EntriesEquivalentByCase", "two entries equivalent by case",
       [](const fs::path& in) { WriteSimpleJob(in, [](ZipWriter& zip) { zip.Add("p/1.FPAGE", SimplePage()); }); }, 2,
       48, 1, "duplicate part name"},
      // libzip reads the directory whose entries span more of the file, the first one: the
      // filter would read the simple page, and the output carry the last directory's page of
      // the same size, copied as it is. It has nested entities, which are refused when it
      // stands alone.
      {"TwoEndRecords", "two ZIP end records, the last one's directory with another page",
       [](const fs::path& in) {
         ZipWriter zip(in);
         AddPackageFrame(zip);
         zip.Add("Doc.fdoc", FixedDocument({"/P/1.fpage"}));
         const std::string other =
             "<!DOCTYPE FixedPage [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
             PageWith("<Path Data=\"M 0,0 L 40,0 40,40 Z\" Fill=\"#FF000000\" Name=\"&b;\"/>");
         std::string page = SimplePage();
         page.resize(other.size(), ' ');
         const std::size_t first = zip.Count();
         zip.Add("P/1.fpage", other, false);
         zip.Add("P/1.fpage", page, false);
         zip.Directory({first});
         zip.Finish({first + 1});
       },
       2, 48, 1, "more than one ZIP end record"},
      // Each one a line (a hundred, then one for the rest), and a relationship to nothing in the output.
      {"HundredThousandDanglingResourcesOnAPage", "a page with 100,000 required resources not in the package",
       [](const fs::path& in) {
         WriteSimpleJob(in, [](ZipWriter& zip) {
           zip.Add("P/_rels/1.fpage.rels", JpegResources(kResources));
         });
       },
       2, 96, 0, "", 1, Reader::Mupdf,
       [](const Package& out) { EXPECT_EQ(out.Relationships("/P/1.fpage").size(), 0u); }, {}, 101,
       "only the first 100 are listed"},
      // Printed each time, as 100,000 pages of their own would be: no more. About 20 MiB in
      // the normal build, 412 MiB under AddressSanitizer (its quarantine of freed blocks).
      {"APageNamedHundredThousandTimes", "a page named 100,000 times",
       [](const fs::path& in) { WriteRepeatedPageJob(in, kPages); },
       5, 80, 0, "", kPages, Reader::Mupdf,
       [](const Package& out) { EXPECT_EQ(PartsNamed(out, ".fpage"), 1u); }, {}, 1, "named 100000 times"},
      // Its image turned into JPEG once, for the naming whose page the output keeps (each
      // naming turned it again, some 2 ms each); none of the others' images written.
      {"APageWithAnHdPhotoImageNamed2500Times", "a page with an HD Photo image named 2,500 times",
       [](const fs::path& in) { WriteRepeatedPageJob(in, 2'500, SmallHdPhoto()); },
       24, 48, 0, "", 2'500, Reader::Mupdf,
       [](const Package& out) {
         EXPECT_EQ(PartsNamed(out, ".jpg"), 1u);
         EXPECT_EQ(PartsNamed(out, ".wdp"), 0u);
       }, {}, 1, "named 2500 times"},
      // A large image from a small package, decoded once: each naming decoded it again, some
      // 0.1 s each, ten minutes for these 5,000 and days for the million the limits allow.
      {"APageWithALargeHdPhotoImageNamed5000Times", "a page with a 12-megapixel HD Photo image named 5,000 times",
       [](const fs::path& in) {
         const imaging_test::TestFormat& format = imaging_test::TestFormatNamed("8bppGray");
         const std::vector<std::uint8_t> image =
             imaging_test::EncodeSource(format, imaging_test::MakeSourceImage(format, 4'000, 3'000));
         WriteRepeatedPageJob(in, 5'000, std::string(image.begin(), image.end()));
       },
       10, 160, 0, "", 5'000, Reader::Mupdf,
       [](const Package& out) { EXPECT_EQ(PartsNamed(out, ".jpg"), 1u); }, {}, 1, "named 5000 times"},
      // Each dictionary searched with every name of the page's changes prepared anew for
      // it, a cost of the dictionaries' number squared: 5,000 took 128 s, 10,000 (the
      // limit) some eight minutes.
      {"TenThousandDictionariesNamingAnHdPhotoImage",
       "a page using 10,000 resource dictionaries, each naming its HD Photo image",
       [](const fs::path& in) {
         WriteOnePageJob(in, [](ZipWriter& zip) {
           std::string sources;
           for (std::size_t dictionary = 0; dictionary < kDictionaries; ++dictionary) {
             const std::string name = "R/" + std::to_string(dictionary) + ".dict";
             sources += "<ResourceDictionary Source=\"/" + name + "\"/>";
             zip.Add(name, DictionaryOfBrush("b" + std::to_string(dictionary), "/I/1.wdp"));
           }
           zip.Add("P/1.fpage", PageWith("<FixedPage.Resources>" + sources + "</FixedPage.Resources>" +
                                         "<Path Data=\"M 0,0 l 16,0 0,16 -16,0 Z\" Fill=\"{StaticResource b0}\"/>"));
           zip.Add("I/1.wdp", SmallHdPhoto(), false);
         });
       },
       10, 160, 0, "", 1, Reader::Mupdf,
       [](const Package& out) {
         EXPECT_EQ(PartsNamed(out, ".dict"), kDictionaries);
         EXPECT_EQ(PartsNamed(out, ".wdp"), 0u);
         const std::vector<std::string> names = out.PartNames();
         const auto jpeg = std::find_if(names.begin(), names.end(), [](const std::string& name) {
           return name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0;
         });
         ASSERT_NE(jpeg, names.end());
         for (const std::string& name : names) {
           if (name.size() > 5 && name.compare(name.size() - 5, 5, ".dict") == 0) {
             ASSERT_NE(out.Part(name).find("ImageSource=\"" + *jpeg + "\""), std::string::npos) << name;
           }
         }
       }},
      // Copied as a part, beside the package relationships the writer writes itself.
      {"RelationshipToThePackageRelationships", "a page's relationship whose target is /_rels/.rels",
       [](const fs::path& in) {
         WriteSimpleJob(in, [](ZipWriter& zip) {
           zip.Add("P/_rels/1.fpage.rels", Relationships("http://example.com/other", "/_rels/.rels"));
         });
       },
       2, 48, 1, "targets the relationships part /_rels/.rels"},
  };
  return rows;
}

class HostileJobTest : public testing::TestWithParam<std::size_t> {};

TEST_P(HostileJobTest, EndsInBoundedTimeAndMemoryWithAClearFailureOrACorrectResult) {
  const Row& row = Rows()[GetParam()];
  {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    const fs::path in = folder / "in.xps";
    const fs::path out = folder / "out.xps";
    row.make(in);
    const std::vector<std::string> before = folder.Entries();
    const double seconds = row.seconds * kTimeFactor;
    const double mebibytes = row.mebibytes * kMemoryFactor + kMemoryOverhead;
    Cost cost;
    const ProgramResult run = RunMeasured(in, out, 2 * seconds, &cost);
    std::printf("[ %-70s ] exit %d, %.2f s (bound %.0f s), %.0f MiB (bound %.0f MiB)\n", row.name, run.exitCode,
                cost.seconds, seconds, cost.mebibytes, mebibytes);
    EXPECT_LE(cost.seconds, seconds);
    EXPECT_LE(cost.mebibytes, mebibytes);
    ASSERT_EQ(run.exitCode, row.exitCode) << run.err.substr(0, 2000);
    if (row.exitCode != 0) {
      EXPECT_EQ(run.err.rfind("xpsfilter: ", 0), 0u) << run.err.substr(0, 2000);
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 2000);
      EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err.substr(0, 2000);
      EXPECT_EQ(folder.Entries(), before) << "no output and no temporary file left";
      return;
    }
    std::vector<std::string> lines;
    for (std::istringstream err(run.err); lines.size() <= row.warnings + 1 && std::getline(err, lines.emplace_back());) {
      EXPECT_EQ(lines.back().rfind("xpsfilter: warning: ", 0), 0u) << lines.back().substr(0, 2000);
    }
    lines.pop_back();
    EXPECT_EQ(lines.size(), row.warnings) << run.err.substr(0, 2000);
    if (!lines.empty()) {
      EXPECT_NE(lines.back().find(row.lastWarning), std::string::npos) << lines.back();
    }
    std::vector<std::string> written = before;
    written.push_back("out.xps");
    std::sort(written.begin(), written.end());
    EXPECT_EQ(folder.Entries(), written) << "the output and nothing beside it";
    fs::remove(in);
    if (row.checkFile) {
      row.checkFile(out);
    } else {
      const Package written(out);
      const end_to_end::Structure structure = end_to_end::ReadStructure(written);
      ASSERT_EQ(structure.pages.size(), 1u);
      EXPECT_EQ(structure.pages[0].size(), row.pages);
      if (row.check) row.check(written);
    }
    std::string error;
    const std::optional<end_to_end::Picture> page = row.reader == Reader::Mupdf
                                                        ? end_to_end::RenderWithMupdf(out, 1, folder.Path(), &error)
                                                        : end_to_end::RenderWithGxps(out, 1, 1, folder.Path(), &error);
    ASSERT_TRUE(page) << error.substr(0, 2000);
    EXPECT_TRUE(Drawn(*page)) << "page 1 draws";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileJobTest, testing::Range<std::size_t>(0, Rows().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) { return Rows()[info.param].id; });

}  // namespace
}  // namespace hostile
