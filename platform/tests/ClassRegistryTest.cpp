// The class registry behind CoCreateInstance: registration, lookup, factories, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/FaultInjection.h"
#include "platform/com/Com.h"

namespace {

using platform::faults::Call;

constexpr CLSID kClass = {0x1c0a7e52, 0x4b1d, 0x4d6a, {0x9e, 0x11, 0x5a, 0x02, 0x7c, 0x3e, 0x88, 0x41}};
// Differs from kClass only in the last digit of the first field, so a lookup that ignored that
// field would find the wrong class.
constexpr CLSID kOtherClass = {0x1c0a7e53, 0x4b1d, 0x4d6a, {0x9e, 0x11, 0x5a, 0x02, 0x7c, 0x3e, 0x88, 0x41}};
constexpr CLSID kStaticClass = {0x1c0a7e54, 0x4b1d, 0x4d6a, {0x9e, 0x11, 0x5a, 0x02, 0x7c, 0x3e, 0x88, 0x41}};
constexpr IID kIID_Product = {0x1c0a7e60, 0x4b1d, 0x4d6a, {0x9e, 0x11, 0x5a, 0x02, 0x7c, 0x3e, 0x88, 0x41}};

// What the factories make: it knows which factory made it.
class Product final : public IUnknown {
 public:
  explicit Product(int maker) : maker(maker) {}
  const int maker;
  // The creator owns the first reference, so a new product must be released once even if no
  // interface is ever handed out.
  std::atomic<LONG> refs{1};
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, kIID_Product)) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The count is kept in a local because the object, and refs with it, is gone after the delete.
    const LONG count = --refs;
    if (count == 0) delete this;
    return count;
  }
};

// A factory that counts its references and its CreateInstance calls, and can be told
// to fail (leaving rubbish in the out-pointer) or to run something while creating.
class Factory final : public IClassFactory {
 public:
  explicit Factory(int id = 1) : id(id) {}
  const int id;
  // The first reference stands for the test itself. Registering adds one, so 2 means registered
  // and 1 means the registry has let go.
  std::atomic<LONG> refs{1};
  std::atomic<int> creates{0};
  // Recorded for comparison only; no reference is taken on it.
  IUnknown* lastOuter = nullptr;
  HRESULT failWith = S_OK;
  bool answersClassFactory = true;
  std::function<void()> whileCreating;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || (answersClassFactory && IsEqualIID(riid, IID_IClassFactory))) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Unlike Product, a factory never deletes itself: the tests own it as a local, a static or
  // through unique_ptr, and read refs after the registry has released it.
  ULONG Release() override { return --refs; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    ++creates;
    lastOuter = outer;
    // Runs before the failure check, so the hook is called for a creation that is set to fail as
    // well.
    if (whileCreating) whileCreating();
    if (FAILED(failWith)) {
      *object = reinterpret_cast<void*>(0x1234);
      return failWith;
    }
    // The product starts with one reference and a successful QueryInterface adds the caller's. The
    // Release then drops the first, leaving exactly one; if the interface was refused, it deletes
    // the product instead.
    auto* product = new Product(id);
    const HRESULT hr = product->QueryInterface(riid, object);
    product->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// Registered before main runs, as a component may do from a static initialiser.
Factory staticFactory(7);
// Must stay below staticFactory, since statics in one source file are initialised in order. The
// call is made without joining an apartment first, and a cookie of 0 records that registering
// failed. The registration is not revoked, so it stays for the whole run.
DWORD staticCookie = [] {
  DWORD cookie = 0;
  return CoRegisterClassObject(kStaticClass, &staticFactory, CLSCTX_INPROC_SERVER,
                               REGCLS_MULTIPLEUSE, &cookie) == S_OK
             ? cookie
             : 0;
}();

class ClassRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  // Armed failures are cleared even when a test stopped early, so they cannot hit the next test's
  // calls.
  void TearDown() override {
    platform::faults::ClearFailures();
    CoUninitialize();
  }

  // Creates through the registry; returns the product's maker, or 0 and the failure.
  static int Create(REFCLSID clsid, HRESULT* result = nullptr, DWORD context = CLSCTX_INPROC_SERVER) {
    // Starts as a non-null junk value, so the null check on failure proves that CoCreateInstance
    // wrote the pointer.
    void* object = reinterpret_cast<void*>(0x5678);
    const HRESULT hr = CoCreateInstance(clsid, nullptr, context, kIID_Product, &object);
    if (result != nullptr) *result = hr;
    if (FAILED(hr)) {
      EXPECT_EQ(object, nullptr) << "the out-pointer must be null on failure";
      return 0;
    }
    // The cast is valid because Product::QueryInterface stores its own Product pointer for every
    // interface it grants.
    auto* product = static_cast<Product*>(object);
    const int maker = product->maker;
    // A count of 0 shows that the caller held the only reference, with none kept by the registry
    // or the factory.
    EXPECT_EQ(product->Release(), 0u);
    return maker;
  }

  static DWORD Register(Factory& factory, REFCLSID clsid, DWORD context = CLSCTX_INPROC_SERVER,
                        DWORD flags = REGCLS_MULTIPLEUSE) {
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(clsid, &factory, context, flags, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    return cookie;
  }
};

// Follows one registration from unknown class to revoked. The factory's count goes from 1 to 2 on
// registering, is back at 2 after two creations, and returns to 1 on revoking.
TEST_F(ClassRegistryTest, CreatesThroughTheRegisteredFactoryWhileItIsRegistered) {
  Factory factory;
  HRESULT hr;
  EXPECT_EQ(Create(kClass, &hr), 0);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

  const DWORD cookie = Register(factory, kClass);
  EXPECT_EQ(factory.refs, 2) << "the registry holds one reference";
  EXPECT_EQ(Create(kClass), 1);
  EXPECT_EQ(Create(kClass), 1);
  EXPECT_EQ(factory.creates, 2);
  EXPECT_EQ(factory.refs, 2) << "creating gives back every reference it took";
  EXPECT_EQ(Create(kOtherClass, &hr), 0);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1);
  EXPECT_EQ(Create(kClass, &hr), 0);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG) << "a cookie is revoked once";
}

TEST_F(ClassRegistryTest, TheCallersArgumentsReachTheFactoryAndItsFailureReachesTheCaller) {
  Factory factory;
  const DWORD cookie = Register(factory, kClass);
  // Lives on the stack, so its count must not reach zero: Release would then delete it. The test
  // only passes its address along and compares it.
  Product outer(0);
  void* object = nullptr;
  ASSERT_EQ(CoCreateInstance(kClass, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
  EXPECT_EQ(factory.lastOuter, &outer);
  static_cast<IUnknown*>(object)->Release();

  // The factory's own refusal of an interface, and a failure that left rubbish behind.
  object = &outer;
  // The class is found and the product is made, but Product knows only IUnknown and kIID_Product,
  // so the refusal comes from its QueryInterface.
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &object),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // The factory now puts 0x1234 in the out-pointer before failing; Create checks that its caller
  // sees null instead.
  factory.failWith = CLASS_E_NOAGGREGATION;
  HRESULT hr;
  EXPECT_EQ(Create(kClass, &hr), 0);
  EXPECT_EQ(hr, CLASS_E_NOAGGREGATION);

  // A registered object that is no class factory.
  Factory notAFactory;
  notAFactory.answersClassFactory = false;
  const DWORD other = Register(notAFactory, kOtherClass);
  EXPECT_EQ(Create(kOtherClass, &hr), 0);
  EXPECT_EQ(hr, E_NOINTERFACE);
  // One reference for the test and one for the registration: the refused request for IClassFactory
  // must leave none behind.
  EXPECT_EQ(notAFactory.refs, 2);
  EXPECT_EQ(CoRevokeClassObject(other), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1);
}

// The request's contexts filter first, then the latest match wins. An in-process request skips
// factory 3 and gets 2, while CLSCTX_ALL matches all three and gets 3, the last registered. With 3
// and 2 revoked, 1 answers.
TEST_F(ClassRegistryTest, TheNewestRegistrationAnswersForTheContextsItServes) {
  Factory older(1), newer(2), local(3);
  const DWORD olderCookie = Register(older, kClass);
  const DWORD newerCookie = Register(newer, kClass);
  const DWORD localCookie = Register(local, kClass, CLSCTX_LOCAL_SERVER);
  EXPECT_EQ(Create(kClass), 2) << "the local server does not serve in-process requests";
  EXPECT_EQ(Create(kClass, nullptr, CLSCTX_LOCAL_SERVER), 3);
  EXPECT_EQ(Create(kClass, nullptr, CLSCTX_ALL), 3);
  EXPECT_EQ(CoRevokeClassObject(localCookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(newerCookie), S_OK);
  EXPECT_EQ(Create(kClass), 1) << "revoking the newest brings the older back";
  EXPECT_EQ(CoRevokeClassObject(olderCookie), S_OK);
}

TEST_F(ClassRegistryTest, ASingleUseRegistrationMakesOneObject) {
  Factory factory;
  const DWORD cookie = Register(factory, kClass, CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE);
  HRESULT hr;
  factory.failWith = E_OUTOFMEMORY;
  EXPECT_EQ(Create(kClass, &hr), 0);
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  factory.failWith = S_OK;
  EXPECT_EQ(Create(kClass), 1) << "a failed creation does not use the registration up";
  EXPECT_EQ(Create(kClass, &hr), 0);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
  // The used-up registration no longer answers requests, yet its cookie can still be revoked once,
  // and after that the registry holds no reference.
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1);
}

TEST_F(ClassRegistryTest, RefusesBadArgumentsAndCallersOutsideAnApartment) {
  Factory factory;
  // The 99 makes the next check meaningful: a refused registration must set the cookie to 0, not
  // leave it as it was.
  DWORD cookie = 99;
  EXPECT_EQ(CoRegisterClassObject(kClass, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(CoRegisterClassObject(kClass, &factory, 0, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(kClass, &factory, 0x10000, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, 8, &cookie), E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(factory.refs, 1) << "a refused registration holds nothing";

  cookie = Register(factory, kClass);
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, kIID_Product, nullptr), E_INVALIDARG);
  // SetUp joined an apartment for the test's thread only. This thread has none, so the request
  // fails although the class is registered.
  std::thread([&] {
    HRESULT hr;
    EXPECT_EQ(Create(kClass, &hr), 0);
    EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
  }).join();
  EXPECT_EQ(factory.creates, 0);

  platform::faults::FailNthCall(Call::CoCreateInstance, 1, E_ACCESSDENIED);
  HRESULT hr;
  EXPECT_EQ(Create(kClass, &hr), 0);
  EXPECT_EQ(hr, E_ACCESSDENIED);
  // The armed failure strikes before the factory is reached. Only the first call was armed, so the
  // next one succeeds.
  EXPECT_EQ(factory.creates, 0);
  EXPECT_EQ(Create(kClass), 1);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// The outer factory creates and registers from inside its own CreateInstance, which would hang if
// the registry held a non-recursive lock while calling a factory. The inner factory ends up
// registered twice, so both cookies must be revoked before its count is back at 1.
TEST_F(ClassRegistryTest, AFactoryMayUseTheRegistryWhileItCreates) {
  Factory inner(2), outer(1);
  const DWORD innerCookie = Register(inner, kOtherClass);
  DWORD lateCookie = 0;
  outer.whileCreating = [&] {
    EXPECT_EQ(Create(kOtherClass), 2);
    // Registers only once, so a further creation could not overwrite the cookie that is revoked
    // below.
    if (lateCookie == 0) lateCookie = Register(inner, kOtherClass);
  };
  const DWORD outerCookie = Register(outer, kClass);
  EXPECT_EQ(Create(kClass), 1);
  EXPECT_EQ(CoRevokeClassObject(outerCookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(lateCookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(innerCookie), S_OK);
  EXPECT_EQ(inner.refs, 1);
}

TEST_F(ClassRegistryTest, ARegistrationFromAStaticInitialiserIsThere) {
  ASSERT_NE(staticCookie, 0u);
  // 7 is the id given to staticFactory, so the answer comes from the registration made before
  // main.
  EXPECT_EQ(Create(kStaticClass), 7);
}

// Eight threads share the registry but not a class, so each knows which maker to expect through
// all 200 rounds. Lost or doubled references would show in the final counts.
TEST_F(ClassRegistryTest, ThreadsRegisterCreateAndRevokeAtTheSameTime) {
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<Factory>> factories;
  // All factories exist before the first thread starts, so the vector does not change while the
  // threads index it.
  for (int t = 0; t < kThreads; ++t) factories.push_back(std::make_unique<Factory>(t + 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Apartments belong to threads, so each worker has to join for itself or its creations would
      // be refused.
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      CLSID clsid = kClass;
      // Replaces the last byte, 0x41 in kClass, with 0xA0 to 0xA7.
      clsid.Data4[7] = static_cast<std::uint8_t>(0xA0 + t);  // a class of its own
      for (int i = 0; i < 200; ++i) {
        const DWORD cookie = Register(*factories[t], clsid);
        EXPECT_EQ(Create(clsid), t + 1);
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
      }
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  // Read only after every thread has been joined, when no registration can still hold a reference.
  for (auto& factory : factories) EXPECT_EQ(factory->refs, 1);
}

}  // namespace
