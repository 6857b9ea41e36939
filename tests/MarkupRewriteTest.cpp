// Page markup rewritten to name the new image parts: encodings, references, one pass,
// and the reading and writing of the page's streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "FilterTestSupport.h"
#include "common/ComObject.h"
#include "host/memory/Job.h"
#include "images/JpegPartName.h"
#include "images/LongestMatches.h"
#include "images/MarkupReferences.h"
#include "images/MarkupRewrite.h"
#include "platform/FaultInjection.h"
#include "platform/com/GuidText.h"
#include "platform/text/CodePage.h"

namespace filter_tests {
namespace {

using host::memory::EndOfFile;
using host::memory::Utf16;
using host::memory::Utf8;
using host::memory::WriteStreamOptions;

// Relative references start from this name's folder, /Documents/1/Pages/, so
// ../Resources/Images/1.wdp means the same part as kOld.
constexpr char16_t kPage[] = u"/Documents/1/Pages/1.fpage";
constexpr char kOld[] = "/Documents/1/Resources/Images/1.wdp";
constexpr char kNew[] = "/Documents/1/Resources/Images/1N.jpg";

// Nothing is escaped here: a caller that needs an ampersand in the attribute writes the entity
// itself.
std::string Brush(std::string_view source) {
  return "<ImageBrush ImageSource=\"" + std::string(source) + "\" Viewbox=\"0,0,10,10\"/>";
}

std::string Repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// UTF-8 text as UTF-16 bytes of either order, with a byte-order mark.
std::string Utf16Bytes(std::string_view utf8, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : Utf16(utf8)) {
    // The digit 1 (U+0031) becomes 00 31 in big-endian order and 31 00 in little-endian. The bytes
    // are added one at a time because many are zero and would end a C string.
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

// One image, renamed from kOld to kNew, in markup of every encoding and every way of
// referring to it.
TEST(MarkupRewriteTest, EveryReferenceInEveryEncodingIsReplaced) {
  const std::vector<NameChange> changes = {{Utf16(kOld), Utf16(kNew)}};
  const std::string newBrush = Brush(kNew);
  struct Row {
    const char* name;
    std::string markup;
    std::string expected;
    std::size_t count;
  };
  const std::string page = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  const Row rows[] = {
      {"UTF-8 without a declaration, absolute", page + Brush(kOld), page + newBrush, 1},
      {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + page + Brush(kOld),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + page + newBrush, 1},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + page + Brush(kOld), "\xEF\xBB\xBF" + page + newBrush, 1},
      {"relative to the page's folder", page + Brush("../Resources/Images/1.wdp"), page + newBrush, 1},
      {"dot segments", page + Brush("./.././Resources/Images/../Images/1.wdp"), page + newBrush, 1},
      // Dot segments that climb past the root stay at the root.
      {"above the root", page + Brush("../../../../../Documents/1/Resources/Images/1.wdp"), page + newBrush, 1},
      {"above the root of an absolute path", page + Brush("/../../Documents/1/Resources/Images/1.wdp"),
       page + newBrush, 1},
      {"only above the root", page + Brush("../../../../a.wdp") + Brush("/.."),
       page + Brush("../../../../a.wdp") + Brush("/.."), 0},
      {"other letter case", page + Brush("/documents/1/RESOURCES/images/1.WDP"), page + newBrush, 1},
      {"percent-encoded", page + Brush("../Resources/Images/%31.wdp"), page + newBrush, 1},
      {"single quotes and a fragment", page + "<ImageBrush ImageSource='../Resources/Images/1.wdp#x'/>",
       page + "<ImageBrush ImageSource='" + kNew + "#x'/>", 1},
      {"colour-converted bitmap",
       page + "<ImageBrush ImageSource=\"{ColorConvertedBitmap ../Resources/Images/1.wdp ../Resources/p.icc}\"/>",
       page + "<ImageBrush ImageSource=\"{ColorConvertedBitmap " + kNew + " ../Resources/p.icc}\"/>", 1},
      {"exact occurrences anywhere, three times",
       page + Brush(kOld) + "<!-- " + kOld + " -->" + "<Canvas Tag=\"" + kOld + "\"/>",
       page + newBrush + "<!-- " + kNew + " -->" + "<Canvas Tag=\"" + kNew + "\"/>", 3},
      {"a zero byte inside is kept", page + std::string("\0", 1) + Brush(kOld) + std::string("\0z", 2),
       page + std::string("\0", 1) + newBrush + std::string("\0z", 2), 1},
      {"a name that only looks like one", page + Brush("http://example.com/Documents/1/Resources/Images/x.wdp"),
       page + Brush("http://example.com/Documents/1/Resources/Images/x.wdp"), 0},
      {"a relative name of another folder", page + Brush("Resources/Images/1.wdp"),
       page + Brush("Resources/Images/1.wdp"), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RewrittenMarkup result = ReplacePartNames(row.markup, kPage, changes);
    EXPECT_EQ(result.markup, row.expected);
    EXPECT_EQ(result.replaced, std::vector<std::size_t>{row.count});
  }
  // Without a byte-order mark, UTF-16 is known by its declaration's first characters.
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "UTF-16BE without a mark" : "UTF-16LE without a mark");
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    const RewrittenMarkup result =
        ReplacePartNames(Utf16Bytes(declaration + page + Brush(kOld), bigEndian).substr(2), kPage, changes);
    EXPECT_EQ(result.markup, Utf16Bytes(declaration + page + newBrush, bigEndian).substr(2));
  }
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "UTF-16BE" : "UTF-16LE");
    // An exact occurrence (in the comment) spans as many bytes as its characters take.
    const std::string markup =
        page + Brush("../Resources/Images/1.wdp") + "<!-- " + kOld + " -->" + Brush(kOld) + "</FixedPage>";
    const RewrittenMarkup result = ReplacePartNames(Utf16Bytes(markup, bigEndian), kPage, changes);
    EXPECT_EQ(result.markup,
              Utf16Bytes(page + newBrush + "<!-- " + kNew + " -->" + newBrush + "</FixedPage>", bigEndian));
    EXPECT_EQ(result.replaced, std::vector<std::size_t>{3});
  }
}

TEST(MarkupRewriteTest, NonAsciiNamesFollowTheMarkupsEncoding) {
  ASSERT_TRUE(SetThreadAnsiCodePage(1252));
  const std::vector<NameChange> changes = {{u"/R/\u00E9t\u00E9.wdp", u"/R/\u00E9t\u00E9N.jpg"}};
  // UTF-8 whatever the thread's code page.
  EXPECT_EQ(ReplacePartNames(Brush("/R/\xC3\xA9t\xC3\xA9.wdp"), u"/P/1.fpage", changes).markup,
            Brush("/R/\xC3\xA9t\xC3\xA9N.jpg"));
  EXPECT_EQ(ReplacePartNames(Brush("../R/%C3%A9t%C3%A9.wdp"), u"/P/1.fpage", changes).markup,
            Brush("/R/\xC3\xA9t\xC3\xA9N.jpg"));
  // UTF-16, with the name in UTF-16 too.
  EXPECT_EQ(ReplacePartNames(Utf16Bytes(Brush("../R/\xC3\xA9t\xC3\xA9.wdp"), true), u"/P/1.fpage", changes).markup,
            Utf16Bytes(Brush("/R/\xC3\xA9t\xC3\xA9N.jpg"), true));
  // Another declared encoding: the thread's code page.
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
  EXPECT_EQ(ReplacePartNames(latin1 + Brush("/R/\xE9t\xE9.wdp"), u"/P/1.fpage", changes).markup,
            latin1 + Brush("/R/\xE9t\xE9N.jpg"));
  // UTF-8 by any of its names, in any case; a processing instruction that only begins
  // like the declaration declares nothing.
  for (const char* declaration : {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version='1.0' encoding='Utf8'?>",
                                  "<?xml-model encoding=\"ISO-8859-1\"?>"}) {
    SCOPED_TRACE(declaration);
    EXPECT_EQ(ReplacePartNames(declaration + Brush("/R/\xC3\xA9t\xC3\xA9.wdp"), u"/P/1.fpage", changes).markup,
              declaration + Brush("/R/\xC3\xA9t\xC3\xA9N.jpg"));
  }
  ASSERT_TRUE(SetThreadAnsiCodePage(0));
}

// In a double-byte code page a character's second byte is no character of its own:
// 0x81 0x5B is one character beyond ASCII (its second byte is '['), so a name just
// after it continues a longer text.
TEST(MarkupRewriteTest, DoubleByteCharactersAreWhole) {
  const UINT processCodePage = GetACP();
  ASSERT_TRUE(SetProcessAnsiCodePage(932));
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>";
  const RewrittenMarkup result = ReplacePartNames(declaration + "<Canvas Tag=\"\x81[/R/img1 [/R/img1\"/>",
                                                  u"/P/1.fpage", {{u"/R/img1", u"/R/img1N.jpg"}});
  ASSERT_TRUE(SetProcessAnsiCodePage(processCodePage));
  EXPECT_EQ(result.markup, declaration + "<Canvas Tag=\"\x81[/R/img1 [/R/img1N.jpg\"/>");
}

TEST(MarkupRewriteTest, WhatIsAReferenceAndWhatIsNot) {
  const std::vector<NameChange> changes = {{u"/P/x.wdp", u"/P/xN.jpg"}};
  struct Row {
    const char* name;
    std::string markup;
    std::string expected;
    std::size_t count;
  };
  const Row rows[] = {
      {"a name in the page's own folder", Brush("x.wdp"), Brush("/P/xN.jpg"), 1},
      {"a character reference", Brush("&#120;.wdp"), Brush("/P/xN.jpg"), 1},
      {"printed text is no reference", "<Glyphs UnicodeString=\"x.wdp\"/>", "<Glyphs UnicodeString=\"x.wdp\"/>", 0},
      {"an ampersand without its end", Brush("x&.wdp"), Brush("x&.wdp"), 0},
      {"an unterminated value", "<ImageBrush ImageSource=\"/P/x.wdp", "<ImageBrush ImageSource=\"/P/xN.jpg", 1},
      {"an unterminated comment", "<!-- x.wdp /P/x.wdp", "<!-- x.wdp /P/xN.jpg", 1},
      {"an unterminated CDATA", "<![CDATA[ /P/x.wdp", "<![CDATA[ /P/xN.jpg", 1},
      {"a tag cut short", "<ImageBrush ImageSource=\"x.wdp\" <Path/>", "<ImageBrush ImageSource=\"/P/xN.jpg\" <Path/>", 1},
      {"a font's URI", "<Glyphs FontUri=\"x.wdp\"/>", "<Glyphs FontUri=\"/P/xN.jpg\"/>", 1},
      {"a source", "<Image Source=\"x.wdp\"/>", "<Image Source=\"/P/xN.jpg\"/>", 1},
      {"a value escaped by {}", Brush("{}x.wdp"), Brush("{}/P/xN.jpg"), 1},
      {"a markup extension's Key=value", "<ImageBrush ImageSource=\"{Binding Source=x.wdp}\"/>",
       "<ImageBrush ImageSource=\"{Binding Source=/P/xN.jpg}\"/>", 1},
      // Each holding a '>' before the brush, which must not end it.
      {"a comment", "<!-- a > b " + Brush("x.wdp") + " -->", "<!-- a > b " + Brush("x.wdp") + " -->", 0},
      {"CDATA", "<![CDATA[ a > b " + Brush("x.wdp") + "]]>", "<![CDATA[ a > b " + Brush("x.wdp") + "]]>", 0},
      {"a processing instruction", "<?pi a > b " + Brush("x.wdp") + "?>", "<?pi a > b " + Brush("x.wdp") + "?>", 0},
      // URIs with a scheme or an authority name nothing here, whatever their dot segments do.
      {"a scheme", Brush("x:/../x.wdp"), Brush("x:/../x.wdp"), 0},
      {"an authority", Brush("//../P/x.wdp"), Brush("//../P/x.wdp"), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RewrittenMarkup result = ReplacePartNames(row.markup, u"/P/1.fpage", changes);
    EXPECT_EQ(result.markup, row.expected);
    EXPECT_EQ(result.replaced, std::vector<std::size_t>{row.count});
  }
  // Two listed names that are equivalent: each exact spelling keeps its own image.
  const std::vector<NameChange> cased = {{u"/R/a.wdp", u"/R/aN.jpg"}, {u"/R/A.wdp", u"/R/AM.jpg"}};
  const RewrittenMarkup result = ReplacePartNames(Brush("/R/A.wdp") + Brush("../R/a.wdp"), u"/P/1.fpage", cased);
  EXPECT_EQ(result.markup, Brush("/R/AM.jpg") + Brush("/R/aN.jpg"));
  EXPECT_EQ(result.replaced, (std::vector<std::size_t>{1, 1}));
}

// Spellings of a URI that name the listed part, each in a way of its own.
TEST(MarkupRewriteTest, EquivalentSpellingsNameThePart) {
  struct Row {
    const char* name;
    std::u16string listed;
    std::string reference;
  };
  const Row rows[] = {
      {"Z in the other case", u"/R/Zz.wdp", "../r/zZ.WDP"},
      {"an escape as the last character", u"/R/x.wdp", "../R/x.wd%70"},
      {"an escaped reserved character, its hex digits in the other case", u"/R/a%2Fb.wdp", "../R/A%2fB.wdp"},
      {"escaped bytes beyond ASCII down to 0x80", u"/R/\u0400.wdp", "../R/%D0%80.wdp"},
      // Longer than any other spelling of a name could be, as the readers still take them.
      {"thousands of . segments", u"/R/x.wdp", "../R" + Repeated("/.", 2'000) + "/x.wdp"},
      {"thousands of segments climbed out of", u"/R/x.wdp", "../R" + Repeated("/a/..", 1'000) + "/x.wdp"},
      {"thousands of .. at the root", u"/R/x.wdp", Repeated("../", 2'000) + "R/x.wdp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RewrittenMarkup result = ReplacePartNames(Brush(row.reference), u"/P/1.fpage", {{row.listed, u"/R/N.jpg"}});
    EXPECT_EQ(result.markup, Brush("/R/N.jpg"));
    EXPECT_EQ(result.replaced, std::vector<std::size_t>{1});
  }
}

TEST(MarkupRewriteTest, CharacterReferencesAreResolved) {
  struct Row {
    std::u16string text;
    std::u16string resolved;
  };
  const Row rows[] = {
      {u"&#120;&#x78;&#x4A;", u"xxJ"},
      {u"&lt;&gt;&amp;&quot;&apos;", u"<>&\"'"},
      {u"&#x1F600;", u"\U0001F600"},
      // Not references: kept as they are.
      {u"&#X78; &#0; &#x110000; &nbsp; &amp &#;", u"&#X78; &#0; &#x110000; &nbsp; &amp &#;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.text));
    EXPECT_EQ(Utf8(ResolveCharacterReferences(row.text)), Utf8(row.resolved));
  }
}

// Every name that starts at a place, longest first: "/X/R/a," puts a node that is no
// name between "/R/a,b,c" and the shorter "/R/a" it begins with, and "a" is one byte.
TEST(MarkupRewriteTest, LongestMatchesGivesEveryNameAtAPlaceLongestFirst) {
  const std::vector<std::string> names = {"/R/a", "/R/a,b,c", "/X/R/a,", "a"};
  LongestMatches matches(names, "/R/a,b,c /X/R/a, a");
  constexpr std::size_t kNone = LongestMatches::kNone;
  EXPECT_EQ(matches.At(0), 1u);
  EXPECT_EQ(matches.At(1), kNone);
  EXPECT_EQ(matches.At(3), 3u);
  EXPECT_EQ(matches.At(9), 2u);
  EXPECT_EQ(matches.At(11), 0u);
  EXPECT_EQ(matches.At(17), 3u);
  EXPECT_EQ(matches.Shorter(1), 0u);
  EXPECT_EQ(matches.Shorter(0), kNone);
  EXPECT_EQ(matches.Shorter(2), kNone);
  EXPECT_EQ(matches.Shorter(3), kNone);
}

// An exact occurrence is a reference only where nothing around it continues a part
// name: an image named without an extension must not cut into the names it begins.
TEST(MarkupRewriteTest, AnExactOccurrenceIsAWholeReference) {
  const std::vector<NameChange> changes = {{u"/R/img1", u"/R/img1N.jpg"}};
  struct Row {
    const char* name;
    std::string markup;
    std::string expected;
    std::size_t count;
  };
  const Row rows[] = {
      {"a longer name in a URI", Brush("/R/img10.jpg"), Brush("/R/img10.jpg"), 0},
      {"with its extension", Brush("/R/img1.jpg"), Brush("/R/img1.jpg"), 0},
      {"inside text", "<Canvas Tag=\"x/R/img1 /R/img1x /R/img1\xC3\xA9\"/>",
       "<Canvas Tag=\"x/R/img1 /R/img1x /R/img1\xC3\xA9\"/>", 0},
      {"after a longer name's own reference", Brush("/R/img10.jpg") + Brush("/R/img1"),
       Brush("/R/img10.jpg") + Brush("/R/img1N.jpg"), 1},
      {"between quotes, spaces and separators",
       "<Canvas Tag=\"/R/img1\" Other='/R/img1' Text=\"a /R/img1\t{/R/img1,/R/img1}\">/R/img1</Canvas>",
       "<Canvas Tag=\"/R/img1N.jpg\" Other='/R/img1N.jpg' Text=\"a /R/img1N.jpg\t{/R/img1N.jpg,/R/img1N.jpg}\">"
       "/R/img1N.jpg</Canvas>",
       6},
      {"before a query or a fragment", "<Canvas Tag=\"/R/img1?x /R/img1#y\"/>",
       "<Canvas Tag=\"/R/img1N.jpg?x /R/img1N.jpg#y\"/>", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RewrittenMarkup result = ReplacePartNames(row.markup, u"/P/1.fpage", changes);
    EXPECT_EQ(result.markup, row.expected);
    EXPECT_EQ(result.replaced, std::vector<std::size_t>{row.count});
  }
  // The same in UTF-16, whose units are compared as characters.
  const std::string markup = "<Canvas Tag=\"/R/img10.jpg /R/img1\"/>";
  EXPECT_EQ(ReplacePartNames(Utf16Bytes(markup, false), u"/P/1.fpage", changes).markup,
            Utf16Bytes("<Canvas Tag=\"/R/img10.jpg /R/img1N.jpg\"/>", false));
  // Where the longest name found is not whole, a shorter one that is still counts.
  const std::vector<NameChange> nested = {{u"/R/a", u"/R/aN.jpg"}, {u"/R/a,b", u"/R/a,bN.jpg"}};
  const RewrittenMarkup both = ReplacePartNames("<Canvas Tag=\"/R/a,bc /R/a,b\"/>", u"/P/1.fpage", nested);
  EXPECT_EQ(both.markup, "<Canvas Tag=\"/R/aN.jpg,bc /R/a,bN.jpg\"/>");
  EXPECT_EQ(both.replaced, (std::vector<std::size_t>{1, 1}));
}

// A hyperlink is written as the attached property, and a relative one is resolved.
TEST(MarkupRewriteTest, HyperlinksAreReferences) {
  const std::vector<NameChange> changes = {{u"/R/x.wdp", u"/R/xN.jpg"}};
  const RewrittenMarkup result =
      ReplacePartNames("<Path FixedPage.NavigateUri=\"../R/x.wdp#top\"/><Path NavigateUri=\"../R/x.wdp\"/>",
                       u"/P/1.fpage", changes);
  EXPECT_EQ(result.markup, "<Path FixedPage.NavigateUri=\"/R/xN.jpg#top\"/><Path NavigateUri=\"../R/x.wdp\"/>");
  EXPECT_EQ(result.replaced, std::vector<std::size_t>{1});
}

TEST(MarkupRewriteTest, OnePassTakesTheLongestName) {
  // The shorter name lies inside the longer one: each reference keeps its own image.
  const std::vector<NameChange> changes = {{u"/R/a.wdp", u"/R/aN.jpg"}, {u"/X/R/a.wdp", u"/X/R/aM.jpg"}};
  const RewrittenMarkup result =
      ReplacePartNames(Brush("/X/R/a.wdp") + Brush("/R/a.wdp") + Brush("../R/a.wdp"), u"/P/1.fpage", changes);
  EXPECT_EQ(result.markup, Brush("/X/R/aM.jpg") + Brush("/R/aN.jpg") + Brush("/R/aN.jpg"));
  EXPECT_EQ(result.replaced, (std::vector<std::size_t>{2, 1}));
  // A new name needing escapes in an attribute gets them where a URI was resolved.
  const std::vector<NameChange> escaped = {{u"/R/a&\"'<>b.wdp", u"/R/a&\"'<>bN.jpg"}};
  EXPECT_EQ(ReplacePartNames(Brush("../R/a&amp;&quot;&apos;&lt;&gt;b.wdp"), u"/P/1.fpage", escaped).markup,
            Brush("/R/a&amp;&quot;&apos;&lt;&gt;bN.jpg"));
}

// Names that start at one place: the longest whole one is the reference, whichever order
// they are listed in.
TEST(MarkupRewriteTest, TheLongestOfNamesThatStartAtOnePlaceWins) {
  const NameChange a = {u"/R/a", u"/R/aA.jpg"};
  const NameChange ab = {u"/R/a,b", u"/R/a,bB.jpg"};
  const NameChange abc = {u"/R/a,b,c", u"/R/a,b,cC.jpg"};
  const std::string markup = "<Canvas Tag=\"/R/a,b,c /R/a,b /R/a /R/a,b,cd\"/>";
  const std::string expected = "<Canvas Tag=\"/R/a,b,cC.jpg /R/a,bB.jpg /R/aA.jpg /R/a,bB.jpg,cd\"/>";
  struct Row {
    const char* name;
    std::vector<NameChange> changes;
    std::vector<std::size_t> counts;
  };
  const Row rows[] = {
      {"shortest first", {a, ab, abc}, {1, 2, 1}},
      {"longest first", {abc, ab, a}, {1, 2, 1}},
      {"longest in the middle", {ab, abc, a}, {2, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RewrittenMarkup result = ReplacePartNames(markup, u"/P/1.fpage", row.changes);
    EXPECT_EQ(result.markup, expected);
    EXPECT_EQ(result.replaced, row.counts);
  }
  // Of one name listed twice, the first takes every reference.
  const RewrittenMarkup twice =
      ReplacePartNames("<Canvas Tag=\"/R/a\"/>", u"/P/1.fpage", {a, {u"/R/a", u"/R/aZ.jpg"}});
  EXPECT_EQ(twice.markup, "<Canvas Tag=\"/R/aA.jpg\"/>");
  EXPECT_EQ(twice.replaced, (std::vector<std::size_t>{1, 0}));
}

// A page in memory holding one listed image.
class PageMarkupTest : public ::testing::Test {
 protected:
  // The checks in here are EXPECT because ASSERT returns from the function, which a constructor
  // does not allow.
  PageMarkupTest() {
    list.push_back({Utf16(kOld), GUID{}});
    EXPECT_EQ(CoCreateGuid(&list.front().imageId), S_OK);
    std::u16string name;
    // The id is new in every test, so the expected name comes from the function that makes part
    // names and cannot be a constant.
    EXPECT_EQ(MakeJpegPartName(list.front(), name), S_OK);
    newName = Utf8(name);
    markup = "<FixedPage>" + Brush("../Resources/Images/1.wdp") + Brush(kOld) + "</FixedPage>";
    expected = "<FixedPage>" + Brush(newName) + Brush(newName) + "</FixedPage>";
    page = job.AddPage(kPage, markup);
  }

  HRESULT Rewrite() { return RewritePageMarkup(page.Get(), job.writer(), list); }
  std::size_t Count(std::string_view operation) const { return job.journal()->Count(Utf8(kPage), operation); }

  host::memory::Job job;
  Ref<host::memory::FixedPage> page;
  ReplacementList list;
  std::string newName;
  std::string markup;
  std::string expected;
};

TEST_F(PageMarkupTest, ReadWholeAndWrittenOnce) {
  // Seven bytes a read split every name over several reads, so a match is possible only if the
  // markup is put together before it is searched.
  page->SetReadOptions({7, EndOfFile::OnFinalEmptyRead, 0});
  EXPECT_EQ(Rewrite(), S_OK);
  EXPECT_EQ(page->Markup(), expected);
  EXPECT_EQ(page->ContentReplacements(), 1u);
  // The whole page goes out in one write, and the single close completes the replacement.
  EXPECT_EQ(Count("WriteBytes"), 1u);
  EXPECT_EQ(Count("Close"), 1u);
}

TEST_F(PageMarkupTest, EveryByteIsKeptWhateverTheReadsBring) {
  const std::string zero("\0", 1);
  // Zero bytes before and after the markup show that it is handled by length: anything that
  // stopped at a zero would lose the page or its tail.
  page->SetMarkup(zero + markup + zero + "tail");
  // The 40 empty reads before the data must not be taken for the end of the stream.
  page->SetReadOptions({5, EndOfFile::WithLastBytes, 40});
  EXPECT_EQ(Rewrite(), S_OK);
  EXPECT_EQ(page->Markup(), zero + expected + zero + "tail");
}

TEST_F(PageMarkupTest, ShortWritesGoOnWithTheRest) {
  page->SetWriteOptions(WriteStreamOptions{10});
  EXPECT_EQ(Rewrite(), S_OK);
  EXPECT_EQ(page->Markup(), expected);
  // The division rounds up: 200 bytes at 10 a write take 20 writes, 201 take 21.
  EXPECT_EQ(Count("WriteBytes"), (expected.size() + 9) / 10);
}

TEST_F(PageMarkupTest, FailuresLeaveTheMarkup) {
  struct Row {
    const char* name;
    const char* operation;
    unsigned nth;
    HRESULT code;
    HRESULT expected;
  };
  // The first seek goes to the end to learn the length and the second returns to the start for
  // reading. Every row expects the code it put in, so a failing call's own code is the page's
  // result.
  const Row rows[] = {
      {"GetStream", "GetStream", 1, E_ACCESSDENIED, E_ACCESSDENIED},
      {"Seek to the end", "Seek", 1, E_HANDLE, E_HANDLE},
      {"Seek to the start", "Seek", 2, E_HANDLE, E_HANDLE},
      {"ReadBytes", "ReadBytes", 1, E_PENDING, E_PENDING},
      {"GetUri", "GetUri", 1, E_ABORT, E_ABORT},
      {"GetWriteStream", "GetWriteStream", 1, E_NOTIMPL, E_NOTIMPL},
      {"WriteBytes", "WriteBytes", 1, E_ABORT, E_ABORT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    page->Switches().Clear();
    page->Switches().FailNthCall(row.operation, row.nth, row.code);
    EXPECT_EQ(Rewrite(), row.expected);
    // This holds even after a failed WriteBytes: the page takes new content when its write stream
    // is closed, and a failed rewrite does not close it.
    EXPECT_EQ(page->Markup(), markup);
  }
  EXPECT_EQ(Count("Close"), 0u);

  // A write that takes nothing is a fault; the stream is left open.
  page->Switches().Clear();
  page->SetWriteOptions(WriteStreamOptions{0});
  EXPECT_EQ(Rewrite(), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
  EXPECT_EQ(Count("Close"), 0u);
  EXPECT_EQ(page->Markup(), markup);
}

TEST_F(PageMarkupTest, AnImageNothingNamesNeedsNoRewrite) {
  // Beside a named one: the markup is rewritten for the one it names.
  list.push_back({u"/Documents/1/Resources/Images/2.wdp", GUID{}});
  EXPECT_EQ(Rewrite(), S_OK);
  EXPECT_EQ(page->Markup(), expected);
  EXPECT_EQ(Count("GetWriteStream"), 1u);

  // Alone: the markup is left as it is, and not written.
  list.pop_front();
  page = job.AddPage(u"/Documents/1/Pages/2.fpage", markup);
  EXPECT_EQ(Rewrite(), S_OK);
  EXPECT_EQ(page->Markup(), markup);
  EXPECT_EQ(job.journal()->Count("/Documents/1/Pages/2.fpage", "GetWriteStream"), 0u);
}

// A page whose image is named only by its resource dictionaries, in memory, the
// dictionaries beside the image's folder.
class DictionaryTest : public PageMarkupTest {
 protected:
  static constexpr char16_t kDictionary[] = u"/Documents/1/Resources/x.dict";
  static constexpr char16_t kOther[] = u"/Documents/1/Resources/other.dict";

  DictionaryTest() {
    markup = PageNaming("../Resources/x.dict");
    page->SetMarkup(markup);
  }

  static std::string PageNaming(std::string_view dictionary) {
    return "<FixedPage><FixedPage.Resources><ResourceDictionary Source=\"" + std::string(dictionary) +
           "\"/></FixedPage.Resources><Path Fill=\"{StaticResource b}\"/></FixedPage>";
  }
  static std::string Dictionary(const std::string& body) { return "<ResourceDictionary>" + body + "</ResourceDictionary>"; }

  Ref<host::memory::ResourceDictionaryPart> AddDictionary(const char16_t* uri, std::string_view content) {
    auto dictionary = host::memory::ResourceDictionaryPart::Create(job.journal(), uri, content);
    page->AddResource(dictionary);
    return dictionary;
  }
  // The new dictionaries, by the old name they were made beside.
  std::vector<host::memory::NewPart> NewDictionaries() const {
    std::vector<host::memory::NewPart> made;
    for (const host::memory::NewPart& part : job.writer()->NewParts()) {
      if (IsEqualIID(part.kind, IID_IPartResourceDictionary)) made.push_back(part);
    }
    return made;
  }
  static std::string ContentOf(const host::memory::NewPart& part) { return part.object->ContentText(); }
};

// The dictionary is written anew in its own encoding, its references resolved against its
// own name, before the page names it; the old one leaves this page's resources. A
// dictionary that names no image is left as it is, not made again.
TEST_F(DictionaryTest, ADictionaryNamingAnImageIsMadeAnewBeforeThePage) {
  struct Row {
    const char* name;
    std::function<std::string(const std::string&)> encode;
  };
  const Row rows[] = {
      {"UTF-8", [](const std::string& text) { return text; }},
      {"UTF-8 with a byte-order mark", [](const std::string& text) { return "\xEF\xBB\xBF" + text; }},
      {"UTF-16LE", [](const std::string& text) { return Utf16Bytes(text, false); }},
      {"UTF-16BE", [](const std::string& text) { return Utf16Bytes(text, true); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    job.writer()->ClearRecords();
    job.journal()->Clear();
    page = job.AddPage(kPage, markup);
    // Relative to the dictionary's folder; the font's relative name is not rewritten.
    const std::string oldContent =
        row.encode(Dictionary("<ImageBrush x:Key=\"b\" ImageSource=\"Images/1.wdp\"/>"
                              "<Glyphs x:Key=\"g\" FontUri=\"../Fonts/f.odttf\"/>"));
    AddDictionary(kDictionary, oldContent);
    auto other = AddDictionary(kOther, Dictionary(Brush("Images/3.wdp")));
    page->AddResource(host::memory::FontPart::Create(job.journal(), u"/Documents/1/Fonts/f.odttf"));

    ASSERT_EQ(Rewrite(), S_OK) << job.journal()->Dump();
    const std::vector<host::memory::NewPart> made = NewDictionaries();
    ASSERT_EQ(made.size(), 1u);
    const std::string newDictionary = Utf8(made[0].uri);
    // The old name with a GUID's text before its extension.
    EXPECT_EQ(newDictionary.substr(0, 24), "/Documents/1/Resources/x");
    EXPECT_EQ(newDictionary.size(), Utf8(kDictionary).size() + 36);
    EXPECT_EQ(newDictionary.substr(newDictionary.size() - 5), ".dict");
    EXPECT_EQ(ContentOf(made[0]), row.encode(Dictionary("<ImageBrush x:Key=\"b\" ImageSource=\"" + newName +
                                                        "\"/><Glyphs x:Key=\"g\" FontUri=\"../Fonts/f.odttf\"/>")));
    EXPECT_EQ(page->Markup(), PageNaming(newDictionary));
    std::vector<std::string> resources;
    for (const std::u16string& uri : page->ResourceUris()) resources.push_back(Utf8(uri));
    EXPECT_EQ(resources, (std::vector<std::string>{Utf8(kOther), "/Documents/1/Fonts/f.odttf", newDictionary}));
    EXPECT_EQ(page->Resource(kOther).Get(), other->Unknown());
    EXPECT_EQ(other->ContentText(), Dictionary(Brush("Images/3.wdp")));

    // Made, filled, closed, put in the old one's place, and only then the page written.
    const auto& journal = *job.journal();
    const std::size_t madeAt = journal.IndexOf({"writer", "GetNewEmptyPart", newDictionary});
    const std::size_t filled = journal.IndexOf({newDictionary, "WriteBytes"}, madeAt);
    const std::size_t closed = journal.IndexOf({newDictionary, "Close"}, filled);
    const std::size_t deleted = journal.IndexOf({Utf8(kPage), "DeleteResource", Utf8(kDictionary)}, closed);
    const std::size_t added = journal.IndexOf({Utf8(kPage), "SetPagePart", newDictionary}, deleted);
    const std::size_t written = journal.IndexOf({Utf8(kPage), "GetWriteStream"}, added);
    EXPECT_NE(written, host::memory::Journal::kNotFound) << journal.Dump();
    EXPECT_EQ(journal.Count(Utf8(kPage), "GetWriteStream"), 1u);
  }
}

// A dictionary in another folder than the page: what it names relatively is resolved
// against its own folder, and the new one stands in that folder too.
TEST_F(DictionaryTest, ADictionaryInAnotherFolderResolvesAgainstItself) {
  markup = PageNaming("/Documents/2/Dicts/y.dict");
  page->SetMarkup(markup);
  AddDictionary(u"/Documents/2/Dicts/y.dict",
                Dictionary(Brush("../../1/Resources/Images/1.wdp") + Brush("Images/1.wdp") +
                           "<ImageBrush ImageSource=\"{ColorConvertedBitmap ../../1/Resources/Images/1.wdp p.icc}\"/>"));
  ASSERT_EQ(Rewrite(), S_OK);
  const std::vector<host::memory::NewPart> made = NewDictionaries();
  ASSERT_EQ(made.size(), 1u);
  const std::string newDictionary = Utf8(made[0].uri);
  EXPECT_EQ(newDictionary.substr(0, 20), "/Documents/2/Dicts/y");
  EXPECT_EQ(newDictionary.find('/', 20), std::string::npos);
  EXPECT_EQ(ContentOf(made[0]),
            Dictionary(Brush(newName) + Brush("Images/1.wdp") + "<ImageBrush ImageSource=\"{ColorConvertedBitmap " +
                       newName + " p.icc}\"/>"));
  EXPECT_EQ(page->Markup(), PageNaming(newDictionary));
}

// Dictionaries that name each other (more than the format allows, but a package may hold
// them): each one that names a rewritten dictionary is rewritten too, and each is made
// once, naming the others' new names.
TEST_F(DictionaryTest, DictionariesThatNameEachOtherAreRewrittenTogether) {
  markup = PageNaming("../Resources/a.dict");
  page->SetMarkup(markup);
  AddDictionary(u"/Documents/1/Resources/a.dict", Dictionary("<ResourceDictionary Source=\"b.dict\"/>"));
  AddDictionary(u"/Documents/1/Resources/b.dict",
                Dictionary("<ResourceDictionary Source=\"a.dict\"/>" + Brush("Images/1.wdp")));
  AddDictionary(kOther, Dictionary("<ResourceDictionary Source=\"other.dict\"/>"));
  ASSERT_EQ(Rewrite(), S_OK);
  const std::vector<host::memory::NewPart> made = NewDictionaries();
  ASSERT_EQ(made.size(), 2u);
  const std::string a = Utf8(made[0].uri), b = Utf8(made[1].uri);
  EXPECT_EQ(a.substr(0, 24), "/Documents/1/Resources/a");
  EXPECT_EQ(b.substr(0, 24), "/Documents/1/Resources/b");
  EXPECT_EQ(ContentOf(made[0]), Dictionary("<ResourceDictionary Source=\"" + b + "\"/>"));
  EXPECT_EQ(ContentOf(made[1]), Dictionary("<ResourceDictionary Source=\"" + a + "\"/>" + Brush(newName)));
  EXPECT_EQ(page->Markup(), PageNaming(a));
  EXPECT_NE(page->Resource(kOther).Get(), nullptr);
}

// A failure of any step fails the page with its code and leaves the markup unwritten;
// every object is let go.
TEST(MarkupRewriteDictionaryTest, EachFailureFailsThePage) {
  enum class Target { Page, Dictionary, Writer, NewParts };
  struct Row {
    const char* name;
    Target target;
    const char* operation;
    unsigned nth;
    bool dictionaryMade;
  };
  const Row rows[] = {
      {"GetXpsPartIterator", Target::Page, "GetXpsPartIterator", 1, false},
      {"the first read of the dictionary", Target::Dictionary, "GetStream", 1, false},
      {"the second read of the dictionary", Target::Dictionary, "ReadBytes", 2, false},
      {"GetNewEmptyPart", Target::Writer, "GetNewEmptyPart", 1, false},
      {"WriteBytes of the new dictionary", Target::NewParts, "WriteBytes", 1, true},
      {"DeleteResource", Target::Page, "DeleteResource", 1, true},
      {"SetPagePart", Target::Page, "SetPagePart", 1, true},
      {"GetWriteStream of the page", Target::Page, "GetWriteStream", 1, true},
  };
  constexpr HRESULT kCode = E_ACCESSDENIED;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      host::memory::Job job;
      const std::string markup = "<FixedPage><ResourceDictionary Source=\"/R/x.dict\"/></FixedPage>";
      auto page = job.AddPage(u"/P/1.fpage", markup);
      auto dictionary = host::memory::ResourceDictionaryPart::Create(
          job.journal(), u"/R/x.dict", "<ResourceDictionary>" + Brush("a.wdp") + "</ResourceDictionary>");
      page->AddResource(dictionary);
      ReplacementList list{{u"/R/a.wdp", GUID{1, 2, 3, {4}}}};
      switch (row.target) {
        case Target::Page: page->Switches().FailNthCall(row.operation, row.nth, kCode); break;
        case Target::Dictionary: dictionary->Switches().FailNthCall(row.operation, row.nth, kCode); break;
        case Target::Writer: job.writer()->Switches().FailNthCall(row.operation, row.nth, kCode); break;
        case Target::NewParts: job.writer()->NewPartSwitches().FailNthCall(row.operation, row.nth, kCode); break;
      }
      EXPECT_EQ(RewritePageMarkup(page.Get(), job.writer(), list), kCode);
      EXPECT_EQ(page->Markup(), markup);
      EXPECT_EQ(job.writer()->NewParts().size(), row.dictionaryMade ? 1u : 0u);
      if (row.target == Target::NewParts) {
        EXPECT_EQ(job.writer()->NewParts()[0].object->ContentReplacements(), 0u) << "a half-written part is closed";
      }
    }
    EXPECT_EQ(host::memory::LiveObjects(), 0);
  }
}

TEST_F(PageMarkupTest, MemoryForTheMarkupRunsOut) {
  // The failure strikes an allocation of exactly this size, one more than the markup's length, so
  // the number has to follow any change in how that buffer is sized.
  FailNextAllocationOfSize(markup.size() + 1);
  EXPECT_EQ(Rewrite(), E_OUTOFMEMORY);
  EXPECT_TRUE(AllocationFailureRaised());
  EXPECT_EQ(page->Markup(), markup);

  // A name or a reference whose conversion lacks memory is not one that cannot be
  // converted (that would fail the page with E_FAIL, or leave a reference unmatched):
  // the first conversions put the names in the markup's encoding and make their keys.
  for (unsigned nth = 1; nth <= 2; ++nth) {
    SCOPED_TRACE(nth);
    platform::faults::FailNthCall(platform::faults::Call::WideCharToMultiByte, nth, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Rewrite(), E_OUTOFMEMORY);
    platform::faults::ClearFailures();
    EXPECT_EQ(page->Markup(), markup);
  }
}

// A page that hands out `stream` as its markup's read stream, and is the in-memory page
// in every other call.
class PageWithStream final : public ComObject<IFixedPage, IID_IFixedPage> {
 public:
  PageWithStream(IFixedPage* inner, Ref<IPrintReadStream> stream) : inner_(inner), stream_(std::move(stream)) {}
  HRESULT GetUri(BSTR* uri) override { return inner_->GetUri(uri); }
  // The caller receives a reference of its own, detached from a copy, while the page keeps
  // stream_. Each call gives out the same stream, at whatever position it has reached.
  HRESULT GetStream(IPrintReadStream** stream) override {
    *stream = Ref<IPrintReadStream>(stream_).Detach();
    return S_OK;
  }
  HRESULT GetPrintTicket(IPartPrintTicket** ticket) override { return inner_->GetPrintTicket(ticket); }
  HRESULT SetPrintTicket(IPartPrintTicket* ticket) override { return inner_->SetPrintTicket(ticket); }
  HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) override { return inner_->GetPagePart(uri, part); }
  HRESULT GetWriteStream(IPrintWriteStream** stream) override { return inner_->GetWriteStream(stream); }
  HRESULT SetPagePart(IUnknown* part) override { return inner_->SetPagePart(part); }
  HRESULT DeleteResource(LPCWSTR uri) override { return inner_->DeleteResource(uri); }
  HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) override { return inner_->GetXpsPartIterator(iterator); }

 private:
  ComPtr<IFixedPage> inner_;
  Ref<IPrintReadStream> stream_;
};

// A markup stream that says it is longer than a 32-bit count can hold.
class HugeMarkupStream final : public ComObject<IPrintReadStream, IID_IPrintReadStream> {
 public:
  HRESULT Seek(LONGLONG, DWORD origin, ULONGLONG* position) override {
    // Origin 2 is the end of the stream. The length given is 2 to the power of 32, one more than a
    // ULONG can hold; cut to 32 bits it would be 0 and the page would look empty.
    if (position != nullptr) *position = origin == 2 ? 0x100000000ull : 0;
    return S_OK;
  }
  // Reports the end at once without data, so the refusal for size can come only from the length
  // that Seek gave.
  HRESULT ReadBytes(void*, ULONG, ULONG* read, BOOL* end) override {
    *read = 0;
    *end = TRUE;
    return S_OK;
  }
};

// A markup stream that says it is longer than the bytes it delivers.
class ShortMarkupStream final : public ComObject<IPrintReadStream, IID_IPrintReadStream> {
 public:
  ShortMarkupStream(std::string content, ULONGLONG reported) : content_(std::move(content)), reported_(reported) {}
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* position) override {
    at_ = origin == 2 ? reported_ : static_cast<ULONGLONG>(offset);
    if (position != nullptr) *position = at_;
    return S_OK;
  }
  HRESULT ReadBytes(void* buffer, ULONG size, ULONG* read, BOOL* end) override {
    const std::size_t from = std::min<std::size_t>(at_, content_.size());
    const std::size_t n = std::min<std::size_t>(size, content_.size() - from);
    std::memcpy(buffer, content_.data() + from, n);
    at_ = from + n;
    *read = static_cast<ULONG>(n);
    *end = at_ >= content_.size();
    return S_OK;
  }

 private:
  std::string content_;
  ULONGLONG reported_;
  ULONGLONG at_ = 0;
};

TEST_F(PageMarkupTest, AStreamThatEndsEarlyGivesWhatItHeld) {
  ComPtr<IFixedPage> wrapped;
  wrapped.Attach(new PageWithStream(page.Get(), Ref<IPrintReadStream>::Adopt(
                                                    new ShortMarkupStream(markup, markup.size() + 100))));
  EXPECT_EQ(RewritePageMarkup(wrapped.Get(), job.writer(), list), S_OK);
  EXPECT_EQ(page->Markup(), expected);
}

TEST_F(PageMarkupTest, StreamsThatCannotBeBelievedAreRefused) {
  const auto rewriteOver = [&](Ref<IPrintReadStream> stream) {
    ComPtr<IFixedPage> wrapped;
    wrapped.Attach(new PageWithStream(page.Get(), std::move(stream)));
    return RewritePageMarkup(wrapped.Get(), job.writer(), list);
  };
  EXPECT_EQ(rewriteOver(Ref<IPrintReadStream>::Adopt(new HugeMarkupStream())), HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(rewriteOver(MiscountingReadStream(markup)), E_UNEXPECTED);
  EXPECT_EQ(Count("GetWriteStream"), 0u);
  EXPECT_EQ(page->Markup(), markup);
}

}  // namespace
}  // namespace filter_tests
