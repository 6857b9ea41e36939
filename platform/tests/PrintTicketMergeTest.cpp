// Merging and validating tickets: the documented sample cases, format errors, scope, and stream positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FaultInjection.h"
#include "PrintTicketTestSupport.h"

namespace {

using namespace pttest;

// Teardown disarms failures even when a test stops early, since one left armed would strike the
// next test that happens to make the same call.
class PrintTicketMergeTest : public ::testing::Test {
 protected:
  void SetUp() override { PTSetPrinterDirectory(kPrintersDirectory.c_str()); }
  void TearDown() override {
    platform::faults::ClearFailures();
    PTSetPrinterDirectory(nullptr);
  }
};

struct SampleRow {
  const char* name;
  const char* base;
  const char* delta;  // null: no delta
  EPrintTicketScope scope;
  HRESULT expected;
  const char* result;
};

TEST_F(PrintTicketMergeTest, SampleCasesGiveTheDocumentedCodesAndResults) {
  // The first three rows follow one job from job to document to page scope: the expected result of
  // J is the base of D, and that of D the base of P. Each starts from the stored file and not from
  // the previous outcome, so a failure in one row does not spread to the next.
  const SampleRow rows[] = {
      {"J: sequence delta at job scope", "user-job.xml", "seq-delta.xml", kPTJobScope, S_PT_NO_CONFLICT,
       "expected-job.xml"},
      {"D: no delta at document scope", "expected-job.xml", nullptr, kPTDocumentScope, S_PT_NO_CONFLICT,
       "expected-document.xml"},
      {"P: page delta at page scope", "expected-document.xml", "page.xml", kPTPageScope, S_PT_CONFLICT_RESOLVED,
       "expected-page.xml"},
      {"V: copies over the maximum", "user-job.xml", "var-seq-delta-copies-overflow.xml", kPTJobScope,
       S_PT_CONFLICT_RESOLVED, "expected-job-copies-overflow.xml"},
  };
  OpenedProvider provider(kTestPrinter);
  for (const SampleRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string delta = row.delta != nullptr ? ReadDataFile(row.delta) : std::string();
    // Passes null where there is no delta, to keep that case apart from a delta with nothing in
    // it.
    const MergeOutcome outcome = Merge(provider.Get(), ReadDataFile(row.base), row.delta != nullptr ? &delta : nullptr, row.scope);
    EXPECT_EQ(outcome.hr, row.expected);
    EXPECT_FALSE(outcome.hasMessage);
    EXPECT_EQ(Meaning::Of(outcome.written), Meaning::Of(ReadDataFile(row.result)));
    // The comparison through Meaning is not one of bytes, so the exact XML declaration is checked
    // on its own; rfind from position 0 succeeds only when the text starts with it.
    EXPECT_EQ(outcome.written.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  }
}

struct FormatRow {
  const char* name;
  const char* base;   // a file of the samples, or "" for an empty stream
  const char* delta;
  HRESULT expected;
  const char* messagePart;
};

TEST_F(PrintTicketMergeTest, SampleFormatErrorsWriteNothingAndExplain) {
  // N2 asks for the prefix alone. In the last row both tickets are bad, and the expected code and
  // message settle the order: the base is judged before the delta.
  const FormatRow rows[] = {
      {"N1: duplicate feature in the base", "neg-base-duplicate-feature.xml", "seq-delta.xml", E_PRINTTICKET_FORMAT,
       "Base ticket: Duplicate definitions exist for feature or parameter PageOrientation."},
      {"N2: delta is not XML", "user-job.xml", "neg-delta-not-xml.xml", E_DELTA_PRINTTICKET_FORMAT, "Delta ticket: "},
      {"N3: empty base", "", "seq-delta.xml", E_PRINTTICKET_FORMAT, "top-level element"},
      {"both malformed: the base is reported", "neg-base-duplicate-feature.xml", "neg-delta-not-xml.xml",
       E_PRINTTICKET_FORMAT, "Base ticket: "},
  };
  OpenedProvider provider(kTestPrinter);
  for (const FormatRow& row : rows) {
    // A format error does not depend on the scope, so each row must give the same result under all
    // three.
    for (EPrintTicketScope scope : {kPTPageScope, kPTDocumentScope, kPTJobScope}) {
      SCOPED_TRACE(std::string(row.name) + ", scope " + std::to_string(scope));
      const std::string base = *row.base != 0 ? ReadDataFile(row.base) : std::string();
      const std::string delta = ReadDataFile(row.delta);
      const MergeOutcome outcome = Merge(provider.Get(), base, &delta, scope);
      EXPECT_EQ(outcome.hr, row.expected);
      EXPECT_TRUE(outcome.hasMessage);
      EXPECT_NE(outcome.message.find(row.messagePart), std::string::npos) << outcome.message;
      EXPECT_EQ(outcome.written, "");
    }
  }
}

TEST_F(PrintTicketMergeTest, ABaseLeftAtItsEndIsAnEmptyTicket) {
  OpenedProvider provider(kTestPrinter);
  const std::string ticket = ReadDataFile("user-job.xml");
  // The stream holds a whole valid ticket but stands at its end. Reading starts from the current
  // position without a rewind, so the service sees no bytes and reports a missing root element.
  StreamPtr base = StreamOver(ticket, ticket.size());
  StreamPtr result = NewStream();
  BSTR message = nullptr;
  EXPECT_EQ(PTMergeAndValidatePrintTicket(provider.Get(), base.get(), nullptr, kPTJobScope, result.get(), &message),
            E_PRINTTICKET_FORMAT);
  BstrPtr owned(message);
  EXPECT_NE(ToUtf8(message).find("top-level element"), std::string::npos);
  EXPECT_EQ(Contents(result.get()), "");
}

struct MalformedRow {
  const char* name;
  // A std::string and not a C string, because the cut UTF-16 row contains zero bytes.
  std::string ticket;
  const char* messagePart;
};

// Pairs each ticket with words that its error must contain. The texts are tried in both roles, so
// messagePart has to leave out the Base or Delta prefix.
std::vector<MalformedRow> MalformedTickets() {
  const std::string feature = R"(<psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Portrait"/></psf:Feature>)";
  std::string deep = R"(<psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Portrait">)"
                     R"(<psf:ScoredProperty name="psk:P0">)";
  // P0 is opened above and the loop adds P1 to P39, 40 in all, matching the 40 closing tags below.
  // With the root, the feature, the option and the innermost Value the document is 44 levels deep.
  for (int i = 1; i < 40; ++i) deep += "<psf:ScoredProperty name=\"psk:P" + std::to_string(i) + "\">";
  deep += "<psf:Value>x</psf:Value>";
  for (int i = 0; i < 40; ++i) deep += "</psf:ScoredProperty>";
  deep += "</psf:Option></psf:Feature>";
  std::string manyAttributes = "<psf:Feature name=\"psk:PageOrientation\"";
  // These 128 attributes plus the name make 129, one more than an element may have. They are
  // unknown attributes too, so the expected message also shows that the count is checked first.
  for (int i = 0; i < 128; ++i) manyAttributes += " a" + std::to_string(i) + "=\"\"";
  manyAttributes += "><psf:Option name=\"psk:Portrait\"/></psf:Feature>";
  std::string manyNamespaces;
  for (int element = 0; element < 3; ++element) {
    manyNamespaces += "<psf:Property name=\"psk:P" + std::to_string(element) + "\"";
    // Three times 100 is 300 declarations, over the 256 for a document, while each element's 101
    // attributes stay under 128 and do not trip the other limit.
    for (int i = 0; i < 100; ++i) manyNamespaces += " xmlns:n" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    manyNamespaces += "/>";
  }
  std::string huge = Ticket(feature);
  // The comment's 16 MiB of blanks already fill the limit, so the rest of the ticket puts it over.
  // The content stays valid, which leaves size as the one ground for refusal.
  huge.insert(huge.find("<psf:Feature"), "<!--" + std::string(16 * 1024 * 1024, ' ') + "-->");

  // Some rows rest on finer points. An xsd:decimal has no exponent, so 1e5 is refused. Both DTD
  // rows expect the DOCTYPE itself to be named, so refusal does not wait for an entity to be
  // expanded or fetched. The last ticket is a byte order mark, two whole UTF-16 units and one
  // stray byte, 7 bytes in all, with the length given because of the zeros among them.
  return {
      {"not XML", "This is not a print ticket", "XML parse error"},
      {"unclosed element", Ticket(feature).substr(0, 400), "XML parse error"},
      {"wrong root", "<psf:PrintCapabilities version=\"1\"" + std::string(kNamespaces) + "/>", "root element"},
      {"root in no namespace", "<PrintTicket version=\"1\"/>", "root element"},
      {"no version", "<psf:PrintTicket" + std::string(kNamespaces) + "/>", "no version"},
      {"version 2", "<psf:PrintTicket version=\"2\"" + std::string(kNamespaces) + "/>", "version \"2\""},
      {"undeclared prefix", Ticket(R"(<psf:Feature name="zz:PageOrientation"><psf:Option name="psk:Portrait"/></psf:Feature>)"),
       "undeclared prefix"},
      {"name without prefix", Ticket(R"(<psf:Feature name="PageOrientation"><psf:Option name="psk:Portrait"/></psf:Feature>)"),
       "no namespace prefix"},
      {"duplicate sibling feature", Ticket(feature + feature), "Duplicate definitions exist"},
      {"duplicate ScoredProperty", Ticket(R"(<psf:Feature name="psk:PageMediaSize"><psf:Option name="psk:ISOA4">)"
                                          R"(<psf:ScoredProperty name="psk:W"><psf:Value>1</psf:Value></psf:ScoredProperty>)"
                                          R"(<psf:ScoredProperty name="psk:W"><psf:Value>2</psf:Value></psf:ScoredProperty>)"
                                          R"(</psf:Option></psf:Feature>)"),
       "named psk:W"},
      {"integer Value that is not one", Ticket(R"(<psf:ParameterInit name="psk:JobCopiesAllDocuments">)"
                                               R"(<psf:Value xsi:type="xsd:integer">3 copies</psf:Value></psf:ParameterInit>)"),
       "not an xsd:integer"},
      {"decimal Value that is not one", Ticket(R"(<psf:ParameterInit name="psk:JobCopiesAllDocuments">)"
                                               R"(<psf:Value xsi:type="xsd:decimal">1e5</psf:Value></psf:ParameterInit>)"),
       "not an xsd:decimal"},
      {"unsupported Value type", Ticket(R"(<psf:ParameterInit name="psk:JobCopiesAllDocuments">)"
                                        R"(<psf:Value xsi:type="xsd:boolean">true</psf:Value></psf:ParameterInit>)"),
       "xsd:boolean"},
      {"QName Value with an undeclared prefix", Ticket(R"(<psf:Property name="psk:JobName">)"
                                                       R"(<psf:Value xsi:type="xsd:QName">zz:x</psf:Value></psf:Property>)"),
       "undeclared prefix"},
      {"ParameterInit without a Value", Ticket(R"(<psf:ParameterInit name="psk:JobCopiesAllDocuments"/>)"),
       "exactly one Value"},
      {"ParameterInit with two Values", Ticket(R"(<psf:ParameterInit name="psk:JobCopiesAllDocuments">)"
                                               R"(<psf:Value>1</psf:Value><psf:Value>2</psf:Value></psf:ParameterInit>)"),
       "exactly one Value"},
      {"ScoredProperty without a Value", Ticket(R"(<psf:Feature name="psk:PageMediaSize"><psf:Option>)"
                                                R"(<psf:ScoredProperty name="psk:W"/></psf:Option></psf:Feature>)"),
       "exactly one Value or ParameterRef"},
      {"character data outside a Value", Ticket(R"(<psf:Feature name="psk:PageOrientation">Portrait</psf:Feature>)"),
       "character data"},
      {"element of another vocabulary", Ticket(R"(<ex:Stamp name="psk:x"/>)"), "not a Print Schema framework element"},
      {"misplaced framework element", Ticket(R"(<psf:Option name="psk:Portrait"/>)"), "is not allowed in"},
      {"ParameterDef in a ticket", Ticket(R"(<psf:ParameterDef name="psk:JobCopiesAllDocuments"/>)"), "is not allowed in"},
      {"unknown attribute", Ticket(R"(<psf:Feature name="psk:PageOrientation" selected="yes"><psf:Option name="psk:Portrait"/></psf:Feature>)"),
       "attribute \"selected\""},
      {"Feature without a name", Ticket(R"(<psf:Feature><psf:Option name="psk:Portrait"/></psf:Feature>)"), "no name"},
      {"too deep", Ticket(deep), "deeper than the limit"},
      {"internal DTD with entities",
       "<?xml version=\"1.0\"?><!DOCTYPE lol [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
           Ticket(R"(<psf:Property name="psk:JobName"><psf:Value>&b;</psf:Value></psf:Property>)").substr(21),
       "DOCTYPE"},
      {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE t SYSTEM \"file:///etc/passwd\">" + Ticket("").substr(21),
       "DOCTYPE"},
      {"undefined entity", Ticket(R"(<psf:Property name="psk:JobName"><psf:Value>&secret;</psf:Value></psf:Property>)"),
       "XML parse error"},
      {"larger than 16 MiB", huge, "16 MiB"},
      {"too many attributes on one element", Ticket(manyAttributes), "more than 128 attributes"},
      {"too many namespace declarations", Ticket(manyNamespaces), "more than 256 namespace declarations"},
      {"UTF-16 cut in the middle of a character", std::string("\xFF\xFE<\0?\0x", 7), "UTF-16"},
  };
}

TEST_F(PrintTicketMergeTest, MalformedTicketsAreFormatErrorsOfTheirRole) {
  OpenedProvider provider(kTestPrinter);
  const std::string valid = ReadDataFile("user-job.xml");
  // Each ticket is tried in both places against a valid partner. The complaint is the same, and
  // only the code and the prefix tell which ticket was at fault.
  for (const MalformedRow& row : MalformedTickets()) {
    SCOPED_TRACE(row.name);
    const MergeOutcome asBase = Merge(provider.Get(), row.ticket, &valid, kPTJobScope);
    EXPECT_EQ(asBase.hr, E_PRINTTICKET_FORMAT);
    EXPECT_EQ(asBase.message.rfind("Base ticket: ", 0), 0u) << asBase.message;
    EXPECT_NE(asBase.message.find(row.messagePart), std::string::npos) << asBase.message;
    EXPECT_LT(asBase.message.size(), 400u);
    EXPECT_EQ(asBase.written, "");

    const MergeOutcome asDelta = Merge(provider.Get(), valid, &row.ticket, kPTJobScope);
    EXPECT_EQ(asDelta.hr, E_DELTA_PRINTTICKET_FORMAT);
    EXPECT_EQ(asDelta.message.rfind("Delta ticket: ", 0), 0u) << asDelta.message;
    EXPECT_NE(asDelta.message.find(row.messagePart), std::string::npos) << asDelta.message;
    EXPECT_EQ(asDelta.written, "");
  }
}

// The limits on attributes are checked by a scan ahead of the parser; it must see tags
// where the parser does, and nowhere else.
TEST_F(PrintTicketMergeTest, AttributeLimitsCountRealTagsOnly) {
  OpenedProvider provider(kTestPrinter);
  std::string attributes;
  // 200 attributes are well over the 128 allowed, so counting any one of the lookalikes would
  // refuse the ticket.
  for (int i = 0; i < 200; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  // The same text stands in a comment, a processing instruction, escaped character data and a
  // CDATA section. None of these opens a tag for the parser, so the scan must not count there
  // either.
  const std::string lookalikes = "<!-- <psf:Feature" + attributes + "> --><?pi <x" + attributes + "?>" +
                                 R"(<psf:Property name="psk:JobName"><psf:Value>)" + "&lt;x" + attributes +
                                 "&gt;<![CDATA[<x" + attributes + ">]]></psf:Value></psf:Property>";
  const MergeOutcome accepted = Merge(provider.Get(), Ticket(lookalikes), nullptr, kPTJobScope);
  EXPECT_EQ(accepted.hr, S_PT_NO_CONFLICT) << accepted.message;

  // Quotes and '>' inside attribute values do not end the tag for the scan.
  const std::string hidden = "<psf:Feature name=\"psk:PageOrientation\" x='\">' y=\"'/>\"" + attributes +
                             "><psf:Option name=\"psk:Portrait\"/></psf:Feature>";
  // This feature has a name, x, y and the 200 others, 203 in all. The value of x holds a double
  // quote and a '>', that of y a single quote and '/>'. A scan that stopped at the first '>' would
  // count two attributes and miss the rest.
  const MergeOutcome refused = Merge(provider.Get(), Ticket(hidden), nullptr, kPTJobScope);
  EXPECT_EQ(refused.hr, E_PRINTTICKET_FORMAT);
  EXPECT_NE(refused.message.find("more than 128 attributes"), std::string::npos) << refused.message;
}

// Works for ASCII alone: 'A' becomes 41 00, or 00 41 big-endian, whereas a multi-byte character
// would be split into its bytes. The braces matter, since they make a string of the two
// characters; parentheses would select the count-and-fill constructor.
std::string Utf16(std::string_view utf8, bool bigEndian) {
  std::string out;
  for (char c : utf8) {  // the samples are ASCII
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

TEST_F(PrintTicketMergeTest, UTF16TicketsAreReadLikeUTF8Ones) {
  OpenedProvider provider(kTestPrinter);
  const std::string base = ReadDataFile("user-job.xml");
  const std::string delta = ReadDataFile("seq-delta.xml");
  const struct {
    const char* name;
    std::string base;
  } rows[] = {
      {"little-endian with a byte order mark", "\xFF\xFE" + Utf16(base, false)},
      {"big-endian with a byte order mark", "\xFE\xFF" + Utf16(base, true)},
      {"little-endian without one", Utf16(base, false)},
      {"big-endian without one", Utf16(base, true)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The base keeps the sample's own text, declaration included, so the byte layout and not the
    // declared name decides how it is read. The delta is not converted, which shows that each
    // stream's encoding is determined by itself.
    const MergeOutcome outcome = Merge(provider.Get(), row.base, &delta, kPTJobScope);
    EXPECT_EQ(outcome.hr, S_PT_NO_CONFLICT) << outcome.message;
    EXPECT_EQ(Meaning::Of(outcome.written), Meaning::Of(ReadDataFile("expected-job.xml")));
  }
}

// A ticket in a declared single-byte encoding reads as the characters it holds; bytes
// that encoding does not have make it a format error.
TEST_F(PrintTicketMergeTest, TicketsInADeclaredEncodingAreReadInIt) {
  OpenedProvider provider(kTestPrinter);
  const auto declaring = [](const char* encoding, std::string_view name) {
    std::string ticket = Ticket(R"(<psf:Property name="psk:JobName"><psf:Value xsi:type="xsd:string">)" +
                                std::string(name) + "</psf:Value></psf:Property>");
    // The first UTF-8 in the text is the one in the XML declaration, so only the declared name
    // changes; the bytes of name go in raw.
    return ticket.replace(ticket.find("UTF-8"), 5, encoding);
  };
  // Byte 80 tells two of the encodings apart: windows-1252 makes it the euro sign, E2 82 AC in
  // UTF-8, where ISO-8859-1 has a control character. US-ASCII ends at 7F, so E9 has no meaning in
  // it.
  const struct {
    const char* encoding;
    std::string name;
    std::string expected;  // in UTF-8; empty for a format error
  } rows[] = {
      {"ISO-8859-1", "Caf\xE9 \xA7 1", "Caf\xC3\xA9 \xC2\xA7 1"},
      {"windows-1252", "\x80 5", "\xE2\x82\xAC 5"},
      {"US-ASCII", "Caf\xE9", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoding);
    const MergeOutcome outcome = Merge(provider.Get(), declaring(row.encoding, row.name), nullptr, kPTJobScope);
    if (row.expected.empty()) {
      EXPECT_EQ(outcome.hr, E_PRINTTICKET_FORMAT);
      EXPECT_NE(outcome.message.find("not valid US-ASCII"), std::string::npos) << outcome.message;
      EXPECT_EQ(outcome.written, "");
      continue;
    }
    EXPECT_TRUE(SUCCEEDED(outcome.hr)) << outcome.message;
    EXPECT_NE(outcome.written.find(">" + row.expected + "<"), std::string::npos) << outcome.written;
  }
}

TEST_F(PrintTicketMergeTest, ATicketJustUnderTheSizeLimitIsAccepted) {
  OpenedProvider provider(kTestPrinter);
  std::string ticket = ReadDataFile("user-job.xml");
  const std::string padding = "<!-- -->";
  const size_t room = 16 * 1024 * 1024 - ticket.size();
  // Rounding down to a multiple of 8 leaves the ticket at most 7 bytes short of 16 MiB: from 1001
  // bytes, room is 16776215, 16776208 blanks go in and the total is 16777209. Blanks between
  // elements are not the character data refused outside a Value, and they leave the meaning alone.
  ticket.insert(ticket.find("<psf:Feature"), std::string(room - room % padding.size(), ' '));
  ASSERT_LE(ticket.size(), 16u * 1024 * 1024);
  const MergeOutcome outcome = Merge(provider.Get(), ticket, nullptr, kPTJobScope);
  EXPECT_EQ(outcome.hr, S_PT_NO_CONFLICT);
  EXPECT_EQ(Meaning::Of(outcome.written), Meaning::Of(ReadDataFile("user-job.xml")));
}

// Every prefix of a valid ticket, as base and as delta, is either a format error with
// nothing written or a valid result.
TEST_F(PrintTicketMergeTest, TruncatedTicketsNeverCrashOrWriteHalfResults) {
  OpenedProvider provider(kTestPrinter);
  const std::string full = ReadDataFile("page.xml");
  const std::string other = ReadDataFile("user-job.xml");
  // Runs from the empty ticket to the whole one, with two merges for each length, so a larger
  // sample makes this test much slower.
  for (size_t length = 0; length <= full.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string prefix = full.substr(0, length);
    const MergeOutcome asBase = Merge(provider.Get(), prefix, &other, kPTPageScope);
    const MergeOutcome asDelta = Merge(provider.Get(), other, &prefix, kPTPageScope);
    for (const MergeOutcome* outcome : {&asBase, &asDelta}) {
      // A prefix that lacks just the whitespace after the root's end tag is still complete, so
      // success before the last length is allowed. A failure may carry either role's code, since
      // the same check serves both outcomes.
      if (FAILED(outcome->hr)) {
        EXPECT_TRUE(outcome->hr == E_PRINTTICKET_FORMAT || outcome->hr == E_DELTA_PRINTTICKET_FORMAT) << outcome->hr;
        EXPECT_TRUE(outcome->hasMessage);
        EXPECT_EQ(outcome->written, "");
      } else {
        EXPECT_TRUE(outcome->hr == S_PT_NO_CONFLICT || outcome->hr == S_PT_CONFLICT_RESOLVED);
        EXPECT_EQ(Meaning::Of(outcome->written).count("<not XML>"), 0u);
      }
    }
    // Anchors the loop: the whole page ticket must really merge as a delta, so the test cannot
    // pass by refusing everything.
    if (length == full.size()) {
      EXPECT_EQ(asDelta.hr, S_PT_CONFLICT_RESOLVED);  // its Monochrome is replaced
    }
  }
}

TEST_F(PrintTicketMergeTest, ReadsFromEachPositionAndWritesAtTheResultsPosition) {
  OpenedProvider provider(kTestPrinter);
  // Not XML, so any reading that starts before the given position fails to parse.
  const std::string junk = "JUNK BEFORE THE TICKET";
  const std::string base = junk + ReadDataFile("user-job.xml");
  const std::string delta = junk + ReadDataFile("seq-delta.xml");
  StreamPtr baseStream = StreamOver(base, junk.size());
  StreamPtr deltaStream = StreamOver(delta, junk.size());
  const std::string before = "EARLIER CONTENT";
  // Stands at the end of its earlier content, so the output has to follow that content and not
  // replace it.
  StreamPtr result = StreamOver(before, before.size());

  BSTR message = nullptr;
  EXPECT_EQ(PTMergeAndValidatePrintTicket(provider.Get(), baseStream.get(), deltaStream.get(), kPTJobScope,
                                          result.get(), &message),
            S_PT_NO_CONFLICT);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(Position(baseStream.get()), base.size());
  EXPECT_EQ(Position(deltaStream.get()), delta.size());
  const std::string written = Contents(result.get());
  EXPECT_EQ(Position(result.get()), written.size());
  ASSERT_EQ(written.rfind(before, 0), 0u);
  EXPECT_EQ(Meaning::Of(written.substr(before.size())), Meaning::Of(ReadDataFile("expected-job.xml")));
}

TEST_F(PrintTicketMergeTest, BadArgumentsAreRefusedBeforeAnythingIsRead) {
  OpenedProvider provider(kTestPrinter);
  const std::string ticket = ReadDataFile("user-job.xml");
  StreamPtr base = StreamOver(ticket);
  StreamPtr result = NewStream();
  BSTR message = nullptr;
  EXPECT_EQ(PTMergeAndValidatePrintTicket(provider.Get(), nullptr, nullptr, kPTJobScope, result.get(), &message), E_INVALIDARG);
  EXPECT_EQ(PTMergeAndValidatePrintTicket(provider.Get(), base.get(), nullptr, kPTJobScope, nullptr, &message), E_INVALIDARG);
  EXPECT_EQ(PTMergeAndValidatePrintTicket(provider.Get(), base.get(), nullptr, static_cast<EPrintTicketScope>(3),
                                          result.get(), &message),
            E_INVALIDARG);
  // The three refused calls share their streams, so one look afterwards covers them all: no
  // message, no byte read from the base and none written.
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(Position(base.get()), 0u);
  EXPECT_EQ(Contents(result.get()), "");
  // The message is optional, also when there is one to give.
  StreamPtr empty = NewStream();
  // An empty stream gives a format error and so a message; with nowhere to put it, the code must
  // come back just the same.
  EXPECT_EQ(PTMergeAndValidatePrintTicket(provider.Get(), empty.get(), nullptr, kPTJobScope, result.get(), nullptr),
            E_PRINTTICKET_FORMAT);
}

TEST_F(PrintTicketMergeTest, StreamFailuresAndArmedFailuresComeBackAsTheirCodes) {
  OpenedProvider provider(kTestPrinter);
  const std::string ticket = ReadDataFile("user-job.xml");
  struct Row {
    const char* name;
    platform::faults::Call call;
    HRESULT code;
  };
  const Row rows[] = {
      {"reading fails", platform::faults::Call::StreamRead, STG_E_INVALIDFUNCTION},
      {"writing fails", platform::faults::Call::StreamWrite, STG_E_MEDIUMFULL},
      {"the service is made to fail", platform::faults::Call::PTMergeAndValidatePrintTicket, E_OUTOFMEMORY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamPtr base = StreamOver(ticket);
    StreamPtr result = NewStream();
    BSTR message = nullptr;
    // Armed once both streams exist, so that setting them up cannot use up the failure; 1 picks
    // the very first call.
    platform::faults::FailNthCall(row.call, 1, row.code);
    EXPECT_EQ(PTMergeAndValidatePrintTicket(provider.Get(), base.get(), nullptr, kPTJobScope, result.get(), &message),
              row.code);
    // Disarmed before Contents reads the result stream, so the check itself cannot meet an armed
    // failure.
    platform::faults::ClearFailures();
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(Contents(result.get()), "");
  }
}

}  // namespace
