// The parts: which interfaces each answers, tickets, a page's resources and markup, images,
// discard control, thumbnails and the probe part.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "host/memory/Job.h"
#include "host/memory/PartIterator.h"
#include "host/memory/ThumbnailPart.h"
#include "host/tests/MemoryTestSupport.h"

namespace host::memory {
namespace {

using ::testing::ElementsAre;
using testing::MemoryTest;
using testing::OutBstr;

// Checks the parts through the interfaces a caller sees: which IIDs each one answers, how its
// references are counted, and what its getters, setters and streams return. This array is the list
// Answered goes through, so the names it collects come in the array's order and the expected lists
// must keep to it. Later tests create parts directly or through a Job, change tickets, resources,
// markup or loaders, and compare results, out-parameters and journal lines. Each fixture inherits
// the live-object check, so a reference that is not given back fails a test even where no line
// asserts it.
const IID* const kProbedIids[] = {
    &IID_IUnknown,          &IID_IPartBase,         &IID_IXpsDocument,     &IID_IFixedDocumentSequence,
    &IID_IFixedDocument,    &IID_IFixedPage,        &IID_IPartImage,       &IID_IPartPrintTicket,
    &IID_IPartDiscardControl, &IID_IPartFont,       &IID_IPartColorProfile, &IID_IPartResourceDictionary,
    &IID_IPartThumbnail,    &IID_IXpsPartIterator,  &IID_IPrintReadStream, &IID_IXpsDocumentProvider,
    &IID_IXpsRasterizationFactory, &IID_IImgErrorInfo,
};

// Asks the part for each probed interface in turn and returns the names of those it answers,
// checking on the way that every refusal is a proper one.
std::vector<std::string> Answered(IUnknown* part) {
  std::vector<std::string> answered;
  for (const IID* iid : kProbedIids) {
    // Starts as a value that is not null, so that a refusal has to write the null itself to pass.
    void* object = reinterpret_cast<void*>(0x1);
    HRESULT hr = part->QueryInterface(*iid, &object);
    if (SUCCEEDED(hr)) {
      EXPECT_NE(object, nullptr);
      answered.push_back(IidName(*iid));
      // A successful QueryInterface added a reference, which is given back here; without that the
      // part would outlive the test.
      static_cast<IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(hr, E_NOINTERFACE) << IidName(*iid);
      EXPECT_EQ(object, nullptr) << IidName(*iid);
    }
  }
  return answered;
}

class PartInterfacesTest : public MemoryTest {};

TEST_F(PartInterfacesTest, EachPartAnswersExactlyItsInterfaces) {
  auto journal = std::make_shared<Journal>();
  struct Row {
    const char* name;
    // Holds a reference of its own: the Ref that Create returns is a temporary and is gone once
    // the row is built.
    Ref<IUnknown> part;
    std::vector<std::string> answered;
  };
  // The document and the unknown part do not answer IID_IPartBase, so neither has a name to ask
  // for. A probe answers IID_IUnknown and just the interfaces it was given.
  const Row rows[] = {
      {"document", Ref<IUnknown>(XpsDocument::Create(journal)->Unknown()), {"IID_IUnknown", "IID_IXpsDocument"}},
      {"sequence",
       Ref<IUnknown>(FixedDocumentSequence::Create(journal, u"/s")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IFixedDocumentSequence"}},
      {"fixed document",
       Ref<IUnknown>(FixedDocument::Create(journal, u"/d")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IFixedDocument"}},
      {"page",
       Ref<IUnknown>(FixedPage::Create(journal, u"/p")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IFixedPage"}},
      {"image",
       Ref<IUnknown>(ImagePart::Create(journal, u"/i", kJpegContentType)->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IPartImage"}},
      {"ticket",
       Ref<IUnknown>(PrintTicketPart::Create(journal, u"/t")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IPartPrintTicket"}},
      {"discard control",
       Ref<IUnknown>(DiscardControlPart::Create(journal, u"/dc")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IPartDiscardControl"}},
      {"font", Ref<IUnknown>(FontPart::Create(journal, u"/f")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IPartFont"}},
      {"colour profile",
       Ref<IUnknown>(ColorProfilePart::Create(journal, u"/c")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IPartColorProfile"}},
      {"resource dictionary",
       Ref<IUnknown>(ResourceDictionaryPart::Create(journal, u"/r")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IPartResourceDictionary"}},
      {"thumbnail",
       Ref<IUnknown>(ThumbnailPart::Create(journal, u"/th")->Unknown()),
       {"IID_IUnknown", "IID_IPartBase", "IID_IPartThumbnail"}},
      {"unknown", Ref<IUnknown>(UnknownPart::Create(journal, u"/u")->Unknown()), {"IID_IUnknown"}},
      {"probe: document and page",
       Ref<IUnknown>(ProbePart::Create(journal, u"/pr1", {IID_IXpsDocument, IID_IFixedPage})->Unknown()),
       {"IID_IUnknown", "IID_IXpsDocument", "IID_IFixedPage"}},
      {"probe: nothing", Ref<IUnknown>(ProbePart::Create(journal, u"/pr2", {})->Unknown()), {"IID_IUnknown"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Answered(row.part.Get()), row.answered);
    // A null out-pointer is refused with E_POINTER even for IID_IUnknown, which each of these
    // parts answers.
    EXPECT_EQ(row.part->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  }
}

TEST_F(PartInterfacesTest, QueryInterfaceGivesOneIdentityAndOneMoreReference) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p");
  Ref<IUnknown> unknown;
  Ref<IFixedPage> asPage;
  Ref<IPartBase> asBase;
  ASSERT_EQ(page->QueryInterface(IID_IUnknown, unknown.PutVoid()), S_OK);
  ASSERT_EQ(page->QueryInterface(IID_IFixedPage, asPage.PutVoid()), S_OK);
  // Asked through the IUnknown pointer rather than the page, since every interface of an object
  // must lead to the others.
  ASSERT_EQ(unknown->QueryInterface(IID_IPartBase, asBase.PutVoid()), S_OK);
  // COM tells objects apart by their IUnknown pointer, so each way of asking for it must give the
  // same address.
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(page->Unknown()));
  // Compared after a cast to the interface, since a base class may lie at another address than the
  // object itself.
  EXPECT_EQ(asPage.Get(), static_cast<IFixedPage*>(page.Get()));
  // One reference is the test's own page and three come from the queries.
  EXPECT_EQ(page->References(), 4);
  unknown = nullptr;
  asPage = nullptr;
  asBase = nullptr;
  EXPECT_EQ(page->References(), 1);
  EXPECT_EQ(FixedPage::LiveInstances(), 1);
  // Giving up the last reference destroys the page, so the count of live pages drops from 1 to 0.
  page = nullptr;
  EXPECT_EQ(FixedPage::LiveInstances(), 0);
}

TEST_F(PartInterfacesTest, ProbePartJournalsWhatItIsAskedForAndItsInterfacesWork) {
  Job job;
  // The probe claims to be a document and a page at once, which none of the ordinary parts does.
  Ref<ProbePart> probe = job.AddProbe(u"/odd", {IID_IFixedDocument, IID_IFixedPage});
  Ref<ImagePart> image = job.MakeImage(u"/a.wdp", kHdPhotoContentType, {});
  probe->AddResource(image);
  probe->SetMarkup("<FixedPage/>");

  Ref<IXpsDocument> document;
  EXPECT_EQ(probe->QueryInterface(IID_IXpsDocument, document.PutVoid()), E_NOINTERFACE);
  Ref<IFixedDocument> fixedDocument;
  EXPECT_EQ(probe->QueryInterface(IID_IFixedDocument, fixedDocument.PutVoid()), S_OK);
  Ref<IFixedPage> page;
  ASSERT_EQ(probe->QueryInterface(IID_IFixedPage, page.PutVoid()), S_OK);

  // The refused question is kept along with the two answered ones, in the order they were asked.
  EXPECT_EQ(probe->AskedFor().size(), 3u);
  EXPECT_TRUE(IsEqualIID(probe->AskedFor()[0], IID_IXpsDocument));
  EXPECT_THAT(job.journal()->Lines({"/odd", "QueryInterface"}, true),
              ElementsAre("/odd.QueryInterface(IID_IXpsDocument) -> 0x80004002",
                          "/odd.QueryInterface(IID_IFixedDocument) -> 0x00000000",
                          "/odd.QueryInterface(IID_IFixedPage) -> 0x00000000"));

  // The page interface behaves as a page.
  Ref<IUnknown> resource;
  EXPECT_EQ(page->GetPagePart(u"/a.wdp", resource.Put()), S_OK);
  EXPECT_EQ(resource.Get(), image->Unknown());
  OutBstr uri;
  // GetUri through the document interface gives the probe's own name, so both interfaces speak for
  // one object.
  EXPECT_EQ(fixedDocument->GetUri(uri.Out()), S_OK);
  EXPECT_EQ(uri.Text(), u"/odd");

  // Emptying the list is not enough, since a probe with no interfaces still answers IID_IUnknown;
  // that answer has a setter of its own, called next.
  probe->SetAnswers({});
  probe->SetAnswersUnknown(false);
  Ref<IUnknown> unknown;
  EXPECT_EQ(probe->QueryInterface(IID_IUnknown, unknown.PutVoid()), E_NOINTERFACE);
}

// Sequences, documents and pages each hold at most one print ticket, and these tests treat that
// slot alike in all three.
class PrintTicketSlotTest : public MemoryTest {};

TEST_F(PrintTicketSlotTest, GetSetAndReplaceOnSequencesDocumentsAndPages) {
  auto journal = std::make_shared<Journal>();
  Ref<PrintTicketPart> first = PrintTicketPart::Create(journal, u"/t1.xml", "one");
  Ref<PrintTicketPart> second = PrintTicketPart::Create(journal, u"/t2.xml", "two");
  Ref<FixedDocumentSequence> sequence = FixedDocumentSequence::Create(journal, u"/s");
  Ref<FixedDocument> document = FixedDocument::Create(journal, u"/d");
  Ref<FixedPage> page = FixedPage::Create(journal, u"/p");
  // The calls are wrapped in functions so that one loop can run the same steps on three different
  // classes.
  struct Row {
    const char* name;
    std::function<HRESULT(IPartPrintTicket**)> get;
    std::function<HRESULT(IPartPrintTicket*)> set;
  };
  const Row rows[] = {
      {"sequence", [&](IPartPrintTicket** t) { return sequence->GetPrintTicket(t); },
       [&](IPartPrintTicket* t) { return sequence->SetPrintTicket(t); }},
      {"document", [&](IPartPrintTicket** t) { return document->GetPrintTicket(t); },
       [&](IPartPrintTicket* t) { return document->SetPrintTicket(t); }},
      {"page", [&](IPartPrintTicket** t) { return page->GetPrintTicket(t); },
       [&](IPartPrintTicket* t) { return page->SetPrintTicket(t); }},
  };
  // Unlike the first ticket, the second stays in each slot, so its count is carried from row to
  // row.
  LONG secondReferences = second->References();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ref<IPartPrintTicket> got;
    // An empty slot is reported as an error and a null pointer, not as success with null.
    EXPECT_EQ(row.get(got.Put()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(got.Get(), nullptr);
    EXPECT_EQ(row.get(nullptr), E_POINTER);
    // Null cannot be used to empty the slot; a ticket can only be replaced.
    EXPECT_EQ(row.set(nullptr), E_POINTER);

    EXPECT_EQ(row.set(first.Get()), S_OK);
    // The test's reference and the slot's make 2. It holds in every row because the replacement
    // further down gives the slot's reference back.
    EXPECT_EQ(first->References(), 2);
    ASSERT_EQ(row.get(got.Put()), S_OK);
    EXPECT_EQ(got.Get(), static_cast<IPartPrintTicket*>(first.Get()));
    // Drops the getter's reference, which would otherwise make the count after the replacement 2
    // instead of 1.
    got = nullptr;

    // Replacing gives the old ticket's reference back.
    EXPECT_EQ(row.set(second.Get()), S_OK);
    EXPECT_EQ(first->References(), 1);
    // Starting from 1, the count is 2 after the sequence, 3 after the document and 4 after the
    // page. The reference in `got` ends with each pass, so it does not add up.
    EXPECT_EQ(second->References(), ++secondReferences);
    ASSERT_EQ(row.get(got.Put()), S_OK);
    EXPECT_EQ(got.Get(), static_cast<IPartPrintTicket*>(second.Get()));
  }
  EXPECT_EQ(journal->Count({"/p", "SetPrintTicket", "/t2.xml"}), 1u);
  // The same ticket on several parts is one object with a reference from each.
  EXPECT_EQ(second->References(), 4);
}

TEST_F(PrintTicketSlotTest, TicketPartReadsItsContent) {
  Ref<PrintTicketPart> ticket = PrintTicketPart::Create(nullptr, u"/t.xml", "<psf:PrintTicket/>");
  OutBstr uri;
  ASSERT_EQ(ticket->GetUri(uri.Out()), S_OK);
  EXPECT_EQ(uri.Text(), u"/t.xml");
  Ref<IPrintReadStream> stream;
  ASSERT_EQ(ticket->GetStream(stream.Put()), S_OK);
  ULONGLONG length = 0;
  // Origin 2 is STREAM_SEEK_END, so a seek by 0 returns the length of the content, here the 18
  // characters of the markup.
  ASSERT_EQ(stream->Seek(0, 2, &length), S_OK);
  EXPECT_EQ(length, 18u);
  EXPECT_EQ(ticket->GetUri(nullptr), E_POINTER);
  EXPECT_EQ(ticket->GetStream(nullptr), E_POINTER);
}

// Gives each test a page with three resources in a known order: an image, a font and another
// image. The fixture keeps a reference to each, so a test can still compare and count a part after
// the page has let it go.
class PageResourcesTest : public MemoryTest {
 protected:
  PageResourcesTest() {
    page = job.AddPage(u"/p1.fpage", "<FixedPage/>");
    hdPhoto = job.AddImage(page, u"/Resources/a.wdp", kHdPhotoContentType, {1, 2, 3});
    // The font is created and added in two steps, while AddImage does both for the images.
    font = FontPart::Create(job.journal(), u"/Resources/f.odttf");
    page->AddResource(font);
    jpeg = job.AddImage(page, u"/Resources/b.jpg", kJpegContentType, {4, 5});
  }

  struct Visit {
    std::u16string uri;
    // Holds no reference and serves only for comparing addresses; whoever compares it must keep
    // the part alive some other way.
    IUnknown* part;
  };

  // Goes through the iterator from the start and notes each name and part. It resets first, so an
  // iterator that was already used gives the whole list again.
  std::vector<Visit> Walk(IXpsPartIterator* iterator) {
    std::vector<Visit> visits;
    for (iterator->Reset(); !iterator->IsDone(); iterator->Next()) {
      OutBstr uri;
      // Declared inside the loop so that each step's name is freed and its reference released
      // before the next step.
      Ref<IUnknown> part;
      EXPECT_EQ(iterator->Current(uri.Out(), part.Put()), S_OK);
      visits.push_back({uri.Text(), part.Get()});
    }
    return visits;
  }

  Job job;
  Ref<FixedPage> page;
  Ref<ImagePart> hdPhoto;
  Ref<FontPart> font;
  Ref<ImagePart> jpeg;
};

TEST_F(PageResourcesTest, IteratorWalksTheResourcesInOrder) {
  Ref<IXpsPartIterator> iterator;
  ASSERT_EQ(page->GetXpsPartIterator(iterator.Put()), S_OK);
  std::vector<Visit> visits = Walk(iterator.Get());
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[0].uri, u"/Resources/a.wdp");
  EXPECT_EQ(visits[0].part, hdPhoto->Unknown());
  EXPECT_EQ(visits[1].uri, u"/Resources/f.odttf");
  EXPECT_EQ(visits[1].part, font->Unknown());
  EXPECT_EQ(visits[2].uri, u"/Resources/b.jpg");

  // At the end: Current and Next fail, out-parameters null; Reset starts again.
  OutBstr uri;
  // Not null at first, so the check below shows that the failing call cleared it.
  IUnknown* part = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(iterator->Current(uri.Out(), &part), E_BOUNDS);
  EXPECT_EQ(part, nullptr);
  EXPECT_EQ(uri.Get(), nullptr);
  // Moving on from the end is an error too, so a caller has to ask IsDone before calling Next.
  EXPECT_EQ(iterator->Next(), E_BOUNDS);
  EXPECT_EQ(Walk(iterator.Get()).size(), 3u);
}

TEST_F(PageResourcesTest, IteratorOfAnEmptyPageIsDoneAtOnce) {
  Ref<FixedPage> empty = job.AddPage(u"/p2.fpage");
  Ref<IXpsPartIterator> iterator;
  ASSERT_EQ(empty->GetXpsPartIterator(iterator.Put()), S_OK);
  EXPECT_TRUE(iterator->IsDone());
  // What the iterator is asked is filed under the page it came from, and the words in brackets
  // record what each call found.
  EXPECT_THAT(job.journal()->Lines({"/p2.fpage", ""}),
              ElementsAre("/p2.fpage.GetXpsPartIterator() [0 resources] -> 0x00000000",
                          "/p2.fpage.IsDone() [done] -> 0x00000000"));
}

TEST_F(PageResourcesTest, IteratorKeepsItsResourcesWhileThePageChanges) {
  Ref<IXpsPartIterator> iterator;
  ASSERT_EQ(page->GetXpsPartIterator(iterator.Put()), S_OK);
  // Deleted after the iterator was made but before it is walked, which is the order the test is
  // about.
  ASSERT_EQ(page->DeleteResource(u"/Resources/a.wdp"), S_OK);
  std::vector<Visit> visits = Walk(iterator.Get());
  // The iterator took its list when it was made: it still visits three parts, although the page
  // now has two.
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[0].part, hdPhoto->Unknown()) << "the deleted part is still alive through the iterator";
}

TEST_F(PageResourcesTest, GetPagePartFindsExactNamesOnly) {
  struct Row {
    const char16_t* uri;
    HRESULT result;
    IUnknown* part;
  };
  // A name with another case, one cut short by a character and one without its leading slash each
  // miss, and a miss also leaves the part null.
  const Row rows[] = {
      {u"/Resources/a.wdp", S_OK, hdPhoto->Unknown()},
      {u"/Resources/b.jpg", S_OK, jpeg->Unknown()},
      {u"/Resources/A.wdp", HRESULT_FROM_WIN32(ERROR_NOT_FOUND), nullptr},
      {u"/Resources/a.wd", HRESULT_FROM_WIN32(ERROR_NOT_FOUND), nullptr},
      {u"Resources/a.wdp", HRESULT_FROM_WIN32(ERROR_NOT_FOUND), nullptr},
      {u"", HRESULT_FROM_WIN32(ERROR_NOT_FOUND), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.uri));
    Ref<IUnknown> part;
    EXPECT_EQ(page->GetPagePart(row.uri, part.Put()), row.result);
    EXPECT_EQ(part.Get(), row.part);
  }
  IUnknown* part = nullptr;
  // A null name is a caller's mistake with a code of its own, distinct from a name that is not
  // there.
  EXPECT_EQ(page->GetPagePart(nullptr, &part), E_POINTER);
  EXPECT_EQ(page->GetPagePart(u"/Resources/a.wdp", nullptr), E_POINTER);
}

TEST_F(PageResourcesTest, DeleteThenSetReplacesAnImageAndReleasesTheOld) {
  // The count is read rather than assumed, so the test depends only on the page giving back
  // exactly one reference.
  LONG referencesBefore = hdPhoto->References();
  ASSERT_EQ(page->DeleteResource(u"/Resources/a.wdp"), S_OK);
  EXPECT_EQ(hdPhoto->References(), referencesBefore - 1);
  // Deleting the same name again reports that it is gone instead of passing silently.
  EXPECT_EQ(page->DeleteResource(u"/Resources/a.wdp"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  Ref<ImagePart> replacement = ImagePart::Create(job.journal(), u"/Resources/a_new.jpg", kJpegContentType);
  ASSERT_EQ(page->SetPagePart(replacement->Unknown()), S_OK);
  // A new name goes to the end: the replacement does not take the place the deleted image had at
  // the front.
  EXPECT_EQ(page->ResourceUris(),
            (std::vector<std::u16string>{u"/Resources/f.odttf", u"/Resources/b.jpg", u"/Resources/a_new.jpg"}));
  EXPECT_EQ(page->Resource(u"/Resources/a_new.jpg").Get(), replacement->Unknown());
  EXPECT_TRUE(job.journal()->Before({"/p1.fpage", "DeleteResource"}, {"/p1.fpage", "SetPagePart"}));
}

TEST_F(PageResourcesTest, SetPagePartOfAnExistingNameReplacesItInPlace) {
  // An image under the font's name: what decides the replacement is the name, not the kind of
  // part.
  Ref<ImagePart> other = ImagePart::Create(job.journal(), u"/Resources/f.odttf", kJpegContentType);
  ASSERT_EQ(page->SetPagePart(other->Unknown()), S_OK);
  // The order is unchanged, unlike with a deletion followed by SetPagePart, which moves the
  // resource to the end.
  EXPECT_EQ(page->ResourceUris(),
            (std::vector<std::u16string>{u"/Resources/a.wdp", u"/Resources/f.odttf", u"/Resources/b.jpg"}));
  EXPECT_EQ(page->Resource(u"/Resources/f.odttf").Get(), other->Unknown());
  EXPECT_EQ(font->References(), 1) << "the replaced resource is released";
}

TEST_F(PageResourcesTest, SetPagePartNeedsAPartWithAName) {
  Ref<UnknownPart> nameless = UnknownPart::Create(job.journal(), u"/nameless");
  // The part answers only IID_IUnknown, so the page has no way to ask for its name, and the
  // refusal is passed on.
  EXPECT_EQ(page->SetPagePart(nameless->Unknown()), E_NOINTERFACE);
  EXPECT_EQ(page->SetPagePart(nullptr), E_POINTER);

  Ref<ImagePart> failing = ImagePart::Create(job.journal(), u"/Resources/c.jpg", kJpegContentType);
  // The page calls GetUri on the part from inside SetPagePart, so this failure strikes in the
  // nested call, and its code must reach the outer caller unchanged.
  failing->Switches().FailNthCall("GetUri", 1, E_ACCESSDENIED);
  EXPECT_EQ(page->SetPagePart(failing->Unknown()), E_ACCESSDENIED);
  // The list keeps its three entries, so the page changes nothing until it has the name.
  EXPECT_EQ(page->ResourceUris().size(), 3u);
  // Only the test's reference is left: what the page took while asking for the name is given back
  // on the failing path too.
  EXPECT_EQ(failing->References(), 1);
}

// Many resources, deleted from the start, the middle and the end, one deleted name added
// again and one replaced in place: the listing is exactly the survivors in the order they
// came, lookups find exactly them, and an iterator made before the deletions still walks
// every resource it was made with.
TEST_F(PageResourcesTest, ManyResourcesWithDeletionsListExactlyTheSurvivorsInOrder) {
  constexpr int kCount = 2000;
  Ref<FixedPage> many = job.AddPage(u"/many.fpage");
  // A copy of what the page was given, in order and with references, against which the page and
  // both iterators are compared.
  std::vector<PageResource> added;
  for (int i = 0; i < kCount; ++i) {
    std::u16string uri = u"/I/" + Utf16(std::to_string(i)) + u".jpg";
    Ref<ImagePart> image = ImagePart::Create(nullptr, uri, kJpegContentType);
    many->AddResource(image);
    added.push_back({uri, Ref<IUnknown>(image->Unknown())});
  }
  Ref<IXpsPartIterator> before;
  ASSERT_EQ(many->GetXpsPartIterator(before.Put()), S_OK);

  // Takes out both ends, one in three throughout and the unbroken run from 900 to 1099. That is
  // 667 by the remainder, item 0, and 133 more from the run: 801 deleted and 1199 left.
  auto deleted = [](int i) { return i == 0 || i == kCount - 1 || i % 3 == 1 || (i >= 900 && i < 1100); };
  for (int i = 0; i < kCount; ++i) {
    if (deleted(i)) {
      ASSERT_EQ(many->DeleteResource(added[i].uri.c_str()), S_OK) << i;
    }
  }
  // Item 1 is among the deleted (1 % 3 is 1), and its name must stay unknown after hundreds of
  // other deletions.
  EXPECT_EQ(many->DeleteResource(added[1].uri.c_str()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // Item 1000 was deleted, so its name comes back as a new resource at the end, with a different
  // part behind it.
  Ref<ImagePart> again = ImagePart::Create(nullptr, added[1000].uri, kJpegContentType);
  ASSERT_EQ(many->SetPagePart(again->Unknown()), S_OK);
  // Item 2 was not deleted (2 % 3 is 2), so the new part takes over its place in the list.
  Ref<ImagePart> inPlace = ImagePart::Create(nullptr, added[2].uri, kJpegContentType);
  ASSERT_EQ(many->SetPagePart(inPlace->Unknown()), S_OK);

  std::vector<PageResource> expected;
  for (int i = 0; i < kCount; ++i) {
    if (!deleted(i)) {
      // Item 2 keeps its position but is expected with the part that replaced it.
      expected.push_back(i == 2 ? PageResource{added[i].uri, Ref<IUnknown>(inPlace->Unknown())} : added[i]);
    }
  }
  // Brings the expected list to 1200: the 1199 survivors and the name that was added again.
  expected.push_back({added[1000].uri, Ref<IUnknown>(again->Unknown())});

  Ref<IXpsPartIterator> after;
  ASSERT_EQ(many->GetXpsPartIterator(after.Put()), S_OK);
  std::vector<Visit> visits = Walk(after.Get());
  ASSERT_EQ(visits.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(visits[i].uri, expected[i].uri) << i;
    ASSERT_EQ(visits[i].part, expected[i].part.Get()) << i;
  }
  // Looks up all 2000 names, not only the survivors, so that a deleted name leading to a
  // neighbour's part would be noticed.
  for (int i = 0; i < kCount; ++i) {
    Ref<IUnknown> part;
    HRESULT hr = many->GetPagePart(added[i].uri.c_str(), part.Put());
    // Has to be asked before deleted(), which is still true for 1000 although the name is back.
    if (i == 1000) {
      EXPECT_EQ(part.Get(), again->Unknown());
    } else if (deleted(i)) {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << i;
    } else {
      EXPECT_EQ(part.Get(), i == 2 ? inPlace->Unknown() : added[i].part.Get()) << i;
    }
  }

  // The early iterator must show the original parts, also for items 2 and 1000, whose names now
  // lead to other parts on the page.
  std::vector<Visit> walked = Walk(before.Get());
  ASSERT_EQ(walked.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(walked[i].uri, added[i].uri) << i;
    ASSERT_EQ(walked[i].part, added[i].part.Get()) << i;
  }
}

// Names that a package would take for one part (by case, by percent-encoding) are distinct
// resources of a page, each found, replaced and deleted on its own.
TEST_F(PageResourcesTest, NamesEquivalentInAPackageAreDistinctResources) {
  // The names differ by case in the file name, by case in the folder, and by encoding: %78 stands
  // for x, and %2578 decodes once to %78. A page that folded case or decoded names would merge
  // some of them.
  const std::u16string names[] = {u"/Resources/x.png", u"/Resources/X.png", u"/resources/x.png",
                                  u"/Resources/%78.png", u"/Resources/%2578.png"};
  Ref<FixedPage> equivalents = job.AddPage(u"/equivalents.fpage");
  std::vector<Ref<ImagePart>> parts;
  for (const std::u16string& name : names) {
    parts.push_back(ImagePart::Create(nullptr, name, kJpegContentType));
    equivalents->AddResource(parts.back());
  }
  // Five names in and five out, in order: had two been taken as one, the later would have replaced
  // the earlier.
  EXPECT_EQ(equivalents->ResourceUris(), std::vector<std::u16string>(std::begin(names), std::end(names)));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(Utf8(names[i]));
    Ref<IUnknown> part;
    ASSERT_EQ(equivalents->GetPagePart(names[i].c_str(), part.Put()), S_OK);
    EXPECT_EQ(part.Get(), parts[i]->Unknown());
  }
  Ref<IUnknown> none;
  // This differs only by case from names that are present, and still finds none of them.
  EXPECT_EQ(equivalents->GetPagePart(u"/RESOURCES/X.PNG", none.Put()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(equivalents->DeleteResource(u"/Resources/x.PNG"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  // Removes the second name alone; the first, which differs only in the case of its x, must stay.
  ASSERT_EQ(equivalents->DeleteResource(u"/Resources/X.png"), S_OK);
  Ref<ImagePart> replacement = ImagePart::Create(nullptr, u"/Resources/%78.png", kJpegContentType);
  // The name is present as it is spelled, so the part is replaced in its place between
  // /resources/x.png and /Resources/%2578.png.
  ASSERT_EQ(equivalents->SetPagePart(replacement->Unknown()), S_OK);
  EXPECT_EQ(equivalents->ResourceUris(), (std::vector<std::u16string>{u"/Resources/x.png", u"/resources/x.png",
                                                                      u"/Resources/%78.png", u"/Resources/%2578.png"}));
  EXPECT_EQ(equivalents->Resource(u"/Resources/x.png").Get(), parts[0]->Unknown());
  EXPECT_EQ(equivalents->Resource(u"/Resources/%78.png").Get(), replacement->Unknown());
  // The Resource lookup gives null for a name that is gone, rather than falling back to one that
  // differs by case.
  EXPECT_EQ(equivalents->Resource(u"/Resources/X.png").Get(), nullptr);
}

class MarkupTest : public MemoryTest {};

// Reads a part's whole content through a new stream, piece by piece, until the stream reports its
// end.
std::string ReadWhole(IPartBase* part) {
  Ref<IPrintReadStream> stream;
  EXPECT_EQ(part->GetStream(stream.Put()), S_OK);
  std::string text;
  for (;;) {
    // Kept small on purpose: the page of 30 bytes needs at least five reads, so the pieces must
    // join up correctly.
    char buffer[7];
    ULONG read = 0;
    BOOL eof = FALSE;
    EXPECT_EQ(stream->ReadBytes(buffer, sizeof buffer, &read, &eof), S_OK);
    // Appends only the bytes this read reported, since the last piece may not fill the buffer.
    text.append(buffer, read);
    if (eof || (read == 0 && text.size() > 1000)) {
      return text;
    }
  }
}

TEST_F(MarkupTest, WriteStreamReplacesTheMarkupAtClose) {
  auto journal = std::make_shared<Journal>();
  Ref<FixedPage> page = FixedPage::Create(journal, u"/p.fpage", "<FixedPage><Path/></FixedPage>");
  EXPECT_EQ(ReadWhole(page.Get()), "<FixedPage><Path/></FixedPage>");

  // Opened before the write and read only after it, to show which content an open stream belongs
  // to.
  Ref<IPrintReadStream> before;
  ASSERT_EQ(page->GetStream(before.Put()), S_OK);
  Ref<IPrintWriteStream> writer;
  ASSERT_EQ(page->GetWriteStream(writer.Put()), S_OK);
  ULONG written = 0;
  // The bytes collect in the stream; the page does not see them before Close.
  ASSERT_EQ(writer->WriteBytes("<FixedPage/>", 12, &written), S_OK);
  EXPECT_EQ(page->Markup(), "<FixedPage><Path/></FixedPage>") << "unchanged until Close";
  ASSERT_EQ(writer->Close(), S_OK);
  EXPECT_EQ(page->Markup(), "<FixedPage/>");
  EXPECT_EQ(ReadWhole(page.Get()), "<FixedPage/>");
  // One Close counts as one replacement, however the content was written.
  EXPECT_EQ(page->ContentReplacements(), 1u);

  // A stream opened before the replacement reads what it was opened over.
  ULONGLONG length = 0;
  ASSERT_EQ(before->Seek(0, 2, &length), S_OK);
  // 30 is the length of the first markup; the new one has 12, so the stream still holds the old
  // bytes.
  EXPECT_EQ(length, 30u);
}

TEST_F(MarkupTest, WriteStreamNotClosedLeavesTheMarkupAndAStreamKeepsItsPage) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p.fpage", "old");
  {
    // Lives only in this block, so the stream is released without a Close and what it was given is
    // dropped.
    Ref<IPrintWriteStream> abandoned;
    ASSERT_EQ(page->GetWriteStream(abandoned.Put()), S_OK);
    ASSERT_EQ(abandoned->WriteBytes("new", 3, nullptr), S_OK);
  }
  EXPECT_EQ(page->Markup(), "old");

  Ref<IPrintWriteStream> late;
  ASSERT_EQ(page->GetWriteStream(late.Put()), S_OK);
  // A plain pointer that holds no reference: it may be used only while the stream below keeps the
  // page alive.
  FixedPage* raw = page.Get();
  page = nullptr;
  EXPECT_EQ(FixedPage::LiveInstances(), 1) << "the stream keeps its page alive";
  ASSERT_EQ(late->WriteBytes("late", 4, nullptr), S_OK);
  ASSERT_EQ(late->Close(), S_OK);
  EXPECT_EQ(raw->Markup(), "late");
  EXPECT_EQ(FixedPage::LiveInstances(), 1) << "also after Close, until the stream goes";
  // The stream held the last reference, so the page goes with it and `raw` must not be used from
  // here on.
  late = nullptr;
  EXPECT_EQ(FixedPage::LiveInstances(), 0);
}

TEST_F(MarkupTest, PageWriteOptionsShortenWhatIsKept) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p.fpage", "old");
  // The write options are set before the stream is opened; the 0 limits how many bytes a stream
  // takes.
  page->SetWriteOptions({0});
  Ref<IPrintWriteStream> stream;
  ASSERT_EQ(page->GetWriteStream(stream.Put()), S_OK);
  // Starts at 99 so that a 0 afterwards must have been written by the call.
  ULONG written = 99;
  // A short write is still S_OK: here 0 of 3 bytes are taken, and only the count tells the caller.
  ASSERT_EQ(stream->WriteBytes("new", 3, &written), S_OK);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(stream->Close(), S_OK);
  EXPECT_EQ(page->Markup(), "");
}

TEST_F(MarkupTest, ReadOptionsApplyToLaterStreams) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p.fpage", "0123456789");
  // At most four bytes a read, with the end flag held back until a read that returns nothing.
  page->SetReadOptions({4, EndOfFile::OnFinalEmptyRead, 0});
  Ref<IPrintReadStream> stream;
  ASSERT_EQ(page->GetStream(stream.Put()), S_OK);
  char buffer[100];
  ULONG read = 0;
  // Starts as TRUE so that the FALSE expected below must come from the call.
  BOOL eof = TRUE;
  ASSERT_EQ(stream->ReadBytes(buffer, 100, &read, &eof), S_OK);
  // 100 bytes are asked for and 10 are there, yet the limit of the options makes it 4.
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(eof, FALSE);
}

class OtherPartsTest : public MemoryTest {};

TEST_F(OtherPartsTest, ImageContentType) {
  Ref<ImagePart> image = ImagePart::Create(nullptr, u"/i.wdp", kHdPhotoContentType, {1, 2});
  OutBstr type;
  ASSERT_EQ(image->GetImageProperties(type.Out()), S_OK);
  EXPECT_EQ(type.Text(), u"image/vnd.ms-photo");
  // SysStringLen counts characters without the terminator, so the stored length has to match the
  // 18 of the text.
  EXPECT_EQ(SysStringLen(type.Get()), 18u);

  ASSERT_EQ(image->SetImageContent(u"image/jpeg"), S_OK);
  EXPECT_EQ(image->ContentType(), std::u16string(u"image/jpeg"));
  EXPECT_EQ(image->SetImageContent(nullptr), E_POINTER);
  EXPECT_EQ(image->GetImageProperties(nullptr), E_POINTER);

  // An image may have no content type at all, which is reported as success with a null BSTR.
  Ref<ImagePart> untyped = ImagePart::Create(nullptr, u"/new.jpg", std::nullopt);
  OutBstr none;
  ASSERT_EQ(untyped->GetImageProperties(none.Out()), S_OK);
  EXPECT_EQ(none.Get(), nullptr);
  Ref<ImagePart> empty = ImagePart::Create(nullptr, u"/e.jpg", u"");
  OutBstr emptyType;
  ASSERT_EQ(empty->GetImageProperties(emptyType.Out()), S_OK);
  // A type that is present but empty gives a BSTR of length 0, not null. Text-based checks could
  // blur the two cases, so the pointer itself is tested.
  ASSERT_NE(emptyType.Get(), nullptr);
  EXPECT_EQ(SysStringLen(emptyType.Get()), 0u);
}

TEST_F(OtherPartsTest, DiscardControlFontAndThumbnail) {
  Ref<DiscardControlPart> discard = DiscardControlPart::Create(nullptr, u"/dc.xml", u"/p2.fpage", u"/r/a.png");
  OutBstr sentinel;
  OutBstr target;
  ASSERT_EQ(discard->GetDiscardProperties(sentinel.Out(), target.Out()), S_OK);
  EXPECT_EQ(sentinel.Text(), u"/p2.fpage");
  EXPECT_EQ(target.Text(), u"/r/a.png");
  // Both out-parameters are required: one null is enough for E_POINTER.
  EXPECT_EQ(discard->GetDiscardProperties(nullptr, target.Out()), E_POINTER);

  Ref<FontPart> font = FontPart::Create(nullptr, u"/f.odttf");
  OutBstr fontType;
  ASSERT_EQ(font->GetFontProperties(fontType.Out()), S_OK);
  // No type was given when the font was created, so this is the one a font has by default.
  EXPECT_EQ(fontType.Text(), u"application/vnd.ms-opentype");

  Ref<XpsDocument> document = XpsDocument::Create(nullptr);
  Ref<IPartThumbnail> got;
  EXPECT_EQ(document->GetThumbnail(got.Put()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  Ref<ThumbnailPart> thumbnail = ThumbnailPart::Create(nullptr, u"/thumb.png");
  ASSERT_EQ(document->SetThumbnail(thumbnail.Get()), S_OK);
  ASSERT_EQ(document->GetThumbnail(got.Put()), S_OK);
  EXPECT_EQ(got.Get(), static_cast<IPartThumbnail*>(thumbnail.Get()));
  // Releases the getter's reference so that the count at the end shows only who else holds the
  // thumbnail.
  got = nullptr;
  // Null empties the slot here, unlike with SetPrintTicket, which refuses it.
  ASSERT_EQ(document->SetThumbnail(nullptr), S_OK);
  // Only the test's own reference remains, so the document gave its one back.
  EXPECT_EQ(thumbnail->References(), 1);
}

class LoadedContentTest : public MemoryTest {};

TEST_F(LoadedContentTest, LoadsWhenAskedAndKeepsNothingOnceUnused) {
  Ref<FontPart> font = FontPart::Create(nullptr, u"/f.odttf");
  int loads = 0;
  // The loader counts its runs, which is how the test sees when the content is really fetched.
  font->SetContentLoader([&loads] {
    ++loads;
    return std::make_shared<const Bytes>(ToBytes("glyphs"));
  });
  EXPECT_EQ(loads, 0) << "nothing is read before someone asks";
  // Tells where the content would come from, and is true before anything has been loaded.
  EXPECT_TRUE(font->ContentFromLoader());
  {
    // Both streams live only in this block, and with them the loaded bytes.
    Ref<IPrintReadStream> first;
    Ref<IPrintReadStream> second;
    ASSERT_EQ(font->GetStream(first.Put()), S_OK);
    ASSERT_EQ(font->GetStream(second.Put()), S_OK);
    EXPECT_EQ(loads, 1) << "open streams share one load";
    char buffer[16];
    ULONG read = 0;
    // The end flag is optional: null is accepted for it.
    ASSERT_EQ(second->ReadBytes(buffer, sizeof buffer, &read, nullptr), S_OK);
    EXPECT_EQ(std::string(buffer, read), "glyphs");
  }
  // Both streams are gone, so asking for the text has to run the loader a second time.
  EXPECT_EQ(font->ContentText(), "glyphs");
  EXPECT_EQ(loads, 2) << "the bytes are not kept once no stream holds them";
}

TEST_F(LoadedContentTest, ALoaderThatThrowsFailsTheCallAndReplacingTheContentDropsIt) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p.fpage");
  // The return type is spelled out because a body that only throws would make the lambda return
  // void.
  page->SetContentLoader([]() -> std::shared_ptr<const Bytes> { throw std::runtime_error("bad entry"); });
  Ref<IPrintReadStream> stream;
  // The loader runs inside GetStream, where its exception is turned into E_FAIL instead of
  // reaching the caller.
  EXPECT_EQ(page->GetStream(stream.Put()), E_FAIL);
  EXPECT_FALSE(stream);

  Ref<IPrintWriteStream> writer;
  // Opening a stream for writing succeeds although the loader throws, so a page whose content
  // cannot be read can still be given new content.
  ASSERT_EQ(page->GetWriteStream(writer.Put()), S_OK);
  ASSERT_EQ(writer->WriteBytes("new", 3, nullptr), S_OK);
  ASSERT_EQ(writer->Close(), S_OK);
  // The written bytes have taken the loader's place, so reading the markup next does not run into
  // its exception.
  EXPECT_FALSE(page->ContentFromLoader());
  EXPECT_EQ(page->Markup(), "new");
  EXPECT_EQ(page->ContentReplacements(), 1u);
}

TEST_F(LoadedContentTest, ANullJournalRecordsNothingForThePartOrItsStreams) {
  Ref<FixedPage> page = FixedPage::Create(nullptr, u"/p.fpage", "markup");
  EXPECT_EQ(page->GetJournal(), nullptr);
  Ref<IPrintReadStream> stream;
  ASSERT_EQ(page->GetStream(stream.Put()), S_OK);
  char buffer[8];
  ULONG read = 0;
  // The stream inherits the page's missing journal and must read normally: all six bytes of the
  // markup.
  ASSERT_EQ(stream->ReadBytes(buffer, sizeof buffer, &read, nullptr), S_OK);
  EXPECT_EQ(read, 6u);
  // Counting starts when the switch is armed, so the GetStream above does not use up the 1.
  page->Switches().FailNthCall("GetStream", 1, E_ACCESSDENIED);
  EXPECT_EQ(page->GetStream(stream.Put()), E_ACCESSDENIED) << "switches still work without a journal";
}

}  // namespace
}  // namespace host::memory
