/*
 * Assembles a print job in memory. The constructor makes one journal and gives it to the pipeline
 * objects, and the parts made later share it, so calls on different objects end up in one order.
 * Parts the job creates pass through Keep, which holds a reference and, for parts of the sequence,
 * also adds them to the reader. The order of the Add calls is therefore the order of the sequence,
 * while tickets and images must be attached to a part by the caller or by AddImage.
 */
#include "host/memory/Job.h"

namespace host::memory {

// Members are initialized in the order the class declares them: the journal must come first
// because the others are created with it, and the communicator must follow the reader and writer
// it is given.
Job::Job()
    : journal_(std::make_shared<Journal>()),
      reader_(Reader::Create(journal_)),
      writer_(Writer::Create(journal_)),
      bag_(PropertyBag::Create(journal_)),
      communicator_(Communicator::Create(journal_, Ref<IUnknown>(static_cast<IXpsDocumentProvider*>(reader_.Get())),
                                         Ref<IUnknown>(static_cast<IXpsDocumentConsumer*>(writer_.Get())))),
      control_(ManagerControl::Create(journal_)) {}

// Members go in reverse order, the kept parts first and the journal last. A part that someone else
// still references outlives the job, and its share of the journal lives on with it.
Job::~Job() = default;

template <typename P>
Ref<P> Job::Keep(Ref<P> part, bool inSequence) {
  // One untyped reference serves both lists, and the typed one goes back to the caller. AddPage
  // passes true, so a page lands in made_ and in the reader; MakeTicket passes false, so a ticket
  // lands in made_ alone.
  Ref<IUnknown> unknown(part->Unknown());
  made_.push_back(unknown);
  if (inSequence) {
    reader_->Add(std::move(unknown));
  }
  return part;
}

Ref<XpsDocument> Job::AddXpsDocument(std::u16string uri) { return Keep(XpsDocument::Create(journal_, std::move(uri)), true); }

Ref<FixedDocumentSequence> Job::AddSequence(std::u16string uri) {
  return Keep(FixedDocumentSequence::Create(journal_, std::move(uri)), true);
}

Ref<FixedDocument> Job::AddFixedDocument(std::u16string uri) {
  return Keep(FixedDocument::Create(journal_, std::move(uri)), true);
}

Ref<FixedPage> Job::AddPage(std::u16string uri, std::string_view markup) {
  return Keep(FixedPage::Create(journal_, std::move(uri), markup), true);
}

Ref<DiscardControlPart> Job::AddDiscardControl(std::u16string uri, std::u16string sentinelPage,
                                               std::u16string partToDiscard) {
  return Keep(DiscardControlPart::Create(journal_, std::move(uri), std::move(sentinelPage), std::move(partToDiscard)),
              true);
}

Ref<UnknownPart> Job::AddUnknown(std::u16string uri) { return Keep(UnknownPart::Create(journal_, std::move(uri)), true); }

Ref<ProbePart> Job::AddProbe(std::u16string uri, std::vector<IID> answers) {
  return Keep(ProbePart::Create(journal_, std::move(uri), std::move(answers)), true);
}

void Job::AddPart(Ref<IUnknown> part) {
  // Copied here first, because the next line moves the reference away.
  made_.push_back(part);
  reader_->Add(std::move(part));
}

Ref<PrintTicketPart> Job::MakeTicket(std::u16string uri, std::string_view content) {
  return Keep(PrintTicketPart::Create(journal_, std::move(uri), content), false);
}

Ref<ImagePart> Job::MakeImage(std::u16string uri, std::optional<std::u16string> contentType, Bytes content) {
  return Keep(ImagePart::Create(journal_, std::move(uri), std::move(contentType), std::move(content)), false);
}

Ref<ImagePart> Job::AddImage(const Ref<FixedPage>& page, std::u16string uri, std::optional<std::u16string> contentType,
                             Bytes content) {
  // The image is kept by the job but stays out of the reader's sequence. The page must not be
  // null.
  Ref<ImagePart> image = MakeImage(std::move(uri), std::move(contentType), std::move(content));
  page->AddResource(image);
  return image;
}

void Job::SetPrinterName(std::u16string_view name) { bag_->SetString(kPrinterNameKey, name); }

// Only the handle's value is passed on; it is neither duplicated nor closed here, so the caller
// keeps the token open for as long as the job needs it.
void Job::SetUserToken(HANDLE token) { bag_->SetIntPtr(kUserSecurityTokenKey, reinterpret_cast<INT_PTR>(token)); }

Ref<ReadStreamFactory> Job::SetPerUserTicket(std::string_view ticket) {
  Ref<ReadStreamFactory> factory = ReadStreamFactory::Create(journal_, ToBytes(ticket));
  bag_->SetUnknown(kPerUserPrintTicketKey, static_cast<IPrintReadStreamFactory*>(factory.Get()));
  return factory;
}

}  // namespace host::memory
