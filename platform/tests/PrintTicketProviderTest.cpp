// Providers: finding printers by name, handles and their threads, the identity record, failure switches.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/FaultInjection.h"
#include "platform/security/Security.h"
#include "PrintTicketTestSupport.h"

namespace {

using namespace pttest;

// Exercises opening, merging through and closing print ticket providers, mostly with raw
// PTOpenProvider and PTCloseProvider calls and the Merge helper. The printer directory, the call
// records and the armed failures outlive a single test, so the fixture sets the first, drains the
// second and clears the third around each one. Tests that point the directory elsewhere rely on
// this and need not restore it. Where a failed open must yield no handle, the variable usually
// starts as the non-null 0x1, so finding null proves that the call wrote it.
class PrintTicketProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PTSetPrinterDirectory(kPrintersDirectory.c_str());
    // Taking the records empties them, so a test that counts records starts from zero whatever ran
    // earlier.
    PTTakeCallRecords();
  }
  void TearDown() override {
    platform::faults::ClearFailures();
    PTSetPrinterDirectory(nullptr);
  }
};

const std::string kValidCapabilities = CapabilitiesDocument(
    R"(<psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Portrait"/></psf:Feature>)");

TEST_F(PrintTicketProviderTest, OpensPrintersOfTheDirectoryAndTheGenericPrinter) {
  for (const std::u16string& name : {kTestPrinter, std::u16string(kGenericPrinterName)}) {
    // Narrows each UTF-16 unit to one char, which is enough for a trace label with ASCII names.
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    OpenedProvider provider(name);
    const MergeOutcome outcome = Merge(provider.Get(), ReadDataFile("user-job.xml"), nullptr, kPTJobScope);
    EXPECT_EQ(outcome.hr, S_PT_NO_CONFLICT);
    // Compares the sets of meaning lines, not the bytes, so the written ticket may be laid out
    // differently from the input.
    EXPECT_EQ(Meaning::Of(outcome.written), Meaning::Of(ReadDataFile("user-job.xml")));
  }
  // The generic printer is there without any directory, and offers what this one lacks.
  PTSetPrinterDirectory("/nonexistent/printers");
  OpenedProvider generic{std::u16string(kGenericPrinterName)};
  const std::string monochrome =
      Ticket(R"(<psf:Feature name="psk:PageOutputColor"><psf:Option name="psk:Monochrome"/></psf:Feature>)");
  const MergeOutcome outcome = Merge(generic.Get(), monochrome, nullptr, kPTPageScope);
  EXPECT_EQ(outcome.hr, S_PT_NO_CONFLICT);
  // A set holds a line at most once, so a count of 1 simply means that the merged ticket still has
  // Monochrome as its PageOutputColor option.
  EXPECT_EQ(Meaning::Of(outcome.written).count("PrintTicket version=1 > " + Meaning::Keyword("Feature", "PageOutputColor") +
                                               " > " + Meaning::Keyword("Option", "Monochrome")),
            1u);
}

TEST_F(PrintTicketProviderTest, OnlyVersionOneIsSupported) {
  // The values on both sides of 1, and the largest DWORD.
  for (DWORD version : {0u, 2u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(version);
    HPTPROVIDER provider = reinterpret_cast<HPTPROVIDER>(0x1);
    EXPECT_EQ(PTOpenProvider(kTestPrinter.c_str(), version, &provider), E_INVALIDARG);
    EXPECT_EQ(provider, nullptr);
  }
  // Name and version are good here, so the missing output pointer alone causes the error.
  EXPECT_EQ(PTOpenProvider(kTestPrinter.c_str(), 1, nullptr), E_POINTER);
}

TEST_F(PrintTicketProviderTest, NamesThatAreNotExactlyAPrinterAreUnknown) {
  // A valid printer outside the directory, next to it, for names that try to climb out.
  TempPrinterDirectory root;
  // Both printers get valid capabilities. If a name did reach one of them, the open would succeed
  // instead of failing for some other reason.
  root.AddPrinter("printers/Inside", kValidCapabilities.c_str(), nullptr);
  root.AddPrinter("Outside", kValidCapabilities.c_str(), nullptr);
  const std::string directory = (root.Path() / "printers").string();
  PTSetPrinterDirectory(directory.c_str());
  // Widens the path char by char, which is right as long as the temporary path is ASCII.
  const std::u16string outsideAbsolute = [&] {
    const std::string path = (root.Path() / "Outside").string();
    return std::u16string(path.begin(), path.end());
  }();

  // Several rows would lead to a real printer if the name were simply joined to the directory:
  // "../printers/Inside" resolves to Inside itself and is still refused. So the name has to match
  // exactly, not just end up at a printer.
  const struct {
    const char* name;
    std::u16string printer;
  } rows[] = {
      {"empty", u""},
      {"dot", u"."},
      {"dot dot", u".."},
      {"climbing out", u"../Outside"},
      {"climbing out and back", u"../printers/Inside"},
      {"a separator", u"Inside/"},
      {"a backslash", u"..\\Outside"},
      {"absolute", outsideAbsolute},
      {"another case", u"inside"},
      {"a trailing space", u"Inside "},
      {"an unpaired surrogate", std::u16string(u"Inside") + char16_t(0xD800)},
      {"the generic printer in another case", u"generic xps printer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HPTPROVIDER provider = reinterpret_cast<HPTPROVIDER>(0x1);
    EXPECT_EQ(PTOpenProvider(row.printer.c_str(), 1, &provider), HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME));
    EXPECT_EQ(provider, nullptr);
  }
  // A null name gets the same error as an empty or unknown one, and the handle is cleared too.
  HPTPROVIDER provider = reinterpret_cast<HPTPROVIDER>(0x1);
  EXPECT_EQ(PTOpenProvider(nullptr, 1, &provider), HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME));
  EXPECT_EQ(provider, nullptr);
  // The exact name is opened from the same directory, as the counterpart to the refusals above.
  OpenedProvider inside(u"Inside");
}

TEST_F(PrintTicketProviderTest, PrintersWithUnusableDocumentsAreCapabilitiesFormatErrors) {
  // The lambda is called on the spot with the three properties joined into one string. They give a
  // minimum of 10 and a maximum of 1, so no integer can satisfy the range, the default of 5
  // included.
  const std::string parameter = [](std::string_view properties) {
    return CapabilitiesDocument(
        "<psf:ParameterDef name=\"psk:JobCopiesAllDocuments\"><psf:Property name=\"psf:DataType\">"
        "<psf:Value xsi:type=\"xsd:QName\">xsd:integer</psf:Value></psf:Property>" +
        std::string(properties) + "</psf:ParameterDef>");
  }("<psf:Property name=\"psf:DefaultValue\"><psf:Value xsi:type=\"xsd:integer\">5</psf:Value></psf:Property>"
    "<psf:Property name=\"psf:MinValue\"><psf:Value xsi:type=\"xsd:integer\">10</psf:Value></psf:Property>"
    "<psf:Property name=\"psf:MaxValue\"><psf:Value xsi:type=\"xsd:integer\">1</psf:Value></psf:Property>");
  // An empty optional means that the file is not written. In each row one thing is wrong: the
  // malformed default ticket, for instance, comes with valid capabilities.
  const struct {
    const char* name;
    std::optional<std::string> capabilities;
    std::optional<std::string> defaultTicket;
  } rows[] = {
      {"not XML", "<psf:PrintCapabilities", std::nullopt},
      {"a ticket in place of capabilities", Ticket(""), std::nullopt},
      {"no capabilities file", std::nullopt, Ticket("")},
      {"a range the wrong way round", parameter, std::nullopt},
      {"two offered options of one name",
       CapabilitiesDocument("<psf:Feature name=\"psk:PageMediaSize\">"
                            "<psf:Option name=\"psk:ISOA5\"/><psf:Option name=\"psk:ISOA5\" constrained=\"psk:None\"/>"
                            "</psf:Feature>"),
       std::nullopt},
      {"a malformed default ticket", kValidCapabilities, "<psf:PrintTicket/>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempPrinterDirectory printers;
    printers.AddPrinter("Broken", row.capabilities ? row.capabilities->c_str() : nullptr,
                        row.defaultTicket ? row.defaultTicket->c_str() : nullptr);
    PTSetPrinterDirectory(printers.Path().c_str());
    HPTPROVIDER provider = reinterpret_cast<HPTPROVIDER>(0x1);
    // The printer's folder exists in each row, so the error is about its documents. A printer that
    // is not there gives ERROR_INVALID_PRINTER_NAME instead.
    EXPECT_EQ(PTOpenProvider(u"Broken", 1, &provider), E_PRINTCAPABILITIES_FORMAT);
    EXPECT_EQ(provider, nullptr);
  }
}

// Providers of one printer share its parsed documents: they are read and parsed once,
// and again only when a file's content changes. A provider keeps what it opened with.
TEST_F(PrintTicketProviderTest, ProvidersOfAPrinterShareItsDocumentsUntilTheFilesChange) {
  // The names passed in, "Color" and "Grays", both have five letters, so the two documents have
  // equal length and a change cannot be noticed by file size.
  const auto capabilitiesOffering = [](std::string_view color) {
    return CapabilitiesDocument(
        R"(<psf:Feature name="psk:PageOutputColor"><psf:Option name="psk:)" + std::string(color) +
        R"("/></psf:Feature>)");
  };
  const std::string colorLine = "PrintTicket version=1 > " + Meaning::Keyword("Feature", "PageOutputColor") + " > ";
  // Merges an empty ticket, so the colour in the result comes from the printer's own documents and
  // shows which version of them the provider holds. Returns the rest of the line after the
  // feature, or "none" if no line starts with it.
  const auto chosenColor = [&](HPTPROVIDER provider) {
    const MergeOutcome outcome = Merge(provider, Ticket(""), nullptr, kPTPageScope);
    for (const std::string& line : Meaning::Of(outcome.written)) {
      if (line.rfind(colorLine, 0) == 0) return line.substr(colorLine.size());
    }
    return std::string("none");
  };
  TempPrinterDirectory printers;
  printers.AddPrinter("Shared", capabilitiesOffering("Color").c_str(), Ticket("").c_str());
  PTSetPrinterDirectory(printers.Path().c_str());
  // The counter runs on across tests, so each check below is relative to this starting value.
  const size_t before = PTPrinterDocumentReads();

  {
    OpenedProvider first(u"Shared");
    OpenedProvider second(u"Shared");
    OpenedProvider third(u"Shared");
    // Three opens add one read, and that one covers the capabilities and the default ticket
    // together.
    EXPECT_EQ(PTPrinterDocumentReads(), before + 1);
    EXPECT_EQ(chosenColor(third.Get()), Meaning::Keyword("Option", "Color"));
  }
  { OpenedProvider again(u"Shared"); }
  // The three providers above are closed by now, so the parsed documents outlive the providers
  // that used them.
  EXPECT_EQ(PTPrinterDocumentReads(), before + 1);

  // Threads opening a printer that none has opened yet parse it once between them.
  printers.AddPrinter("Busy", capabilitiesOffering("Color").c_str(), nullptr);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      HPTPROVIDER busy = nullptr;
      // Each thread closes its own provider, because a close from another thread is refused.
      if (PTOpenProvider(u"Busy", 1, &busy) == S_OK && PTCloseProvider(busy) == S_OK) ++opened;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 8);
  // Eight opens of Busy add a single read: before + 1 becomes before + 2.
  EXPECT_EQ(PTPrinterDocumentReads(), before + 2);

  // The same bytes written again are not parsed again.
  printers.AddPrinter("Shared", capabilitiesOffering("Color").c_str(), Ticket("").c_str());
  { OpenedProvider rewritten(u"Shared"); }
  EXPECT_EQ(PTPrinterDocumentReads(), before + 2);

  // New capabilities (of the same size, written at once) are seen by the next open only.
  OpenedProvider old(u"Shared");
  printers.AddPrinter("Shared", capabilitiesOffering("Grays").c_str(), nullptr);
  {
    OpenedProvider changed(u"Shared");
    EXPECT_EQ(PTPrinterDocumentReads(), before + 3);
    EXPECT_EQ(chosenColor(changed.Get()), Meaning::Keyword("Option", "Grays"));
  }
  // The provider opened before the change still answers from the old documents, although a newer
  // one has been opened since.
  EXPECT_EQ(chosenColor(old.Get()), Meaning::Keyword("Option", "Color"));

  // A default ticket that appears, or a printer that goes and comes back, is read anew.
  printers.AddPrinter("Shared", nullptr, "not a ticket");
  HPTPROVIDER provider = nullptr;
  EXPECT_EQ(PTOpenProvider(u"Shared", 1, &provider), E_PRINTCAPABILITIES_FORMAT);
  EXPECT_EQ(PTOpenProvider(u"Shared", 1, &provider), E_PRINTCAPABILITIES_FORMAT);
  // Two failing opens add only one read, so a failed parse is remembered like a good one until the
  // files change.
  EXPECT_EQ(PTPrinterDocumentReads(), before + 4);
  std::filesystem::remove_all(printers.Path() / "Shared");
  EXPECT_EQ(PTOpenProvider(u"Shared", 1, &provider), HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME));
  printers.AddPrinter("Shared", capabilitiesOffering("Grays").c_str(), nullptr);
  { OpenedProvider back(u"Shared"); }
  // The open of the removed printer and the open after its return add one read between them, from
  // before + 4 to before + 5.
  EXPECT_EQ(PTPrinterDocumentReads(), before + 5);
}

TEST_F(PrintTicketProviderTest, TheEnvironmentNamesTheDirectoryWhenNoneIsSet) {
  // SetUp has set a directory, and the environment counts only once that setting is gone.
  PTSetPrinterDirectory(nullptr);
  ASSERT_EQ(setenv("XPSFILTER_PRINTER_DIR", kPrintersDirectory.c_str(), 1), 0);
  { OpenedProvider provider(kTestPrinter); }
  // The setting wins over the environment.
  PTSetPrinterDirectory("/nonexistent/printers");
  HPTPROVIDER provider = nullptr;
  // The set directory does not exist, yet there is no falling back to the environment, which still
  // names a good one.
  EXPECT_EQ(PTOpenProvider(kTestPrinter.c_str(), 1, &provider), HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME));
  PTSetPrinterDirectory(nullptr);
  ASSERT_EQ(unsetenv("XPSFILTER_PRINTER_DIR"), 0);
  // With neither source left the printer is unknown, although it opened earlier in this test: the
  // variable's earlier value is not kept.
  EXPECT_EQ(PTOpenProvider(kTestPrinter.c_str(), 1, &provider), HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME));
}

TEST_F(PrintTicketProviderTest, ClosedAndMadeUpHandlesAreRefused) {
  HPTPROVIDER provider = nullptr;
  ASSERT_EQ(PTOpenProvider(kTestPrinter.c_str(), 1, &provider), S_OK);
  EXPECT_EQ(PTCloseProvider(provider), S_OK);
  EXPECT_EQ(PTCloseProvider(provider), E_HANDLE);
  const std::string ticket = ReadDataFile("user-job.xml");
  EXPECT_EQ(Merge(provider, ticket, nullptr, kPTJobScope).hr, E_HANDLE);
  // The last value is the address of a live local variable, so a readable address is no more
  // accepted as a handle than null or 0x1.
  for (HPTPROVIDER madeUp : {static_cast<HPTPROVIDER>(nullptr), reinterpret_cast<HPTPROVIDER>(0x1),
                             reinterpret_cast<HPTPROVIDER>(&provider)}) {
    EXPECT_EQ(PTCloseProvider(madeUp), E_HANDLE);
    EXPECT_EQ(Merge(madeUp, ticket, nullptr, kPTJobScope).hr, E_HANDLE);
  }
  // A new provider never takes the number of an old one.
  HPTPROVIDER next = nullptr;
  ASSERT_EQ(PTOpenProvider(kTestPrinter.c_str(), 1, &next), S_OK);
  EXPECT_NE(next, provider);
  EXPECT_EQ(PTCloseProvider(next), S_OK);
}

TEST_F(PrintTicketProviderTest, AProviderBelongsToTheThreadThatOpenedIt) {
  OpenedProvider provider(kTestPrinter);
  const std::string ticket = ReadDataFile("user-job.xml");
  HRESULT merged = S_OK;
  HRESULT closed = S_OK;
  // Joining at once keeps the captured references valid and makes both results visible to the
  // checks below.
  std::thread([&] {
    merged = Merge(provider.Get(), ticket, nullptr, kPTJobScope).hr;
    closed = PTCloseProvider(provider.Get());
  }).join();
  // The handle is live but belongs to another thread, hence E_INVALIDARG and not the E_HANDLE of a
  // closed or made-up one.
  EXPECT_EQ(merged, E_INVALIDARG);
  EXPECT_EQ(closed, E_INVALIDARG);
  // The refused close had no effect, and the owning thread can go on merging.
  EXPECT_EQ(Merge(provider.Get(), ticket, nullptr, kPTJobScope).hr, S_PT_NO_CONFLICT);
}

TEST_F(PrintTicketProviderTest, ProvidersOnManyThreadsWorkAtOnce) {
  const std::string base = ReadDataFile("user-job.xml");
  const std::string delta = ReadDataFile("seq-delta.xml");
  const std::set<std::string> expected = Meaning::Of(ReadDataFile("expected-job.xml"));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  constexpr int kMerges = 20;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. Even threads use the
    // test printer and odd ones the generic printer, and both must give the same expected ticket.
    threads.emplace_back([&, t] {
      HPTPROVIDER provider = nullptr;
      if (PTOpenProvider(t % 2 == 0 ? kTestPrinter.c_str() : kGenericPrinterName, 1, &provider) != S_OK) return;
      for (int i = 0; i < kMerges; ++i) {
        const MergeOutcome outcome = Merge(provider, base, &delta, kPTJobScope);
        if (outcome.hr == S_PT_NO_CONFLICT && Meaning::Of(outcome.written) == expected) ++good;
      }
      // The merges add at most 160, so subtracting 1000 leaves the total negative and no number of
      // good merges can hide a failed close.
      if (PTCloseProvider(provider) != S_OK) good -= 1000;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads with 20 merges each make 160. A thread that cannot open its provider leaves the
  // total 20 short.
  EXPECT_EQ(good.load(), kThreads * kMerges);
}

TEST_F(PrintTicketProviderTest, EachCallRecordsTheTokenItRanUnder) {
  HANDLE alice = CreateUserToken(u"alice");
  ASSERT_NE(alice, nullptr);
  const std::string ticket = ReadDataFile("user-job.xml");

  // A null first argument means the calling thread, and a null token, as used below, ends the
  // impersonation.
  ASSERT_EQ(SetThreadToken(nullptr, alice), TRUE);
  HPTPROVIDER provider = nullptr;
  EXPECT_EQ(PTOpenProvider(kTestPrinter.c_str(), 1, &provider), S_OK);
  EXPECT_EQ(Merge(provider, ticket, nullptr, kPTJobScope).hr, S_PT_NO_CONFLICT);
  ASSERT_EQ(SetThreadToken(nullptr, nullptr), TRUE);
  EXPECT_EQ(Merge(provider, ticket, nullptr, kPTJobScope).hr, S_PT_NO_CONFLICT);
  ASSERT_EQ(SetThreadToken(nullptr, alice), TRUE);
  // A failing call is recorded as well: the record is about who called.
  EXPECT_EQ(Merge(provider, "", nullptr, kPTJobScope).hr, E_PRINTTICKET_FORMAT);
  EXPECT_EQ(PTCloseProvider(provider), S_OK);
  ASSERT_EQ(SetThreadToken(nullptr, nullptr), TRUE);

  const std::vector<PTCallRecord> records = PTTakeCallRecords();
  // One open, three merges and one close. The provider is opened and closed by hand so that these
  // are exactly the calls recorded.
  ASSERT_EQ(records.size(), 5u);
  const PTCallRecord::Kind kinds[] = {PTCallRecord::Open, PTCallRecord::Merge, PTCallRecord::Merge,
                                      PTCallRecord::Merge, PTCallRecord::Close};
  // The token is noted per call, not once at open: the second merge ran without one and records
  // null, although the provider was opened under alice.
  const HANDLE tokens[] = {alice, alice, nullptr, alice, alice};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].kind, kinds[i]);
    EXPECT_EQ(records[i].callerToken, tokens[i]);
  }
  EXPECT_TRUE(PTTakeCallRecords().empty());
  EXPECT_EQ(CloseHandle(alice), TRUE);
}

TEST_F(PrintTicketProviderTest, ArmedFailuresMakeOpenAndCloseFail) {
  using platform::faults::Call;
  // Arms the next open to fail with the given code. It fires once, so the open after it succeeds
  // without any clearing.
  platform::faults::FailNthCall(Call::PTOpenProvider, 1, E_ACCESSDENIED);
  HPTPROVIDER provider = reinterpret_cast<HPTPROVIDER>(0x1);
  EXPECT_EQ(PTOpenProvider(kTestPrinter.c_str(), 1, &provider), E_ACCESSDENIED);
  EXPECT_EQ(provider, nullptr);

  ASSERT_EQ(PTOpenProvider(kTestPrinter.c_str(), 1, &provider), S_OK);
  platform::faults::FailNthCall(Call::PTCloseProvider, 1, E_FAIL);
  EXPECT_EQ(PTCloseProvider(provider), E_FAIL);
  // The failed close left the provider open.
  EXPECT_EQ(PTCloseProvider(provider), S_OK);
}

}  // namespace
