// GUIDs: random version-4 GUIDs and their text forms, both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/FaultInjection.h"
#include "platform/com/GuidText.h"
#include "platform/com/Unknown.h"

namespace {

using platform::faults::Call;

constexpr GUID kSample = {0x0f8fad5b, 0xd9cb, 0x469f, {0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e}};

// 39 units are 32 digits, 4 hyphens, 2 braces and the NUL, and the return value counts the NUL as
// well.
std::u16string Braced(REFGUID guid) {
  WCHAR text[39];
  EXPECT_EQ(StringFromGUID2(guid, text, 39), 39);
  return text;
}

TEST(GuidTextTest, CoCreateGuidMakesDistinctVersionFourGuids) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 2000; ++i) {
    GUID guid{};
    ASSERT_EQ(CoCreateGuid(&guid), S_OK);
    // The version is the top four bits of Data3. The variant is the top two bits of Data4[0],
    // binary 10, so that shift gives 2.
    EXPECT_EQ(guid.Data3 >> 12, 4) << "version 4";
    EXPECT_EQ(guid.Data4[0] >> 6, 2) << "RFC 4122 variant";
    seen.insert(Braced(guid));
  }
  // The set drops duplicates, so a repeated GUID would leave it smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);

  // Starts from a known value so that a write by the failing call would show.
  GUID guid = kSample;
  platform::faults::FailNthCall(Call::CoCreateGuid, 1, E_OUTOFMEMORY);
  EXPECT_EQ(CoCreateGuid(&guid), E_OUTOFMEMORY);
  platform::faults::ClearFailures();
  EXPECT_EQ(guid, kSample) << "a failed call leaves the GUID alone";
}

TEST(GuidTextTest, StringFromGUID2WritesUpperCaseInBracesOnlyWhenItFits) {
  EXPECT_EQ(Braced(kSample), u"{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  EXPECT_EQ(Braced(IID_IClassFactory), u"{00000001-0000-0000-C000-000000000046}");

  struct Row {
    const char* name;
    int size;
    int expected;
  };
  // The size counts WCHARs including the NUL, so 38 holds the visible text but is still refused.
  // There is no truncated output.
  const Row rows[] = {
      {"one short of the NUL", 38, 0},
      {"exactly", 39, 39},
      {"roomy, as the filter asks", 50, 39},
      {"none", 0, 0},
      {"negative", -1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WCHAR text[50];
    // The buffer is larger than the text, so '#' reveals both a partial write on failure and a
    // write past the NUL on success.
    std::fill(std::begin(text), std::end(text), u'#');
    EXPECT_EQ(StringFromGUID2(kSample, text, row.size), row.expected);
    if (row.expected == 0) {
      EXPECT_EQ(std::u16string(text, 50), std::u16string(50, u'#')) << "nothing written";
    } else {
      EXPECT_EQ(text[38], u'\0');
      EXPECT_EQ(text[39], u'#');
    }
  }
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);

  WCHAR text[50] = {};
  platform::faults::FailNthCall(Call::StringFromGUID2, 1, E_FAIL);
  EXPECT_EQ(StringFromGUID2(kSample, text, 50), 0);
  platform::faults::ClearFailures();
  EXPECT_EQ(text[0], u'\0');
}

TEST(GuidTextTest, UuidToStringWGivesLowerCaseWithoutBracesAndRpcStringFreeWTakesItBack) {
  // The text is allocated by the call and owned by the caller. RpcStringFreeW takes the pointer's
  // address so it can null it, which makes a second free harmless.
  RPC_WSTR text = nullptr;
  ASSERT_EQ(UuidToStringW(&kSample, &text), RPC_S_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK) << "freeing nothing is fine";
  EXPECT_EQ(RpcStringFreeW(nullptr), RPC_S_INVALID_ARG);
  EXPECT_EQ(UuidToStringW(&kSample, nullptr), RPC_S_INVALID_ARG);
}

TEST(GuidTextTest, ArmedRpcFailuresReturnTheirCodesWithoutLeaking) {
  // A non-null marker that is never dereferenced: the null found below must have been stored by
  // the failing call itself.
  RPC_WSTR text = reinterpret_cast<RPC_WSTR>(0x1);
  platform::faults::FailNthCall(Call::UuidToStringW, 1, RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(UuidToStringW(&kSample, &text), RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(text, nullptr) << "no text on failure";

  // Freeing needs a real string here, since its failure is expected to change the returned code
  // only.
  ASSERT_EQ(UuidToStringW(&kSample, &text), RPC_S_OK);
  platform::faults::FailNthCall(Call::RpcStringFreeW, 1, RPC_S_INVALID_ARG);
  EXPECT_EQ(RpcStringFreeW(&text), RPC_S_INVALID_ARG);
  EXPECT_EQ(text, nullptr) << "freed all the same (the sanitizer build checks the leak)";
  platform::faults::ClearFailures();
}

TEST(GuidTextTest, UuidFromStringWReadsExactlyTheThirtySixCharacterForm) {
  struct Row {
    const char* name;
    const char16_t* text;
    RPC_STATUS expected;
  };
  // The misplaced hyphen, the wrong digit and the sign all keep the length at 36, so a length
  // check alone would not catch them. A lenient number parser could accept the leading '+'.
  const Row rows[] = {
      {"lower case", u"0f8fad5b-d9cb-469f-a165-70867728950e", RPC_S_OK},
      {"upper case", u"0F8FAD5B-D9CB-469F-A165-70867728950E", RPC_S_OK},
      {"braces", u"{0f8fad5b-d9cb-469f-a165-70867728950e}", RPC_S_INVALID_STRING_UUID},
      {"one digit short", u"0f8fad5b-d9cb-469f-a165-70867728950", RPC_S_INVALID_STRING_UUID},
      {"one character more", u"0f8fad5b-d9cb-469f-a165-70867728950e0", RPC_S_INVALID_STRING_UUID},
      {"hyphen misplaced", u"0f8fad5bd-9cb-469f-a165-70867728950e", RPC_S_INVALID_STRING_UUID},
      {"not a digit", u"0f8fad5b-d9cb-469f-a165-70867728950g", RPC_S_INVALID_STRING_UUID},
      {"sign inside a group", u"+f8fad5b-d9cb-469f-a165-70867728950e", RPC_S_INVALID_STRING_UUID},
      {"empty", u"", RPC_S_INVALID_STRING_UUID},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The copy provides a non-const pointer, which the row's literal cannot.
    std::u16string text = row.text;
    // Preset to a value that differs from the sample, so the check below shows that a rejected
    // text leaves the output unchanged.
    UUID uuid = IID_IUnknown;
    EXPECT_EQ(UuidFromStringW(text.data(), &uuid), row.expected);
    EXPECT_EQ(uuid, row.expected == RPC_S_OK ? kSample : IID_IUnknown);
  }

  // Round trip of random GUIDs; a null text is the nil UUID.
  for (int i = 0; i < 100; ++i) {
    GUID guid{}, back{};
    ASSERT_EQ(CoCreateGuid(&guid), S_OK);
    RPC_WSTR text = nullptr;
    ASSERT_EQ(UuidToStringW(&guid, &text), RPC_S_OK);
    EXPECT_EQ(UuidFromStringW(text, &back), RPC_S_OK);
    EXPECT_EQ(back, guid);
    RpcStringFreeW(&text);
  }
  // Starts from a value other than nil, so the zeros below must come from the call.
  UUID uuid = kSample;
  EXPECT_EQ(UuidFromStringW(nullptr, &uuid), RPC_S_OK);
  EXPECT_EQ(uuid, GUID_NULL);
}

}  // namespace
