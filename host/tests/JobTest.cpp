// A whole job built with Job and driven only through the pipeline interfaces, as a filter would.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "host/memory/Job.h"
#include "host/tests/MemoryTestSupport.h"

namespace host::memory {
namespace {

using ::testing::ElementsAre;
using testing::MemoryTest;
using testing::OutBstr;

// Drains the stream in reads of at most five bytes, so longer content is pieced together from
// several calls. The loop ends on the end-of-file flag and not on a short or empty read, and it
// appends just the count reported. EXPECT is used because gtest's ASSERT macros can't return from
// a function that has a result.
std::string ReadAllBytes(IPrintReadStream* stream) {
  std::string bytes;
  BOOL eof = FALSE;
  while (!eof) {
    char buffer[5];
    ULONG read = 0;
    EXPECT_EQ(stream->ReadBytes(buffer, sizeof buffer, &read, &eof), S_OK);
    bytes.append(buffer, read);
  }
  return bytes;
}

// Replaces every HD Photo image of a page by a "JPEG" of reversed bytes and rewrites the
// markup, through the page's interfaces only.
void ReplaceImages(IFixedPage* page, IXpsDocumentConsumer* writer) {
  Ref<IXpsPartIterator> iterator;
  ASSERT_EQ(page->GetXpsPartIterator(iterator.Put()), S_OK);
  std::vector<std::u16string> hdPhotos;
  // This pass just collects names. The page is changed in the later loop, after the walk has
  // ended.
  for (iterator->Reset(); !iterator->IsDone(); iterator->Next()) {
    OutBstr uri;
    Ref<IUnknown> part;
    ASSERT_EQ(iterator->Current(uri.Out(), part.Put()), S_OK);
    Ref<IPartImage> image;
    // A part that refuses the image interface, such as a font, is passed over and stays on the
    // page as it is.
    if (FAILED(part->QueryInterface(IID_IPartImage, image.PutVoid()))) {
      continue;
    }
    OutBstr type;
    ASSERT_EQ(image->GetImageProperties(type.Out()), S_OK);
    if (type.Text() == kHdPhotoContentType) {
      hdPhotos.push_back(uri.Text());
    }
  }
  Ref<IPrintReadStream> markupStream;
  ASSERT_EQ(page->GetStream(markupStream.Put()), S_OK);
  // The markup is edited as one string across all images and written back once at the end.
  std::string markup = ReadAllBytes(markupStream.Get());
  for (const std::u16string& oldName : hdPhotos) {
    Ref<IUnknown> part;
    ASSERT_EQ(page->GetPagePart(oldName.c_str(), part.Put()), S_OK);
    Ref<IPartImage> image;
    ASSERT_EQ(part->QueryInterface(IID_IPartImage, image.PutVoid()), S_OK);
    Ref<IPrintReadStream> stream;
    ASSERT_EQ(image->GetStream(stream.Put()), S_OK);
    std::string bytes = ReadAllBytes(stream.Get());
    // Reversing gives a result a test can predict from the input: "hdphoto" becomes "otohpdh".
    std::string jpeg(bytes.rbegin(), bytes.rend());
    // The old image goes by its own name. The new one has a different name, so setting it would
    // add a second resource and not replace the first.
    ASSERT_EQ(page->DeleteResource(oldName.c_str()), S_OK);

    // Relies on the name ending in a dot and three letters: "/Resources/a.wdp" has 16 characters,
    // the first 12 are kept, and the result is "/Resources/a.jpg".
    std::u16string newName = oldName.substr(0, oldName.size() - 4) + u".jpg";
    Ref<IPartImage> newImage;
    Ref<IPrintWriteStream> write;
    ASSERT_EQ(writer->GetNewEmptyPart(newName.c_str(), IID_IPartImage, newImage.PutVoid(), write.Put()), S_OK);
    ULONG written = 0;
    ASSERT_EQ(write->WriteBytes(jpeg.data(), static_cast<ULONG>(jpeg.size()), &written), S_OK);
    ASSERT_EQ(write->Close(), S_OK);
    // The content type is set after the stream is closed; the whole-job test checks that order in
    // the journal.
    ASSERT_EQ(newImage->SetImageContent(kJpegContentType), S_OK);
    ASSERT_EQ(page->SetPagePart(newImage.Get()), S_OK);

    std::string from = Utf8(oldName);
    std::string to = Utf8(newName);
    // The search resumes behind the inserted text, so a new name that happened to contain the old
    // one would not be replaced over and over.
    for (std::size_t at = markup.find(from); at != std::string::npos; at = markup.find(from, at + to.size())) {
      markup.replace(at, from.size(), to);
    }
  }
  // A page without HD Photo images keeps its markup untouched, with no write stream opened.
  if (!hdPhotos.empty()) {
    Ref<IPrintWriteStream> markupWriter;
    ASSERT_EQ(page->GetWriteStream(markupWriter.Put()), S_OK);
    ASSERT_EQ(markupWriter->WriteBytes(markup.data(), static_cast<ULONG>(markup.size()), nullptr), S_OK);
    // The page takes over the written bytes at Close, so this has to come before the page is sent.
    ASSERT_EQ(markupWriter->Close(), S_OK);
  }
}

// Pulls every part, sends each by kind, and closes the writer.
void RunJob(IInterFilterCommunicator* communicator) {
  Ref<IUnknown> readerObject;
  Ref<IUnknown> writerObject;
  // The communicator hands back plain IUnknown pointers; the provider and consumer interfaces are
  // asked for separately below.
  ASSERT_EQ(communicator->RequestReader(readerObject.PutVoid()), S_OK);
  ASSERT_EQ(communicator->RequestWriter(writerObject.PutVoid()), S_OK);
  Ref<IXpsDocumentProvider> reader;
  Ref<IXpsDocumentConsumer> writer;
  ASSERT_EQ(readerObject->QueryInterface(IID_IXpsDocumentProvider, reader.PutVoid()), S_OK);
  ASSERT_EQ(writerObject->QueryInterface(IID_IXpsDocumentConsumer, writer.PutVoid()), S_OK);
  for (;;) {
    Ref<IUnknown> part;
    ASSERT_EQ(reader->GetXpsPart(part.Put()), S_OK);
    // Success with a null part is how the reader says that the job has no more parts.
    if (!part) {
      break;
    }
    // These are declared inside the loop so that each part's references are dropped before the
    // next part is pulled. The chain below takes the first kind the part answers; a part that
    // answers none of the four is released without being sent.
    Ref<IXpsDocument> document;
    Ref<IFixedDocumentSequence> sequence;
    Ref<IFixedDocument> fixedDocument;
    Ref<IFixedPage> page;
    if (SUCCEEDED(part->QueryInterface(IID_IXpsDocument, document.PutVoid()))) {
      ASSERT_EQ(writer->SendXpsDocument(document.Get()), S_OK);
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocumentSequence, sequence.PutVoid()))) {
      Ref<IPartPrintTicket> ticket;
      Ref<IPrintWriteStream> stream;
      // Every sequence gets a new ticket made by the writer, whatever ticket it had before.
      ASSERT_EQ(writer->GetNewEmptyPart(u"/!VPT/001.xml", IID_IPartPrintTicket, ticket.PutVoid(), stream.Put()),
                S_OK);
      ASSERT_EQ(stream->WriteBytes("<merged/>", 9, nullptr), S_OK);
      ASSERT_EQ(stream->Close(), S_OK);
      // The ticket must be on the sequence before it is sent, since the send hands over the
      // sequence as it stands.
      ASSERT_EQ(sequence->SetPrintTicket(ticket.Get()), S_OK);
      ASSERT_EQ(writer->SendFixedDocumentSequence(sequence.Get()), S_OK);
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocument, fixedDocument.PutVoid()))) {
      ASSERT_EQ(writer->SendFixedDocument(fixedDocument.Get()), S_OK);
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, page.PutVoid()))) {
      // A failed ASSERT in the helper returns from the helper alone, so the page would still be
      // sent afterwards and the job would run on.
      ReplaceImages(page.Get(), writer.Get());
      ASSERT_EQ(writer->SendFixedPage(page.Get()), S_OK);
    }
  }
  writer->CloseSender();
}

class JobTest : public MemoryTest {};

TEST_F(JobTest, AWholeJobRunsThroughTheInterfaces) {
  Job job;
  job.AddXpsDocument();
  Ref<FixedDocumentSequence> sequence = job.AddSequence();
  // This ticket is there to be replaced: the test ends with the writer's "<merged/>" ticket on the
  // sequence.
  sequence->SetTicket(job.MakeTicket(u"/seq_PT.xml", "<own/>"));
  job.AddFixedDocument();
  Ref<FixedPage> page =
      job.AddPage(u"/Documents/1/Pages/1.fpage", "<Path ImageSource=\"/Resources/a.wdp\"/><Glyphs/>");
  job.AddImage(page, u"/Resources/a.wdp", kHdPhotoContentType, ToBytes("hdphoto"));
  // An image that is already JPEG must come through with its name and place kept.
  job.AddImage(page, u"/Resources/b.jpg", kJpegContentType, ToBytes("jpeg"));
  job.AddUnknown();

  RunJob(job.communicator());

  Writer& writer = *job.writer();
  // The unknown part was pulled from the reader but has no label here, because nothing sent it.
  EXPECT_THAT(writer.SentLabels(), ElementsAre("/", "/FixedDocumentSequence.fdseq", "/Documents/1/FixedDocument.fdoc",
                                               "/Documents/1/Pages/1.fpage"));
  EXPECT_EQ(writer.CloseSenderCalls(), 1u);
  EXPECT_EQ(job.reader()->Remaining(), 0u);

  // The sequence carries the writer's new ticket.
  std::vector<NewPart> made = writer.NewParts();
  // One ticket and one image. The sequence is pulled before the page, so the ticket is at index 0
  // and the image at index 1.
  ASSERT_EQ(made.size(), 2u);
  // The stored object is cast down to its class and then to the ticket interface, because an
  // object's base classes can lie at different addresses and the comparison needs the same one on
  // both sides.
  EXPECT_EQ(sequence->Ticket().Get(), static_cast<IPartPrintTicket*>(static_cast<PrintTicketPart*>(made[0].object)));
  EXPECT_EQ(made[0].object->ContentText(), "<merged/>");

  // The page: image replaced in place of the old, markup rewritten.
  EXPECT_EQ(page->ResourceUris(), (std::vector<std::u16string>{u"/Resources/b.jpg", u"/Resources/a.jpg"}));
  EXPECT_EQ(made[1].object->ContentText(), "otohpdh");
  EXPECT_EQ(static_cast<ImagePart*>(made[1].object)->ContentType(), std::u16string(kJpegContentType));
  EXPECT_EQ(page->Markup(), "<Path ImageSource=\"/Resources/a.jpg\"/><Glyphs/>");

  const Journal& journal = *job.journal();
  const std::string pageUri = "/Documents/1/Pages/1.fpage";
  EXPECT_TRUE(journal.Before({"/FixedDocumentSequence.fdseq", "SetPrintTicket"}, {"writer", "SendFixedDocumentSequence"}));
  EXPECT_TRUE(journal.Before({pageUri, "DeleteResource", "/Resources/a.wdp"}, {"writer", "GetNewEmptyPart", "/Resources/a.jpg"}));
  EXPECT_TRUE(journal.Before({"/Resources/a.jpg", "Close"}, {"/Resources/a.jpg", "SetImageContent"}));
  // The Close journaled under the page's name is that of its markup write stream, which comes
  // after the image has been swapped.
  EXPECT_TRUE(journal.Before({pageUri, "SetPagePart"}, {pageUri, "Close"}));
  EXPECT_TRUE(journal.Before({pageUri, "Close"}, {"writer", "SendFixedPage"}));
  EXPECT_TRUE(journal.Before({"writer", "SendFixedPage"}, {"writer", "CloseSender"}));
  EXPECT_EQ(journal.Count({"/Unknown", "QueryInterface"}), 4u) << "asked for the four kinds and dropped";
}

TEST_F(JobTest, PropertyHelpersFillTheBagAsThePipelineWould) {
  Job job;
  job.SetPrinterName(u"Test Printer A");
  // An arbitrary value that is compared but not used as a real handle. It shows that the token
  // passes through the bag as a pointer-sized integer.
  HANDLE token = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(0x1234));
  job.SetUserToken(token);
  Ref<ReadStreamFactory> factory = job.SetPerUserTicket("<user/>");
  IPrintPipelinePropertyBag* bag = job.bag();

  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(bag->GetProperty(kPrinterNameKey, &value), S_OK);
  EXPECT_EQ(FromBstr(value.bstrVal), u"Test Printer A");
  // Clearing frees the string and leaves the variant empty, so the same variable can take the next
  // property.
  VariantClear(&value);

  ASSERT_EQ(bag->GetProperty(kUserSecurityTokenKey, &value), S_OK);
  EXPECT_EQ(value.vt, VT_INT_PTR);
  EXPECT_EQ(reinterpret_cast<HANDLE>(value.intPtrVal), token);
  VariantClear(&value);

  ASSERT_EQ(bag->GetProperty(kPerUserPrintTicketKey, &value), S_OK);
  ASSERT_EQ(value.vt, VT_UNKNOWN);
  Ref<IPrintReadStreamFactory> asked;
  ASSERT_EQ(value.punkVal->QueryInterface(IID_IPrintReadStreamFactory, asked.PutVoid()), S_OK);
  // The QueryInterface above took a reference of its own, so the factory outlives the variant that
  // carried it.
  VariantClear(&value);
  Ref<IPrintReadStream> stream;
  ASSERT_EQ(asked->GetStream(stream.Put()), S_OK);
  EXPECT_EQ(ReadAllBytes(stream.Get()), "<user/>");
}

TEST_F(JobTest, ShareOneJournalAndReleaseEverythingAtTheEnd) {
  // The baseline is taken before the inner scope, so the job and everything made while it runs
  // must be gone when that scope closes.
  long before = LiveObjects();
  {
    Job job;
    Ref<FixedPage> page = job.AddPage(u"/p.fpage", "m");
    // An HD Photo image makes the run below create a replacement part and open streams, so those
    // count in the final check too.
    job.AddImage(page, u"/i.wdp", kHdPhotoContentType, {});
    page->SetTicket(job.MakeTicket(u"/t.xml", "t"));
    EXPECT_EQ(page->GetJournal(), job.journal());
    EXPECT_EQ(job.writer()->GetJournal(), job.journal());
    EXPECT_GT(LiveObjects(), before);
    RunJob(job.communicator());
  }
  EXPECT_EQ(LiveObjects(), before);
}

}  // namespace
}  // namespace host::memory
