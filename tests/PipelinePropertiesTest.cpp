// Pipeline properties: fetched from the bag once, cached, handed out; and the VARIANT
// types each getter accepts.
#include <gtest/gtest.h>

#include <functional>

#include "FilterTestSupport.h"
#include "host/memory/ProgressReport.h"
#include "platform/FaultInjection.h"
#include "processing/PipelineProperties.h"

namespace filter_tests {
namespace {

using host::memory::Job;
using host::memory::Utf8;

// The returned object keeps its own reference to the bag until it is released, which the last test
// in this file checks.
ComPtr<IPipelineProperties> PropertiesOver(Job& job) { return CreatePipelineProperties(job.bag()); }

// Counts requests for one key in the job's journal. A count that stays at 1 over several getter
// calls means the later ones were answered from the cache.
std::size_t BagReads(Job& job, const char* key) {
  return job.journal()->Count(host::memory::JournalMatch("bag", "GetProperty", key));
}

TEST(PipelinePropertiesTest, ValuesAreFetchedOnceAndCached) {
  Job job;
  job.SetPrinterName(u"Test Printer A");
  // The value needs 33 bits. A getter that read it as a 32-bit integer would return 0x23456789 and
  // fail the check below.
  job.SetUserToken(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(0x123456789)));
  job.bag()->SetIntPtr(u"PrinterHandle", 0x4455);
  job.bag()->SetInt32(u"PrintJobId", 77);
  job.SetPerUserTicket(UserTicket());
  ComPtr<IPipelineProperties> properties = PropertiesOver(job);
  // The first pass fills the cache from the bag, the second has to give the same values without
  // another read.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    BSTR name = nullptr;
    EXPECT_EQ(properties->GetPrinterName(&name), S_OK);
    EXPECT_EQ(Utf8(name), "Test Printer A");
    HANDLE token = nullptr;
    EXPECT_EQ(properties->GetUserSecurityToken(&token), S_OK);
    EXPECT_EQ(reinterpret_cast<INT_PTR>(token), static_cast<INT_PTR>(0x123456789)) << "read at pointer width";
    HANDLE printer = nullptr;
    EXPECT_EQ(properties->GetPrinterHandle(&printer), S_OK);
    EXPECT_EQ(reinterpret_cast<INT_PTR>(printer), 0x4455);
    ULONG jobId = 0;
    EXPECT_EQ(properties->GetPrintJobId(&jobId), S_OK);
    EXPECT_EQ(jobId, 77u);
  }
  for (const char* key : {"PrinterName", "UserSecurityToken", "PrinterHandle", "PrintJobId"}) {
    EXPECT_EQ(BagReads(job, key), 1u) << key;
  }
  // The ticket: one copy in memory, the same stream every time.
  ComPtr<IStream> first;
  ComPtr<IStream> second;
  ASSERT_EQ(properties->GetPerUserPrintTicket(first.Put()), S_OK);
  ASSERT_EQ(properties->GetPerUserPrintTicket(second.Put()), S_OK);
  // Pointer equality, not just equal content: both callers share one stream object, and with it
  // one read position.
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(MemoryStreamContent(first.Get()), UserTicket());
  EXPECT_EQ(job.journal()->Count("ticket-factory", "GetStream"), 1u);
}

// An empty name, a null token and a job number of 0 are successful results but do not count as
// cached, so three calls make three reads of each key. A value set later could therefore still be
// picked up.
TEST(PipelinePropertiesTest, EmptyValuesAreFetchedAgain) {
  Job job;
  job.SetPrinterName(u"");
  job.bag()->SetIntPtr(u"UserSecurityToken", 0);
  job.bag()->SetInt32(u"PrintJobId", 0);
  ComPtr<IPipelineProperties> properties = PropertiesOver(job);
  for (int call = 0; call < 3; ++call) {
    BSTR name = nullptr;
    EXPECT_EQ(properties->GetPrinterName(&name), S_OK);
    // Preset to a non-null value, as jobId is to 1 below, so that the check shows the getter
    // really wrote the zero.
    HANDLE token = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(properties->GetUserSecurityToken(&token), S_OK);
    EXPECT_EQ(token, nullptr);
    ULONG jobId = 1;
    EXPECT_EQ(properties->GetPrintJobId(&jobId), S_OK);
    EXPECT_EQ(jobId, 0u);
  }
  EXPECT_EQ(BagReads(job, "PrinterName"), 3u);
  EXPECT_EQ(BagReads(job, "UserSecurityToken"), 3u);
  EXPECT_EQ(BagReads(job, "PrintJobId"), 3u);

  // A name with an embedded NUL is kept up to it.
  Job other;
  // The explicit length of 10 is 4 letters, the NUL and 5 letters; without it the string would end
  // at the NUL before reaching the bag.
  other.bag()->SetString(u"PrinterName", std::u16string(u"Left\0Right", 10));
  ComPtr<IPipelineProperties> cut = PropertiesOver(other);
  BSTR name = nullptr;
  EXPECT_EQ(cut->GetPrinterName(&name), S_OK);
  // A BSTR carries its own length and could hold the NUL, so 4 shows that the value itself was cut
  // and not merely printed short.
  EXPECT_EQ(SysStringLen(name), 4u);
}

TEST(PipelinePropertiesTest, ProgressReportIsTakenOutOfTheBag) {
  Job job;
  auto report = host::memory::ProgressReport::Create(job.journal());
  job.bag()->SetUnknown(u"ProgressReport", report.Get());
  ComPtr<IPipelineProperties> properties = PropertiesOver(job);
  LONG referencesAtDelete = 0;
  // Takes the reference count at the moment of the delete. The hook captures a local by reference,
  // so it may run only while this test's variables live.
  job.bag()->Switches().OnCall("DeleteProperty", [&](unsigned) { referencesAtDelete = report->References(); });
  // After the first pass the bag no longer has the report, so the second can succeed only from the
  // cache. Each pass also drops its own reference in got, which keeps it out of the final count.
  for (int call = 0; call < 2; ++call) {
    ComPtr<IPrintPipelineProgressReport> got;
    EXPECT_EQ(properties->GetProgressReport(got.Put()), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(got.Get()), static_cast<IUnknown*>(report.Get()));
  }
  EXPECT_EQ(job.journal()->Count("bag", "DeleteProperty"), 1u);
  EXPECT_FALSE(job.bag()->Has(u"ProgressReport"));
  // The bag let go of it while the fetched VARIANT and the getter's own reference still
  // held it, besides the bag's and the cache's.
  EXPECT_EQ(referencesAtDelete, report->References() + 3);
  EXPECT_TRUE(job.journal()->Before(host::memory::JournalMatch("bag", "GetProperty", "ProgressReport"),
                                    host::memory::JournalMatch("bag", "DeleteProperty")));
}

// Each row sets up one failure, checks its code and then calls again to see that the bag is asked
// once more. Failures of the ticket object or its stream come back with their own code, such as
// E_HANDLE or E_ABORT, while a null object becomes E_UNEXPECTED.
TEST(PipelinePropertiesTest, FailuresCacheNothing) {
  struct Row {
    const char* name;
    std::function<void(Job&)> arrange;
    std::function<HRESULT(IPipelineProperties&)> call;
    HRESULT expected;
  };
  // These lambdas bring getters with different out parameters to one signature, so that the table
  // can hold them. The value is dropped on return; only the HRESULT matters here.
  auto name = [](IPipelineProperties& p) {
    BSTR value = nullptr;
    return p.GetPrinterName(&value);
  };
  auto ticket = [](IPipelineProperties& p) {
    ComPtr<IStream> value;
    return p.GetPerUserPrintTicket(value.Put());
  };
  auto progress = [](IPipelineProperties& p) {
    ComPtr<IPrintPipelineProgressReport> value;
    return p.GetProgressReport(value.Put());
  };
  auto rasterization = [](IPipelineProperties& p) {
    ComPtr<IXpsRasterizationFactory> value;
    return p.GetXpsRasterizationFactory(value.Put());
  };
  const Row rows[] = {
      {"missing name", [](Job&) {}, name, kNotFound},
      {"name of another type", [](Job& job) { job.bag()->SetInt32(u"PrinterName", 5); }, name, DISP_E_TYPEMISMATCH},
      {"name that cannot be copied", [](Job& job) {
         job.SetPrinterName(u"P");
         // Armed after SetPrinterName, so that no allocation made while storing the name uses up
         // the failure. SysAllocString reports failure only by a null result, and the getter turns
         // that into E_UNEXPECTED.
         platform::faults::FailNthCall(platform::faults::Call::SysAllocString, 1, E_OUTOFMEMORY);
       }, name, E_UNEXPECTED},
      {"missing ticket", [](Job&) {}, ticket, kNotFound},
      {"ticket of another type", [](Job& job) { job.bag()->SetString(u"PerUserPrintTicket", u"x"); }, ticket,
       DISP_E_TYPEMISMATCH},
      {"ticket as an integer", [](Job& job) { job.bag()->SetIntPtr(u"PerUserPrintTicket", 0x1234); }, ticket,
       DISP_E_TYPEMISMATCH},
      {"null ticket object", [](Job& job) { job.bag()->SetUnknown(u"PerUserPrintTicket", nullptr); }, ticket,
       E_UNEXPECTED},
      {"ticket object is no stream factory", [](Job& job) {
         job.bag()->SetUnknown(u"PerUserPrintTicket", job.AddUnknown().Get());
       }, ticket, E_NOINTERFACE},
      {"ticket stream cannot be had", [](Job& job) {
         // Fails while the stream is being obtained; the next row gets the stream and fails while
         // its bytes are read into memory.
         job.SetPerUserTicket(UserTicket())->Switches().FailNthCall("GetStream", 1, E_HANDLE);
       }, ticket, E_HANDLE},
      {"ticket cannot be read", [](Job& job) {
         job.SetPerUserTicket(UserTicket())->Switches().FailNthCall("ReadBytes", 1, E_ABORT);
       }, ticket, E_ABORT},
      {"null progress report object", [](Job& job) { job.bag()->SetUnknown(u"ProgressReport", nullptr); }, progress,
       E_UNEXPECTED},
      {"progress report is no report", [](Job& job) {
         job.bag()->SetUnknown(u"ProgressReport", job.AddUnknown().Get());
       }, progress, E_NOINTERFACE},
      {"rasterization factory of another type", [](Job& job) {
         job.bag()->SetInt32(u"MS_IXpsRasterizationFactory", 1);
       }, rasterization, DISP_E_TYPEMISMATCH},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job job;
    ComPtr<IPipelineProperties> properties = PropertiesOver(job);
    // The bag is filled after the properties object was created, so the rows also depend on values
    // being read at the call and not at creation.
    row.arrange(job);
    EXPECT_EQ(row.call(*properties), row.expected);
    // The armed allocation failure does not belong to the job, so it is cleared here before it can
    // reach the second call or the next row.
    platform::faults::ClearFailures();
    // A progress report may be taken out of the bag only once it has been accepted. If it were
    // deleted first, a null or wrong object would be gone after the failed call.
    EXPECT_EQ(job.journal()->Count("bag", "DeleteProperty"), 0u);
    // Nothing was cached: the next call asks the bag again.
    const std::size_t reads = job.journal()->Count("bag", "GetProperty");
    // The result is left unchecked because it differs by row: a failure set for the first call
    // only may now be over, while a wrong type fails again.
    row.call(*properties);
    EXPECT_EQ(job.journal()->Count("bag", "GetProperty"), reads + 1);
  }
}

TEST(PipelinePropertiesTest, NullOutParametersNoBagAndQueryInterface) {
  Job job;
  ComPtr<IPipelineProperties> properties = PropertiesOver(job);
  // The bag is empty, so a read for the name would give kNotFound. E_INVALIDARG shows that the out
  // pointer is checked first.
  EXPECT_EQ(properties->GetPrinterName(nullptr), E_INVALIDARG);
  EXPECT_EQ(properties->GetProgressReport(nullptr), E_INVALIDARG);
  EXPECT_EQ(properties->GetPrinterHandle(nullptr), E_INVALIDARG);
  EXPECT_EQ(properties->GetPerUserPrintTicket(nullptr), E_INVALIDARG);
  EXPECT_EQ(properties->GetUserSecurityToken(nullptr), E_INVALIDARG);
  EXPECT_EQ(properties->GetPrintJobId(nullptr), E_INVALIDARG);
  EXPECT_EQ(properties->GetXpsRasterizationFactory(nullptr), E_INVALIDARG);
  EXPECT_EQ(job.journal()->Count("bag", ""), 0u);

  // Creation accepts a null bag; the error appears only when a getter needs it.
  ComPtr<IPipelineProperties> bagless = CreatePipelineProperties(nullptr);
  HANDLE token = nullptr;
  EXPECT_EQ(bagless->GetUserSecurityToken(&token), E_UNEXPECTED);

  ComPtr<IUnknown> same;
  EXPECT_EQ(properties->QueryInterface(IID_IPipelineProperties, same.PutVoid()), S_OK);
  EXPECT_EQ(properties->QueryInterface(IID_IUnknown, same.PutVoid()), S_OK);
  // Preset to a non-null value, because a failing QueryInterface must set the out pointer to null,
  // as COM requires.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(properties->QueryInterface(IID_IPrintPipelinePropertyBag, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(properties->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);

  // The count is taken while the properties object is alive. Both same and properties refer to it,
  // so both must be cleared before it gives back its single reference to the bag.
  const LONG bagReferences = job.bag()->References();
  same = nullptr;
  properties = nullptr;
  EXPECT_EQ(job.bag()->References(), bagReferences - 1);
}

}  // namespace
}  // namespace filter_tests
