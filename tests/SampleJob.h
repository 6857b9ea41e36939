// The sample job: a sequence, two documents and pages with shared, distinct, short and
// absent tickets and with HD Photo images of several formats, and what the filter must
// make of it.
#pragma once

#include <string>
#include <vector>

#include "FilterTestSupport.h"
#include "ImageTestSupport.h"

namespace filter_tests {

struct SampleJob {
  FilterJob job;
  Ref<host::memory::FixedDocumentSequence> sequence;
  Ref<host::memory::FixedDocument> document1;
  Ref<host::memory::FixedPage> sharedTicketPage1;   // ticket part A
  Ref<host::memory::FixedPage> sharedTicketPage2;   // ticket part A again
  Ref<host::memory::FixedPage> distinctTicketPage;  // ticket part B, A's content
  Ref<host::memory::FixedPage> shortTicketPage;     // 350 bytes
  Ref<host::memory::FixedPage> noTicketPage;
  Ref<host::memory::FixedDocument> document2;       // no ticket
  Ref<host::memory::FixedPage> laterSharedPage;     // ticket part A, in the second document
  Ref<host::memory::FixedPage> otherCasePage;       // ticket part A's URI in lower case
  Ref<host::memory::PrintTicketPart> ticketA;
  Ref<host::memory::PrintTicketPart> shortTicket;

  // Pages with HD Photo images, each with the markup it must leave with once `{0}`,
  // `{1}` ... stand for the new names of its images, in the order of its resources.
  struct ImagePage {
    Ref<host::memory::FixedPage> page;
    std::string markupTemplate;
    bool utf16;
    std::vector<const HdPhotoImage*> images;
  };
  std::vector<ImagePage> imagePages;

  SampleJob();
};

// Page markup: a path filled with an image brush of the 37 x 23 sample images named
// `source`, and a fixed page around `body`.
std::string ImageBrush(std::string_view source);
std::string FixedPageOf(std::string_view body);

// Checks everything the filter sent and made for the sample job.
void ExpectSampleJobResult(const SampleJob& sample);

}  // namespace filter_tests
