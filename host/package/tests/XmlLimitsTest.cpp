// The XML parts' reading: limits on start tags found before libxml2 reads them, the stop
// between pieces, and libxml2's messages kept off standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/package/PackageJob.h"
#include "host/package/Xml.h"
#include "host/package/tests/PackageTestSupport.h"

namespace host::package::testing {
namespace {

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// UTF-16 with a byte order mark, from ASCII markup.
Bytes Utf16(const std::string& ascii, bool bigEndian) {
  Bytes bytes = bigEndian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
  for (char c : ascii) {
    const std::uint8_t unit[2] = {static_cast<std::uint8_t>(c), 0};
    bytes.push_back(unit[bigEndian ? 1 : 0]);
    bytes.push_back(unit[bigEndian ? 0 : 1]);
  }
  return bytes;
}

std::string StartTag(int attributes, int declarations, const std::string& close = "/>") {
  std::string tag = "<Canvas";
  for (int i = 0; i < declarations; ++i) tag += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
  for (int i = 0; i < attributes; ++i) tag += " a" + std::to_string(i) + "=\"\"";
  return tag + close;
}

// The scan's failure line, or "" when it read the markup through.
std::string ScanFailure(const Bytes& markup, const PackageLimits& limits = {}) {
  try {
    ScanXml(markup, "/p", limits, [](const XmlElement&) {});
    return "";
  } catch (const PackageError& error) {
    return error.what();
  }
}

// Standard error of this process, while it lives, into a file read back by Text().
class CapturedStandardError {
 public:
  CapturedStandardError() {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    file_ = file;
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~CapturedStandardError() { Restore(); }
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Every construct that spends libxml2's time on one start tag, in each kind of part the
// host reads as XML: refused with the limit's line before libxml2 reads the tag (which
// took minutes for the page).
TEST(XmlLimitsTest, HugeStartTagsInEveryKindOfPartFailWithTheLimitsLine) {
  const std::string attributes = " an element has more than the limit of 1024 attributes";
  const std::string declarations = " an element has more than the limit of 256 namespace declarations in scope";
  const std::string page = "Documents/1/Pages/1.fpage";
  const std::string pageOpen = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"9\" Height=\"9\">";
  const std::string relationshipsOpen =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  struct Row {
    const char* name;
    std::string entry;
    std::string content;
    std::string says;
  };
  for (const Row& row : std::vector<Row>{
           {"200,000 attributes on a page", page, pageOpen + StartTag(200'000, 0) + "</FixedPage>",
            "part /" + page + ":" + attributes},
           {"100,000 namespace declarations on a page", page, pageOpen + StartTag(0, 100'000) + "</FixedPage>",
            "part /" + page + ":" + declarations},
           {"200,000 attributes in the package's relationships", "_rels/.rels",
            relationshipsOpen + StartTag(200'000, 0) + "</Relationships>", "part /_rels/.rels:" + attributes},
           {"100,000 namespace declarations in a page's relationships", "Documents/1/Pages/_rels/1.fpage.rels",
            relationshipsOpen + StartTag(0, 100'000) + "</Relationships>",
            "part /Documents/1/Pages/_rels/1.fpage.rels:" + declarations},
       }) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    std::vector<Entry> entries = SmallPackage(1);
    for (Entry& entry : entries) {
      if (entry.name == row.entry) entry.content = row.content;
    }
    std::string failure;
    try {
      std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
      EXPECT_NE(Pump(*job), 0);
      failure = job->Error().value_or("");
    } catch (const PackageError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, row.says);
  }
}

// The count follows the markup as libxml2 reads it: what is not a start tag's attribute
// counts for nothing, and declarations count while their element is open.
TEST(XmlLimitsTest, TheCountIsOfWhatLibxml2Reads) {
  PackageLimits limits;
  limits.maxAttributesPerElement = 3;
  limits.maxNamespaceDeclarationsInScope = 2;
  const std::string over3 = "part /p: an element has more than the limit of 3 attributes";
  const std::string over2 = "part /p: an element has more than the limit of 2 namespace declarations in scope";
  struct Row {
    const char* name;
    std::string markup;
    std::string says;
  };
  for (const Row& row : std::vector<Row>{
           {"at the limit", "<r a=\"1\" b='2' c = \"3\"/>", ""},
           {"one over", "<r a=\"1\" b='2' c=\"3\" d=\"4\"/>", over3},
           {"quoted '>' and names in values",
            "<r a=\"x > y='z' w\" b='\" q=\"' c=\"3\"/>", ""},
           {"in a comment, a CDATA section, a processing instruction and text",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?pi <x a='' b='' c='' d=''>?>"
            "<r><!-- <x a='' b='' c='' d=''> --><![CDATA[<x a='' b='' c='' d=''>]]>a = b c d</r>",
            ""},
           {"comment and section ends of three dashes and brackets",
            "<r><!-- x ---><![CDATA[ ]]]><x a='' b='' c='' d=''/></r>", over3},
           {"declarations at the limit on siblings", "<r><s xmlns:a='u' xmlns='v'/><s xmlns:a='u' xmlns='v'/></r>", ""},
           {"declarations released at an end tag",
            "<r><s xmlns:a='u' xmlns='v'></s><s xmlns:b='u' xmlns:c='v'></s></r>", ""},
           {"declarations in scope through nesting", "<r xmlns:a='u'><s xmlns:b='u'><t xmlns:c='u'/></s></r>", over2},
           {"xmlns-like names are attributes", "<r xmlnsa='' xmlns.b='' xml='' xmlns:a='u' xmlns='v'/>", ""},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ScanFailure(AsBytes(row.markup), limits), row.says);
  }
  // The same in UTF-16 either way round.
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "UTF-16BE" : "UTF-16LE");
    EXPECT_EQ(ScanFailure(Utf16("<r a='1' b='2' c='3'/>", bigEndian), limits), "");
    EXPECT_EQ(ScanFailure(Utf16("<r a='1' b='2' c='3' d='4'/>", bigEndian), limits), over3);
  }
}

// Markup whose '<', quotes and '=' could be other characters than the ASCII ones is not
// read: the count could not follow it.
TEST(XmlLimitsTest, EncodingsTheCountCannotFollowAreRefused) {
  struct Row {
    const char* name;
    Bytes markup;
    std::string says;  // "" when read
  };
  const auto declaring = [](const std::string& encoding) {
    return AsBytes("<?xml version=\"1.0\" encoding=\"" + encoding + "\"?><r a=\"\xE9\"/>");
  };
  for (const Row& row : std::vector<Row>{
           {"ISO-8859-1", declaring("ISO-8859-1"), ""},
           {"windows-1252", declaring("windows-1252"), ""},
           {"UTF-7", declaring("UTF-7"), "part /p: the markup is in utf-7, which is not read; UTF-8 or UTF-16 is"},
           {"ISO-2022-JP", declaring("ISO-2022-JP"),
            "part /p: the markup is in iso-2022-jp, which is not read; UTF-8 or UTF-16 is"},
           {"UTF-7 after a long declaration",
            AsBytes("<?xml version=\"1.0\"" + std::string(2000, ' ') + "encoding=\"UTF-7\"?><r/>"),
            "part /p: the markup is in utf-7, which is not read; UTF-8 or UTF-16 is"},
           {"UCS-4", Bytes{0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x72, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00, 0x3E},
            "part /p: the markup is in UCS-4, which is not read; UTF-8 or UTF-16 is"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ScanFailure(row.markup), row.says);
  }
}

// Elements come as before with their attributes' references read, and depth is limited as
// libxml2's tree builder limited it.
TEST(XmlLimitsTest, ElementsComeWithTheirValuesAndDepthIsLimited) {
  std::vector<std::string> seen;
  ScanXml(AsBytes("<r xmlns:x='urn:x'><s a='1&amp;2&#38;3&lt;&#x41;' x:b='no'><t/></s></r>"), "/p", {},
          [&](const XmlElement& element) {
            std::string line = std::to_string(element.depth) + " " + std::string(element.localName);
            for (const auto& [name, value] : element.attributes) line += " " + name + "=" + value;
            seen.push_back(line);
          });
  EXPECT_EQ(seen, (std::vector<std::string>{"0 r", "1 s a=1&2&3<A", "2 t"}));

  const auto nested = [](int depth) {
    std::string markup;
    for (int level = 0; level < depth; ++level) markup += "<c>";
    for (int level = 0; level < depth; ++level) markup += "</c>";
    return AsBytes(markup);
  };
  EXPECT_EQ(ScanFailure(nested(256)), "");
  EXPECT_EQ(ScanFailure(nested(257)), "part /p: elements nest deeper than the limit of 256 levels");
}

// The stop is asked between pieces of the markup: a long part ends soon after it says
// true, with PackageStopped and no more elements.
TEST(XmlLimitsTest, AStopEndsTheScanBetweenPieces) {
  std::string markup = "<r>";
  while (markup.size() < (std::size_t{4} << 20)) markup += "<c a='1'/>";
  const Bytes bytes = AsBytes(markup + "</r>");
  int asked = 0;
  PackageLimits limits;
  limits.stopRequested = [&] { return ++asked > 2; };
  std::size_t elements = 0;
  EXPECT_THROW(ScanXml(bytes, "/p", limits, [&](const XmlElement&) { ++elements; }), PackageStopped);
  EXPECT_EQ(asked, 3);
  EXPECT_GT(elements, 0u);
  EXPECT_LT(elements, bytes.size() / 10 / 4) << "the scan went on well past the stop";

  limits.stopRequested = [] { return false; };
  EXPECT_EQ(ScanFailure(bytes, limits), "");
}

// What libxml2 has to say goes into the one failure line, and nothing to standard error:
// also what it says without a parser at hand, as a UTF-16 decoder that meets a lone surrogate.
TEST(XmlLimitsTest, Libxml2MessagesBecomeTheFailureAndNeverReachStandardError) {
  struct Row {
    const char* name;
    Bytes markup;
    std::string says;  // the start of the failure line
  };
  Bytes loneSurrogate = Utf16("<r a='", false);
  loneSurrogate.insert(loneSurrogate.end(), {0x00, 0xD8});
  const Bytes rest = Utf16("'/>", false);
  loneSurrogate.insert(loneSurrogate.end(), rest.begin() + 2, rest.end());
  for (const Row& row : std::vector<Row>{
           {"a lone surrogate in UTF-16", loneSurrogate,
            "part /p: a character cannot be decoded in the markup's encoding ("},
           {"an undefined entity", AsBytes("<r>&nothing;</r>"), "part /p: Entity 'nothing' not defined (line 1)"},
           {"a duplicate attribute", AsBytes("<r a='1' a='2'/>"), "part /p: Attribute a redefined (line 1)"},
           {"an undefined prefix", AsBytes("<r x:a='1'/>"), "part /p: Namespace prefix x for a on r is not defined"},
           {"a document type", AsBytes("<!DOCTYPE r [<!ENTITY e 'x'>]><r/>"),
            "part /p: a document type declaration is not allowed"},
       }) {
    SCOPED_TRACE(row.name);
    CapturedStandardError captured;
    const std::string failure = ScanFailure(row.markup);
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(failure.substr(0, row.says.size()), row.says) << failure;
    EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
  }
}

}  // namespace
}  // namespace host::package::testing
