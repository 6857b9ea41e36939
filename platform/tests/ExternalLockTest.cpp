// CoLockObjectExternal: one reference per lock, per object rather than per interface.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/FaultInjection.h"
#include "platform/com/Com.h"

namespace {

// Deriving from IUnknown separately gives TwoFaced a second IUnknown base at its own address.
struct ISecond : IUnknown {};
constexpr IID kIID_Second = {0x7b3e1f20, 0x0c55, 0x4e8b, {0xa4, 0x3d, 0x61, 0x9f, 0x02, 0xd8, 0x5e, 0x17}};

// An object with two interfaces at different addresses; its IUnknown is the first.
// It tells when it would have been destroyed.
class TwoFaced final : public IClassFactory, public ISecond {
 public:
  // Starts at 1 for the creator's reference, so one external lock should bring it to 2.
  std::atomic<LONG> refs{1};
  bool destroyed = false;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered with the same pointer whichever interface is asked. COM defines object
    // identity this way, and it lets a lock taken through one face be matched by an unlock through
    // the other.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
    } else if (IsEqualIID(riid, kIID_Second)) {
      *object = static_cast<ISecond*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // The object lives on the test's stack, so reaching zero only sets the flag. Nothing is deleted,
  // and a test can still inspect the object afterwards.
  ULONG Release() override {
    const LONG count = --refs;
    if (count == 0) destroyed = true;
    return count;
  }
  HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT LockServer(BOOL lock) override { return CoLockObjectExternal(static_cast<IClassFactory*>(this), lock, TRUE); }

  // The cast picks one of the two IUnknown bases; a direct conversion from this would be
  // ambiguous.
  IUnknown* First() { return static_cast<IClassFactory*>(this); }
  IUnknown* Second() { return static_cast<ISecond*>(this); }
};

TEST(ExternalLockTest, EachLockHoldsOneReferenceUntilItsUnlock) {
  TwoFaced object;
  // If both faces had one address, the unlocks through Second() would prove nothing about matching
  // by object.
  ASSERT_NE(static_cast<void*>(object.First()), static_cast<void*>(object.Second()));
  EXPECT_EQ(CoLockObjectExternal(object.First(), TRUE, TRUE), S_OK);
  EXPECT_EQ(object.refs, 2);
  EXPECT_EQ(CoLockObjectExternal(object.First(), TRUE, FALSE), S_OK);
  EXPECT_EQ(object.refs, 3);
  // Unlocking through the other interface meets the locks all the same.
  EXPECT_EQ(CoLockObjectExternal(object.Second(), FALSE, TRUE), S_OK);
  EXPECT_EQ(object.refs, 2);
  EXPECT_EQ(CoLockObjectExternal(object.Second(), FALSE, FALSE), S_OK);
  EXPECT_EQ(object.refs, 1) << "the last unlock lets go, whatever lastUnlockReleases says";
  // Not locked any more: unlocking does nothing.
  EXPECT_EQ(CoLockObjectExternal(object.First(), FALSE, TRUE), S_OK);
  EXPECT_EQ(object.refs, 1);
}

TEST(ExternalLockTest, ALockedObjectOutlivesItsOwnersReference) {
  TwoFaced object;
  ASSERT_EQ(object.LockServer(TRUE), S_OK);
  // The count goes from 2 to 1, held by the lock alone, so the unlock below takes it to 0.
  object.Release();  // the creator's reference
  EXPECT_FALSE(object.destroyed);
  EXPECT_EQ(object.LockServer(FALSE), S_OK);
  EXPECT_TRUE(object.destroyed);
}

TEST(ExternalLockTest, RefusesANullObjectAndHonoursItsFailureSwitch) {
  EXPECT_EQ(CoLockObjectExternal(nullptr, TRUE, TRUE), E_INVALIDARG);
  TwoFaced object;
  // The failed lock must neither add a reference nor record a lock, or the unlock below would drop
  // the creator's reference.
  platform::faults::FailNthCall(platform::faults::Call::CoLockObjectExternal, 1, E_OUTOFMEMORY);
  EXPECT_EQ(CoLockObjectExternal(object.First(), TRUE, TRUE), E_OUTOFMEMORY);
  platform::faults::ClearFailures();
  EXPECT_EQ(object.refs, 1);
  EXPECT_EQ(CoLockObjectExternal(object.First(), FALSE, TRUE), S_OK);
  EXPECT_EQ(object.refs, 1) << "the failed lock left nothing to unlock";
}

TEST(ExternalLockTest, LocksFromManyThreadsBalance) {
  TwoFaced object;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run. The object is captured
    // by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      IUnknown* face = t % 2 == 0 ? object.First() : object.Second();
      // Even and odd threads use different faces of one object. An unlock may release a lock
      // another thread took, so only the final balance is checked: 8000 locks and as many unlocks.
      for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(CoLockObjectExternal(face, TRUE, TRUE), S_OK);
        EXPECT_EQ(CoLockObjectExternal(face, TRUE, TRUE), S_OK);
        EXPECT_EQ(CoLockObjectExternal(face, FALSE, TRUE), S_OK);
        EXPECT_EQ(CoLockObjectExternal(face, FALSE, TRUE), S_OK);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(object.refs, 1);
  EXPECT_FALSE(object.destroyed);
}

}  // namespace
