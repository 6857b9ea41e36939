// The module's entry points, its class factory and its lock count; and the module itself,
// loaded with dlopen and driven through its exports.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "FilterTestSupport.h"
#include "SampleJob.h"
#include "filter/PipelineFilter.h"
#include "platform/FaultInjection.h"
#include "platform/module/Module.h"
#include "server/FilterClassFactory.h"
#include "server/FilterIdentifiers.h"
#include "server/ModuleExports.h"
#include "server/ModuleLock.h"

namespace filter_tests {
namespace {

inline constexpr CLSID kOtherClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Release returns the count that is left, so after the matching AddRef this is the count the
// object had before the call.
ULONG UseCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Several rows are wrong in two ways at once, and the expected code shows which check comes first.
// The first row has both a null out-pointer and another class and expects E_INVALIDARG, so the
// pointer is tested before the class.
TEST(ComServerTest, DllGetClassObjectChecksInOrder) {
  struct Row {
    const char* name;
    const CLSID* clsid;
    const IID* iid;
    bool out;
    HRESULT expected;
  };
  const Row rows[] = {
      {"null out-pointer, other class", &kOtherClass, &IID_IUnknown, false, E_INVALIDARG},
      {"null out-pointer, own class", &CLSID_XpsHdPhotoFilter, &IID_IClassFactory, false, E_INVALIDARG},
      {"other class, unknown interface", &kOtherClass, &IID_IXpsDocumentProvider, true, CLASS_E_CLASSNOTAVAILABLE},
      {"other class, class factory", &kOtherClass, &IID_IClassFactory, true, CLASS_E_CLASSNOTAVAILABLE},
      {"own class, IUnknown", &CLSID_XpsHdPhotoFilter, &IID_IUnknown, true, E_NOINTERFACE},
      {"own class, another interface", &CLSID_XpsHdPhotoFilter, &IID_IXpsDocumentConsumer, true, E_NOINTERFACE},
      {"own class, class factory", &CLSID_XpsHdPhotoFilter, &IID_IClassFactory, true, S_OK},
      {"own class, filter", &CLSID_XpsHdPhotoFilter, &IID_IPrintPipelineFilter, true, S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ref<IUnknown> object;
    EXPECT_EQ(DllGetClassObject(*row.clsid, *row.iid, row.out ? object.PutVoid() : nullptr), row.expected);
    if (SUCCEEDED(row.expected)) {
      ASSERT_TRUE(object);
      EXPECT_EQ(UseCount(object.Get()), 1u) << "the caller holds the only reference";
      // An exact count holds only if nothing from an earlier row or test is still alive, which is
      // why each row drops its object and checks for 0 before the next begins.
      EXPECT_EQ(ModuleLockCount(), 1);
      EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    } else {
      EXPECT_FALSE(object);
    }
    object = nullptr;
    EXPECT_EQ(ModuleLockCount(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
  }
}

TEST(ComServerTest, EachRequestMakesANewFactory) {
  Ref<IClassFactory> first;
  Ref<IClassFactory> second;
  ASSERT_EQ(DllGetClassObject(CLSID_XpsHdPhotoFilter, IID_IClassFactory, first.PutVoid()), S_OK);
  ASSERT_EQ(DllGetClassObject(CLSID_XpsHdPhotoFilter, IID_IClassFactory, second.PutVoid()), S_OK);
  EXPECT_NE(first.Get(), second.Get());
  // Each factory carries its own ModuleLock, so two live factories count as 2 and the module stays
  // in use until the second is gone.
  EXPECT_EQ(ModuleLockCount(), 2);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  first = nullptr;
  EXPECT_EQ(ModuleLockCount(), 1);
  second = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ComServerTest, FactoryCreateInstanceAndQueryInterface) {
  Ref<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_XpsHdPhotoFilter, IID_IClassFactory, factory.PutVoid()), S_OK);
  Ref<IUnknown> filter;
  // Any non-null outer object is refused, so the factory itself will do.
  IUnknown* outer = factory.Get();
  // The out-pointer is null as well, which shows that aggregation is refused before the pointer is
  // looked at.
  EXPECT_EQ(factory->CreateInstance(outer, IID_IPrintPipelineFilter, nullptr), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(outer, IID_IPrintPipelineFilter, filter.PutVoid()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPrintPipelineFilter, nullptr), E_POINTER);
  // Here a filter really is made and then refuses the interface, so the count below rises to 2 and
  // must fall back to 1, the factory's own.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, filter.PutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(filter);
  EXPECT_EQ(ModuleLockCount(), 1) << "the refused filter is gone again";

  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, filter.PutVoid()), S_OK);
  EXPECT_EQ(ModuleLockCount(), 2);
  Ref<IPrintPipelineFilter> asFilter;
  ASSERT_EQ(filter->QueryInterface(IID_IPrintPipelineFilter, asFilter.PutVoid()), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(asFilter.Get()), filter.Get());
  // One use is held by each of the two holders; the equal pointers above show that both interfaces
  // have the same identity.
  EXPECT_EQ(UseCount(filter.Get()), 2u);
  // A non-null marker, so that the check below can tell a null written by the refused query from a
  // pointer left alone.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(filter->QueryInterface(IID_IXpsDocumentProvider, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(filter->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  asFilter = nullptr;
  filter = nullptr;
  EXPECT_EQ(ModuleLockCount(), 1);

  Ref<IUnknown> same;
  // The creation functions refuse a null out-parameter and make nothing; an object that
  // cannot be allocated gives E_OUTOFMEMORY and leaves the out-parameter as it was.
  EXPECT_EQ(CreatePipelineFilter(nullptr), E_INVALIDARG);
  EXPECT_EQ(CreateFilterClassFactory(nullptr), E_INVALIDARG);
  // A made-up, suitably aligned address that is only compared, never followed; it would show any
  // write to the out-parameter.
  PipelineFilter* untouched = reinterpret_cast<PipelineFilter*>(alignof(PipelineFilter));
  // The size picks out the allocation: the next one of exactly this size on this thread fails,
  // once. AllocationFailureRaised then confirms that it was reached and disarms it, so a failure
  // that never happened cannot pass unnoticed or hit later code.
  FailNextAllocationOfSize(sizeof(PipelineFilter));
  EXPECT_EQ(CreatePipelineFilter(&untouched), E_OUTOFMEMORY);
  EXPECT_TRUE(AllocationFailureRaised());
  EXPECT_EQ(untouched, reinterpret_cast<PipelineFilter*>(alignof(PipelineFilter)));
  FailNextAllocationOfSize(sizeof(PipelineFilter));
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPrintPipelineFilter, filter.PutVoid()), E_OUTOFMEMORY);
  EXPECT_TRUE(AllocationFailureRaised());
  EXPECT_FALSE(filter);
  FailNextAllocationOfSize(sizeof(FilterClassFactory));
  EXPECT_EQ(DllGetClassObject(CLSID_XpsHdPhotoFilter, IID_IClassFactory, same.PutVoid()), E_OUTOFMEMORY);
  EXPECT_TRUE(AllocationFailureRaised());
  // Neither the failed filters nor the failed factory left anything counted; the 1 is the factory
  // made at the start.
  EXPECT_EQ(ModuleLockCount(), 1);

  // The factory's own QueryInterface.
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, same.PutVoid()), S_OK);
  EXPECT_EQ(same.Get(), static_cast<IUnknown*>(factory.Get()));
  none = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(IID_IPrintPipelineFilter, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_INVALIDARG);
  same = nullptr;
  factory = nullptr;
  EXPECT_EQ(ModuleLockCount(), 0);
}

TEST(ComServerTest, LockServerKeepsTheFactoryAndTheModule) {
  Ref<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_XpsHdPhotoFilter, IID_IClassFactory, factory.PutVoid()), S_OK);
  // Borrowed without a reference: once the holder is cleared, only the lock taken through
  // LockServer keeps this pointer valid.
  IClassFactory* locked = factory.Get();
  EXPECT_EQ(locked->LockServer(TRUE), S_OK);
  factory = nullptr;
  EXPECT_EQ(ModuleLockCount(), 1);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // This unlock drops the last hold and destroys the factory, so the pointer must not be used
  // after it.
  EXPECT_EQ(locked->LockServer(FALSE), S_OK);
  EXPECT_EQ(ModuleLockCount(), 0);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  // A lock that COM refuses: its code comes back as it was, and nothing is kept alive.
  ASSERT_EQ(DllGetClassObject(CLSID_XpsHdPhotoFilter, IID_IClassFactory, factory.PutVoid()), S_OK);
  // Makes the first CoLockObjectExternal call fail; the failure is cleared again afterwards so
  // that it cannot reach later tests.
  platform::faults::FailNthCall(platform::faults::Call::CoLockObjectExternal, 1, E_OUTOFMEMORY);
  EXPECT_EQ(factory->LockServer(TRUE), E_OUTOFMEMORY);
  platform::faults::ClearFailures();
  factory = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ComServerTest, DllMainSwitchesOffThreadNotifications) {
  int anchor = 0;
  // Any distinct address can stand for a module here, since DllMain only passes the handle on.
  HMODULE module = &anchor;
  // A thread reason comes first to show that only DLL_PROCESS_ATTACH switches the notifications
  // off.
  EXPECT_EQ(DllMain(module, DLL_THREAD_ATTACH, nullptr), TRUE);
  EXPECT_FALSE(AreThreadLibraryCallsDisabled(module));
  EXPECT_EQ(DllMain(module, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_TRUE(AreThreadLibraryCallsDisabled(module));
  EXPECT_EQ(DllMain(module, DLL_THREAD_DETACH, nullptr), TRUE);
  EXPECT_EQ(DllMain(module, DLL_PROCESS_DETACH, nullptr), TRUE);
}

// The module as a pipeline loads it: dlopen, DllMain, DllGetClassObject for a factory,
// CreateInstance, the job, release, DllCanUnloadNow, DllMain, dlclose.
TEST(ComServerTest, LoadedModuleRunsTheSampleJob) {
  // RTLD_NOW resolves the module's functions at once, so a missing one fails here and not in the
  // middle of the job. RTLD_LOCAL keeps its symbols out of the global scope, apart from the copies
  // linked into this program.
  void* module = dlopen(XPS_FILTER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto dllMain = reinterpret_cast<DllMainFunction>(dlsym(module, "DllMain"));
  auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(dlsym(module, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(dllMain, nullptr);
  ASSERT_NE(getClassObject, nullptr);
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_NE(getClassObject, &DllGetClassObject) << "the module's own export, not the test's copy";
  // Only the three exports are visible.
  EXPECT_EQ(dlsym(module, "_Z15ModuleLockCountv"), nullptr);

  EXPECT_EQ(dllMain(module, DLL_PROCESS_ATTACH, nullptr), TRUE);
  // The loaded module has a lock count of its own, so from here on it is asked through its export;
  // this program's ModuleLockCount would not see its objects.
  EXPECT_EQ(canUnloadNow(), S_OK);
  {
    // The inner block ends the life of the sample and of every holder before the module is closed.
    // A holder released after dlclose would call into code that may no longer be mapped.
    SampleJob sample;
    Ref<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_XpsHdPhotoFilter, IID_IClassFactory, factory.PutVoid()), S_OK);
    Ref<IPrintPipelineFilter> filter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPrintPipelineFilter, filter.PutVoid()), S_OK);
    factory = nullptr;
    // With the factory released, the filter alone keeps the module in use.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    ASSERT_EQ(Initialize(filter.Get(), sample.job), S_OK);
    EXPECT_EQ(Start(filter.Get()), S_OK);
    // The filter is released before the results are checked, so they must outlive it, and its
    // release must bring the module's count back to 0.
    filter = nullptr;
    EXPECT_EQ(canUnloadNow(), S_OK);
    ExpectSampleJobResult(sample);
  }
  EXPECT_EQ(host::memory::LiveObjects(), 0);
  EXPECT_EQ(dllMain(module, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(dlclose(module), 0);
}

}  // namespace
}  // namespace filter_tests
