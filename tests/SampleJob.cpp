/*
 * Builds a job of two documents and seven pages, and checks what the filter made of it. The
 * constructor lays out the parts and tickets, then gives three pages image markup and records each
 * as a template with its images. The check needs a job that has already run; it compares the print
 * ticket calls, the sent parts, the new tickets and the new images with that layout. Parts are
 * matched by position, so a change in the order of construction must be carried into the expected
 * lists.
 */
#include "SampleJob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "PngImageSupport.h"
#include "common/UniqueValue.h"

namespace filter_tests {

using host::memory::Utf16;
using host::memory::Utf8;

namespace {

// Encodes each format once and keeps it for the life of the process, so several jobs can share the
// images and hold plain pointers to them. Every image is 37 by 23 pixels.
const HdPhotoImage& Image(const std::string& format, imaging_test::AlphaStorage alpha) {
  // A deque: the references handed out stay valid as it grows.
  static std::deque<std::pair<std::string, HdPhotoImage>> made;
  // The key tells only whether there is alpha, not how it is stored, so a format must be asked for
  // with one kind of alpha storage throughout.
  const std::string key = format + (alpha == imaging_test::AlphaStorage::None ? "" : "+alpha");
  for (const auto& [name, image] : made) {
    if (name == key) return image;
  }
  made.emplace_back(key, MakeHdPhoto(format, 37, 23, alpha));
  return made.back().second;
}

// Fills `{0}`, `{1}` ... with `names`.
std::string Filled(std::string text, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string slot = "{" + std::to_string(i) + "}";
    // The search goes on behind the inserted name, so a name that itself contained the slot would
    // not be replaced again. Only the exact slot matches: in `{ColorConvertedBitmap {0}
    // /Resources/profile.icc}` the outer braces stay.
    for (std::size_t at = text.find(slot); at != std::string::npos; at = text.find(slot, at + names[i].size())) {
      text.replace(at, slot.size(), names[i]);
    }
  }
  return text;
}

// Writes the byte order mark FF FE, then each unit low byte first, so "A" becomes 41 00. A
// character outside the basic plane is two units and is written as four bytes.
std::string Utf16LeWithMark(std::string_view utf8) {
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : Utf16(utf8)) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

}  // namespace

// The source may be a URI, a slot for Filled or a whole bitmap expression, since it is put in as
// it stands. The Viewbox matches the 37 by 23 pixels of the images made above.
std::string ImageBrush(std::string_view source) {
  return "<Path Data=\"M 0,0 L 96,0 96,96 Z\"><Path.Fill><ImageBrush ImageSource=\"" + std::string(source) +
         "\" Viewbox=\"0,0,37,23\" ViewboxUnits=\"Absolute\" Viewport=\"0,0,96,96\" ViewportUnits=\"Absolute\"/>"
         "</Path.Fill></Path>";
}

std::string FixedPageOf(std::string_view body) {
  return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">" +
         std::string(body) + "</FixedPage>";
}

// The order of the Add calls is the order in which the check expects the parts to be sent and
// their tickets numbered.
SampleJob::SampleJob() {
  job.AddXpsDocument();
  sequence = job.AddSequence();
  sequence->SetTicket(job.MakeTicket(u"/FixedDocumentSequence_PT.xml", SequenceTicket()));
  document1 = job.AddFixedDocument(u"/Documents/1/FixedDocument.fdoc");
  document1->SetTicket(job.MakeTicket(u"/Documents/1/FixedDocument_PT.xml", PageTicket()));
  // One ticket part set on three pages, the third of them in the second document, so that the
  // cache is tried both within a document and across documents.
  ticketA = job.MakeTicket(u"/Documents/1/Pages/PT_A.xml", PageTicket());
  // A ticket of 350 bytes, which the check expects to stay on its page with no validated copy
  // made.
  shortTicket = job.MakeTicket(u"/Documents/1/Pages/PT_Short.xml", TicketOfSize(350));

  // The pages start with bare markup; `add` below replaces it on the three pages that get images,
  // and the other four keep it.
  sharedTicketPage1 = job.AddPage(u"/Documents/1/Pages/1.fpage", "<FixedPage/>");
  sharedTicketPage1->SetTicket(ticketA);
  sharedTicketPage2 = job.AddPage(u"/Documents/1/Pages/2.fpage", "<FixedPage/>");
  sharedTicketPage2->SetTicket(ticketA);
  distinctTicketPage = job.AddPage(u"/Documents/1/Pages/3.fpage", "<FixedPage/>");
  distinctTicketPage->SetTicket(job.MakeTicket(u"/Documents/1/Pages/PT_B.xml", PageTicket()));
  shortTicketPage = job.AddPage(u"/Documents/1/Pages/4.fpage", "<FixedPage/>");
  shortTicketPage->SetTicket(shortTicket);
  noTicketPage = job.AddPage(u"/Documents/1/Pages/5.fpage", "<FixedPage/>");

  // This document gets no ticket and is expected to leave the filter without one.
  document2 = job.AddFixedDocument(u"/Documents/2/FixedDocument.fdoc");
  laterSharedPage = job.AddPage(u"/Documents/2/Pages/1.fpage", "<FixedPage/>");
  laterSharedPage->SetTicket(ticketA);
  otherCasePage = job.AddPage(u"/Documents/2/Pages/2.fpage", "<FixedPage/>");
  // A separate ticket part whose URI differs from that of ticket A only in case; the cache is
  // expected to treat it as another ticket.
  otherCasePage->SetTicket(job.MakeTicket(u"/documents/1/pages/pt_a.xml", PageTicket()));
  job.AddDiscardControl();
  job.AddUnknown();

  using imaging_test::AlphaStorage;
  // Page 1: an absolute and a relative reference, 24-bit RGB and 8-bit grey.
  const auto add = [&](const Ref<host::memory::FixedPage>& page, std::string markupTemplate, bool utf16,
                       std::vector<std::pair<std::u16string, const HdPhotoImage*>> images,
                       std::vector<std::string> references) {
    // Filled with the original references before the template is moved away below. The template
    // keeps its slots, so the check can fill it again with the new part names.
    const std::string markup = Filled(markupTemplate, references);
    page->SetMarkup(utf16 ? Utf16LeWithMark(markup) : markup);
    ImagePage imagePage{page, std::move(markupTemplate), utf16, {}};
    // Only the pointer is kept; it leads into the static store behind Image, which outlives the
    // sample.
    for (const auto& [uri, image] : images) {
      job.AddImage(page, uri, host::memory::kHdPhotoContentType, image->bytes);
      imagePage.images.push_back(image);
    }
    imagePages.push_back(std::move(imagePage));
  };
  // The second reference is relative to the page: from /Documents/1/Pages/1.fpage,
  // ../Resources/Images/gray.wdp leads to /Documents/1/Resources/Images/gray.wdp, the URI the
  // image is added under.
  add(sharedTicketPage1, FixedPageOf(ImageBrush("{0}") + ImageBrush("{1}")), false,
      {{u"/Documents/1/Resources/Images/rgb.wdp", &Image("24bppRGB", AlphaStorage::None)},
       {u"/Documents/1/Resources/Images/gray.wdp", &Image("8bppGray", AlphaStorage::None)}},
      {"/Documents/1/Resources/Images/rgb.wdp", "../Resources/Images/gray.wdp"});
  // Page 3: UTF-16 markup, an image with alpha.
  add(distinctTicketPage, FixedPageOf(ImageBrush("{0}")), true,
      {{u"/Documents/1/Resources/Images/alpha.wdp", &Image("32bppBGRA", AlphaStorage::Planar)}},
      {"../Resources/Images/alpha.wdp"});
  // The second document: CMYK named .jxr, in a colour-converted bitmap.
  add(laterSharedPage,
      "\xEF\xBB\xBF" + FixedPageOf(ImageBrush("{ColorConvertedBitmap {0} /Resources/profile.icc}")), false,
      {{u"/Documents/2/Resources/cmyk.jxr", &Image("32bppCMYK", AlphaStorage::None)}}, {"../Resources/cmyk.jxr"});
}

void ExpectSampleJobResult(const SampleJob& sample) {
  // Every Print Ticket call ran as the job's user: one open, five merges, one close.
  const std::vector<PTCallRecord> calls = PTTakeCallRecords();
  // The five merges are for the sequence, the first document, ticket A, ticket B and the
  // lower-case URI. Cached pages, the 350-byte ticket and parts without a ticket add none.
  EXPECT_EQ(calls.size(), 7u);
  // The count above does not stop the function, and front and back need at least one record.
  if (!calls.empty()) {
    EXPECT_EQ(calls.front().kind, PTCallRecord::Open);
    EXPECT_EQ(calls.back().kind, PTCallRecord::Close);
  }
  for (const PTCallRecord& call : calls) {
    EXPECT_EQ(call.callerToken, sample.job.UserToken());
  }

  const host::memory::Writer& writer = *sample.job.writer();
  // Thirteen parts were added and twelve labels are expected; the last part, from AddUnknown, has
  // none in the list.
  EXPECT_EQ(writer.SentLabels(),
            (std::vector<std::string>{"/", "/FixedDocumentSequence.fdseq", "/Documents/1/FixedDocument.fdoc",
                                      "/Documents/1/Pages/1.fpage", "/Documents/1/Pages/2.fpage",
                                      "/Documents/1/Pages/3.fpage", "/Documents/1/Pages/4.fpage",
                                      "/Documents/1/Pages/5.fpage", "/Documents/2/FixedDocument.fdoc",
                                      "/Documents/2/Pages/1.fpage", "/Documents/2/Pages/2.fpage",
                                      "/DiscardControl.xml"}))
      << sample.job.journal()->Dump();
  EXPECT_EQ(writer.CloseSenderCalls(), 1u);

  // The expected contents come from ServiceResult with the inputs each level should have used.
  // Only the job ticket merges two tickets, the user's and the sequence's; the document and page
  // tickets have no second one.
  const std::string sequenceTicket = SequenceTicket();
  const std::string jobTicket = ServiceResult(UserTicket(), &sequenceTicket, kPTJobScope);
  const std::string documentTicket = ServiceResult(PageTicket(), nullptr, kPTDocumentScope);
  const std::string pageTicket = ServiceResult(PageTicket(), nullptr, kPTPageScope);
  // If two scopes gave the same text, the content checks below could not show that the right scope
  // was used.
  EXPECT_NE(jobTicket, documentTicket);
  EXPECT_NE(documentTicket, pageTicket);

  // One part per ticket actually validated, numbered in the order the parts came.
  const std::vector<TicketPart> parts = NewTicketParts(writer);
  // Stops here on a wrong count, because the table below indexes all five parts.
  ASSERT_EQ(parts.size(), 5u);
  // The last three are equal because tickets A, B and the lower-case one start from the same
  // content, so only their URIs tell them apart.
  const std::string expectedContents[] = {jobTicket, documentTicket, pageTicket, pageTicket, pageTicket};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(Utf8(parts[i].uri));
    EXPECT_TRUE(IsValidatedTicketName(parts[i].uri, static_cast<int>(i) + 1));
    EXPECT_EQ(parts[i].uri.size(), 50u);
    EXPECT_EQ(parts[i].content, expectedContents[i]);
  }
  // Leaving out the first ten of the fifty characters means that a difference there alone does not
  // satisfy the check.
  EXPECT_NE(parts[2].uri.substr(10), parts[3].uri.substr(10)) << "every name has a GUID of its own";

  // The pointers are borrowed; the sample holds the references for as long as the table is used.
  struct Row {
    const char* name;
    IUnknown* part;
    std::u16string ticketUri;
  };
  // The three pages with ticket A all expect parts[2], although one lies in the second document:
  // the cache lasts for the job, not for one document.
  const Row rows[] = {
      {"sequence", sample.sequence->Unknown(), parts[0].uri},
      {"first document", sample.document1->Unknown(), parts[1].uri},
      {"first page with A", sample.sharedTicketPage1->Unknown(), parts[2].uri},
      {"second page with A: cached", sample.sharedTicketPage2->Unknown(), parts[2].uri},
      {"page with B: same content, other URI", sample.distinctTicketPage->Unknown(), parts[3].uri},
      {"350-byte ticket kept", sample.shortTicketPage->Unknown(), u"/Documents/1/Pages/PT_Short.xml"},
      {"page without ticket", sample.noTicketPage->Unknown(), u""},
      {"second document without ticket", sample.document2->Unknown(), u""},
      {"A in the second document: cached", sample.laterSharedPage->Unknown(), parts[2].uri},
      {"A's URI in lower case: validated anew", sample.otherCasePage->Unknown(), parts[4].uri},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Utf8(TicketUriOf(row.part)), Utf8(row.ticketUri));
  }

  // A cache hit reads nothing: ticket part A was read once, the short ticket once.
  const auto& journal = *sample.job.journal();
  EXPECT_EQ(journal.Count("/Documents/1/Pages/PT_A.xml", "GetStream"), 1u);
  EXPECT_EQ(journal.Count("/Documents/1/Pages/PT_Short.xml", "GetStream"), 1u);
  EXPECT_EQ(TicketContentOf(sample.shortTicketPage->Unknown()), TicketOfSize(350));

  // Every HD Photo image left as a JPEG part (PNG with alpha) under its new name, in page order; the
  // markup is the original but for the references, which name the new parts.
  std::vector<host::memory::NewPart> images;
  // The writer's new parts include the validated tickets, so images are picked out by kind, which
  // also makes the casts to ImagePart below valid.
  for (const host::memory::NewPart& part : writer.NewParts()) {
    if (IsEqualIID(part.kind, IID_IPartImage)) images.push_back(part);
  }
  // Runs on over all image pages, since the new parts form one list: the first page takes indices
  // 0 and 1, the next two pages 2 and 3.
  std::size_t next = 0;
  for (const SampleJob::ImagePage& imagePage : sample.imagePages) {
    SCOPED_TRACE(Utf8(imagePage.page->Uri()));
    std::vector<std::string> names;
    for (const HdPhotoImage* image : imagePage.images) {
      ASSERT_LT(next, images.size());
      const auto& part = static_cast<const host::memory::ImagePart&>(*images[next++].object);
      if (image->alpha) {
        EXPECT_EQ(part.ContentType(), u"image/png");
        ExpectPngShows(part.Content(), *image);
      } else {
        EXPECT_EQ(part.ContentType(), std::u16string(host::memory::kJpegContentType));
        ExpectJpegShows(part.Content(), *image);
      }
      names.push_back(Utf8(part.Uri()));
    }
    // Filling the original template with the new names gives the exact markup expected, so any
    // other change to the page shows up, including a lost byte order mark or a changed encoding.
    const std::string markup = Filled(imagePage.markupTemplate, names);
    EXPECT_EQ(imagePage.page->Markup(), imagePage.utf16 ? Utf16LeWithMark(markup) : markup);
    std::vector<std::u16string> resources = imagePage.page->ResourceUris();
    std::vector<std::u16string> expected;
    for (const std::string& name : names) expected.push_back(Utf16(name));
    // An exact match in order and number, so none of the original images may remain attached to
    // the page.
    EXPECT_EQ(resources, expected);
  }
  // The three pages hold four images in all, and there must be no further image part.
  EXPECT_EQ(next, images.size());
  // Looks at the pages through what was handed to the writer, and asks each resource for its type
  // through the COM interface.
  for (const host::memory::SentPart& sent : writer.Sent()) {
    ComPtr<IFixedPage> page;
    // The query picks out the pages among the sent parts and so justifies the cast below; entries
    // without a part are passed over.
    if (sent.part && SUCCEEDED(sent.part->QueryInterface(IID_IFixedPage, page.PutVoid()))) {
      const auto& sentPage = static_cast<const host::memory::FixedPage&>(*sent.object);
      for (const host::memory::PageResource& resource : sentPage.Resources()) {
        ComPtr<IPartImage> image;
        // Every resource of a sent page has to be an image here, so a resource of another kind
        // ends the check with a failure.
        ASSERT_EQ(resource.part->QueryInterface(IID_IPartImage, image.PutVoid()), S_OK);
        UniqueBstr type;
        ASSERT_EQ(image->GetImageProperties(type.Put()), S_OK);
        // The name's ending decides which type is expected, so a part's extension and its declared
        // content type must agree.
        const bool png = resource.uri.ends_with(u".png");
        EXPECT_EQ(Utf8(type.Get()), png ? "image/png" : "image/jpeg") << Utf8(resource.uri);
      }
    }
  }
}

}  // namespace filter_tests
