// A page's HD Photo images replaced by JPEG parts through the in-memory pipeline and the
// real imaging component: order of calls, names, pixels, and the state each failure
// leaves the page in.
#include <gtest/gtest.h>

#include <tuple>

#include "FilterTestSupport.h"
#include "ImageTestSupport.h"
#include "PngImageSupport.h"
#include "common/FailureConvention.h"
#include "host/memory/Job.h"
#include "images/HdPhotoReplacer.h"
#include "platform/FaultInjection.h"
#include "processing/JobContext.h"
#include "tickets/PageTickets.h"

namespace filter_tests {
namespace {

using host::memory::Bytes;
using host::memory::FixedPage;
using host::memory::FontPart;
using host::memory::ImagePart;
using host::memory::kHdPhotoContentType;
using host::memory::kJpegContentType;
using host::memory::NewPart;
using host::memory::Utf16;
using host::memory::Utf8;
using platform::faults::Call;

constexpr char16_t kPageName[] = u"/Documents/1/Pages/1.fpage";
constexpr char16_t kImageA[] = u"/Documents/1/Resources/Images/a.wdp";
// With its ending in capitals, this name shows that the ending is cut whatever its letter case:
// `.WDP` gives way to a GUID and a new ending just as `.wdp` does.
constexpr char16_t kImageB[] = u"/Documents/1/Resources/Images/b.WDP";

// The image is encoded once, at first use, and shared by the tests of this process, so callers get
// a const reference. Its 300 by 72 dots per inch differ across and down, so a JPEG with the two
// swapped fails the density checks in ExpectJpegShows.
const HdPhotoImage& RgbImage() {
  static const HdPhotoImage image = MakeHdPhoto("24bppRGB", 37, 23, imaging_test::AlphaStorage::None, {300.0f, 72.0f});
  return image;
}
const HdPhotoImage& AlphaImage() {
  static const HdPhotoImage image = MakeHdPhoto("32bppBGRA", 29, 31, imaging_test::AlphaStorage::Planar);
  return image;
}

std::string Brush(std::string_view source) {
  return "<Path Data=\"M 0,0 L 10,0 10,10 Z\"><Path.Fill><ImageBrush ImageSource=\"" + std::string(source) +
         "\" Viewbox=\"0,0,37,23\" ViewboxUnits=\"Absolute\" Viewport=\"0,0,10,10\" ViewportUnits=\"Absolute\"/>"
         "</Path.Fill></Path>";
}

// The tests build the expected markup with this same function and the new names, so an equal
// result shows that nothing but the two image references changed.
std::string PageMarkup(std::string_view a, std::string_view b) {
  return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">" + Brush(a) +
         "<Glyphs FontUri=\"/Resources/f.odttf\" UnicodeString=\"a\"/>" + Brush(b) + "</FixedPage>";
}

// A page of two HD Photo images (a relative and an absolute reference), a font and a JPEG.
class HdPhotoReplacerTest : public ::testing::Test {
 protected:
  HdPhotoReplacerTest() {
    // The relative reference resolves against the page's own folder: `../Resources/Images/a.wdp`
    // from `/Documents/1/Pages/` gives kImageA. The second reference is already the absolute name.
    markup = PageMarkup("../Resources/Images/a.wdp", Utf8(kImageB));
    page = job.AddPage(kPageName, markup);
    imageA = job.AddImage(page, kImageA, kHdPhotoContentType, RgbImage().bytes);
    font = FontPart::Create(job.journal(), u"/Resources/f.odttf");
    page->AddResource(font);
    jpeg = job.AddImage(page, u"/Resources/j.jpg", kJpegContentType, Bytes{1, 2, 3});
    imageB = job.AddImage(page, kImageB, kHdPhotoContentType, AlphaImage().bytes);
  }
  // A failure armed for a call that never comes, such as the second CoCreateInstance below, would
  // otherwise still be waiting in the next test.
  ~HdPhotoReplacerTest() override { platform::faults::ClearFailures(); }

  HRESULT Replace() { return HdPhotoReplacer(page->Unknown(), job.writer()); }
  std::vector<std::string> Resources() const {
    std::vector<std::string> names;
    for (const std::u16string& uri : page->ResourceUris()) names.push_back(Utf8(uri));
    return names;
  }

  // Members are destroyed in reverse order, so the apartment, declared first, ends only after the
  // job and the parts have been let go.
  imaging_test::ApartmentScope apartment;
  host::memory::Job job;
  std::string markup;
  Ref<FixedPage> page;
  Ref<ImagePart> imageA;
  Ref<FontPart> font;
  Ref<ImagePart> jpeg;
  Ref<ImagePart> imageB;
};

// The image with alpha becomes PNG, the other JPEG, each named and added alike.
TEST_F(HdPhotoReplacerTest, EveryHdPhotoImageBecomesAJpegOrPngPartAndTheMarkupNamesIt) {
  // One factory serves the page: a second one could not be made.
  platform::faults::FailNthCall(Call::CoCreateInstance, 2, E_UNEXPECTED);
  ASSERT_EQ(Replace(), S_OK);
  const std::vector<NewPart> made = job.writer()->NewParts();
  ASSERT_EQ(made.size(), 2u);
  const std::string nameA = Utf8(made[0].uri);
  const std::string nameB = Utf8(made[1].uri);
  // The old name with its ending replaced by a GUID of its own and ".jpg" or ".png".
  EXPECT_EQ(nameA.substr(0, nameA.size() - 40), "/Documents/1/Resources/Images/a");
  // A GUID without braces takes 36 characters and the new ending 4, so cutting 40 leaves the old
  // name without its own ending.
  EXPECT_EQ(nameB.substr(0, nameB.size() - 40), "/Documents/1/Resources/Images/b");
  EXPECT_EQ(nameA.substr(nameA.size() - 4), ".jpg");
  EXPECT_EQ(nameB.substr(nameB.size() - 4), ".png");
  EXPECT_NE(nameA.substr(nameA.size() - 40), nameB.substr(nameB.size() - 40));

  const auto& partA = static_cast<ImagePart&>(*made[0].object);
  const auto& partB = static_cast<ImagePart&>(*made[1].object);
  EXPECT_EQ(partA.ContentType(), std::u16string(kJpegContentType));
  EXPECT_EQ(partB.ContentType(), std::u16string(u"image/png"));
  ExpectJpegShows(partA.Content(), RgbImage());
  ExpectPngShows(partB.Content(), AlphaImage());

  // Each old part is deleted and its successor appended, so the untouched font and JPEG come first
  // and the new parts follow in the order of the images.
  EXPECT_EQ(Resources(), (std::vector<std::string>{"/Resources/f.odttf", "/Resources/j.jpg", nameA, nameB}));
  EXPECT_EQ(page->Markup(), PageMarkup(nameA, nameB));
  EXPECT_EQ(page->ContentReplacements(), 1u);

  // Per image: fetched again by name, read, named, deleted, made, filled, typed, added.
  std::vector<std::string> calls;
  for (const auto& entry : job.journal()->Entries()) {
    static const std::vector<std::string> kWatched = {"GetPagePart", "DeleteResource", "GetNewEmptyPart", "Close",
                                                      "SetImageContent", "SetPagePart", "GetWriteStream"};
    if (std::find(kWatched.begin(), kWatched.end(), entry.operation) != kWatched.end()) {
      calls.push_back(entry.object + "." + entry.operation);
    }
  }
  const std::string p = Utf8(kPageName);
  // The order carries rules: the old part is deleted before the new one is requested, the new
  // part's stream is closed before its type is set, and it joins the page only after that. The
  // page's own stream is opened once, at the end, when both new names are known.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       p + ".GetPagePart", p + ".DeleteResource", "writer.GetNewEmptyPart", nameA + ".Close",
                       nameA + ".SetImageContent", p + ".SetPagePart",
                       p + ".GetPagePart", p + ".DeleteResource", "writer.GetNewEmptyPart", nameB + ".Close",
                       nameB + ".SetImageContent", p + ".SetPagePart",
                       p + ".GetWriteStream", p + ".Close"}));
}

// Image a comes first and is already replaced when image b fails, and that work is not undone: the
// page ends with b's old part and a's new one, while the markup still names both old images.
TEST_F(HdPhotoReplacerTest, AnImageTheDecoderRejectsStopsThePageBeforeItIsRemoved) {
  const Bytes rejected{'I', 'I', 0xBC, 0x01, 'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  imageB->SetContent(rejected);
  HRESULT componentSays = S_OK;
  // The imaging component is asked directly for its verdict on the same bytes, so the test expects
  // whatever code it gives. Were the bytes accepted, the comparison below would prove nothing,
  // hence the check that follows.
  imaging_test::TranscodeBytes(std::vector<std::uint8_t>(rejected.begin(), rejected.end()), &componentSays);
  ASSERT_TRUE(FAILED(componentSays));
  EXPECT_EQ(Replace(), componentSays);
  const std::vector<NewPart> made = job.writer()->NewParts();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(Resources(), (std::vector<std::string>{"/Resources/f.odttf", "/Resources/j.jpg", Utf8(kImageB),
                                                   Utf8(made[0].uri)}));
  EXPECT_EQ(page->Markup(), markup);
}

TEST(HdPhotoReplacerPagesTest, PagesWithoutHdPhotoImagesAreLeftAlone) {
  imaging_test::ApartmentScope apartment;
  struct Row {
    const char* name;
    std::optional<std::u16string> contentType;  // of the page's one image; none: no image
  };
  const Row rows[] = {
      {"no resources", std::nullopt},
      {"a JPEG", std::u16string(kJpegContentType)},
      {"HD Photo's type in other letter case", std::u16string(u"image/vnd.MS-photo")},
      {"an empty type", std::u16string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host::memory::Job job;
    auto page = job.AddPage(kPageName, "<FixedPage/>");
    if (row.contentType) {
      // The bytes and the `.wdp` name are those of a real HD Photo image in each row that has one,
      // so the content type alone decides, compared letter for letter: `image/vnd.MS-photo` does
      // not count.
      job.AddImage(page, kImageA, row.contentType, RgbImage().bytes);
    }
    // No factory may be made for such a page.
    platform::faults::FailNthCall(Call::CoCreateInstance, 1, E_UNEXPECTED);
    EXPECT_EQ(HdPhotoReplacer(page->Unknown(), job.writer()), S_OK);
    // The armed failure is never reached when a row passes, so it has to be cleared before the
    // next one.
    platform::faults::ClearFailures();
    EXPECT_EQ(job.journal()->Count(Utf8(kPageName), "GetStream"), 0u);
    EXPECT_EQ(job.journal()->Count(Utf8(kPageName), "GetWriteStream"), 0u);
    EXPECT_TRUE(job.writer()->NewParts().empty());
  }
  host::memory::Job job;
  auto page = job.AddPage(kPageName);
  EXPECT_EQ(HdPhotoReplacer(nullptr, job.writer()), E_INVALIDARG);
  EXPECT_EQ(HdPhotoReplacer(page->Unknown(), nullptr), E_INVALIDARG);
  EXPECT_EQ(HdPhotoReplacer(job.AddUnknown()->Unknown(), job.writer()), S_OK);
}

// What each failure returns and leaves: is the old image still on the page, is the new
// one on it. The markup is never changed.
TEST(HdPhotoReplacerFailureTest, EachFailureLeavesThePageAsItStood) {
  imaging_test::ApartmentScope apartment;
  enum class Target { Page, Image, Writer, NewParts, Platform };
  struct Row {
    const char* name;
    Target target;
    // Read for each target but Platform, whose rows leave it empty and name a Call instead; the
    // other rows fill `call` with Call::Count, which is not looked at.
    const char* operation;
    Call call;
    // Except in the UuidToStringW row, this is also the code that is injected, so it must come
    // back unchanged.
    HRESULT expected;
    bool oldImageStays;
    bool newImageAdded;
  };
  constexpr HRESULT kCode = E_ACCESSDENIED;
  // The rows fall into three groups. Up to and including DeleteResource the old image stays; from
  // GetNewEmptyPart to SetPagePart the page has neither image; once SetPagePart has succeeded the
  // new one is there.
  const Row rows[] = {
      {"GetXpsPartIterator", Target::Page, "GetXpsPartIterator", Call::Count, kCode, true, false},
      {"Current", Target::Page, "Current", Call::Count, kCode, true, false},
      {"GetImageProperties", Target::Image, "GetImageProperties", Call::Count, kCode, true, false},
      // An iterator that did not move would show the image again.
      {"Next", Target::Page, "Next", Call::Count, kCode, true, false},
      {"CoCreateGuid", Target::Platform, "", Call::CoCreateGuid, kCode, true, false},
      {"CoCreateInstance", Target::Platform, "", Call::CoCreateInstance, kCode, true, false},
      {"GetPagePart", Target::Page, "GetPagePart", Call::Count, kCode, true, false},
      {"GetStream of the image", Target::Image, "GetStream", Call::Count, kCode, true, false},
      {"CreateStreamOnHGlobal", Target::Platform, "", Call::CreateStreamOnHGlobal, kCode, true, false},
      {"ReadBytes of the image", Target::Image, "ReadBytes", Call::Count, kCode, true, false},
      {"the name cannot be made", Target::Platform, "", Call::UuidToStringW, E_FAIL, true, false},
      {"DeleteResource", Target::Page, "DeleteResource", Call::Count, kCode, true, false},
      {"GetNewEmptyPart", Target::Writer, "GetNewEmptyPart", Call::Count, kCode, false, false},
      {"WriteBytes of the new part", Target::NewParts, "WriteBytes", Call::Count, kCode, false, false},
      {"SetImageContent", Target::NewParts, "SetImageContent", Call::Count, kCode, false, false},
      {"SetPagePart", Target::Page, "SetPagePart", Call::Count, kCode, false, false},
      {"GetWriteStream of the page", Target::Page, "GetWriteStream", Call::Count, kCode, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The block ends before the live objects are counted, so the job, page and image have let go
      // of theirs by then.
      host::memory::Job job;
      const std::string markup = "<FixedPage>" + Brush(Utf8(kImageA)) + "</FixedPage>";
      auto page = job.AddPage(kPageName, markup);
      auto image = job.AddImage(page, kImageA, kHdPhotoContentType, RgbImage().bytes);
      switch (row.target) {
        case Target::Page: page->Switches().FailNthCall(row.operation, 1, row.expected); break;
        case Target::Image: image->Switches().FailNthCall(row.operation, 1, row.expected); break;
        case Target::Writer: job.writer()->Switches().FailNthCall(row.operation, 1, row.expected); break;
        // The new part does not exist yet, so its failure is armed through the writer that will
        // make it.
        case Target::NewParts: job.writer()->NewPartSwitches().FailNthCall(row.operation, 1, row.expected); break;
        case Target::Platform:
          // UuidToStringW returns an RPC status, not an HRESULT, so it is given
          // RPC_S_OUT_OF_MEMORY; the replacer reports that as E_FAIL.
          platform::faults::FailNthCall(row.call, 1, row.call == Call::UuidToStringW ? RPC_S_OUT_OF_MEMORY : kCode);
          break;
      }
      EXPECT_EQ(HdPhotoReplacer(page->Unknown(), job.writer()), row.expected);
      platform::faults::ClearFailures();
      EXPECT_EQ(page->Resource(kImageA).Get() != nullptr, row.oldImageStays);
      // The sum is the number of parts the page should list: 1 + 0 when DeleteResource fails, 0 +
      // 0 when SetPagePart fails, 0 + 1 when GetWriteStream fails.
      EXPECT_EQ(page->ResourceUris().size(), (row.oldImageStays ? 1u : 0u) + (row.newImageAdded ? 1u : 0u));
      // When GetWriteStream fails, the page lists the new part while its markup still names the
      // old one, so the two no longer agree.
      EXPECT_EQ(page->Markup(), markup);
    }
    EXPECT_EQ(host::memory::LiveObjects(), 0);
  }
}

TEST(HdPhotoReplacerFailureTest, APageWhoseImagesFailIsNotSentButKeepsItsTicket) {
  imaging_test::ApartmentScope apartment;
  DirectContext direct;
  auto page = direct.job.AddPage(kPageName, "<FixedPage/>");
  page->SetTicket(direct.job.MakeTicket(u"/P_PT.xml", PageTicket()));
  direct.job.AddImage(page, kImageA, kHdPhotoContentType, RgbImage().bytes);
  // Only a dictionary names the image, and the writer makes no new dictionary.
  page->AddResource(host::memory::ResourceDictionaryPart::Create(
      direct.job.journal(), u"/Documents/1/Resources/d.dict",
      "<ResourceDictionary><ImageBrush x:Key=\"b\" ImageSource=\"Images/a.wdp\"/></ResourceDictionary>"));
  direct.job.writer()->Switches().FailNthCall("GetNewEmptyPart", 2, E_NOINTERFACE);
  // The lambda drops what ProcessFixedPage returns, so the E_NOINTERFACE compared here can only
  // have been raised as an exception, which ResultOf turns back into its code.
  EXPECT_EQ(ResultOf([&] { ProcessFixedPage(page->Unknown(), direct.Context()); }), E_NOINTERFACE);
  EXPECT_TRUE(direct.job.writer()->SentLabels().empty());
  // The ticket work outlives the failure: its result stays cached, and the page already carries
  // the validated ticket with number 1.
  EXPECT_EQ(direct.Context().ticketCache.Size(), 1u);
  EXPECT_TRUE(IsValidatedTicketName(TicketUriOf(page->Unknown()), 1));
}

// An image that only a resource dictionary names is named by the dictionary made anew,
// which the page names in the old one's place; the page is sent, and every object let go.
TEST(HdPhotoReplacerPagesTest, AnImageOnlyADictionaryNamesIsNamedByItsNewDictionary) {
  {
    imaging_test::ApartmentScope apartment;
    DirectContext direct;
    // The page reaches the image in two steps: the fill names key b, and the dictionary holding b
    // is named by Source. No reference to the image stands in the page itself.
    auto page = direct.job.AddPage(
        kPageName, "<FixedPage><FixedPage.Resources><ResourceDictionary Source=\"../Resources/d.dict\"/>"
                   "</FixedPage.Resources><Path Fill=\"{StaticResource b}\"/></FixedPage>");
    direct.job.AddImage(page, kImageA, kHdPhotoContentType, RgbImage().bytes);
    // A dictionary's references resolve against the dictionary's own folder: `Images/a.wdp` under
    // `/Documents/1/Resources/` is kImageA, whereas under the page's folder it would name a part
    // that does not exist.
    page->AddResource(host::memory::ResourceDictionaryPart::Create(
        direct.job.journal(), u"/Documents/1/Resources/d.dict",
        "<ResourceDictionary><ImageBrush x:Key=\"b\" ImageSource=\"Images/a.wdp\"/></ResourceDictionary>"));
    EXPECT_EQ(ProcessFixedPage(page->Unknown(), direct.Context()), S_OK);
    const std::vector<NewPart> made = direct.job.writer()->NewParts();
    // The image comes first, because the new dictionary's text has to hold the image's new name.
    ASSERT_EQ(made.size(), 2u);
    const std::string image = Utf8(made[0].uri), dictionary = Utf8(made[1].uri);
    ExpectJpegShows(static_cast<ImagePart&>(*made[0].object).Content(), RgbImage());
    EXPECT_EQ(made[1].object->ContentText(),
              "<ResourceDictionary><ImageBrush x:Key=\"b\" ImageSource=\"" + image + "\"/></ResourceDictionary>");
    EXPECT_NE(page->Markup().find("Source=\"" + dictionary + "\""), std::string::npos) << page->Markup();
    std::vector<std::string> names;
    for (const std::u16string& uri : page->ResourceUris()) names.push_back(Utf8(uri));
    EXPECT_EQ(names, (std::vector<std::string>{image, dictionary}));
    EXPECT_EQ(direct.job.writer()->SentLabels(), std::vector<std::string>{Utf8(kPageName)});
  }
  EXPECT_EQ(host::memory::LiveObjects(), 0);
}

// An image the page lists but never names is replaced all the same, and the page sent;
// its name, without an extension, does not cut into the JPEG's name that it begins.
TEST(HdPhotoReplacerPagesTest, AnImageNothingNamesIsReplacedAndThePageSent) {
  imaging_test::ApartmentScope apartment;
  DirectContext direct;
  const std::string markup = "<FixedPage>" + Brush("/Resources/Images/img10.jpg") + "</FixedPage>";
  auto page = direct.job.AddPage(kPageName, markup);
  direct.job.AddImage(page, u"/Resources/Images/img10.jpg", kJpegContentType, Bytes{1, 2, 3});
  // This name is the start of `/Resources/Images/img10.jpg`, which the markup does name. Replacing
  // bare text would turn that into img1, a GUID, `.jpg` and a leftover `0.jpg`, so references must
  // be matched whole.
  direct.job.AddImage(page, u"/Resources/Images/img1", kHdPhotoContentType, RgbImage().bytes);
  EXPECT_EQ(ProcessFixedPage(page->Unknown(), direct.Context()), S_OK);
  const std::vector<NewPart> made = direct.job.writer()->NewParts();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(Utf8(made[0].uri).substr(0, 22), "/Resources/Images/img1");
  ExpectJpegShows(static_cast<ImagePart&>(*made[0].object).Content(), RgbImage());
  std::vector<std::string> names;
  for (const std::u16string& uri : page->ResourceUris()) names.push_back(Utf8(uri));
  EXPECT_EQ(names, (std::vector<std::string>{"/Resources/Images/img10.jpg", Utf8(made[0].uri)}));
  EXPECT_EQ(page->Markup(), markup);
  EXPECT_EQ(direct.job.writer()->SentLabels().size(), 1u);
}

}  // namespace
}  // namespace filter_tests
