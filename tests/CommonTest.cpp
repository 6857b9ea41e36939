// The filter's common support: the failure convention, ComPtr, the value holders,
// SharedWideString and the COM object base.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ComObject.h"
#include "common/ComPtr.h"
#include "common/FailureConvention.h"
#include "common/ScopeExit.h"
#include "common/SharedWideString.h"
#include "common/UniqueValue.h"
#include "platform/FaultInjection.h"

namespace {

// Checks the support code by counting: what is alive, how often it is referenced, how often it is
// freed and which code comes out of a failure. CountedThing is the probe. Its constructor and
// destructor move liveThings, and UseCount reads its reference count, so a leaked or lost
// reference shows up as a wrong number. The tests share liveThings, so a test that creates a thing
// has to bring it back to 0 before it ends. An armed SysAllocString fault is shared in the same
// way and is cleared before the test returns.
inline constexpr IID IID_ICountedThing = {0x5d1c0a11, 0x7e2b, 0x4c3d, {0x9a, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
// Differs from IID_ICountedThing only in the last digit of its first field. CountedThing does not
// list it, so a query for it must be refused.
inline constexpr IID IID_IOtherThing = {0x5d1c0a12, 0x7e2b, 0x4c3d, {0x9a, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

struct ICountedThing : IUnknown {
  virtual int Value() = 0;
};

int liveThings = 0;

// Starts with a use count of 1 and is destroyed by the Release that reaches 0, so it has to be
// created with new.
class CountedThing final : public ComObject<ICountedThing, IID_ICountedThing> {
 public:
  CountedThing() { ++liveThings; }
  ~CountedThing() override { --liveThings; }
  int Value() override { return 7; }
};

// Reads the count from what Release returns after a matching AddRef: a count of 2 goes to 3 and
// comes back as 2. The caller must know the object is still referenced, since a dead one cannot be
// asked.
ULONG UseCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// ResultFromCaughtException takes no argument and works on the exception in flight, so it has to
// be called inside the handler.
template <typename Action>
HRESULT Convention(Action action) {
  try {
    action();
    return S_OK;
  } catch (...) {
    return ResultFromCaughtException();
  }
}

}  // namespace

// Runs each exception through both forms of the convention, the returned code and the rethrown
// hr_error, and expects the same value. An hr_error keeps its code, even the success code S_FALSE.
// A com_error loses its own, so E_POINTER and E_OUTOFMEMORY both become E_UNEXPECTED.
// std::bad_alloc is itself a std::exception, so it must be recognised before the general case that
// gives E_FAIL.
TEST(FailureConventionTest, MapsEachKindOfExceptionInOrder) {
  struct Row {
    const char* name;
    void (*raise)();
    HRESULT expected;
  };
  const Row rows[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
      {"hr_error", [] { throw hr_error(MakeHResult(0x80070BCC)); }, MakeHResult(0x80070BCC)},
      {"hr_error with a success code", [] { throw hr_error(S_FALSE); }, S_FALSE},
      {"std::runtime_error", [] { throw std::runtime_error("x"); }, E_FAIL},
      {"std::length_error", [] { throw std::length_error("x"); }, E_FAIL},
      {"com_error", [] { throw com_error(E_POINTER); }, E_UNEXPECTED},
      {"com_error out of memory", [] { throw com_error(E_OUTOFMEMORY); }, E_UNEXPECTED},
      {"int", [] { throw 42; }, E_UNEXPECTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Convention(row.raise), row.expected);
    // The raising variant gives the same code as hr_error.
    try {
      try {
        row.raise();
      } catch (...) {
        RethrowAsHrError();
      }
      // Reached only if RethrowAsHrError returns instead of throwing, because each row's function
      // throws.
      ADD_FAILURE() << "nothing raised";
    } catch (const hr_error& error) {
      EXPECT_EQ(error.code(), row.expected);
    } catch (...) {
      ADD_FAILURE() << "not raised as hr_error";
    }
  }
}

TEST(FailureConventionTest, ThrowIfFailedAndReturnIfFailed) {
  EXPECT_EQ(ThrowIfFailed(S_FALSE), S_FALSE);
  try {
    ThrowIfFailed(E_ACCESSDENIED);
    ADD_FAILURE();
  } catch (const hr_error& error) {
    EXPECT_EQ(error.code(), E_ACCESSDENIED);
    // The location kept in the error is that of the ThrowIfFailed call, not of the helper's own
    // source file.
    EXPECT_NE(std::string(error.where().file_name()).find("CommonTest.cpp"), std::string::npos);
  }
  int reached = 0;
  auto body = [&](HRESULT first) -> HRESULT {
    // The macro returns from the lambda itself, so E_HANDLE leaves reached at 0. S_FALSE is no
    // failure: the body goes on and returns its own S_OK.
    RETURN_IF_FAILED(first);
    ++reached;
    return S_OK;
  };
  EXPECT_EQ(body(E_HANDLE), E_HANDLE);
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(body(S_FALSE), S_OK);
  EXPECT_EQ(reached, 1);
}

TEST(ComPtrTest, CountsReferencesOnEveryOperation) {
  auto* thing = new CountedThing();  // use count 1, owned by `owner` below
  {
    ComPtr<ICountedThing> owner;
    // Attach takes over the creation reference without adding one, so the count stays 1.
    owner.Attach(thing);
    EXPECT_EQ(UseCount(thing), 1u);
    {
      ComPtr<ICountedThing> copy(owner);
      EXPECT_EQ(UseCount(thing), 2u);
      ComPtr<ICountedThing> moved(std::move(copy));
      EXPECT_EQ(copy.Get(), nullptr);
      EXPECT_EQ(UseCount(thing), 2u);
      ComPtr<ICountedThing> assigned;
      assigned = moved;
      EXPECT_EQ(UseCount(thing), 3u);
      const ComPtr<ICountedThing>& same = assigned;
      assigned = same;  // self-assignment keeps the count
      EXPECT_EQ(UseCount(thing), 3u);
    }
    // Of the three inner pointers, copy was emptied by the move, so only moved and assigned give a
    // reference back: 3 goes to 1.
    EXPECT_EQ(UseCount(thing), 1u);

    ICountedThing* raw = nullptr;
    // CopyTo adds a reference that belongs to the caller, hence the Release by hand below.
    EXPECT_EQ(owner.CopyTo(&raw), S_OK);
    EXPECT_EQ(raw, thing);
    EXPECT_EQ(UseCount(thing), 2u);
    raw->Release();
    EXPECT_EQ(owner.CopyTo(nullptr), E_POINTER);

    // Put releases what is held before handing out the slot.
    ComPtr<ICountedThing> slot(thing);
    EXPECT_EQ(UseCount(thing), 2u);
    ICountedThing** address = slot.Put();
    EXPECT_EQ(*address, nullptr);
    EXPECT_EQ(UseCount(thing), 1u);
    // The reference QueryInterface adds is written straight into slot, which owns it from here on.
    EXPECT_EQ(thing->QueryInterface(IID_ICountedThing, slot.PutVoid()), S_OK);
    EXPECT_EQ(UseCount(thing), 2u);
    // Detach passes the reference on without releasing it. The count stays 2 until the caller's
    // own Release.
    ICountedThing* detached = slot.Detach();
    EXPECT_EQ(slot.Get(), nullptr);
    EXPECT_EQ(UseCount(thing), 2u);
    detached->Release();
    EXPECT_EQ(owner->Value(), 7);
  }
  EXPECT_EQ(liveThings, 0);
}

TEST(ComPtrTest, UseWhileNullRaisesComErrorWithEPointer) {
  ComPtr<ICountedThing> empty;
  EXPECT_FALSE(empty);
  try {
    // The arrow operator throws before Value could be called through a null pointer.
    empty->Value();
    ADD_FAILURE();
  } catch (const com_error& error) {
    EXPECT_EQ(error.Error(), E_POINTER);
  }
  // The convention turns it into E_UNEXPECTED, not E_POINTER.
  EXPECT_EQ(Convention([&] { empty->Value(); }), E_UNEXPECTED);
}

TEST(ComObjectTest, QueryInterfaceAddRefRelease) {
  auto* thing = new CountedThing();
  EXPECT_EQ(liveThings, 1);
  EXPECT_EQ(thing->QueryInterface(IID_ICountedThing, nullptr), E_INVALIDARG);

  // Starts as a non-null junk value, so the null seen afterwards proves that the refused query
  // cleared it.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(thing->QueryInterface(IID_IOtherThing, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(thing->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  void* own = nullptr;
  void* unknown = nullptr;
  EXPECT_EQ(thing->QueryInterface(IID_ICountedThing, &own), S_OK);
  EXPECT_EQ(thing->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(own, static_cast<ICountedThing*>(thing));
  EXPECT_EQ(unknown, own);
  // One creation reference and two successful queries make 3, and this call makes 4. The refused
  // queries added none.
  EXPECT_EQ(thing->AddRef(), 4u);
  EXPECT_EQ(thing->Release(), 3u);
  EXPECT_EQ(thing->Release(), 2u);
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_EQ(liveThings, 1);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_EQ(liveThings, 0);
}

TEST(UniqueValueTest, FreesOnEveryWayOutAndHandsOwnershipOn) {
  {
    UniqueBstr text(SysAllocString(u"abc"));
    EXPECT_EQ(SysStringLen(text.Get()), 3u);
    BSTR* slot = text.Put();
    EXPECT_EQ(*slot, nullptr);
    *slot = SysAllocString(u"de");
    UniqueBstr moved(std::move(text));
    EXPECT_EQ(text.Get(), nullptr);
    // Release gives up ownership without freeing, so the string has to be freed by hand.
    BSTR released = moved.Release();
    EXPECT_EQ(moved.Get(), nullptr);
    SysFreeString(released);
  }
  {
    UniqueVariant value;
    EXPECT_EQ(value.Get().vt, VT_EMPTY);
    auto* thing = new CountedThing();
    // The type tag decides how the VARIANT is cleared: with VT_UNKNOWN the interface pointer is
    // released, which destroys the thing when the block ends.
    value.Get().vt = VT_UNKNOWN;
    value.Get().punkVal = thing;  // the VARIANT owns the creation reference
    EXPECT_EQ(liveThings, 1);
  }
  EXPECT_EQ(liveThings, 0);
}

TEST(ScopeExitTest, RunsUnlessReleased) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    guard.release();
  }
  EXPECT_EQ(runs, 1);
  try {
    ScopeExit guard([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  // Stack unwinding runs the guard too. The count is 2 and not 3 because the released guard never
  // ran.
  EXPECT_EQ(runs, 2);
}

TEST(SharedWideStringTest, CopiesShareOneRecordAndTheLastFreesIt) {
  SharedWideString first(u"/Documents/1/Ticket.xml");
  EXPECT_EQ(first.UseCountForTesting(), 1);
  {
    SharedWideString second = first;
    EXPECT_EQ(second.Get(), first.Get());
    EXPECT_EQ(first.UseCountForTesting(), 2);
    SharedWideString third;
    third = second;
    EXPECT_EQ(first.UseCountForTesting(), 3);
    SharedWideString fourth(std::move(third));
    // A moved-from handle has no record at all, unlike a handle made from a null text, which has
    // one.
    EXPECT_FALSE(third.HasRecord());
    EXPECT_EQ(first.UseCountForTesting(), 3);
  }
  EXPECT_EQ(first.UseCountForTesting(), 1);

  // Copied up to the first NUL; the source may go away.
  const char16_t embedded[] = u"ab\0cd";
  SharedWideString cut(embedded);
  EXPECT_EQ(cut.Length(), 2u);
  EXPECT_NE(cut.Get(), embedded);
  EXPECT_EQ(std::u16string(cut.Get()), u"ab");

  SharedWideString null(nullptr);
  EXPECT_TRUE(null.HasRecord());
  EXPECT_EQ(null.Get(), nullptr);
  EXPECT_EQ(null.Length(), 0u);
}

TEST(SharedWideStringTest, FailedCopyOfNonNullTextRaisesComErrorOutOfMemory) {
  platform::faults::ClearFailures();
  platform::faults::FailNthCall(platform::faults::Call::SysAllocString, 1, E_OUTOFMEMORY);
  try {
    SharedWideString failed(u"text");
    ADD_FAILURE();
  } catch (const com_error& error) {
    // This is a com_error and not std::bad_alloc, so the failure convention would report it as
    // E_UNEXPECTED.
    EXPECT_EQ(error.Error(), E_OUTOFMEMORY);
  }
  platform::faults::ClearFailures();
  // A null text needs no copy, so a failing SysAllocString cannot fail it.
  platform::faults::FailNthCall(platform::faults::Call::SysAllocString, 1, E_OUTOFMEMORY);
  EXPECT_NO_THROW(SharedWideString null(nullptr));
  // The null text never used up the armed failure, which would otherwise hit a later test.
  platform::faults::ClearFailures();
}

// Texts compare by 16-bit unit, not by character: the surrogate 0xD83D sorts before 0xFFFD
// although the character it begins has the higher code point.
TEST(SharedWideStringTest, Ordering) {
  struct Row {
    const char* name;
    const char16_t* left;
    const char16_t* right;
    std::strong_ordering expected;
  };
  const Row rows[] = {
      {"null and null are equal", nullptr, nullptr, std::strong_ordering::equal},
      {"null before non-null", nullptr, u"a", std::strong_ordering::less},
      {"null before empty", nullptr, u"", std::strong_ordering::less},
      {"non-null after null", u"", nullptr, std::strong_ordering::greater},
      {"empty before text", u"", u"a", std::strong_ordering::less},
      {"equal texts", u"/a/b.xml", u"/a/b.xml", std::strong_ordering::equal},
      {"prefix shorter first", u"/a/b", u"/a/b.xml", std::strong_ordering::less},
      {"longer after its prefix", u"/a/b.xml", u"/a/b", std::strong_ordering::greater},
      {"first difference decides", u"abz", u"aca", std::strong_ordering::less},
      {"letter case differs", u"/T.xml", u"/t.xml", std::strong_ordering::less},
      // As unsigned units 0xFF21 sorts after 'a'; as signed 16-bit it would sort first.
      {"unsigned code units", u"\xFF21", u"a", std::strong_ordering::greater},
      {"surrogate after BMP", u"\xD83D\xDE00", u"\xFFFD", std::strong_ordering::less},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SharedWideString left(row.left);
    const SharedWideString right(row.right);
    EXPECT_EQ(left <=> right, row.expected);
    // Equality has to agree with the ordering, or a lookup and a direct comparison could disagree
    // about the same key.
    EXPECT_EQ(left == right, row.expected == std::strong_ordering::equal);
  }
  // A handle with no record sorts as a null text.
  EXPECT_EQ(SharedWideString() <=> SharedWideString(nullptr), std::strong_ordering::equal);
  EXPECT_EQ(SharedWideString() <=> SharedWideString(u""), std::strong_ordering::less);

  std::map<SharedWideString, int> keys;
  keys[SharedWideString(u"/b")] = 2;
  keys[SharedWideString(u"/a")] = 1;
  keys[SharedWideString(u"/B")] = 3;
  // Finds the existing key by its text, although this handle has a record of its own, and replaces
  // 1 with 4. The map stays at three entries.
  keys[SharedWideString(u"/a")] = 4;
  ASSERT_EQ(keys.size(), 3u);
  std::vector<std::u16string> order;
  for (const auto& [key, value] : keys) {
    order.emplace_back(key.Get());
  }
  // Capital B is 0x42 and small a is 0x61, so /B comes first.
  EXPECT_EQ(order, (std::vector<std::u16string>{u"/B", u"/a", u"/b"}));
  EXPECT_EQ(keys.at(SharedWideString(u"/a")), 4);
}
