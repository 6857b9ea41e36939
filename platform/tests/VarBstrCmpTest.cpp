// VarBstrCmp: ordinal order of UTF-16 units, lengths by the prefix, null as empty.
#include <gtest/gtest.h>

#include <string>

#include "platform/com/Automation.h"

namespace {

// Owns a BSTR for one comparison; a null text stays a null BSTR.
struct Text {
  // Passing the length keeps embedded NULs in the BSTR. An empty string still gets an allocated
  // BSTR of length 0, which is distinct from the null one.
  explicit Text(const std::u16string* text)
      : value(text == nullptr ? nullptr
                              : SysAllocStringLen(text->data(), static_cast<UINT>(text->size()))) {}
  ~Text() { SysFreeString(value); }
  BSTR value;
};

TEST(VarBstrCmpTest, ComparesCodeUnitsOrdinallyOverTheWholeLengths) {
  const std::u16string photo = u"image/vnd.ms-photo";
  const std::u16string upper = u"IMAGE/VND.MS-PHOTO";
  const std::u16string jpeg = u"image/jpeg";
  const std::u16string prefix = u"image/vnd.ms-phot";
  // The count covers 18 letters and signs, the NUL and the x. Without it the constructor would
  // stop at the NUL and the text would equal photo.
  const std::u16string withNul(u"image/vnd.ms-photo\0x", 20);
  const std::u16string empty;
  const std::u16string high = u"\u00e9";   // e acute
  // Read as a signed 16-bit value this unit would be -1 and sort below every letter.
  const std::u16string higher = u"\uffff";
  // Stored as the units D83D DE00, so the first unit already decides against 00E9.
  const std::u16string surrogate = u"\U0001F600";
  // The texts are pointers so that a row can tell a null BSTR from an empty one.
  struct Row {
    const char* name;
    const std::u16string* left;
    const std::u16string* right;
    ULONG flags;
    HRESULT expected;
  };
  // Lower case sorts above upper because 'i' is 0x69 and 'I' is 0x49. In the last row that first
  // unit would give VARCMP_GT without folding; with folding, 'j' against 'V' decides and gives
  // VARCMP_LT.
  const Row rows[] = {
      {"equal", &photo, &photo, 0, VARCMP_EQ},
      {"case matters", &photo, &upper, 0, VARCMP_GT},
      {"case matters the other way", &upper, &photo, 0, VARCMP_LT},
      {"first difference decides", &jpeg, &photo, 0, VARCMP_LT},
      {"a prefix sorts first", &prefix, &photo, 0, VARCMP_LT},
      {"the longer sorts last", &photo, &prefix, 0, VARCMP_GT},
      {"embedded NUL counts by the length", &withNul, &photo, 0, VARCMP_GT},
      {"units compare unsigned", &higher, &photo, 0, VARCMP_GT},
      {"a surrogate is above a BMP letter", &surrogate, &high, 0, VARCMP_GT},
      {"null equals null", nullptr, nullptr, 0, VARCMP_EQ},
      {"null equals empty", nullptr, &empty, 0, VARCMP_EQ},
      {"null is below text", nullptr, &photo, 0, VARCMP_LT},
      {"text is above null", &photo, nullptr, 0, VARCMP_GT},
      {"ignoring case, ASCII", &photo, &upper, NORM_IGNORECASE, VARCMP_EQ},
      {"ignoring case, still ordered", &jpeg, &upper, NORM_IGNORECASE, VARCMP_LT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Text left(row.left), right(row.right);
    // The expected result is the same for each locale, since ordinal order takes nothing from it.
    for (LCID locale : {LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, LOCALE_INVARIANT}) {
      SCOPED_TRACE(locale);
      EXPECT_EQ(VarBstrCmp(left.value, right.value, locale, row.flags), row.expected);
    }
  }
}

TEST(VarBstrCmpTest, IgnoringCaseFoldsLatinOneLettersButNotOtherSigns) {
  const std::u16string lower = u"\u00e9t\u00e9 \u00ff";  // "ete y" with accents
  // The accented e pairs differ by 0x20, but 00FF pairs with 0178, outside Latin-1, so a fixed
  // offset is not enough for folding.
  const std::u16string upper = u"\u00c9T\u00c9 \u0178";
  const std::u16string divide = u"\u00f7";  // division sign: not a letter
  // 00F7 and 00D7 also lie 0x20 apart, so folding by range alone would wrongly make these two
  // signs equal.
  const std::u16string times = u"\u00d7";   // multiplication sign
  Text a(&lower), b(&upper), c(&divide), d(&times);
  EXPECT_EQ(VarBstrCmp(a.value, b.value, LOCALE_USER_DEFAULT, NORM_IGNORECASE), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(a.value, b.value, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
  EXPECT_EQ(VarBstrCmp(c.value, d.value, LOCALE_USER_DEFAULT, NORM_IGNORECASE), VARCMP_GT);
}

TEST(VarBstrCmpTest, FlagsItCannotHonourAreRefused) {
  const std::u16string text = u"x";
  Text a(&text);
  // Both sides are the same BSTR, so ignoring the unknown flag would return VARCMP_EQ; only a real
  // refusal gives the error.
  EXPECT_EQ(VarBstrCmp(a.value, a.value, LOCALE_USER_DEFAULT, 0x2 /* ignore nonspace */),
            E_INVALIDARG);
}

}  // namespace
