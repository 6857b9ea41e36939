// SamplePackage: the sample job, an XPS package made at build time, and a description of it
// for the checks that compare what the filter made of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sample {

// An HD Photo image on a page, drawn 1:1 at 150 dpi: `width` x `height` pixels whose
// top-left corner lands at pixel (pixelX, pixelY) of a page rendered at that resolution.
struct SampleImage {
  std::string part;       // its part name, "/Resources/Images/rgb.wdp"
  std::string reference;  // how the page markup names it (relative or absolute)
  std::string format;     // the pixel format it was encoded in, "24bppRGB"
  bool alpha = false;
  std::uint32_t width = 0, height = 0;
  std::uint32_t pixelX = 0, pixelY = 0;
};

enum class TicketKind { None, Shared, Distinct, Short };

struct SamplePage {
  std::string part;  // "/Documents/1/Pages/1.fpage"
  int document = 0;  // from 1
  int number = 0;    // within its document, from 1
  bool utf16 = false;
  TicketKind ticket = TicketKind::None;
  std::string ticketPart;  // empty when TicketKind::None
  std::vector<SampleImage> images;
};

inline constexpr double kRenderDpi = 150.0;

// The pages in print order: two documents, five pages.
const std::vector<SamplePage>& SamplePages();
// The job's and the first document's ticket parts.
inline constexpr char kJobTicketPart[] = "/Metadata/Job_PT.xml";
inline constexpr char kDocumentTicketPart[] = "/Documents/1/Metadata/Document_PT.xml";

// Writes the package, HD Photo images encoded with jxrlib now. Throws std::runtime_error.
void WriteSamplePackage(const std::filesystem::path& path);

// The plain job: one document of two pages, each with an HD Photo image, and no print
// ticket anywhere, so that the user's ticket alone decides the job's settings.
const std::vector<SamplePage>& PlainPages();
void WritePlainPackage(const std::filesystem::path& path);

// A job of the same make from other pages: `pages` in print order, their documents
// numbered from 1, each image's size and place on whole page units at kRenderDpi (25
// pixels); `tickets` gives the job and the first document a ticket each.
void WriteJobPackage(const std::filesystem::path& path, const std::vector<SamplePage>& pages, bool tickets);

}  // namespace sample
