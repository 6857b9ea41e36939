// The reader, the writer, the property bag, the communicator and the manager control.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "host/memory/Job.h"
#include "host/memory/ProgressReport.h"
#include "host/tests/MemoryTestSupport.h"

namespace host::memory {
namespace {

using ::testing::ElementsAre;
using testing::MemoryTest;
using testing::OutBstr;

class ReaderTest : public MemoryTest {};

// Four calls for two parts show that the end of the sequence is an S_OK answer with a null part,
// not an error code. A caller has to test the pointer to know when to stop.
TEST_F(ReaderTest, YieldsThePartsInOrderThenNullForever) {
  auto journal = std::make_shared<Journal>();
  Ref<XpsDocument> document = XpsDocument::Create(journal);
  Ref<FixedPage> page = FixedPage::Create(journal, u"/p1.fpage");
  Ref<Reader> reader = Reader::Create(journal);
  reader->Add(document);
  reader->Add(page);

  // Raw pointers are enough here: `part` drops its reference at the end of each round, but
  // `document` and `page` keep the objects alive for the comparison.
  std::vector<IUnknown*> delivered;
  for (int i = 0; i < 4; ++i) {
    Ref<IUnknown> part;
    ASSERT_EQ(reader->GetXpsPart(part.Put()), S_OK);
    delivered.push_back(part.Get());
  }
  EXPECT_THAT(delivered, ElementsAre(document->Unknown(), page->Unknown(), nullptr, nullptr));
  // Only real parts are counted, so four calls give 2. The two null answers still leave an "(end)"
  // line each in the journal.
  EXPECT_EQ(reader->Delivered(), 2u);
  EXPECT_THAT(journal->Lines({"reader", ""}),
              ElementsAre("reader.GetXpsPart() [/] -> 0x00000000", "reader.GetXpsPart() [/p1.fpage] -> 0x00000000",
                          "reader.GetXpsPart() [(end)] -> 0x00000000", "reader.GetXpsPart() [(end)] -> 0x00000000"));
  EXPECT_EQ(reader->GetXpsPart(nullptr), E_POINTER);
}

TEST_F(ReaderTest, HandsOverItsReferenceAndKeepsNothing) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p1.fpage");
  Ref<Reader> reader = Reader::Create(nullptr, {Ref<IUnknown>(page->Unknown())});
  // One reference belongs to `page` and one to the reader's queue.
  EXPECT_EQ(page->References(), 2);
  // A raw pointer is used instead of a Ref so that the reference handed over stays visible in the
  // counts and is released by hand.
  IUnknown* part = nullptr;
  ASSERT_EQ(reader->GetXpsPart(&part), S_OK);
  // The count stays at 2 because the reader's reference moves to the caller. Had the reader added
  // one and kept its own, this would be 3 and the last check would fail.
  EXPECT_EQ(page->References(), 2) << "the caller now owns the reader's reference";
  part->Release();
  EXPECT_EQ(page->References(), 1);
}

TEST_F(ReaderTest, ASwitchedFailureKeepsThePartForTheNextCall) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p1.fpage");
  Ref<Reader> reader = Reader::Create(nullptr, {Ref<IUnknown>(page->Unknown())});
  // The switch fails the first call only. That call must not take the page off the queue, so the
  // second call still delivers it.
  reader->Switches().FailNthCall("GetXpsPart", 1, E_FAIL);
  Ref<IUnknown> part;
  EXPECT_EQ(reader->GetXpsPart(part.Put()), E_FAIL);
  EXPECT_EQ(part.Get(), nullptr);
  EXPECT_EQ(reader->GetXpsPart(part.Put()), S_OK);
  EXPECT_EQ(part.Get(), page->Unknown());
}

TEST_F(ReaderTest, ReleasingTheReaderReleasesWhatItStillHolds) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p1.fpage");
  Ref<Reader> reader = Reader::Create(nullptr, {Ref<IUnknown>(page->Unknown())});
  // Dropping the only Ref destroys the reader while the page is still undelivered, which has to
  // bring the count from 2 back to 1.
  reader = nullptr;
  EXPECT_EQ(page->References(), 1);
}

class WriterTest : public MemoryTest {};

TEST_F(WriterTest, RecordsEverySendInOrderWithItsKind) {
  // The job builds each part and also keeps it and queues it in its reader, which is why the
  // reference count at the end of this test is higher than the sends alone explain.
  Job job;
  Ref<XpsDocument> document = job.AddXpsDocument();
  Ref<FixedDocumentSequence> sequence = job.AddSequence();
  Ref<FixedDocument> fixedDocument = job.AddFixedDocument();
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage");
  Ref<DiscardControlPart> discard = job.AddDiscardControl();
  Writer& writer = *job.writer();

  ASSERT_EQ(writer.SendXpsDocument(document.Get()), S_OK);
  ASSERT_EQ(writer.SendFixedDocumentSequence(sequence.Get()), S_OK);
  ASSERT_EQ(writer.SendFixedDocument(fixedDocument.Get()), S_OK);
  ASSERT_EQ(writer.SendFixedPage(page.Get()), S_OK);
  // The discard control goes through the untyped send, so its kind is recorded as XpsUnknown and
  // it is told apart by its label.
  ASSERT_EQ(writer.SendXpsUnknown(discard->Unknown()), S_OK);

  std::vector<SentPart> sent = writer.Sent();
  ASSERT_EQ(sent.size(), 5u);
  std::vector<SendKind> kinds;
  for (const SentPart& part : sent) {
    kinds.push_back(part.kind);
  }
  EXPECT_THAT(kinds, ElementsAre(SendKind::XpsDocument, SendKind::FixedDocumentSequence, SendKind::FixedDocument,
                                 SendKind::FixedPage, SendKind::XpsUnknown));
  EXPECT_THAT(writer.SentLabels(), ElementsAre("/", "/FixedDocumentSequence.fdseq",
                                               "/Documents/1/FixedDocument.fdoc", "/p1.fpage", "/DiscardControl.xml"));
  // The cast goes through IFixedPage to name one particular IUnknown base, so that the comparison
  // is between the same interface pointers.
  EXPECT_EQ(sent[3].part.Get(), static_cast<IUnknown*>(static_cast<IFixedPage*>(page.Get())));
  EXPECT_EQ(sent[3].object, static_cast<PartObject*>(page.Get()));
  // The entries of `sent` hold references of their own. They must go before the count is read, or
  // the page would show one more than the four holders named below.
  sent.clear();
  EXPECT_EQ(page->References(), 4) << "the test, the job, the reader and the writer";
}

TEST_F(WriterTest, NoSendAfterCloseSenderAndNoNullSend) {
  Job job;
  Ref<FixedPage> page = job.AddPage(u"/p1.fpage");
  Writer& writer = *job.writer();
  // The null send is tried while the sender is still open, so E_POINTER can't be confused with the
  // E_UNEXPECTED that a closed sender gives.
  EXPECT_EQ(writer.SendFixedPage(nullptr), E_POINTER);
  ASSERT_EQ(writer.CloseSender(), S_OK);
  EXPECT_EQ(writer.SendFixedPage(page.Get()), E_UNEXPECTED);
  // Closing twice is allowed and both calls are counted, giving 2. Neither the null send nor the
  // late one leaves an entry in Sent().
  EXPECT_EQ(writer.CloseSender(), S_OK);
  EXPECT_TRUE(writer.Sent().empty());
  EXPECT_EQ(writer.CloseSenderCalls(), 2u);
}

TEST_F(WriterTest, NewEmptyPartsByInterface) {
  Job job;
  Writer& writer = *job.writer();

  // The requested IID decides what kind of part is made, and the part comes back through that same
  // interface together with the stream that fills it.
  Ref<IPartPrintTicket> ticket;
  Ref<IPrintWriteStream> ticketStream;
  ASSERT_EQ(writer.GetNewEmptyPart(u"/!VPT/001_X.xml", IID_IPartPrintTicket, ticket.PutVoid(), ticketStream.Put()),
            S_OK);
  ASSERT_NE(ticket.Get(), nullptr);
  ASSERT_NE(ticketStream.Get(), nullptr);
  OutBstr uri;
  ASSERT_EQ(ticket->GetUri(uri.Out()), S_OK);
  EXPECT_EQ(uri.Text(), u"/!VPT/001_X.xml");

  Ref<IPartImage> image;
  Ref<IPrintWriteStream> imageStream;
  ASSERT_EQ(writer.GetNewEmptyPart(u"/r/a.jpg", IID_IPartImage, image.PutVoid(), imageStream.Put()), S_OK);
  OutBstr type;
  ASSERT_EQ(image->GetImageProperties(type.Out()), S_OK);
  EXPECT_EQ(type.Get(), nullptr) << "a new image has no content type until it is set";

  struct Row {
    const char* name;
    const IID* iid;
  };
  // IPartBase and IUnknown are refused because they don't say which kind of part to make.
  // IFixedPage is refused too: it names a kind, but not one that this call creates.
  const Row refused[] = {{"page", &IID_IFixedPage}, {"base", &IID_IPartBase}, {"unknown", &IID_IUnknown}};
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    // Both out pointers start at a junk value that is never dereferenced. Finding null afterwards
    // proves that the failing call wrote to them, which a null start could not show.
    void* part = reinterpret_cast<void*>(0x1);
    IPrintWriteStream* stream = reinterpret_cast<IPrintWriteStream*>(0x1);
    EXPECT_EQ(writer.GetNewEmptyPart(u"/x", *row.iid, &part, &stream), E_NOINTERFACE);
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(stream, nullptr);
  }
  void* part = nullptr;
  IPrintWriteStream* stream = nullptr;
  // Each argument is null in turn while the other two are valid, so each check is exercised by
  // itself.
  EXPECT_EQ(writer.GetNewEmptyPart(nullptr, IID_IPartImage, &part, &stream), E_POINTER);
  EXPECT_EQ(writer.GetNewEmptyPart(u"/x", IID_IPartImage, nullptr, &stream), E_POINTER);
  EXPECT_EQ(writer.GetNewEmptyPart(u"/x", IID_IPartImage, &part, nullptr), E_POINTER);

  // Only the two successful calls are recorded, in call order. The three refused kinds and the
  // three null arguments add nothing.
  std::vector<NewPart> made = writer.NewParts();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].uri, u"/!VPT/001_X.xml");
  EXPECT_TRUE(IsEqualIID(made[0].kind, IID_IPartPrintTicket));
  EXPECT_EQ(made[1].uri, u"/r/a.jpg");
  EXPECT_EQ(made[1].part.Get(), static_cast<IUnknown*>(image.Get()));
  EXPECT_EQ(job.journal()->Count({"writer", "GetNewEmptyPart", "/r/a.jpg"}), 1u);
}

TEST_F(WriterTest, NewPartsContentArrivesAtClose) {
  Job job;
  Ref<IPartPrintTicket> ticket;
  Ref<IPrintWriteStream> stream;
  ASSERT_EQ(job.writer()->GetNewEmptyPart(u"/t.xml", IID_IPartPrintTicket, ticket.PutVoid(), stream.Put()), S_OK);
  ASSERT_EQ(stream->WriteBytes("<ticket", 7, nullptr), S_OK);
  ASSERT_EQ(stream->WriteBytes("/>", 2, nullptr), S_OK);
  // NewParts() returns a temporary here, yet the raw pointer outlives it because `ticket` still
  // holds a reference to the part.
  PartObject* object = job.writer()->NewParts()[0].object;
  // Written bytes stay with the stream until Close, so the part is still empty after two
  // successful writes. Close then delivers all 7 + 2 = 9 bytes at once.
  EXPECT_EQ(object->ContentText(), "");
  ASSERT_EQ(stream->Close(), S_OK);
  EXPECT_EQ(object->ContentText(), "<ticket/>");
  EXPECT_TRUE(job.writer()->NewParts()[0].stream->IsClosed());

  // Read back through the part's own stream.
  Ref<IPrintReadStream> read;
  ASSERT_EQ(ticket->GetStream(read.Put()), S_OK);
  char buffer[32];
  ULONG count = 0;
  BOOL eof = FALSE;
  // The buffer takes 32 bytes and the part has 9, so one read returns everything and already sets
  // eof. No further empty read is needed to find the end.
  ASSERT_EQ(read->ReadBytes(buffer, sizeof buffer, &count, &eof), S_OK);
  EXPECT_EQ(std::string(buffer, count), "<ticket/>");
  EXPECT_TRUE(eof);
  EXPECT_THAT(job.journal()->Lines({"/t.xml", ""}),
              ElementsAre("/t.xml.WriteBytes(7) [7] -> 0x00000000", "/t.xml.WriteBytes(2) [2] -> 0x00000000",
                          "/t.xml.Close() [9] -> 0x00000000", "/t.xml.GetStream() [9 bytes] -> 0x00000000",
                          "/t.xml.ReadBytes(32) [9, eof] -> 0x00000000"));
}

TEST_F(WriterTest, NewPartSwitchesAndWriteOptionsApplyToEveryNewPart) {
  Job job;
  Writer& writer = *job.writer();
  // The switches are shared by all the parts this writer makes, so calls are counted across them:
  // the write on the first stream is call 1 and the write on the second is call 2, which fails.
  writer.NewPartSwitches().FailNthCall("WriteBytes", 2, E_ACCESSDENIED);
  writer.NewPartSwitches().FailNthCall("SetImageContent", 1, E_FAIL);
  // At most 3 bytes are accepted per write. Offering 5 therefore succeeds with `written` at 3, and
  // a caller has to look at that count and not just at the result.
  writer.SetNewPartWriteOptions({3});

  Ref<IPartImage> first;
  Ref<IPrintWriteStream> firstStream;
  Ref<IPartImage> second;
  Ref<IPrintWriteStream> secondStream;
  ASSERT_EQ(writer.GetNewEmptyPart(u"/a.jpg", IID_IPartImage, first.PutVoid(), firstStream.Put()), S_OK);
  ASSERT_EQ(writer.GetNewEmptyPart(u"/b.jpg", IID_IPartImage, second.PutVoid(), secondStream.Put()), S_OK);
  ULONG written = 0;
  EXPECT_EQ(firstStream->WriteBytes("12345", 5, &written), S_OK);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(secondStream->WriteBytes("12345", 5, &written), E_ACCESSDENIED);
  // This is the first SetImageContent over all new parts, so it fails. The same call on the second
  // part is number 2 and passes.
  EXPECT_EQ(first->SetImageContent(kJpegContentType), E_FAIL);
  EXPECT_EQ(second->SetImageContent(kJpegContentType), S_OK);
}

TEST_F(WriterTest, ASwitchedGetNewEmptyPartMakesNothing) {
  Job job;
  job.writer()->Switches().FailNthCall("GetNewEmptyPart", 1, E_OUTOFMEMORY);
  void* part = nullptr;
  IPrintWriteStream* stream = nullptr;
  EXPECT_EQ(job.writer()->GetNewEmptyPart(u"/t.xml", IID_IPartPrintTicket, &part, &stream), E_OUTOFMEMORY);
  EXPECT_EQ(part, nullptr);
  EXPECT_EQ(stream, nullptr);
  EXPECT_TRUE(job.writer()->NewParts().empty());
  // The live count shows that no part object is left behind, beyond the out pointers and
  // NewParts() being empty.
  EXPECT_EQ(PrintTicketPart::LiveInstances(), 0);
}

class PropertyBagTest : public MemoryTest {};

TEST_F(PropertyBagTest, GetPropertyCopiesABstrTheCallerOwns) {
  Ref<PropertyBag> bag = PropertyBag::Create(nullptr);
  bag->SetString(kPrinterNameKey, u"Printer A");
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(bag->GetProperty(kPrinterNameKey, &value), S_OK);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(FromBstr(value.bstrVal), u"Printer A");
  // The pointer is kept only to compare addresses with the second copy.
  BSTR first = value.bstrVal;

  VARIANT again;
  VariantInit(&again);
  ASSERT_EQ(bag->GetProperty(kPrinterNameKey, &again), S_OK);
  EXPECT_NE(again.bstrVal, first) << "each caller gets a copy of its own";
  // The first copy is freed before the second is read. If both variants shared one string, the
  // next check would read freed memory.
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(FromBstr(again.bstrVal), u"Printer A");
  EXPECT_EQ(VariantClear(&again), S_OK);
}

TEST_F(PropertyBagTest, StringsKeepEmbeddedNulsAndNullStrings) {
  Ref<PropertyBag> bag = PropertyBag::Create(nullptr);
  // The length is given explicitly because a view built from the bare literal would stop at the
  // first NUL and hold 2 characters, not 5.
  bag->SetString(u"embedded", std::u16string_view(u"ab\0cd", 5));
  bag->SetNullString(u"null");
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(bag->GetProperty(u"embedded", &value), S_OK);
  EXPECT_EQ(SysStringLen(value.bstrVal), 5u);
  VariantClear(&value);
  // A null string is a stored value: the call succeeds with type VT_BSTR and a null pointer. A
  // missing name gives an error instead, so the two cases stay distinct.
  ASSERT_EQ(bag->GetProperty(u"null", &value), S_OK);
  EXPECT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(value.bstrVal, nullptr);
  VariantClear(&value);
}

TEST_F(PropertyBagTest, InterfaceMembersCountReferences) {
  Ref<ReadStreamFactory> factory = ReadStreamFactory::Create(nullptr, ToBytes("<t/>"));
  Ref<PropertyBag> bag = PropertyBag::Create(nullptr);
  bag->SetUnknown(kPerUserPrintTicketKey, factory.Get());
  EXPECT_EQ(factory->References(), 2) << "the bag holds one reference";

  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(bag->GetProperty(kPerUserPrintTicketKey, &value), S_OK);
  ASSERT_EQ(value.vt, VT_UNKNOWN);
  EXPECT_EQ(value.punkVal, static_cast<IUnknown*>(static_cast<IPrintReadStreamFactory*>(factory.Get())));
  // The three holders are the test, the bag and the variant. VariantClear gives back the variant's
  // reference, returning the count to 2.
  EXPECT_EQ(factory->References(), 3);
  VariantClear(&value);
  EXPECT_EQ(factory->References(), 2);

  // Replacing and deleting give the bag's reference back.
  ProgressReport* progressRaw = nullptr;
  {
    Ref<ProgressReport> progress = ProgressReport::Create(nullptr);
    // The raw pointer outlives the Ref in this block, so the bag is left as the only holder. It
    // may be used only until the property is deleted, which destroys the object; after that the
    // test looks at the live count instead.
    progressRaw = progress.Get();
    bag->SetUnknown(kPerUserPrintTicketKey, progress.Get());
  }
  EXPECT_EQ(factory->References(), 1);
  EXPECT_EQ(progressRaw->References(), 1);
  EXPECT_TRUE(bag->DeleteProperty(kPerUserPrintTicketKey));
  EXPECT_EQ(ProgressReport::LiveInstances(), 0);
  // Nothing is stored under the name any more, so a second delete reports false.
  EXPECT_FALSE(bag->DeleteProperty(kPerUserPrintTicketKey));
  EXPECT_FALSE(bag->Has(kPerUserPrintTicketKey));
}

TEST_F(PropertyBagTest, AddPropertyStoresACopyAndReplacesByName) {
  auto journal = std::make_shared<Journal>();
  Ref<PropertyBag> bag = PropertyBag::Create(journal);
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(u"first");
  ASSERT_EQ(bag->AddProperty(u"Name", &value), S_OK);
  VariantClear(&value);  // the bag's copy is its own

  // VariantClear left the variant empty, so it can be filled again with another type. Adding under
  // the same name replaces both type and value, and the size stays 1.
  value.vt = VT_I4;
  value.lVal = 7;
  ASSERT_EQ(bag->AddProperty(u"Name", &value), S_OK);
  EXPECT_EQ(bag->Size(), 1u);
  VARIANT got;
  VariantInit(&got);
  ASSERT_EQ(bag->GetProperty(u"Name", &got), S_OK);
  EXPECT_EQ(got.vt, VT_I4);
  EXPECT_EQ(got.lVal, 7);
  EXPECT_EQ(bag->AddProperty(nullptr, &value), E_POINTER);
  EXPECT_EQ(bag->AddProperty(u"x", nullptr), E_POINTER);
  // Failed calls are journalled too. The vt numbers are the variant types, 8 for VT_BSTR and 3 for
  // VT_I4, and 0x80004003 is E_POINTER.
  EXPECT_THAT(journal->Lines({"bag", "AddProperty"}),
              ElementsAre("bag.AddProperty(Name) [vt=8] -> 0x00000000", "bag.AddProperty(Name) [vt=3] -> 0x00000000",
                          "bag.AddProperty((null)) -> 0x80004003", "bag.AddProperty(x) -> 0x80004003"));
}

TEST_F(PropertyBagTest, MissingNamesAndSwitchedFailuresLeaveTheVariantAsItWas) {
  Ref<PropertyBag> bag = PropertyBag::Create(nullptr);
  bag->SetInt32(kPrintJobIdKey, 12);
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(bag->GetProperty(u"printerName", &value), HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
      << "names compare exactly";
  EXPECT_EQ(value.vt, VT_EMPTY);
  // A GetProperty call has already been made above, yet "1" hits the next one: the count starts
  // when the switch is set, not when the bag is created.
  bag->Switches().FailNthCall("GetProperty", 1, E_ACCESSDENIED);
  EXPECT_EQ(bag->GetProperty(kPrintJobIdKey, &value), E_ACCESSDENIED);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(bag->GetProperty(kPrintJobIdKey, nullptr), E_POINTER);
  // DeleteProperty returns a bool, so a switched failure shows only as false. Has() is needed to
  // see that the property is still there.
  bag->Switches().FailNthCall("DeleteProperty", 1, E_FAIL);
  EXPECT_FALSE(bag->DeleteProperty(kPrintJobIdKey));
  EXPECT_TRUE(bag->Has(kPrintJobIdKey));
}

TEST_F(PropertyBagTest, GetPropertyClearsWhatTheCallersVariantHeld) {
  Ref<PropertyBag> bag = PropertyBag::Create(nullptr);
  bag->SetInt32(kPrintJobIdKey, 5);
  Ref<ProgressReport> progress = ProgressReport::Create(nullptr);
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = progress.Get();
  // A variant owns a reference to the object it holds, so one is added by hand to match.
  // GetProperty must release it before storing the integer; merely overwriting the variant would
  // leave the count at 2.
  progress->AddRef();
  ASSERT_EQ(bag->GetProperty(kPrintJobIdKey, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(progress->References(), 1);
}

TEST_F(PropertyBagTest, IsSafeToUseFromManyThreads) {
  Ref<PropertyBag> bag = PropertyBag::Create(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The bag is
    // captured by reference, so the threads must be joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        bag->SetString(u"shared", t % 2 ? u"odd" : u"even");
        VARIANT value;
        VariantInit(&value);
        // Another thread may delete the property between this thread's set and get, so a failure
        // is acceptable. What must hold is that a successful read gives one whole string, never a
        // mixture.
        if (SUCCEEDED(bag->GetProperty(u"shared", &value))) {
          std::u16string text = FromBstr(value.bstrVal);
          EXPECT_TRUE(text == u"odd" || text == u"even");
        }
        // This also runs after a failed read, where the variant is still empty and clearing it
        // does nothing.
        VariantClear(&value);
        bag->DeleteProperty(u"shared");
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

class CommunicatorTest : public MemoryTest {};

TEST_F(CommunicatorTest, HandsOutWhatItWasGivenWithOneReference) {
  Job job;
  Communicator& communicator = *job.communicator();
  Ref<IUnknown> reader;
  ASSERT_EQ(communicator.RequestReader(reader.PutVoid()), S_OK);
  Ref<IXpsDocumentProvider> provider;
  // The communicator hands out an untyped pointer, so the caller has to ask for the interface it
  // needs. The result must be the job's own reader and not a copy or wrapper.
  ASSERT_EQ(reader->QueryInterface(IID_IXpsDocumentProvider, provider.PutVoid()), S_OK);
  EXPECT_EQ(provider.Get(), static_cast<IXpsDocumentProvider*>(job.reader()));
  Ref<IUnknown> writer;
  ASSERT_EQ(communicator.RequestWriter(writer.PutVoid()), S_OK);
  Ref<IXpsDocumentConsumer> consumer;
  ASSERT_EQ(writer->QueryInterface(IID_IXpsDocumentConsumer, consumer.PutVoid()), S_OK);
  EXPECT_EQ(job.writer()->References(), 4) << "the job, the communicator, and the two the test holds";
  EXPECT_EQ(communicator.RequestReader(nullptr), E_POINTER);
}

TEST_F(CommunicatorTest, NullOrWrongObjectsAndFailures) {
  Job job;
  Communicator& communicator = *job.communicator();
  // With no reader set, the request still succeeds and yields null, so S_OK alone doesn't tell a
  // caller that it has a reader.
  communicator.SetReader(nullptr);
  void* reader = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(communicator.RequestReader(&reader), S_OK);
  EXPECT_EQ(reader, nullptr);

  // The communicator passes on any object without checking it. A wrong one comes to light only
  // when the caller queries it for the consumer interface.
  Ref<UnknownPart> stranger = UnknownPart::Create(job.journal(), u"/stranger");
  communicator.SetWriter(Ref<IUnknown>(stranger->Unknown()));
  Ref<IUnknown> writer;
  ASSERT_EQ(communicator.RequestWriter(writer.PutVoid()), S_OK);
  Ref<IXpsDocumentConsumer> consumer;
  EXPECT_EQ(writer->QueryInterface(IID_IXpsDocumentConsumer, consumer.PutVoid()), E_NOINTERFACE);

  communicator.Switches().FailNthCall("RequestWriter", 1, E_ACCESSDENIED);
  // `writer` held the stranger from the earlier request, and after the failed call it must be null
  // instead of still pointing there.
  EXPECT_EQ(communicator.RequestWriter(writer.PutVoid()), E_ACCESSDENIED);
  EXPECT_EQ(writer.Get(), nullptr);
  EXPECT_THAT(job.journal()->Lines({"communicator", ""}),
              ElementsAre("communicator.RequestReader() [(null)] -> 0x00000000",
                          "communicator.RequestWriter() [/stranger] -> 0x00000000",
                          "communicator.RequestWriter() -> 0x80070005"));
}

class ManagerControlTest : public MemoryTest {};

TEST_F(ManagerControlTest, RecordsShutdownReasonsEvenWhenTheCallFails) {
  auto journal = std::make_shared<Journal>();
  Ref<ManagerControl> control = ManagerControl::Create(journal);
  // The probe stands in for an error object: it is created to answer for IImgErrorInfo, and the
  // control only has to note whether one was passed.
  Ref<ProbePart> errorInfo = ProbePart::Create(journal, u"errorinfo", {IID_IImgErrorInfo});
  control->Switches().FailNthCall("RequestShutdown", 2, E_FAIL);
  EXPECT_EQ(control->RequestShutdown(HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED), nullptr), S_OK);
  EXPECT_EQ(control->RequestShutdown(HRESULT_FROM_WIN32(ERROR_PRINT_JOB_RESTART_REQUIRED), errorInfo.Get()), E_FAIL);
  EXPECT_EQ(control->FilterFinished(), S_OK);
  // The second reason is listed although its call returned E_FAIL, so the control records the
  // reason regardless of the switched result.
  EXPECT_THAT(control->ShutdownReasons(),
              ElementsAre(HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED), HRESULT_FROM_WIN32(ERROR_PRINT_JOB_RESTART_REQUIRED)));
  EXPECT_EQ(control->FilterFinishedCalls(), 1u);
  // HRESULT_FROM_WIN32 puts 0x8007 above the Win32 code: ERROR_PRINT_CANCELLED is 63, or 0x3F,
  // giving 0x8007003F, and ERROR_PRINT_JOB_RESTART_REQUIRED is 3020, or 0xBCC, giving 0x80070BCC.
  EXPECT_THAT(journal->Lines({"control", ""}),
              ElementsAre("control.RequestShutdown(0x8007003F, no error info) -> 0x00000000",
                          "control.RequestShutdown(0x80070BCC, error info) -> 0x80004005",
                          "control.FilterFinished() -> 0x00000000"));
}

TEST_F(ManagerControlTest, ProgressReportRecordsUpdates) {
  Ref<ProgressReport> progress = ProgressReport::Create(nullptr);
  EXPECT_EQ(progress->ReportProgress(XpsJob_FixedPageAdded), S_OK);
  EXPECT_THAT(progress->Updates(), ElementsAre(XpsJob_FixedPageAdded));
  // The query confirms that the object can also be reached through the pipeline's interface, as a
  // caller holding only an IUnknown from a property bag would do.
  Ref<IPrintPipelineProgressReport> asked;
  EXPECT_EQ(progress->QueryInterface(IID_IPrintPipelineProgressReport, asked.PutVoid()), S_OK);
}

}  // namespace
}  // namespace host::memory
