// Hostile documents: encodings the markup scan and the parser must read alike, empty documents, and the budgets.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "PrintTicketTestSupport.h"

namespace {

using namespace pttest;

// The limits and the printer directory outlive a test, so the teardown resets both, and null
// brings the default limits back. It runs after a failed ASSERT too, which keeps a tight budget
// out of the next test.
class PrintTicketInputTest : public ::testing::Test {
 protected:
  void SetUp() override { PTSetPrinterDirectory(kPrintersDirectory.c_str()); }
  void TearDown() override {
    PTSetDocumentLimits(nullptr);
    PTSetPrinterDirectory(nullptr);
  }
};

// The samples are ASCII, so each character is one code unit of any width.
std::string Wide(std::string_view ascii, int width, bool bigEndian) {
  std::string out;
  for (char c : ascii) {
    // A unit starts as zero bytes and the character goes in at the low-order end: at width 4, 'A'
    // becomes 41 00 00 00 little-endian and 00 00 00 41 big-endian.
    std::string unit(static_cast<size_t>(width), '\0');
    unit[bigEndian ? unit.size() - 1 : 0] = c;
    out += unit;
  }
  return out;
}

// IBM037 is a single-byte code page, so the output needs as many bytes as the ASCII input. iconv
// lowers room as it writes, and the unused rest is cut off. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string Ebcdic(std::string_view ascii) {
  const iconv_t converter = iconv_open("IBM037", "UTF-8");
  EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
  std::string in(ascii);
  std::string out(in.size(), '\0');
  char* from = in.data();
  char* to = out.data();
  size_t left = in.size();
  size_t room = out.size();
  EXPECT_NE(iconv(converter, &from, &left, &to, &room), static_cast<size_t>(-1));
  iconv_close(converter);
  out.resize(out.size() - room);
  return out;
}

// Works on its own copy and swaps the whole encoding attribute, so an empty name leaves a
// declaration without one. The ticket must spell encoding="UTF-8" exactly so: otherwise find gives
// npos and replace throws.
std::string WithDeclaredEncoding(std::string ticket, std::string_view encoding) {
  const std::string declared = " encoding=\"UTF-8\"";
  return ticket.replace(ticket.find(declared), declared.size(),
                        encoding.empty() ? std::string() : " encoding=\"" + std::string(encoding) + "\"");
}

// 257 namespace declarations: one over the limit, which UTF-8 alone used to enforce.
std::string OverTheNamespaceLimit() {
  // Three elements with 84 declarations each make 252, and the 5 on the root bring the total to
  // 257. Spreading them keeps each element at 85 attributes, below the 128 allowed on one element,
  // so that limit does not answer first.
  std::string properties;
  for (int element = 0; element < 3; ++element) {
    properties += "<psf:Property name=\"psk:P" + std::to_string(element) + "\"";
    for (int i = 0; i < 84; ++i) properties += " xmlns:n" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    properties += "/>";
  }
  return Ticket(properties);
}

// The ticket in each encoding that libxml2 would decode by itself. Each is refused, or
// read as its characters with the limits applied to them.
TEST_F(PrintTicketInputTest, EveryEncodingIsScannedAsTheParserReadsIt) {
  OpenedProvider provider(kTestPrinter);
  const std::string valid = ReadDataFile("user-job.xml");
  const std::string hostile = OverTheNamespaceLimit();
  // Establishes in plain UTF-8 that the ticket is over the limit; without that the encoded rows
  // would prove nothing, so the test stops here.
  ASSERT_EQ(Merge(provider.Get(), hostile, nullptr, kPTJobScope).hr, E_PRINTTICKET_FORMAT);

  struct Row {
    const char* name;
    std::string (*encode)(const std::string&);
    const char* messagePart;  // null: the valid ticket is accepted
  };
  // The two four-byte marks carry an explicit length, since their zero bytes would end a C string
  // early. FF FE 00 00 also begins with the UTF-16 little-endian mark FF FE, so two bytes are not
  // enough to recognise UCS-4. The substr calls drop the XML declaration.
  const Row rows[] = {
      {"UCS-4 little-endian", [](const std::string& t) { return Wide(WithDeclaredEncoding(t, "UCS-4"), 4, false); },
       "UCS-4"},
      {"UCS-4 big-endian", [](const std::string& t) { return Wide(WithDeclaredEncoding(t, "UCS-4"), 4, true); },
       "UCS-4"},
      {"UCS-4 little-endian with a byte order mark",
       [](const std::string& t) { return std::string("\xFF\xFE\0\0", 4) + Wide(t, 4, false); }, "UCS-4"},
      {"UCS-4 big-endian with a byte order mark",
       [](const std::string& t) { return std::string("\0\0\xFE\xFF", 4) + Wide(t, 4, true); }, "UCS-4"},
      {"EBCDIC declared", [](const std::string& t) { return Ebcdic(WithDeclaredEncoding(t, "IBM037")); }, "EBCDIC"},
      {"EBCDIC with a declaration that names no encoding",
       [](const std::string& t) { return Ebcdic(WithDeclaredEncoding(t, "")); }, "EBCDIC"},
      {"EBCDIC without a declaration",
       [](const std::string& t) { return Ebcdic(t.substr(t.find("?>") + 2)); }, "not valid UTF-8"},
      {"UTF-16 little-endian without a byte order mark",
       [](const std::string& t) { return Wide(WithDeclaredEncoding(t, "UTF-16"), 2, false); }, nullptr},
      {"UTF-16 big-endian without a byte order mark",
       [](const std::string& t) { return Wide(WithDeclaredEncoding(t, "UTF-16"), 2, true); }, nullptr},
      {"UTF-16 without a byte order mark or a declaration",
       [](const std::string& t) { return Wide(t.substr(t.find("?>") + 2), 2, false); }, "NUL character"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MergeOutcome over = Merge(provider.Get(), row.encode(hostile), nullptr, kPTJobScope);
    EXPECT_EQ(over.hr, E_PRINTTICKET_FORMAT);
    // A refused encoding is named in the message, whatever the ticket holds. Where the encoding is
    // read, the ticket must fail on its 257 declarations instead, which shows that they were
    // counted as decoded characters.
    EXPECT_NE(over.message.find(row.messagePart != nullptr ? row.messagePart : "more than 256 namespace declarations"),
              std::string::npos)
        << over.message;
    EXPECT_EQ(over.written, "");

    const std::string encoded = row.encode(valid);
    // The valid ticket goes in as the encoded delta over its own plain text, so a refusal carries
    // the delta's code, and an accepted merge must leave the meaning as it was.
    const MergeOutcome asDelta = Merge(provider.Get(), valid, &encoded, kPTJobScope);
    if (row.messagePart == nullptr) {
      EXPECT_EQ(asDelta.hr, S_PT_NO_CONFLICT) << asDelta.message;
      EXPECT_EQ(Meaning::Of(asDelta.written), Meaning::Of(valid));
    } else {
      EXPECT_EQ(asDelta.hr, E_DELTA_PRINTTICKET_FORMAT);
      EXPECT_NE(asDelta.message.find(row.messagePart), std::string::npos) << asDelta.message;
    }
  }
}

// libxml2 falls back to Latin-1 on bytes that are not UTF-8; the ticket is refused
// before that, where the bytes are.
TEST_F(PrintTicketInputTest, UndeclaredTextMustBeValidUtf8) {
  OpenedProvider provider(kTestPrinter);
  const auto named = [](std::string_view name) {
    return Ticket(R"(<psf:Property name="psk:JobName"><psf:Value xsi:type="xsd:string">)" + std::string(name) +
                  "</psf:Value></psf:Property>");
  };
  // The refused rows break UTF-8 in different ways: E9 announces two more bytes but the closing
  // tag follows, C0 AF is a two-byte form of the one-byte slash, ED A0 80 is U+D800, and E2 82
  // lacks its third byte.
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } rows[] = {
      {"two-byte character", "Caf\xC3\xA9", true},
      {"four-byte character", "\xF0\x9F\x96\xA8", true},
      {"a Latin-1 byte", "Caf\xE9", false},
      {"an overlong slash", "a\xC0\xAF", false},
      {"an encoded surrogate", "\xED\xA0\x80", false},
      {"a character cut short", "\xE2\x82", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const MergeOutcome outcome = Merge(provider.Get(), named(row.text), nullptr, kPTJobScope);
    if (row.valid) {
      EXPECT_EQ(outcome.hr, S_PT_NO_CONFLICT) << outcome.message;
      EXPECT_NE(outcome.written.find(">" + row.text + "<"), std::string::npos);
    } else {
      EXPECT_EQ(outcome.hr, E_PRINTTICKET_FORMAT);
      EXPECT_NE(outcome.message.find("not valid UTF-8"), std::string::npos) << outcome.message;
    }
  }
}

TEST_F(PrintTicketInputTest, ADocumentOfOnlyAByteOrderMarkIsEmpty) {
  OpenedProvider provider(kTestPrinter);
  const std::string valid = ReadDataFile("user-job.xml");
  // The first two are UTF-16 marks and the third is the UTF-8 one. With the mark taken off no
  // character is left, so the complaint is about the missing root element and not about the
  // encoding.
  for (const std::string mark : {"\xFF\xFE", "\xFE\xFF", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(testing::PrintToString(mark));
    const MergeOutcome asBase = Merge(provider.Get(), mark, &valid, kPTJobScope);
    EXPECT_EQ(asBase.hr, E_PRINTTICKET_FORMAT);
    EXPECT_EQ(asBase.message.rfind("Base ticket: ", 0), 0u) << asBase.message;
    EXPECT_NE(asBase.message.find("top-level element"), std::string::npos) << asBase.message;
    const MergeOutcome asDelta = Merge(provider.Get(), valid, &mark, kPTJobScope);
    EXPECT_EQ(asDelta.hr, E_DELTA_PRINTTICKET_FORMAT);
    EXPECT_NE(asDelta.message.find("top-level element"), std::string::npos) << asDelta.message;

    const std::string capabilities = ReadDataFile("capabilities.xml");
    // Each of the printer's two documents is the bare mark in turn, and both give the same
    // capabilities error on opening.
    for (bool markIsCapabilities : {true, false}) {
      TempPrinterDirectory printers;
      printers.AddPrinter("Marked", markIsCapabilities ? mark.c_str() : capabilities.c_str(),
                          markIsCapabilities ? nullptr : mark.c_str());
      PTSetPrinterDirectory(printers.Path().c_str());
      // Starts out non-null so that the check below proves a failed open clears the handle.
      HPTPROVIDER marked = reinterpret_cast<HPTPROVIDER>(0x1);
      EXPECT_EQ(PTOpenProvider(u"Marked", 1, &marked), E_PRINTCAPABILITIES_FORMAT) << markIsCapabilities;
      EXPECT_EQ(marked, nullptr);
    }
    // The temporary directory ends with each inner round, so the setting must not keep pointing at
    // it when the next mark is tried.
    PTSetPrinterDirectory(kPrintersDirectory.c_str());
  }
}

// A document as large as the service takes, made of the cheapest elements there are.
TEST_F(PrintTicketInputTest, ATicketOfEmptyOptionsFailsFastOnTheDefaultBudget) {
  OpenedProvider provider(kTestPrinter);
  // At 13 bytes an option, 15 MiB holds about 1.2 million of them: far past 100000 elements, yet
  // under the 16 MiB size limit, which would otherwise give a different error.
  std::string options = "<psf:Feature name=\"psk:PageOutputColor\">";
  while (options.size() < 15 * 1024 * 1024) options += "<psf:Option/>";
  const std::string hostile = Ticket(options + "</psf:Feature>");
  const std::string valid = ReadDataFile("user-job.xml");

  const MergeOutcome asBase = Merge(provider.Get(), hostile, &valid, kPTJobScope);
  EXPECT_EQ(asBase.hr, E_PRINTTICKET_FORMAT);
  EXPECT_NE(asBase.message.find("more than 100000 elements"), std::string::npos) << asBase.message;
  const MergeOutcome asDelta = Merge(provider.Get(), valid, &hostile, kPTJobScope);
  EXPECT_EQ(asDelta.hr, E_DELTA_PRINTTICKET_FORMAT);
  EXPECT_NE(asDelta.message.find("more than 100000 elements"), std::string::npos) << asDelta.message;
}

// Each budget at its limit and one past it, as a ticket and as a printer's capabilities.
TEST_F(PrintTicketInputTest, EachBudgetIsASettingAppliedToEveryDocument) {
  const std::string feature = R"(<psf:Feature name="psk:PageOutputColor">)";
  const auto options = [&](int count, std::string_view attributes) {
    std::string body = feature;
    for (int i = 0; i < count; ++i) {
      body += "<psf:Option name=\"psk:O" + std::to_string(i) + "\"" + std::string(attributes) + "/>";
    }
    return body + "</psf:Feature>";
  };
  const auto named = [](size_t length) {
    return "<psf:Property name=\"psk:JobName\"><psf:Value>" + std::string(length, 'x') + "</psf:Value></psf:Property>";
  };
  // The root's version and 5 namespace declarations are attributes too.
  constexpr size_t kRootAttributes = 6;
  struct Row {
    const char* name;
    PTDocumentLimits limits;
    std::string atTheLimit;
    std::string overIt;
    const char* messagePart;
  };
  const PTDocumentLimits defaults = kPTDefaultDocumentLimits;
  // Each row tightens one budget and leaves the rest at their defaults. Elements: the root, the
  // feature and 8 options make 10. Attributes: 6 on the root, the feature's name and 10 options
  // with 2 each make 27; a third on each option makes 37. Text: 64 bytes against 65. Options: 5
  // against 6.
  const Row rows[] = {
      {"elements", {10, defaults.maxAttributes, defaults.maxTextBytes, defaults.maxOptionsPerFeature},
       options(8, ""), options(9, ""), "more than 10 elements"},
      {"attributes", {defaults.maxElements, kRootAttributes + 21, defaults.maxTextBytes, defaults.maxOptionsPerFeature},
       options(10, " constrained=\"psk:None\""), options(10, " constrained=\"psk:None\" propagate=\"x\""),
       "more than 27 attributes"},
      {"text", {defaults.maxElements, defaults.maxAttributes, 64, defaults.maxOptionsPerFeature},
       named(64), named(65), "more than 64 bytes of character data"},
      {"options of a feature", {defaults.maxElements, defaults.maxAttributes, defaults.maxTextBytes, 5},
       options(5, ""), options(6, ""), "more than 5 options"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PTSetDocumentLimits(&row.limits);
    EXPECT_EQ(PTGetDocumentLimits(), row.limits);
    {
      // Opened under the tightened limits, which bind a printer's capabilities as well. The block
      // closes this provider before the printer directory is changed.
      OpenedProvider provider{std::u16string(kGenericPrinterName)};
      const MergeOutcome at = Merge(provider.Get(), Ticket(row.atTheLimit), nullptr, kPTPageScope);
      EXPECT_TRUE(SUCCEEDED(at.hr)) << at.message;
      const MergeOutcome over = Merge(provider.Get(), Ticket(row.overIt), nullptr, kPTPageScope);
      EXPECT_EQ(over.hr, E_PRINTTICKET_FORMAT);
      EXPECT_NE(over.message.find(row.messagePart), std::string::npos) << over.message;
    }

    // A printer over the budget opens once the budget allows it: its documents are read
    // again when the limits change.
    TempPrinterDirectory printers;
    printers.AddPrinter("Large", CapabilitiesDocument(row.overIt).c_str(), nullptr);
    PTSetPrinterDirectory(printers.Path().c_str());
    HPTPROVIDER large = nullptr;
    EXPECT_EQ(PTOpenProvider(u"Large", 1, &large), E_PRINTCAPABILITIES_FORMAT);
    PTSetDocumentLimits(nullptr);
    EXPECT_EQ(PTGetDocumentLimits(), kPTDefaultDocumentLimits);
    // The directory is not set again: the change of limits alone must lift the earlier refusal.
    // Declared after the temporary directory, this provider is closed before it.
    OpenedProvider opened(u"Large");
    PTSetPrinterDirectory(kPrintersDirectory.c_str());
  }
}

}  // namespace
