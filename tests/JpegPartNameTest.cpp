// The names of the JPEG parts that replace HD Photo images.
#include <gtest/gtest.h>

#include "host/memory/Text.h"
#include "images/JpegPartName.h"
#include "platform/FaultInjection.h"
#include "platform/com/GuidText.h"

namespace {

using host::memory::Utf8;

// These tests pin down how a JPEG part's name is derived from an ImageReplacement: the GUID's text
// and ".jpg" take the place of the old image ending, or are appended when there is none. Record
// builds the input from a name and GUID text, and every test passes it to MakeJpegPartName. The
// expected names repeat this constant literally, so its lower-case hex digits matter.
constexpr char16_t kGuidText[] = u"0f8fad5b-d9cb-469f-a165-70867728950e";

// The GUID text is copied into a local string because the parser takes a mutable pointer. A parse
// failure is reported but does not stop the test, and the record is still returned.
ImageReplacement Record(std::u16string name, const char16_t* guid = kGuidText) {
  ImageReplacement record{std::move(name), GUID{}};
  std::u16string text(guid);
  EXPECT_EQ(UuidFromStringW(text.data(), &record.imageId), RPC_S_OK);
  return record;
}

TEST(JpegPartNameTest, EndingsBecomeTheGuidAndJpg) {
  const std::u16string g = std::u16string(kGuidText) + u".jpg";
  struct Row {
    const char* name;
    std::u16string oldName;
    std::u16string expected;
  };
  // The rows fix an order of precedence: every ".wdp" is replaced first, every ".WDP" only if
  // there was none, and then a final extension in another case. Thus "/a.WDP/b.wdp" keeps its
  // folder name. The explicit length 11 in the last row keeps the embedded zero in the input.
  const Row rows[] = {
      {"lower-case ending", u"/Documents/1/Resources/Images/photo.wdp", u"/Documents/1/Resources/Images/photo" + g},
      {"every occurrence", u"/x.wdp/y.wdp", u"/x" + g + u"/y" + g},
      {"not at the end", u"/x/photo.wdpz", u"/x/photo" + g + u"z"},
      {"upper-case ending", u"/Resources/A.WDP", u"/Resources/A" + g},
      {"upper case only when no lower case", u"/a.WDP/b.wdp", u"/a.WDP/b" + g},
      {"upper case not at the end", u"/x/photo.WDPz", u"/x/photo" + g + u"z"},
      {"upper case, every occurrence", u"/x.WDP/y.WDP", u"/x" + g + u"/y" + g},
      {"mixed case", u"/r/a.Wdp", u"/r/a" + g},
      {".hdp", u"/r/a.Hdp", u"/r/a" + g},
      {".jxr", u"/r/a.JXR", u"/r/a" + g},
      {"no extension", u"/r/photo", u"/r/photo" + g},
      {"another extension", u"/r/photo.png", u"/r/photo.png" + g},
      {"an extension of a folder only", u"/r.jxr/photo", u"/r.jxr/photo" + g},
      {"a folder with a dot", u"/r.v2/photo.jxr", u"/r.v2/photo" + g},
      {"the last of two dots", u"/r/photo.v2.hdp", u"/r/photo.v2" + g},
      {"up to the first zero", std::u16string(u"/a.wdp\0.wdp", 11), u"/a" + g},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::u16string name = u"untouched";
    ASSERT_EQ(MakeJpegPartName(Record(row.oldName), name), S_OK);
    EXPECT_EQ(Utf8(name), Utf8(row.expected));
  }
}

TEST(JpegPartNameTest, TheNameDependsOnTheRecordAlone) {
  const ImageReplacement record = Record(u"/Resources/a.wdp");
  std::u16string first;
  std::u16string second;
  ASSERT_EQ(MakeJpegPartName(record, first), S_OK);
  ASSERT_EQ(MakeJpegPartName(record, second), S_OK);
  EXPECT_EQ(first, second);
  // ".wdp" and ".jpg" are equally long, so only the 36 characters of GUID text add length: 16
  // becomes 52.
  EXPECT_EQ(first.size(), record.oldName.size() + 36);
  std::u16string other;
  ASSERT_EQ(MakeJpegPartName(Record(u"/Resources/a.wdp", u"9d3e07b2-54a1-4c65-8a0e-2f1b6e7c8d90"), other), S_OK);
  EXPECT_NE(first, other);
}

TEST(JpegPartNameTest, GuidTextFailures) {
  using platform::faults::Call;
  const ImageReplacement record = Record(u"/Resources/a.wdp");
  std::u16string name = u"untouched";
  platform::faults::FailNthCall(Call::UuidToStringW, 1, RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(MakeJpegPartName(record, name), E_FAIL);
  // The GUID's conversion fails before the output is assigned, so the caller's string keeps its
  // value.
  EXPECT_EQ(name, u"untouched");
  // The text is freed after the name was assigned: the name stands, the call fails.
  platform::faults::FailNthCall(Call::RpcStringFreeW, 1, RPC_S_INVALID_ARG);
  EXPECT_EQ(MakeJpegPartName(record, name), E_FAIL);
  EXPECT_EQ(Utf8(name), "/Resources/a0f8fad5b-d9cb-469f-a165-70867728950e.jpg");
  // Clears the injected failures so that none carries over into a later test.
  platform::faults::ClearFailures();
}

}  // namespace
