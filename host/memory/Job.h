// Job: a whole job in memory in a few lines: parts in order, and the pipeline objects around them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/memory/Communicator.h"
#include "host/memory/DiscardControlPart.h"
#include "host/memory/FixedDocument.h"
#include "host/memory/FixedDocumentSequence.h"
#include "host/memory/FixedPage.h"
#include "host/memory/ImagePart.h"
#include "host/memory/Journal.h"
#include "host/memory/ManagerControl.h"
#include "host/memory/PrintTicketPart.h"
#include "host/memory/ProbePart.h"
#include "host/memory/PropertyBag.h"
#include "host/memory/ReadStreamFactory.h"
#include "host/memory/Reader.h"
#include "host/memory/ResourceParts.h"
#include "host/memory/UnknownPart.h"
#include "host/memory/Writer.h"
#include "host/memory/XpsDocument.h"

namespace host::memory {

inline constexpr char16_t kPrinterNameKey[] = u"PrinterName";
inline constexpr char16_t kUserSecurityTokenKey[] = u"UserSecurityToken";
inline constexpr char16_t kPerUserPrintTicketKey[] = u"PerUserPrintTicket";
inline constexpr char16_t kProgressReportKey[] = u"ProgressReport";
inline constexpr char16_t kPrinterHandleKey[] = u"PrinterHandle";
inline constexpr char16_t kPrintJobIdKey[] = u"PrintJobId";
inline constexpr char16_t kRasterizationFactoryKey[] = u"MS_IXpsRasterizationFactory";

// One journal for everything; a reader, a writer, a property bag, a communicator that
// hands out the reader and writer, and a manager control. The Add* calls append a part
// to the reader's sequence, in call order; the Make* calls make a part that is not in
// the sequence (tickets and resources). The job keeps a reference to everything it made
// until it goes, so tests can inspect the parts after a run:
//
//   Job job;
//   job.AddXpsDocument();
//   auto sequence = job.AddSequence();
//   job.AddFixedDocument();
//   auto page = job.AddPage(u"/Documents/1/Pages/1.fpage", "<FixedPage ...>");
//   page->SetTicket(job.MakeTicket(u"/Documents/1/Pages/1_PT.xml", ticketXml));
//   job.AddImage(page, u"/Resources/a.wdp", kHdPhotoContentType, hdPhotoBytes);
//   filter->InitializeFilter(job.communicator(), job.bag(), job.control());
class Job {
 public:
  Job();
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::shared_ptr<Journal>& journal() const { return journal_; }
  Reader* reader() const { return reader_.Get(); }
  Writer* writer() const { return writer_.Get(); }
  PropertyBag* bag() const { return bag_.Get(); }
  Communicator* communicator() const { return communicator_.Get(); }
  ManagerControl* control() const { return control_.Get(); }

  Ref<XpsDocument> AddXpsDocument(std::u16string uri = u"/");
  Ref<FixedDocumentSequence> AddSequence(std::u16string uri = u"/FixedDocumentSequence.fdseq");
  Ref<FixedDocument> AddFixedDocument(std::u16string uri = u"/Documents/1/FixedDocument.fdoc");
  Ref<FixedPage> AddPage(std::u16string uri, std::string_view markup = {});
  Ref<DiscardControlPart> AddDiscardControl(std::u16string uri = u"/DiscardControl.xml",
                                            std::u16string sentinelPage = {}, std::u16string partToDiscard = {});
  Ref<UnknownPart> AddUnknown(std::u16string uri = u"/Unknown");
  Ref<ProbePart> AddProbe(std::u16string uri, std::vector<IID> answers);
  // Any object, ours or not; null reads as the end of the parts.
  void AddPart(Ref<IUnknown> part);

  Ref<PrintTicketPart> MakeTicket(std::u16string uri, std::string_view content);
  Ref<ImagePart> MakeImage(std::u16string uri, std::optional<std::u16string> contentType, Bytes content);
  // Makes an image and adds it to the page's resources (under its URI).
  Ref<ImagePart> AddImage(const Ref<FixedPage>& page, std::u16string uri,
                          std::optional<std::u16string> contentType, Bytes content);

  // Properties in the bag.
  void SetPrinterName(std::u16string_view name);
  // The token as VT_INT_PTR.
  void SetUserToken(HANDLE token);
  // A ReadStreamFactory over the ticket, as VT_UNKNOWN under "PerUserPrintTicket".
  Ref<ReadStreamFactory> SetPerUserTicket(std::string_view ticket);

 private:
  template <typename P>
  Ref<P> Keep(Ref<P> part, bool inSequence);

  std::shared_ptr<Journal> journal_;
  Ref<Reader> reader_;
  Ref<Writer> writer_;
  Ref<PropertyBag> bag_;
  Ref<Communicator> communicator_;
  Ref<ManagerControl> control_;
  std::vector<Ref<IUnknown>> made_;
};

}  // namespace host::memory
