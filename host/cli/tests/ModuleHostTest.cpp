// The module host over the in-memory pipeline: the loaded module, the job's properties, the
// run on its own thread, shutdown on a signal, and what a failure reports.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include "host/cli/FilterModule.h"
#include "host/cli/FilterRun.h"
#include "host/cli/HResultNames.h"
#include "host/cli/HostError.h"
#include "host/cli/JobSession.h"
#include "host/memory/Job.h"
#include "platform/security/Security.h"

namespace host::cli {
namespace {

using memory::Ref;

// PropertiesNameThePrinterTheUserAndTheTicket opens its ticket provider with this same name as a
// UTF-16 literal, so the two must change together.
constexpr char kTestPrinter[] = "Test Printer A";
// RunFilter's caller sees this code as a shutdown reason, not as the result: in the failing-part
// test the result keeps the code of the part that failed.
constexpr HRESULT kPrintCancelled = HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED);

std::string TestDataPath(const std::string& relative) { return std::string(XPS_PLATFORM_TEST_DATA) + "/" + relative; }

// A file that cannot be opened gives an empty string and no error, so a wrong test data path shows
// only in the checks that follow.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The common starting point; tests change single fields of their copy. The user and the job number
// stay at their defaults, and the user's ticket comes from a file.
PrinterChoice TestPrinter() {
  PrinterChoice choice;
  choice.printer = kTestPrinter;
  choice.printerDirectory = TestDataPath("printers");
  choice.userTicket = TestDataPath("printticket/user-job.xml");
  return choice;
}

// A job of one document with three pages, the middle one with a large ticket.
void AddThreePages(memory::Job& job) {
  // The order of these calls is the order in which the parts reach the filter. It makes six parts:
  // document, sequence, fixed document and three pages, which is what the label lists and call
  // numbers in the tests count on.
  job.AddXpsDocument();
  job.AddSequence();
  job.AddFixedDocument();
  job.AddPage(u"/Documents/1/Pages/1.fpage", "<FixedPage/>");
  auto page = job.AddPage(u"/Documents/1/Pages/2.fpage", "<FixedPage/>");
  page->SetTicket(job.MakeTicket(u"/Documents/1/Pages/2_PT.xml", ReadFile(TestDataPath("printticket/page.xml"))));
  job.AddPage(u"/Documents/1/Pages/3.fpage", "<FixedPage/>");
}

std::string PropertyText(IPrintPipelinePropertyBag* bag, const char16_t* name) {
  VARIANT value;
  VariantInit(&value);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. When the call fails,
  // the variant is expected to be still empty from VariantInit, and the text comes back as "".
  EXPECT_EQ(bag->GetProperty(name, &value), S_OK);
  std::string text = value.vt == VT_BSTR ? memory::Utf8(memory::FromBstr(value.bstrVal)) : "";
  VariantClear(&value);
  return text;
}

INT_PTR PropertyWord(IPrintPipelinePropertyBag* bag, const char16_t* name) {
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(bag->GetProperty(name, &value), S_OK);
  EXPECT_EQ(value.vt, VT_INT_PTR);
  // Copied out before VariantClear, which resets the variant.
  const INT_PTR word = value.intPtrVal;
  VariantClear(&value);
  return word;
}

TEST(ModuleHostTest, LoadedModuleRunsAJobOnItsOwnThread) {
  {
    // Declared first and so destroyed last: the session and the module, which are set up after it,
    // are gone before the job whose reader and writer they used.
    memory::Job job;
    AddThreePages(job);
    FilterModule module(XPS_FILTER_MODULE_PATH);
    JobSession session(TestPrinter(), job.reader(), job.writer());
    FilterRunResult result;
    {
      // The inner block drops the host's reference to the filter at its end. While the filter
      // lives the module must refuse to unload (S_FALSE); after the block it must agree (S_OK).
      Ref<IPrintPipelineFilter> filter = module.CreateFilter();
      EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
      result = RunFilter(filter.Get(), session.Connections(), nullptr);
    }
    EXPECT_EQ(module.CanUnloadNow(), S_OK) << "the host gives back every object of the module";
    EXPECT_TRUE(result.Succeeded()) << DescribeHResult(result.start);
    EXPECT_EQ(job.writer()->SentLabels(),
              (std::vector<std::string>{"/", "/FixedDocumentSequence.fdseq", "/Documents/1/FixedDocument.fdoc",
                                        "/Documents/1/Pages/1.fpage", "/Documents/1/Pages/2.fpage",
                                        "/Documents/1/Pages/3.fpage"}));
    EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
    // The sequence's ticket from the per-user ticket, and the large page ticket validated.
    EXPECT_EQ(job.writer()->NewParts().size(), 2u);
    // Shutdown is for runs that are cut short; one that reaches its end must not ask for it.
    EXPECT_TRUE(session.ShutdownReasons().empty());
    EXPECT_EQ(session.LastPart(), "/Documents/1/Pages/3.fpage");
  }
  // Checked outside the block, when job, module and session have all been destroyed, so that
  // whatever still counts here is a leak.
  EXPECT_EQ(memory::LiveObjects(), 0);
}

TEST(ModuleHostTest, PropertiesNameThePrinterTheUserAndTheTicket) {
  memory::Job job;
  PrinterChoice choice = TestPrinter();
  choice.userTicket.reset();
  JobSession session(choice, job.reader(), job.writer());
  IPrintPipelinePropertyBag* bag = session.Connections().bag;
  EXPECT_EQ(PropertyText(bag, memory::kPrinterNameKey), kTestPrinter);
  // The handle travels through the property bag as an integer of pointer size and is cast back
  // here.
  const auto token = reinterpret_cast<HANDLE>(PropertyWord(bag, memory::kUserSecurityTokenKey));
  ASSERT_NE(GetTokenUserName(token), nullptr);
  EXPECT_EQ(memory::Utf8(GetTokenUserName(token)), session.UserName());
  EXPECT_NE(PropertyWord(bag, memory::kPrinterHandleKey), 0);

  // Without a user ticket, the printer's default: the service's completion of an empty
  // ticket, which carries the test printer's own default media size.
  HPTPROVIDER provider = nullptr;
  // A second provider on the same printer works out the expected ticket, so the test does not hold
  // a copy of its text.
  ASSERT_EQ(PTOpenProvider(u"Test Printer A", 1, &provider), S_OK);
  EXPECT_EQ(session.UserTicket(), PrinterDefaultTicket(provider));
  PTCloseProvider(provider);
  EXPECT_NE(session.UserTicket().find("PageMediaSize"), std::string::npos) << session.UserTicket();

  VARIANT factory;
  VariantInit(&factory);
  ASSERT_EQ(bag->GetProperty(memory::kPerUserPrintTicketKey, &factory), S_OK);
  EXPECT_EQ(factory.vt, VT_UNKNOWN);
  // The variant holds a reference to the factory object, and clearing it gives that reference
  // back.
  VariantClear(&factory);
}

// A spooler's job: its user owns the token and its number is the job id; the ticket given
// as text is the user's ticket as it is.
TEST(ModuleHostTest, ASpoolersJobUserNumberAndTicketReachTheProperties) {
  memory::Job job;
  PrinterChoice choice = TestPrinter();
  choice.jobUser = "alice";
  choice.jobId = 4711;
  choice.userTicketText = "<psf:PrintTicket version=\"1\"/>";
  JobSession session(choice, job.reader(), job.writer());
  IPrintPipelinePropertyBag* bag = session.Connections().bag;
  const auto token = reinterpret_cast<HANDLE>(PropertyWord(bag, memory::kUserSecurityTokenKey));
  ASSERT_NE(GetTokenUserName(token), nullptr);
  EXPECT_EQ(memory::Utf8(GetTokenUserName(token)), "alice");
  // TestPrinter has also set a ticket file, so both sources are present and the comparison shows
  // which one is used.
  EXPECT_EQ(session.UserTicket(), *choice.userTicketText) << "the text wins over the ticket file";
  VARIANT id;
  VariantInit(&id);
  ASSERT_EQ(bag->GetProperty(memory::kPrintJobIdKey, &id), S_OK);
  EXPECT_EQ(id.vt, VT_UI4);
  EXPECT_EQ(id.ulVal, 4711u);
  VariantClear(&id);

  choice.jobUser = "";
  EXPECT_EQ(JobSession(choice, job.reader(), job.writer()).UserName(), JobSession(TestPrinter(), job.reader(), job.writer()).UserName())
      << "an empty name is the host's own user";
}

TEST(ModuleHostTest, AFailingPartEndsTheRunWithItsCodeAndName) {
  memory::Job job;
  AddThreePages(job);
  FilterModule module(XPS_FILTER_MODULE_PATH);
  JobSession session(TestPrinter(), job.reader(), job.writer());
  // The second SendFixedPage call is the one for 2.fpage: page 1 goes through, page 2 fails, and
  // LastPart must therefore name page 2.
  job.writer()->Switches().FailNthCall("SendFixedPage", 2, E_OUTOFMEMORY);
  // The temporary that owns the filter lives until the end of this statement, which covers the
  // whole run.
  const FilterRunResult result = RunFilter(module.CreateFilter().Get(), session.Connections(), nullptr);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.start, E_OUTOFMEMORY);
  EXPECT_EQ(session.ShutdownReasons(), std::vector<HRESULT>{kPrintCancelled});
  EXPECT_EQ(session.LastPart(), "/Documents/1/Pages/2.fpage");
}

TEST(ModuleHostTest, SignalShutsTheFilterDownMidJob) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    memory::Job job;
    AddThreePages(job);
    FilterModule module(XPS_FILTER_MODULE_PATH);
    JobSession session(TestPrinter(), job.reader(), job.writer());
    // Must exist before the raise below, because SIGTERM and SIGINT end the process by default.
    ShutdownSignals signals;
    std::promise<void> shutdownCalled;
    std::future<void> called = shutdownCalled.get_future();
    // The signal comes while the filter holds the first page; the reader waits until the
    // host has asked the filter to stop before it delivers the next part.
    job.reader()->Switches().OnCall("GetXpsPart", [&](unsigned call) {
      // Calls count from 1: the first four deliver the document, the sequence, the fixed document
      // and page 1, so the fifth is the request for page 2.
      if (call == 5) {
        std::raise(number);
        // Without this wait the filter could finish the remaining pages before the host reacts to
        // the signal.
        called.wait();
      }
    });
    // The last argument runs when the host asks for shutdown. A promise can be set only once, so a
    // second call in one run would throw.
    const FilterRunResult result =
        RunFilter(module.CreateFilter().Get(), session.Connections(), &signals, [&] { shutdownCalled.set_value(); });
    EXPECT_EQ(result.signal, number);
    EXPECT_FALSE(result.Succeeded());
    // How far the filter gets is left open; it only has to stop short of all six parts.
    EXPECT_LT(job.writer()->SentLabels().size(), 6u);
    EXPECT_EQ(job.writer()->CloseSenderCalls(), 1u);
  }
}

TEST(ModuleHostTest, SetUpFailuresAreHostErrors) {
  memory::Job job;
  PrinterChoice unknown = TestPrinter();
  unknown.printer = "No Such Printer";
  try {
    JobSession session(unknown, job.reader(), job.writer());
    // Reached only if the constructor did not throw.
    ADD_FAILURE() << "an unknown printer was accepted";
  } catch (const HostError& error) {
    EXPECT_EQ(error.Code(), HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME));
    EXPECT_NE(std::string(error.what()).find("No Such Printer"), std::string::npos) << error.what();
  }
  PrinterChoice missingTicket = TestPrinter();
  missingTicket.userTicket = "/nonexistent/ticket.xml";
  EXPECT_THROW(JobSession(missingTicket, job.reader(), job.writer()), HostError);
  EXPECT_THROW(FilterModule("/nonexistent/libxpsfilter.so"), HostError);
  // A library that is not the filter: it lacks the exports.
  EXPECT_THROW(FilterModule(XPS_PLATFORM_LIBRARY_PATH), HostError);
}

TEST(ModuleHostTest, CodesAreShownInHexWithTheirNames) {
  EXPECT_EQ(DescribeHResult(E_OUTOFMEMORY), "0x8007000E E_OUTOFMEMORY");
  // 0x8007 marks a Win32 error, and the low word 0x3F is its number, 63.
  EXPECT_EQ(DescribeHResult(HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED)),
            "0x8007003F HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED)");
  // A code without a known name is shown as hex alone.
  EXPECT_EQ(DescribeHResult(MakeHResult(0x80991234)), "0x80991234");
}

}  // namespace
}  // namespace host::cli
