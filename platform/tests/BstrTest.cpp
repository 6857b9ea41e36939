// BSTR allocation: layout, lengths, embedded NULs, null text and the failure switch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/FaultInjection.h"
#include "platform/com/Automation.h"

namespace {

using platform::faults::Call;

// Reads the stored length straight from memory, so the layout is checked independently of
// SysStringLen and SysStringByteLen. The text must not be null.
std::uint32_t PrefixOf(BSTR text) {
  std::uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<const char*>(text) - 4, sizeof prefix);
  return prefix;
}

TEST(BstrTest, SysAllocStringCopiesUpToTheFirstNulIntoALengthPrefixedBuffer) {
  // The literal has text after its NUL, so copying the whole array would show: only "ab" may
  // arrive, 2 units or 4 bytes.
  const char16_t text[] = u"ab\0cd";
  BSTR copy = SysAllocString(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_EQ(SysStringLen(copy), 2u);
  EXPECT_EQ(SysStringByteLen(copy), 4u);
  EXPECT_EQ(PrefixOf(copy), 4u) << "a 4-byte byte length before the first unit";
  EXPECT_EQ(std::u16string(copy), u"ab");
  EXPECT_EQ(copy[2], u'\0');
  SysFreeString(copy);

  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr) << "an empty text is a real, empty BSTR";
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], u'\0');
  SysFreeString(empty);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(BstrTest, SysAllocStringLenKeepsEmbeddedNulsAndZeroesANullText) {
  const char16_t text[] = u"a\0b\0c";
  BSTR copy = SysAllocStringLen(text, 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SysStringLen(copy), 4u);
  EXPECT_EQ(SysStringByteLen(copy), 8u);
  // Both strings are built with an explicit length, because a plain pointer constructor would stop
  // at the first NUL and compare only "a".
  EXPECT_EQ(std::u16string(copy, 4), std::u16string(text, 4));
  EXPECT_EQ(copy[4], u'\0') << "terminated after the length, not at the copied NUL";
  SysFreeString(copy);

  BSTR zeros = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringLen(zeros), 3u);
  // Compares four units for a length of 3: the three zeroed ones and the terminator.
  EXPECT_EQ(std::u16string(zeros, 4), std::u16string(4, u'\0'));
  SysFreeString(zeros);

  // Null text with a length of 0 still gives a real, empty BSTR, unlike SysAllocString, which
  // returns null for null text.
  BSTR none = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(SysStringLen(none), 0u);
  SysFreeString(none);

  // A length whose byte count cannot be stored in the prefix is refused, not wrapped.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
}

TEST(BstrTest, NullIsAnEmptyStringToTheLengthFunctionsAndToFree) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
}

// Both functions draw on one call counter. Calls 1 and 3 are armed, so SysAllocString fails,
// SysAllocStringLen works, SysAllocStringLen fails and SysAllocString works, which covers each
// function both ways.
TEST(BstrTest, ArmedFailuresMakeEitherAllocationReturnNull) {
  platform::faults::FailNthCall(Call::SysAllocString, 1, E_OUTOFMEMORY);
  platform::faults::FailNthCall(Call::SysAllocString, 3, E_OUTOFMEMORY);
  EXPECT_EQ(SysAllocString(u"x"), nullptr);
  BSTR second = SysAllocStringLen(u"x", 1);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(SysAllocStringLen(u"x", 1), nullptr);
  BSTR fourth = SysAllocString(u"x");
  EXPECT_NE(fourth, nullptr);
  SysFreeString(second);
  SysFreeString(fourth);
  platform::faults::ClearFailures();
}

}  // namespace
