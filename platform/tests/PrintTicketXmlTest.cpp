// Tickets whose start tags would cost libxml2 minutes, and tickets that libxml2 has
// something to say about: refused with our one message, nothing printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <libxml/xmlerror.h>

#include "PrintTicketTestSupport.h"

namespace {

using namespace pttest;

class PrintTicketXmlTest : public ::testing::Test {
 protected:
  void SetUp() override { PTSetPrinterDirectory(kPrintersDirectory.c_str()); }
  void TearDown() override { PTSetPrinterDirectory(nullptr); }
};

// Standard error of this process, while it lives, into a file read back by Text().
class CapturedStandardError {
 public:
  CapturedStandardError() : file_(std::tmpfile()), saved_(dup(2)) {
    std::fflush(stderr);
    dup2(fileno(file_), 2);
  }
  ~CapturedStandardError() {
    Restore();
    std::fclose(file_);
  }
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
  std::FILE* file_;
  int saved_;
};

std::string Element(const std::string& before, int count, const std::string& attribute) {
  std::string element = "<psf:Property name=\"psk:P\"" + before;
  for (int i = 0; i < count; ++i) element += " " + attribute + std::to_string(i) + "=\"urn:u\"";
  return element + "/>";
}

// 200,000 attributes or 100,000 namespace declarations on one element, also behind markup
// that libxml2 stops the element before at an error and then reads on past: each refused
// with the limit's message.
TEST_F(PrintTicketXmlTest, HugeStartTagsAreRefusedWithTheLimitsMessage) {
  OpenedProvider provider(kTestPrinter);
  struct Row {
    const char* name;
    std::string ticket;
    const char* says;
  };
  for (const Row& row : std::vector<Row>{
           {"200,000 attributes", Ticket(Element("", 200'000, "a")), "more than 128 attributes"},
           {"100,000 namespace declarations", Ticket(Element("", 100'000, "xmlns:n")),
            "more than 128 attributes"},  // declarations are attributes too
           {"after a value that never closes", Ticket("<psf:Property name='psk:Q" + Element("", 200'000, "a")),
            "more than 128 attributes"},
           {"in a value", Ticket("<psf:Property name='" + Element("", 200'000, "a") + "'/>"),
            "more than 128 attributes"},
           {"after an end tag cut short", Ticket("<psf:Property name=\"psk:Q\"></psf:Property " +
                                                 Element("", 200'000, "a")),
            "more than 128 attributes"},
           {"after a \"<!\" that begins nothing", Ticket("<!x " + Element("", 200'000, "a")),
            "more than 128 attributes"},
       }) {
    SCOPED_TRACE(row.name);
    const MergeOutcome outcome = Merge(provider.Get(), row.ticket, nullptr, kPTJobScope);
    EXPECT_EQ(outcome.hr, E_PRINTTICKET_FORMAT);
    EXPECT_NE(outcome.message.find(row.says), std::string::npos) << outcome.message;
  }
}

// A handler a host might set on its thread for its own parsing, which libxml2 would also
// give the service's errors.
void PrintError(void*, xmlErrorPtr error) { std::fprintf(stderr, "host handler: %s", error->message); }

// libxml2 writes what it meets without a parser at hand (a decoder's error) to standard
// error unless told otherwise, and hands every error to a thread's handler: nothing of it
// may show, and the ticket is refused in our words.
TEST_F(PrintTicketXmlTest, MalformedTicketsPrintNothing) {
  OpenedProvider provider(kTestPrinter);
  const std::string valid = ReadDataFile("user-job.xml");
  std::string utf16 = "\xFF\xFE";
  for (char c : valid.substr(valid.find("?>") + 2)) {
    utf16 += c;
    utf16 += '\0';
  }
  std::string loneSurrogate = utf16;
  loneSurrogate.insert(loneSurrogate.size() - 4, std::string("\x00\xD8", 2));
  std::string declared = valid;
  declared.replace(declared.find("UTF-8"), 5, "ISO-2022-JP");
  declared.insert(declared.find("?>") + 2, "\x1B$B\xFF\xFF");
  struct Row {
    const char* name;
    std::string ticket;
    const char* says;
  };
  const std::vector<Row> rows = {
           {"a lone surrogate in UTF-16", loneSurrogate, "unpaired surrogate"},
           {"a byte its declared encoding does not have", declared, "not valid ISO-2022-JP"},
           {"an undefined entity", Ticket("<psf:Property name=\"psk:&nothing;\"/>"), "nothing"},
           {"an undefined prefix", Ticket("<q:Property name=\"psk:P\"/>"), "q"},
  };
  for (bool hostHandler : {false, true}) {
    SCOPED_TRACE(hostHandler ? "with the thread's handler set" : "with libxml2's own handlers");
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      CapturedStandardError captured;
      if (hostHandler) xmlSetStructuredErrorFunc(nullptr, PrintError);
      const MergeOutcome outcome = Merge(provider.Get(), row.ticket, nullptr, kPTJobScope);
      xmlSetStructuredErrorFunc(nullptr, nullptr);
      EXPECT_EQ(captured.Text(), "");
      EXPECT_EQ(outcome.hr, E_PRINTTICKET_FORMAT);
      EXPECT_NE(outcome.message.find(row.says), std::string::npos) << outcome.message;
    }
  }
}

}  // namespace
