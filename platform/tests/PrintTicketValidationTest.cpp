// Validation against a printer's capabilities: scope, substitutes, defaults, clamping and rounding.
#include <gtest/gtest.h>

#include <string>

#include "PrintTicketTestSupport.h"

namespace {

using namespace pttest;

// Checks what validation makes of a ticket: which settings a scope keeps, which options and
// parameter values are replaced, and which defaults are added. The small functions below assemble
// capabilities from text, and tests either write these into a temporary printer folder or use Test
// Printer A from the test data. Each ticket then goes through Merge without a delta, and the
// result code and the Meaning of the output are compared with the expectation. This namespace has
// to equal the one bound to the ex prefix in kNamespaces, because expected lines are built from
// it.
constexpr std::string_view kEx = "http://example.invalid/printing/standin-test";

// The counterpart of Meaning::Keyword for names in the ex namespace; it has to produce the same
// "Feature[{ns}local]" form.
std::string ExKeyword(std::string_view kind, std::string_view local) {
  return std::string(kind) + "[{" + std::string(kEx) + "}" + std::string(local) + "]";
}

// `name` carries its prefix, and `options` is finished XML, usually several Option results joined
// together. The SelectionType states that a ticket may choose one of them.
std::string PickOne(std::string_view name, std::string_view options) {
  return "<psf:Feature name=\"" + std::string(name) + "\"><psf:Property name=\"psf:SelectionType\">"
         "<psf:Value xsi:type=\"xsd:QName\">psk:PickOne</psf:Value></psf:Property>" + std::string(options) +
         "</psf:Feature>";
}

// The constrained value None marks the option as offered. The large document test uses another
// value for an option that must not be chosen.
std::string Option(std::string_view name) {
  return "<psf:Option name=\"" + std::string(name) + "\" constrained=\"psk:None\"/>";
}

// Adds the psf prefix to the name itself, while `type` and a QName `value` have to bring theirs.
std::string Property(std::string_view name, std::string_view type, std::string_view value) {
  return "<psf:Property name=\"psf:" + std::string(name) + "\"><psf:Value xsi:type=\"" + std::string(type) + "\">" +
         std::string(value) + "</psf:Value></psf:Property>";
}

// Writes the DataType first and appends the other properties, so callers list just the bounds and
// defaults they need.
std::string ParameterDef(std::string_view name, std::string_view dataType, std::string_view properties) {
  return "<psf:ParameterDef name=\"" + std::string(name) + "\">" + Property("DataType", "xsd:QName", dataType) +
         std::string(properties) + "</psf:ParameterDef>";
}

class PrintTicketValidationTest : public ::testing::Test {
 protected:
  // The shared printers are the starting point; tests that build their own replace the directory
  // afterwards.
  void SetUp() override { PTSetPrinterDirectory(kPrintersDirectory.c_str()); }
  void TearDown() override { PTSetPrinterDirectory(nullptr); }
};

TEST_F(PrintTicketValidationTest, EachScopeKeepsAndFillsInOnlyItsOwnSettings) {
  struct Row {
    const char* name;
    EPrintTicketScope scope;
    // The root elements the result must have, both when a full ticket is cut down and when an
    // empty one is filled in.
    std::set<std::string> roots;
  };
  const std::string duplex = Meaning::Keyword("Feature", "JobDuplexAllDocumentsContiguously");
  const std::string copies = Meaning::Keyword("ParameterInit", "JobCopiesAllDocuments");
  const std::string collate = Meaning::Keyword("Feature", "DocumentCollate");
  const std::string size = Meaning::Keyword("Feature", "PageMediaSize");
  const std::string orientation = Meaning::Keyword("Feature", "PageOrientation");
  const std::string color = Meaning::Keyword("Feature", "PageOutputColor");
  // The sets are nested: job keeps all six settings, document drops the two whose names begin with
  // Job, and page drops the Document one as well.
  const Row rows[] = {
      {"job", kPTJobScope, {duplex, copies, collate, size, orientation, color}},
      {"document", kPTDocumentScope, {collate, size, orientation, color}},
      {"page", kPTPageScope, {size, orientation, color}},
  };
  // One provider serves all the merges, so a merge must not carry anything over to the next one.
  OpenedProvider provider(kTestPrinter);
  const std::string full = ReadDataFile("user-job.xml");
  const std::string empty = Ticket("");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The full ticket holds settings of all three scopes, so whatever is absent from the result
    // was removed because of the scope. Dropping such settings is not a conflict.
    const MergeOutcome kept = Merge(provider.Get(), full, nullptr, row.scope);
    EXPECT_EQ(kept.hr, S_PT_NO_CONFLICT);
    EXPECT_EQ(Meaning::RootElements(kept.written), row.roots);

    // An empty ticket is filled in from the device default, in scope only, and that is
    // no conflict.
    const MergeOutcome filled = Merge(provider.Get(), empty, nullptr, row.scope);
    EXPECT_EQ(filled.hr, S_PT_NO_CONFLICT);
    EXPECT_EQ(Meaning::RootElements(filled.written), row.roots);
    // At job scope nothing is left out, so the whole result can be compared with the device
    // default. The narrower scopes are compared by their root elements alone.
    if (row.scope == kPTJobScope) {
      EXPECT_EQ(Meaning::Of(filled.written), Meaning::Of(ReadDataFile("device-default.xml")));
    }
  }
}

TEST_F(PrintTicketValidationTest, KeywordsWithoutAScopePrefixStayAtJobScopeOnly) {
  TempPrinterDirectory printers;
  // The printer defines both features and gets no default ticket. Finishing begins with no scope
  // name, while PageStamp begins with Page although its namespace is private.
  printers.AddPrinter("Private", CapabilitiesDocument(PickOne("ex:Finishing", Option("ex:Staple") + Option("ex:None")) +
                                                     PickOne("ex:PageStamp", Option("ex:Draft") + Option("ex:Off")))
                                     .c_str(),
                      nullptr);
  PTSetPrinterDirectory(printers.Path().c_str());
  OpenedProvider provider(u"Private");
  // Both chosen options are offered by the printer, so the scope is the only reason for one of
  // them to disappear.
  const std::string ticket = Ticket(R"(<psf:Feature name="ex:Finishing"><psf:Option name="ex:Staple"/></psf:Feature>)"
                                    R"(<psf:Feature name="ex:PageStamp"><psf:Option name="ex:Draft"/></psf:Feature>)");
  const std::string finishing = ExKeyword("Feature", "Finishing");
  const std::string stamp = ExKeyword("Feature", "PageStamp");
  // Job scope keeps both features. In the two narrower merges Finishing goes, since it is treated
  // as a job setting, and PageStamp stays because document scope includes page settings.
  EXPECT_EQ(Meaning::RootElements(Merge(provider.Get(), ticket, nullptr, kPTJobScope).written),
            (std::set<std::string>{finishing, stamp}));
  EXPECT_EQ(Meaning::RootElements(Merge(provider.Get(), ticket, nullptr, kPTDocumentScope).written),
            (std::set<std::string>{stamp}));
  EXPECT_EQ(Meaning::RootElements(Merge(provider.Get(), ticket, nullptr, kPTPageScope).written),
            (std::set<std::string>{stamp}));
}

// `given` and `expected` are both wrapped by Ticket and reduced to the lines below `under`. An
// empty `expected` therefore stands for an empty set of lines, which is what a removed element
// leaves.
struct SubstituteRow {
  const char* name;
  std::string under;      // the root element compared
  const char* given;      // the ticket's element
  const char* expected;   // the result's element ("" when removed)
  // Replacing or dropping a choice the ticket made counts as a resolved conflict. Filling in a
  // missing option, or removing a feature the printer does not define, does not.
  HRESULT hr;
};

TEST_F(PrintTicketValidationTest, OptionsThePrinterDoesNotOfferAreReplaced) {
  const std::string mediaSize = Meaning::Keyword("Feature", "PageMediaSize");
  const std::string orientation = Meaning::Keyword("Feature", "PageOrientation");
  const std::string color = Meaning::Keyword("Feature", "PageOutputColor");
// `name` must be a string literal because it is joined to its neighbours. It holds the whole
// attribute, so an empty literal gives an option without a name. The # operator turns the numbers
// into text.
#define SIZE_OPTION(name, w, h)                                                                       \
  "<psf:Option " name "><psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">" #w \
  "</psf:Value></psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\">"                \
  "<psf:Value xsi:type=\"xsd:integer\">" #h "</psf:Value></psf:ScoredProperty></psf:Option>"
// Both arguments must be literals as well; the body may be empty, which gives a feature without an
// option.
#define FEATURE(name, body) "<psf:Feature name=\"psk:" name "\">" body "</psf:Feature>"
// Writes the same number of bits for the device and the driver, so the two scored properties agree
// on which option is nearest.
#define COLOR_OPTION(name, bits)                                                                          \
  "<psf:Option name=\"psk:" name "\"><psf:ScoredProperty name=\"psk:DeviceBitsPerPixel\">"               \
  "<psf:Value xsi:type=\"xsd:integer\">" #bits "</psf:Value></psf:ScoredProperty>"                        \
  "<psf:ScoredProperty name=\"psk:DriverBitsPerPixel\"><psf:Value xsi:type=\"xsd:integer\">" #bits       \
  "</psf:Value></psf:ScoredProperty></psf:Option>"
  // The row on equal values, worked out: the ticket asks for 215900 by 200000. Against ISOA5,
  // 148000 by 210000, it is off by 67900 and 10000, in total 77900. Against Letter, 215900 by
  // 279400, it is off by 0 and 79400. Letter wins in spite of the larger total because its width
  // matches exactly, so the distances must not simply be added up. In the colour row neither
  // property matches exactly, and the option with the nearest values is taken.
  const SubstituteRow rows[] = {
      {"an offered option takes its capabilities form", mediaSize, FEATURE("PageMediaSize", "<psf:Option name=\"psk:ISOA5\"/>"),
       FEATURE("PageMediaSize", SIZE_OPTION("name=\"psk:ISOA5\"", 148000, 210000)), S_PT_NO_CONFLICT},
      {"Properties inside an option are dropped", orientation,
       FEATURE("PageOrientation", "<psf:Option name=\"psk:Landscape\"><psf:Property name=\"psk:DisplayName\">"
                                  "<psf:Value>Wide</psf:Value></psf:Property></psf:Option>"),
       FEATURE("PageOrientation", "<psf:Option name=\"psk:Landscape\"/>"), S_PT_NO_CONFLICT},
      {"no ScoredProperties to go by: the default ticket's option", orientation,
       FEATURE("PageOrientation", "<psf:Option name=\"psk:ReverseLandscape\"/>"),
       FEATURE("PageOrientation", "<psf:Option name=\"psk:Portrait\"/>"), S_PT_CONFLICT_RESOLVED},
      {"the nearest ScoredProperty values win", color, FEATURE("PageOutputColor", COLOR_OPTION("Monochrome", 1)),
       FEATURE("PageOutputColor", COLOR_OPTION("Grayscale", 8)), S_PT_CONFLICT_RESOLVED},
      {"an equal value outscores a near one", mediaSize,
       // A5 is nearer in total (77900 against Letter's 79400) but matches nothing exactly.
       FEATURE("PageMediaSize", SIZE_OPTION("name=\"psk:Custom\"", 215900, 200000)),
       FEATURE("PageMediaSize", SIZE_OPTION("name=\"psk:NorthAmericaLetter\"", 215900, 279400)), S_PT_CONFLICT_RESOLVED},
      {"an unnamed option that matches exactly is that option", mediaSize,
       FEATURE("PageMediaSize", SIZE_OPTION("", 148000, 210000)),
       FEATURE("PageMediaSize", SIZE_OPTION("name=\"psk:ISOA5\"", 148000, 210000)), S_PT_NO_CONFLICT},
      {"a feature without an option gets the default", orientation, FEATURE("PageOrientation", ""),
       FEATURE("PageOrientation", "<psf:Option name=\"psk:Portrait\"/>"), S_PT_NO_CONFLICT},
      {"two options of a PickOne feature: the first stays", orientation,
       FEATURE("PageOrientation", "<psf:Option name=\"psk:Landscape\"/><psf:Option name=\"psk:Portrait\"/>"),
       FEATURE("PageOrientation", "<psf:Option name=\"psk:Landscape\"/>"), S_PT_CONFLICT_RESOLVED},
      {"a feature the printer does not define is removed", Meaning::Keyword("Feature", "PageResolution"),
       FEATURE("PageResolution", "<psf:Option name=\"psk:High\"/>"), "", S_PT_NO_CONFLICT},
      {"a namespace the printer does not report is removed", ExKeyword("Feature", "PageStampText"),
       "<psf:Feature name=\"ex:PageStampText\"><psf:Option name=\"ex:Draft\"/></psf:Feature>", "", S_PT_NO_CONFLICT},
  };
#undef SIZE_OPTION
#undef FEATURE
#undef COLOR_OPTION
  OpenedProvider provider(kTestPrinter);
  for (const SubstituteRow& row : rows) {
    SCOPED_TRACE(row.name);
    // All compared features begin with Page, so page scope keeps them and no row depends on the
    // scope rules.
    const MergeOutcome outcome = Merge(provider.Get(), Ticket(row.given), nullptr, kPTPageScope);
    EXPECT_EQ(outcome.hr, row.hr);
    // The result also contains the printer's other page settings, filled in from the default, so
    // the comparison is limited to the row's own element.
    EXPECT_EQ(Meaning::Of(outcome.written, row.under), Meaning::Of(Ticket(row.expected), row.under));
    // A resolved conflict shows in the result code alone and gives no message.
    EXPECT_FALSE(outcome.hasMessage);
  }
}

// Each row changes one parameter. `given` and `expected` are placed in the same ParameterInit, so
// a difference can only come from the Value.
struct ParameterRow {
  const char* name;
  // Stored without its prefix, since it is needed both as "ex:" text in the ticket and as a local
  // name for ExKeyword.
  const char* parameter;  // ex: local name, or psk:JobCopiesAllDocuments when empty
  const char* given;      // Value element
  const char* expected;   // Value element
  // S_PT_NO_CONFLICT where the value is kept. An integer given for a decimal parameter counts as
  // kept, though its type is rewritten.
  HRESULT hr;
};

TEST_F(PrintTicketValidationTest, ParametersAreClampedRoundedAndCut) {
  TempPrinterDirectory printers;
  // Each parameter isolates one rule. JobStepped has a range of 0 to 100 in steps of 5. JobOffset
  // has a step of 1000 but no bounds, so only the limits of a 64-bit integer can stop the
  // rounding. JobScale repeats range and step with fractions. JobLabel has a maximum length of 8,
  // counted in characters: nine two-byte letters, 18 bytes, are cut to eight letters, 16 bytes.
  // The names begin with Job, so they survive at job scope.
  const std::string capabilities = CapabilitiesDocument(
      ParameterDef("psk:JobCopiesAllDocuments", "xsd:integer",
                   Property("DefaultValue", "xsd:integer", "1") + Property("MinValue", "xsd:integer", "1") +
                       Property("MaxValue", "xsd:integer", "99") + Property("Multiple", "xsd:integer", "1") +
                       Property("Mandatory", "xsd:QName", "psk:Unconditional")) +
      ParameterDef("ex:JobStepped", "xsd:integer",
                   Property("DefaultValue", "xsd:integer", "50") + Property("MinValue", "xsd:integer", "0") +
                       Property("MaxValue", "xsd:integer", "100") + Property("Multiple", "xsd:integer", "5")) +
      ParameterDef("ex:JobOffset", "xsd:integer",
                   Property("DefaultValue", "xsd:integer", "0") + Property("Multiple", "xsd:integer", "1000")) +
      ParameterDef("ex:JobScale", "xsd:decimal",
                   Property("DefaultValue", "xsd:decimal", "1.0") + Property("MinValue", "xsd:decimal", "0.5") +
                       Property("MaxValue", "xsd:decimal", "10") + Property("Multiple", "xsd:decimal", "0.5")) +
      ParameterDef("ex:JobLabel", "xsd:string",
                   Property("DefaultValue", "xsd:string", "none") + Property("MaxLength", "xsd:integer", "8")));
  printers.AddPrinter("Parameters", capabilities.c_str(), nullptr);
  PTSetPrinterDirectory(printers.Path().c_str());

  // Values are clamped first and then rounded to the nearest multiple. For a step of 5, 12 goes to
  // 10 and 13 to 15; 3.3 lies 0.2 from 3.5 and 0.3 from 3.0, so it becomes 3.5. For
  // 9223372036854775807 the nearest multiple of 1000 ends in 776000 and does not fit into 64 bits,
  // so the one ending in 775000 is taken; the negative limit mirrors this. 2^64 + 1 would become 1
  // if cut to 64 bits, which is in range and would hide the error, hence the expected 99.
  const ParameterRow rows[] = {
      {"in range", "", "<psf:Value xsi:type=\"xsd:integer\">5</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">5</psf:Value>", S_PT_NO_CONFLICT},
      {"below the minimum", "", "<psf:Value xsi:type=\"xsd:integer\">0</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">1</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"negative", "", "<psf:Value xsi:type=\"xsd:integer\">-7</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">1</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"beyond 64 bits", "", "<psf:Value xsi:type=\"xsd:integer\">1000000000000000000000000000000</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">99</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"2^64 + 1, not wrapped round to 1", "", "<psf:Value xsi:type=\"xsd:integer\">18446744073709551617</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">99</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"of the wrong type: the default", "", "<psf:Value xsi:type=\"xsd:string\">five</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">1</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"rounded down to the multiple", "JobStepped", "<psf:Value xsi:type=\"xsd:integer\">12</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">10</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"rounded up to the multiple", "JobStepped", "<psf:Value xsi:type=\"xsd:integer\">13</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">15</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"clamped, then on a multiple", "JobStepped", "<psf:Value xsi:type=\"xsd:integer\">101</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">100</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"on a multiple already", "JobStepped", "<psf:Value xsi:type=\"xsd:integer\">95</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">95</psf:Value>", S_PT_NO_CONFLICT},
      {"the multiple above would overflow", "JobOffset", "<psf:Value xsi:type=\"xsd:integer\">9223372036854775807</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">9223372036854775000</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"the multiple below would overflow", "JobOffset", "<psf:Value xsi:type=\"xsd:integer\">-9223372036854775808</psf:Value>",
       "<psf:Value xsi:type=\"xsd:integer\">-9223372036854775000</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"decimal rounded", "JobScale", "<psf:Value xsi:type=\"xsd:decimal\">3.3</psf:Value>",
       "<psf:Value xsi:type=\"xsd:decimal\">3.5</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"decimal below the minimum", "JobScale", "<psf:Value xsi:type=\"xsd:decimal\">0.1</psf:Value>",
       "<psf:Value xsi:type=\"xsd:decimal\">0.5</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"decimal given as an integer", "JobScale", "<psf:Value xsi:type=\"xsd:integer\">3</psf:Value>",
       "<psf:Value xsi:type=\"xsd:decimal\">3</psf:Value>", S_PT_NO_CONFLICT},
      {"string cut to its maximum length", "JobLabel", "<psf:Value xsi:type=\"xsd:string\">abcdefghij</psf:Value>",
       "<psf:Value xsi:type=\"xsd:string\">abcdefgh</psf:Value>", S_PT_CONFLICT_RESOLVED},
      {"string cut between characters, not bytes", "JobLabel",
       "<psf:Value xsi:type=\"xsd:string\">\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9</psf:Value>",
       "<psf:Value xsi:type=\"xsd:string\">\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9</psf:Value>",
       S_PT_CONFLICT_RESOLVED},
  };
  OpenedProvider provider(u"Parameters");
  for (const ParameterRow& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty `parameter` selects the copies parameter; the ticket text and the expected line
    // must name the same one.
    const std::string name = *row.parameter != 0 ? "ex:" + std::string(row.parameter) : "psk:JobCopiesAllDocuments";
    const std::string under = *row.parameter != 0 ? ExKeyword("ParameterInit", row.parameter)
                                                  : Meaning::Keyword("ParameterInit", "JobCopiesAllDocuments");
    // Used for the given and the expected value alike, so both sides share name and structure.
    const auto init = [&](const char* value) {
      return Ticket("<psf:ParameterInit name=\"" + name + "\">" + std::string(value) + "</psf:ParameterInit>");
    };
    const MergeOutcome outcome = Merge(provider.Get(), init(row.given), nullptr, kPTJobScope);
    EXPECT_EQ(outcome.hr, row.hr);
    // Limited to the parameter under test, because the copies parameter is marked Unconditional
    // and may be added to any row's result.
    EXPECT_EQ(Meaning::Of(outcome.written, under), Meaning::Of(init(row.expected), under));
  }
}

// A printer whose DefaultValue lies outside its own range or off its multiple: the default
// filled in, or put in place of a value of the wrong type, is brought into range as a
// ticket's value would be, so that the merged ticket validates again unchanged.
TEST_F(PrintTicketValidationTest, ADefaultOutsideItsParametersRangeIsBroughtIntoIt) {
  TempPrinterDirectory printers;
  // The default of 1 is within 1 to 99 but is no multiple of 2. Its neighbours 0 and 2 are equally
  // near, and 0 lies below the minimum, so 2 is the one value left.
  const std::string capabilities = CapabilitiesDocument(ParameterDef(
      "psk:JobCopiesAllDocuments", "xsd:integer",
      Property("DefaultValue", "xsd:integer", "1") + Property("MinValue", "xsd:integer", "1") +
          Property("MaxValue", "xsd:integer", "99") + Property("Multiple", "xsd:integer", "2") +
          Property("Mandatory", "xsd:QName", "psk:Unconditional")));
  printers.AddPrinter("Odd Default", capabilities.c_str(), nullptr);
  PTSetPrinterDirectory(printers.Path().c_str());
  OpenedProvider provider(u"Odd Default");
  const std::string copies = Meaning::Keyword("ParameterInit", "JobCopiesAllDocuments");
  const std::string two = Ticket(
      R"(<psf:ParameterInit name="psk:JobCopiesAllDocuments"><psf:Value xsi:type="xsd:integer">2</psf:Value></psf:ParameterInit>)");
  // Two ways to get the default: no parameter at all, and a value of the wrong type that has to be
  // replaced.
  for (const std::string& given :
       {Ticket(""), Ticket(R"(<psf:ParameterInit name="psk:JobCopiesAllDocuments">)"
                           R"(<psf:Value xsi:type="xsd:string">many</psf:Value></psf:ParameterInit>)")}) {
    SCOPED_TRACE(given);
    const MergeOutcome merged = Merge(provider.Get(), given, nullptr, kPTJobScope);
    // Filling in and replacing may report different codes, so either success code is accepted.
    // ASSERT stops here on failure, as the output would be no use for the second merge.
    ASSERT_TRUE(merged.hr == S_PT_NO_CONFLICT || merged.hr == S_PT_CONFLICT_RESOLVED) << std::hex << merged.hr;
    EXPECT_EQ(Meaning::Of(merged.written, copies), Meaning::Of(two, copies));
    // Feeds the output back in. If the default had been written unrounded, this pass would change
    // it and report a conflict.
    const MergeOutcome again = Merge(provider.Get(), merged.written, nullptr, kPTJobScope);
    EXPECT_EQ(again.hr, S_PT_NO_CONFLICT);
    // Compares the bytes and not just the meaning, so validating a validated ticket must not even
    // reorder it.
    EXPECT_EQ(again.written, merged.written);
  }
}

TEST_F(PrintTicketValidationTest, AChosenOptionsParametersAreAddedWithTheirDefaults) {
  TempPrinterDirectory printers;
  // CustomMediaSize has no fixed width but refers to a parameter for it, and that parameter is
  // Conditional, so it is needed only while this option is chosen. ISOA4 refers to none.
  const std::string capabilities = CapabilitiesDocument(
      PickOne("psk:PageMediaSize",
              "<psf:Option name=\"psk:ISOA4\"/><psf:Option name=\"psk:CustomMediaSize\">"
              "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeWidth\"/>"
              "</psf:ScoredProperty></psf:Option>") +
      ParameterDef("psk:PageMediaSizeMediaSizeWidth", "xsd:integer",
                   Property("DefaultValue", "xsd:integer", "100000") + Property("MinValue", "xsd:integer", "10000") +
                       Property("MaxValue", "xsd:integer", "500000") + Property("Mandatory", "xsd:QName", "psk:Conditional")));
  printers.AddPrinter("Custom", capabilities.c_str(), nullptr);
  PTSetPrinterDirectory(printers.Path().c_str());
  OpenedProvider provider(u"Custom");

  const std::string width = Meaning::Keyword("ParameterInit", "PageMediaSizeMediaSizeWidth");
  // The ticket chooses the custom option but gives no width, which the service has to supply.
  const MergeOutcome custom = Merge(
      provider.Get(), Ticket(R"(<psf:Feature name="psk:PageMediaSize"><psf:Option name="psk:CustomMediaSize"/></psf:Feature>)"),
      nullptr, kPTPageScope);
  EXPECT_EQ(custom.hr, S_PT_NO_CONFLICT);
  // 100000 is the parameter's own default and lies within 10000 to 500000, so it is added
  // unchanged.
  EXPECT_EQ(Meaning::Of(custom.written, width),
            Meaning::Of(Ticket(R"(<psf:ParameterInit name="psk:PageMediaSizeMediaSizeWidth">)"
                               R"(<psf:Value xsi:type="xsd:integer">100000</psf:Value></psf:ParameterInit>)"),
                        width));
  // A conditional parameter that no chosen option needs is not added; without a
  // default ticket the first offered option is the default.
  const MergeOutcome plain = Merge(provider.Get(), Ticket(""), nullptr, kPTPageScope);
  // Comparing the whole set of root elements proves the width absent, which a search for the
  // feature alone would not show.
  EXPECT_EQ(Meaning::RootElements(plain.written), (std::set<std::string>{Meaning::Keyword("Feature", "PageMediaSize")}));
  EXPECT_EQ(Meaning::Of(plain.written).count("PrintTicket version=1 > " + Meaning::Keyword("Feature", "PageMediaSize") +
                                             " > " + Meaning::Keyword("Option", "ISOA4")),
            1u);
}

// Documents of thousands of settings, as an attacker builds them to find quadratic
// lookups: every setting must still be found by its name, and options match by name
// whatever their order.
TEST_F(PrintTicketValidationTest, LargeDocumentsAreMatchedByName) {
  constexpr int kFeatures = 3000;
  // Exactly the largest number of options a feature may have, so the main merge must succeed and
  // one more must fail.
  constexpr int kOptions = 1024;
  std::string capabilities;
  std::string defaults;
  std::string ticketOptions;
  std::string manyOptions;
  for (int i = 0; i < kFeatures; ++i) {
    const std::string name = "psk:PageF" + std::to_string(i);
    // A comes first and would be chosen if the default ticket were not found, while the default
    // ticket says B. B in the result therefore proves the lookup by name.
    capabilities += PickOne(name, Option("psk:A") + Option("psk:B"));
    defaults += "<psf:Feature name=\"" + name + "\"><psf:Option name=\"psk:B\"/></psf:Feature>";
    // Placed between the page features, so matching by position would go wrong. The capabilities
    // do not define these names, and none of them may appear in the result.
    defaults += "<psf:Feature name=\"ex:JobOther" + std::to_string(i) + "\"><psf:Option name=\"psk:A\"/></psf:Feature>";
  }
  for (int i = 0; i < kOptions; ++i) {
    manyOptions += Option("psk:M" + std::to_string(i));
    // In reverse order, from M1023 down to M0, so that option i of the ticket is not option i of
    // the printer.
    ticketOptions += "<psf:Option name=\"psk:M" + std::to_string(kOptions - 1 - i) + "\"/>";
  }
  // PickMany allows all the options to be chosen at once, where a PickOne feature would keep the
  // first and report a conflict.
  capabilities += "<psf:Feature name=\"psk:PageStamps\"><psf:Property name=\"psf:SelectionType\">"
                  "<psf:Value xsi:type=\"xsd:QName\">psk:PickMany</psf:Value></psf:Property>" +
                  manyOptions + "</psf:Feature>";
  // Two options of one name, the first not offered: the offered one is chosen.
  capabilities += PickOne("psk:PageTwin",
                          "<psf:Option name=\"psk:T\" constrained=\"psk:PrintTicketSettings\"><psf:ScoredProperty "
                          "name=\"psk:Which\"><psf:Value>first</psf:Value></psf:ScoredProperty></psf:Option>"
                          "<psf:Option name=\"psk:T\" constrained=\"psk:None\"><psf:ScoredProperty "
                          "name=\"psk:Which\"><psf:Value>second</psf:Value></psf:ScoredProperty></psf:Option>");
  // The default is 1 and the ticket will ask for 7, so the result shows which of the two was used.
  capabilities += ParameterDef("psk:PageParameter", "xsd:integer", Property("DefaultValue", "xsd:integer", "1"));
  TempPrinterDirectory printers;
  printers.AddPrinter("Large", CapabilitiesDocument(capabilities).c_str(), Ticket(defaults).c_str());
  PTSetPrinterDirectory(printers.Path().c_str());
  OpenedProvider provider(u"Large");

  // Sets just the parameter and the two special features. All 3000 PageF features are missing here
  // and have to be filled in from the default ticket.
  const MergeOutcome outcome = Merge(
      provider.Get(),
      Ticket("<psf:ParameterInit name=\"psk:PageParameter\"><psf:Value xsi:type=\"xsd:integer\">7</psf:Value>"
             "</psf:ParameterInit><psf:Feature name=\"psk:PageStamps\">" + ticketOptions + "</psf:Feature>"
             "<psf:Feature name=\"psk:PageTwin\"><psf:Option name=\"psk:T\"/></psf:Feature>"),
      nullptr, kPTPageScope);
  EXPECT_EQ(outcome.hr, S_PT_NO_CONFLICT) << outcome.message;
  const std::set<std::string> lines = Meaning::Of(outcome.written);
  const std::string root = "PrintTicket version=1 > ";
  // The step of 499 samples seven features from 0 to 2994, near both ends and in between. The
  // check of the total below covers the number of the rest.
  for (int i = 0; i < kFeatures; i += 499) {
    SCOPED_TRACE(i);
    const std::string feature = root + Meaning::Keyword("Feature", "PageF" + std::to_string(i));
    EXPECT_EQ(lines.count(feature + " > " + Meaning::Keyword("Option", "B")), 1u);
    EXPECT_EQ(lines.count(feature + " > " + Meaning::Keyword("Option", "A")), 0u);
  }
  // The 3000 filled in features plus PageStamps, PageTwin and PageParameter. A JobOther setting
  // that slipped through would raise the number.
  EXPECT_EQ(Meaning::RootElements(outcome.written).size(), kFeatures + 3u);
  size_t stamps = 0;
  for (const std::string& line : lines) {
    // The options have no content, so each gives one line. Being a set, `lines` counts distinct
    // names, and 1024 means that none was lost or mistaken for another.
    if (line.rfind(root + Meaning::Keyword("Feature", "PageStamps") + " > ", 0) == 0) ++stamps;
  }
  EXPECT_EQ(stamps, static_cast<size_t>(kOptions));
  // The Value has no xsi:type, so Meaning writes it as a string. "second" identifies the twin that
  // is offered.
  EXPECT_EQ(lines.count(root + Meaning::Keyword("Feature", "PageTwin") + " > " + Meaning::Keyword("Option", "T") +
                        " > " + Meaning::Keyword("ScoredProperty", "Which") +
                        " > Value {http://www.w3.org/2001/XMLSchema}string=second"),
            1u);
  EXPECT_EQ(lines.count(root + Meaning::Keyword("ParameterInit", "PageParameter") + " > Value " +
                        "{http://www.w3.org/2001/XMLSchema}integer=7"),
            1u);

  // One option over the cap, in the ticket or in the capabilities, is a format error.
  const MergeOutcome overCap = Merge(
      provider.Get(), Ticket("<psf:Feature name=\"psk:PageStamps\">" + ticketOptions + Option("psk:M0") + "</psf:Feature>"),
      nullptr, kPTPageScope);
  EXPECT_EQ(overCap.hr, E_PRINTTICKET_FORMAT);
  // The same code stands for other malformed tickets as well, so the message is checked to be sure
  // that the limit was the reason.
  EXPECT_NE(overCap.message.find("more than 1024 options"), std::string::npos) << overCap.message;
  // The capabilities are held to the same limit with 1024 options and one more. Here it already
  // shows when the printer is opened, before there is any ticket.
  printers.AddPrinter("Too many", CapabilitiesDocument(PickOne("psk:PageStamps", manyOptions + Option("psk:X"))).c_str(),
                      nullptr);
  HPTPROVIDER tooMany = nullptr;
  // Opened by hand because OpenedProvider expects success; a refused open leaves nothing to close.
  EXPECT_EQ(PTOpenProvider(u"Too many", 1, &tooMany), E_PRINTCAPABILITIES_FORMAT);
}

}  // namespace
