// VARIANT life cycle: what VariantClear frees and releases, and what VariantCopy shares.
#include <gtest/gtest.h>

#include <string>

#include "platform/FaultInjection.h"
#include "platform/com/Automation.h"

namespace {

// An object that counts its references; it must end where it started.
class CountedObject final : public IDispatch {
 public:
  LONG refs = 1;
  HRESULT QueryInterface(REFIID, void** object) override {
    // The out pointer is nulled before the refusal, as COM expects of a failing QueryInterface.
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Nothing is deleted at zero: the objects are locals of the tests, so the count is only a number
  // to compare.
  ULONG Release() override { return --refs; }
};

TEST(VariantTest, InitMakesAnEmptyVariantWithAZeroValue) {
  VARIANT value;
  // Without this fill, stack memory that happened to be zero would let the checks below pass even
  // if VariantInit wrote nothing.
  std::memset(&value, 0xCD, sizeof value);
  VariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(value.llVal, 0);
}

TEST(VariantTest, ClearFreesWhatTheVariantOwnsAndNothingElse) {
  CountedObject object;
  struct Row {
    const char* name;
    VARTYPE type;
    bool holdsObject;
    LONG refsAfterClear;  // the object starts with 2: the test's and the VARIANT's
  };
  const Row rows[] = {
      {"unknown", VT_UNKNOWN, true, 1},
      {"dispatch", VT_DISPATCH, true, 1},
      {"unknown by reference owns nothing", VT_UNKNOWN | VT_BYREF, false, 2},
      {"32-bit value", VT_I4, false, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one object, so the count is set afresh; otherwise the 1 left by the first row
    // would carry over into the second.
    object.refs = 2;
    VARIANT value;
    VariantInit(&value);
    value.vt = row.type;
    if (row.holdsObject) {
      // The value members share storage, so punkVal serves the VT_DISPATCH row as well.
      value.punkVal = &object;
    } else if (row.type == VT_I4) {
      value.lVal = 7;
    } else {
      // A Release made through this pointer would show as a count of 1 instead of 2.
      value.byref = &object;
    }
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    // Reads the same storage as lVal, so in the VT_I4 row this also proves that the 7 was wiped.
    EXPECT_EQ(value.byref, nullptr);
    EXPECT_EQ(object.refs, row.refsAfterClear);
  }

  // A BSTR is freed (the sanitizer build tells a leak or a double free), a null one
  // and a null interface are fine.
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"owned");
  EXPECT_EQ(VariantClear(&text), S_OK);
  EXPECT_EQ(text.bstrVal, nullptr);
  EXPECT_EQ(VariantClear(&text), S_OK) << "clearing twice is harmless";
  text.vt = VT_UNKNOWN;
  text.punkVal = nullptr;
  EXPECT_EQ(VariantClear(&text), S_OK);
}

TEST(VariantTest, ClearRefusesUnknownTypesAndLeavesThemAlone) {
  // The last type shows that VT_BYREF alone is not enough: it was accepted with VT_UNKNOWN above
  // but is refused with VT_EMPTY.
  for (VARTYPE type : {VARTYPE{0x2000 | VT_I4}, VARTYPE{14}, VARTYPE{VT_BYREF | VT_EMPTY}}) {
    SCOPED_TRACE(type);
    VARIANT value;
    VariantInit(&value);
    value.vt = type;
    value.lVal = 42;
    EXPECT_EQ(VariantClear(&value), DISP_E_BADVARTYPE);
    EXPECT_EQ(value.vt, type);
    EXPECT_EQ(value.lVal, 42);
  }
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(VariantTest, CopyMakesANewStringAndTakesAReferenceAfterClearingTheTarget) {
  CountedObject object;
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  // The embedded null tells a copy by length from one that stops at the terminator: the latter
  // would give length 1, not 3.
  source.bstrVal = SysAllocStringLen(u"a\0b", 3);

  VARIANT target;
  VariantInit(&target);
  target.vt = VT_UNKNOWN;
  target.punkVal = &object;
  // The pointer was stored without an AddRef, so the target's reference is counted by hand: one
  // for the test, one for the target.
  object.refs = 2;
  ASSERT_EQ(VariantCopy(&target, &source), S_OK);
  EXPECT_EQ(object.refs, 1) << "the target's old interface was released";
  EXPECT_EQ(target.vt, VT_BSTR);
  // Both VARIANTs are cleared at the end, so a shared string would be freed twice.
  EXPECT_NE(target.bstrVal, source.bstrVal);
  EXPECT_EQ(std::u16string(target.bstrVal, SysStringLen(target.bstrVal)), std::u16string(u"a\0b", 3));

  VARIANT shared;
  VariantInit(&shared);
  shared.vt = VT_DISPATCH;
  // Stored without counting a reference, so `shared` is never cleared; the rise from 1 to 2 below
  // comes from the copy alone.
  shared.pdispVal = &object;
  ASSERT_EQ(VariantCopy(&target, &shared), S_OK);
  EXPECT_EQ(object.refs, 2);
  EXPECT_EQ(target.pdispVal, &object);
  // Source and target are one VARIANT here, so clearing the target first must not lose the value
  // that is to be copied.
  EXPECT_EQ(VariantCopy(&target, &target), S_OK);
  EXPECT_EQ(object.refs, 2) << "copying onto itself changes nothing";
  EXPECT_EQ(VariantClear(&target), S_OK);
  EXPECT_EQ(object.refs, 1);
  EXPECT_EQ(VariantClear(&source), S_OK);
}

TEST(VariantTest, FailedCopyLeavesTheTargetAsItWas) {
  VARIANT target;
  VariantInit(&target);
  target.vt = VT_I4;
  target.lVal = 5;
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x0FFF;
  // The source type has to be refused before the target is cleared, or the 5 would be gone.
  EXPECT_EQ(VariantCopy(&target, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(target.vt, VT_I4);
  EXPECT_EQ(target.lVal, 5);
  EXPECT_EQ(VariantCopy(nullptr, &target), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&target, nullptr), E_INVALIDARG);

  // The platform's own copy does not use up a failure armed for the caller's next
  // SysAllocString.
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"copy me");
  platform::faults::FailNthCall(platform::faults::Call::SysAllocString, 1, E_OUTOFMEMORY);
  EXPECT_EQ(VariantCopy(&target, &text), S_OK);
  // Null shows that the armed failure was still waiting after the copy.
  EXPECT_EQ(SysAllocString(u"armed"), nullptr);
  // Armed failures outlive the call that set them, so they are dropped before they can reach
  // another test.
  platform::faults::ClearFailures();
  EXPECT_EQ(VariantClear(&target), S_OK);
  EXPECT_EQ(VariantClear(&text), S_OK);
}

}  // namespace
