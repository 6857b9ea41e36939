// Code-page conversion and the process and thread ANSI code pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "platform/FaultInjection.h"
#include "platform/security/Security.h"
#include "platform/text/CodePage.h"

namespace {

using platform::faults::Call;

// Converts through the size query and a buffer of exactly that size, as callers do.
std::optional<std::string> ToNarrow(UINT codePage, std::u16string_view text, BOOL* usedDefault = nullptr,
                                    LPCCH defaultChar = nullptr, DWORD flags = 0) {
  // The length is passed instead of -1, so no NUL is counted or written and the result holds the
  // text's bytes alone. An empty text gives length 0, which the conversion refuses, so it comes
  // back as nullopt and not as an empty string.
  const int length = static_cast<int>(text.size());
  // A null buffer with size 0 asks for the number of bytes. Errors such as a bad flag or default
  // character already show here as 0, and the caller can still read GetLastError() because nothing
  // else is called before the return.
  int needed = WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, defaultChar,
                                   usedDefault);
  if (needed == 0) return std::nullopt;
  // The filler byte makes any position the second call leaves unwritten stand out when the caller
  // compares the result.
  std::string out(static_cast<size_t>(needed), '\xEE');
  int written = WideCharToMultiByte(codePage, flags, text.data(), length, out.data(), needed,
                                    defaultChar, usedDefault);
  // A function that returns a value cannot use ASSERT_EQ, so a mismatch is recorded and the buffer
  // is still returned.
  EXPECT_EQ(written, needed);
  return out;
}

// The counterpart of ToNarrow: a size query, then a conversion into exactly that many UTF-16
// units. It returns nullopt when the query yields 0, with the last error left for the caller.
std::optional<std::u16string> ToWide(UINT codePage, std::string_view bytes, DWORD flags = 0) {
  const int length = static_cast<int>(bytes.size());
  int needed = MultiByteToWideChar(codePage, flags, bytes.data(), length, nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::u16string out(static_cast<size_t>(needed), u'\xEEEE');
  EXPECT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), length, out.data(), needed), needed);
  return out;
}

// The tests change code pages and armed failures that outlast a test body, so the fixture puts
// them back after each one.
class CodePageTest : public ::testing::Test {
 protected:
  // Armed failures go first so that none is left for a later test. Page 0 removes this thread's
  // override, after which the thread follows the restored process page again.
  void TearDown() override {
    platform::faults::ClearFailures();
    SetThreadAnsiCodePage(0);
    SetProcessAnsiCodePage(processCodePage_);
  }
  // Read while the fixture is constructed, before the test body runs, so it holds the process page
  // from before the test changed it.
  const UINT processCodePage_ = GetACP();
};

struct ConversionRow {
  const char* name;
  UINT codePage;
  std::u16string_view wide;
  std::string_view narrow;
  bool usedDefault;  // narrow holds default characters, so it does not convert back
};

// Wide lengths are UTF-16 units and narrow lengths are bytes, so they often differ: three kanji
// become six bytes in 932, while a half-width katakana takes one. A surrogate pair is one
// character, so U+1F600 becomes a single '?' and not two.
const ConversionRow kConversions[] = {
    {"ASCII", 1252, u"Hello, /x.wdp", "Hello, /x.wdp", false},
    {"Latin-1", 1252, u"caf\u00E9 \u00FF", "caf\xE9 \xFF", false},
    {"Euro sign", 1252, u"\u20AC", "\x80", false},
    {"1252 letters above 0x80", 1252, u"\u0152\u0178", "\x8C\x9F", false},
    {"Japanese in 1252", 1252, u"a\u3042b", "a?b", true},
    {"no best fit to a plain letter", 1252, u"\u0100", "?", true},
    {"lone surrogate in 1252", 1252, u"\xD800z", "?z", true},
    {"Japanese in 932", 932, u"\u65E5\u672C\u8A9E", "\x93\xFA\x96\x7B\x8C\xEA", false},
    {"hiragana and half-width katakana", 932, u"\u3042\uFF71", "\x82\xA0\xB1", false},
    {"backslash and tilde stay ASCII in 932", 932, u"\\~", "\\~", false},
    {"Latin-1 letter in 932", 932, u"\u00E9", "?", true},
    {"no best fit from yen sign to backslash", 932, u"\u00A5", "?", true},
    {"no best fit from wave dash to full-width tilde", 932, u"\u301C", "?", true},
    {"character outside the BMP in 932", 932, u"\U0001F600", "?", true},
    {"UTF-8", CP_UTF8, u"\u00E9\u20AC\U0001D11E", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", false},
    {"lone surrogate in UTF-8", CP_UTF8, u"\xDC00x", "\xEF\xBF\xBDx", true},
};

TEST_F(CodePageTest, ConvertsToNarrowTextAndBack) {
  for (const ConversionRow& row : kConversions) {
    SCOPED_TRACE(row.name);
    // -1 is neither TRUE nor FALSE, so a conversion that leaves the flag unset fails the
    // comparison below whichever value the row expects.
    BOOL usedDefault = -1;
    // UTF-8 refuses a usedDefault pointer with ERROR_INVALID_PARAMETER, so those rows pass null
    // and the flag goes unchecked.
    std::optional<std::string> narrow =
        ToNarrow(row.codePage, row.wide, row.codePage == CP_UTF8 ? nullptr : &usedDefault);
    ASSERT_TRUE(narrow.has_value()) << GetLastError();
    EXPECT_EQ(*narrow, row.narrow);
    if (row.codePage != CP_UTF8) {
      EXPECT_EQ(usedDefault, row.usedDefault ? TRUE : FALSE);
    }
    // A replaced character is lost: "a?b" would decode to a plain question mark, not to U+3042.
    if (!row.usedDefault) {
      EXPECT_EQ(ToWide(row.codePage, row.narrow), std::u16string(row.wide));
    }
  }
}

TEST_F(CodePageTest, AGivenDefaultCharacterReplacesWhatTheCodePageCannotHold) {
  BOOL used = FALSE;
  // The replacement is made per character, so the two kana each become '*' and the hyphen between
  // them stays.
  EXPECT_EQ(ToNarrow(1252, u"\u3042-\u3044", &used, "*"), "*-*");
  EXPECT_TRUE(used);
  // In 932 the default may itself be a double-byte character, so one letter that cannot be encoded
  // yields two bytes.
  EXPECT_EQ(ToNarrow(932, u"\u00E9", &used, "\x81\x48"), "\x81\x48");  // full-width '?'
  // A lead byte without its trail byte is not a character.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(ToNarrow(932, u"\u00E9", &used, "\x81"), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Each row is decoded twice: leniently, where wide is the expected text, and strictly, where the
// same bytes must fail.
struct DecodeRow {
  const char* name;
  UINT codePage;
  std::string_view narrow;
  std::u16string_view wide;
};

TEST_F(CodePageTest, InvalidBytesBecomeReplacementCharactersOrFailWhenAsked) {
  // In UTF-8 a truncated but so far valid prefix becomes one U+FFFD: E2 82 before 'z' gives one.
  // Bytes that cannot continue a sequence count separately, so ED A0 80 gives three and F4 90 80
  // 80 gives four. The literal "a\xFF" "b" is split because 'b' is a hex digit and would otherwise
  // join the escape.
  const DecodeRow rows[] = {
      {"UTF-8 truncated two-byte", CP_UTF8, "a\xC3", u"a\uFFFD"},
      {"UTF-8 truncated three-byte is one unit", CP_UTF8, "\xE2\x82z", u"\uFFFDz"},
      {"UTF-8 overlong", CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"UTF-8 encoded surrogate", CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"UTF-8 above U+10FFFF", CP_UTF8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"UTF-8 stray byte", CP_UTF8, "a\xFF" "b", u"a\uFFFDb"},
      {"1252 undefined byte", 1252, "\x81", u"\uFFFD"},
      {"932 lead byte at the end", 932, "a\x82", u"a\uFFFD"},
      {"932 lead byte before a byte that cannot trail", 932, "\x82 ", u"\uFFFD "},
      {"932 undefined pair", 932, "\x85\x40", u"\uFFFD"},
      {"932 undefined single byte", 932, "\xA0", u"\uFFFD"},
  };
  for (const DecodeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToWide(row.codePage, row.narrow), std::u16string(row.wide));
    // Cleared for each row, so an error left by the previous row cannot pass for this one's.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ToWide(row.codePage, row.narrow, MB_ERR_INVALID_CHARS), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  SetLastError(ERROR_SUCCESS);
  // Without this flag a lone surrogate is no error in UTF-8: it becomes EF BF BD, as the
  // conversion table expects.
  EXPECT_EQ(ToNarrow(CP_UTF8, u"a\xD800", nullptr, nullptr, WC_ERR_INVALID_CHARS), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(CodePageTest, LengthsCountTheNulWithMinusOneAndBuffersMustFit) {
  for (UINT codePage : {1252u, 932u, CP_UTF8}) {
    SCOPED_TRACE(codePage);
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, u"ab", -1, nullptr, 0, nullptr, nullptr), 3);
    // The calls below offer at most the size they need to prove, and the fourth 'x' shows whether
    // the one given size 3 writes beyond it.
    char narrow[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, u"ab", -1, narrow, 3, nullptr, nullptr), 3);
    // The length 4 is given on both sides because a string built from a plain pointer would stop
    // at the NUL and hide the last byte.
    EXPECT_EQ(std::string(narrow, 4), std::string("ab\0x", 4));
    // An explicit length of 2 writes two bytes. The NUL at index 2 in the next comparison is the
    // one left by the previous conversion.
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, u"cd", 2, narrow, 4, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(narrow, 4), std::string("cd\0x", 4));  // no NUL added
    SetLastError(ERROR_SUCCESS);
    // "xyz" and its NUL need 4 bytes and only 3 are offered, so the call fails instead of
    // truncating.
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, u"xyz", -1, narrow, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(narrow, 4), std::string("cd\0x", 4));  // left untouched

    EXPECT_EQ(MultiByteToWideChar(codePage, 0, "ab", -1, nullptr, 0), 3);
    WCHAR wide[3] = {};
    EXPECT_EQ(MultiByteToWideChar(codePage, 0, "ab", -1, wide, 3), 3);
    EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"ab\0", 3));
    SetLastError(ERROR_SUCCESS);
    // The wide side follows the same rule: three letters and the NUL need 4 units and the buffer
    // has 3.
    EXPECT_EQ(MultiByteToWideChar(codePage, 0, "abc", -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  }
  // Lengths are in bytes and in UTF-16 code units.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
  // -1 adds the NUL to the count: two bytes and the NUL make 3 here, as the euro sign's three
  // bytes and the NUL make 4 above.
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"\u65E5", -1, nullptr, 0, nullptr, nullptr), 3);
  // With explicit lengths no NUL is counted. Four UTF-8 bytes form one character outside the BMP,
  // which takes a surrogate pair, hence 2.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9D\x84\x9E", 4, nullptr, 0), 2);
  EXPECT_EQ(MultiByteToWideChar(932, 0, "\x93\xFA", 2, nullptr, 0), 1);
}

TEST_F(CodePageTest, BadArgumentsFailWithTheirErrors) {
  char narrow[8];
  WCHAR wide[8];
  BOOL used = FALSE;
  // The result is stored together with its error because the next case's call resets the last
  // error.
  struct Outcome {
    int result;
    DWORD error;
  };
  // Both helpers clear the last error before the call and read it straight after, so a recorded
  // error belongs to that call.
  auto wc = [&](UINT cp, DWORD flags, LPCWCH src, int len, LPSTR dst, int size, LPCCH def,
                LPBOOL usedDef) {
    SetLastError(ERROR_SUCCESS);
    int result = WideCharToMultiByte(cp, flags, src, len, dst, size, def, usedDef);
    return Outcome{result, GetLastError()};
  };
  auto mb = [&](UINT cp, DWORD flags, LPCCH src, int len, LPWSTR dst, int size) {
    SetLastError(ERROR_SUCCESS);
    int result = MultiByteToWideChar(cp, flags, src, len, dst, size);
    return Outcome{result, GetLastError()};
  };
  // The calls run while this array is being initialised, in order, and share the two buffers. The
  // loop below only compares the stored outcomes, so a breakpoint in it comes after all of the
  // calls.
  struct Case {
    const char* name;
    Outcome outcome;
    DWORD expected;
  } cases[] = {
      {"null source", wc(1252, 0, nullptr, -1, narrow, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
      {"zero length", wc(1252, 0, u"a", 0, narrow, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
      {"length below -1", wc(1252, 0, u"a", -2, narrow, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
      {"negative size", wc(1252, 0, u"a", 1, narrow, -1, nullptr, nullptr), ERROR_INVALID_PARAMETER},
      {"null buffer with a size", wc(1252, 0, u"a", 1, nullptr, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
      {"OEM code page", wc(CP_OEMCP, 0, u"a", 1, narrow, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
      {"unknown code page", wc(437, 0, u"a", 1, narrow, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
      {"UTF-8 with a default character", wc(CP_UTF8, 0, u"a", 1, narrow, 8, "?", nullptr), ERROR_INVALID_PARAMETER},
      {"UTF-8 with usedDefault", wc(CP_UTF8, 0, u"a", 1, narrow, 8, nullptr, &used), ERROR_INVALID_PARAMETER},
      {"UTF-8 with no-best-fit", wc(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, narrow, 8, nullptr, nullptr), ERROR_INVALID_FLAGS},
      {"1252 with invalid-chars", wc(1252, WC_ERR_INVALID_CHARS, u"a", 1, narrow, 8, nullptr, nullptr), ERROR_INVALID_FLAGS},
      {"narrow null source", mb(1252, 0, nullptr, -1, wide, 8), ERROR_INVALID_PARAMETER},
      {"narrow zero length", mb(1252, 0, "a", 0, wide, 8), ERROR_INVALID_PARAMETER},
      {"narrow null buffer with a size", mb(932, 0, "a", 1, nullptr, 8), ERROR_INVALID_PARAMETER},
      {"narrow unknown code page", mb(437, 0, "a", 1, wide, 8), ERROR_INVALID_PARAMETER},
      {"UTF-8 precomposed", mb(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 8), ERROR_INVALID_FLAGS},
      {"unknown flag", mb(1252, 0x100, "a", 1, wide, 8), ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.result, 0);
    EXPECT_EQ(c.outcome.error, c.expected);
  }
  // Which flags are valid depends on the code page: these two are refused for UTF-8 above but
  // accepted for 932.
  EXPECT_EQ(MultiByteToWideChar(932, MB_PRECOMPOSED, "a", 1, wide, 8), 1);
  EXPECT_EQ(WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, u"a", 1, narrow, 8, nullptr, nullptr), 1);
}

TEST_F(CodePageTest, AnArmedFailureFailsThatConversionOnly) {
  // The count is per API call. The test therefore calls the API directly, since ToNarrow makes two
  // calls for one conversion. The armed code becomes the last error of the second call.
  platform::faults::FailNthCall(Call::WideCharToMultiByte, 2, static_cast<LONG>(ERROR_OUTOFMEMORY));
  char narrow[4];
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"a", -1, narrow, 4, nullptr, nullptr), 2);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"a", -1, narrow, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
  // The failure was used up by the second call, so the third one succeeds and again returns 2, for
  // 'a' and its NUL.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"a", -1, narrow, 4, nullptr, nullptr), 2);
}

TEST_F(CodePageTest, LeadBytesExistOnlyInTheDoubleByteCodePage) {
  // The 932 rows sit on the edges of its two lead-byte ranges, 0x81 to 0x9F and 0xE0 to 0xFC. The
  // gap between them, which includes the half-width katakana, has no lead bytes.
  struct Row {
    UINT codePage;
    BYTE byte;
    bool lead;
  } rows[] = {
      {932, 0x41, false}, {932, 0x80, false}, {932, 0x81, true},  {932, 0x9F, true},
      {932, 0xA0, false}, {932, 0xDF, false}, {932, 0xE0, true},  {932, 0xFC, true},
      {932, 0xFD, false}, {1252, 0x81, false}, {1252, 0xE0, false}, {CP_UTF8, 0xE3, false},
  };
  for (const Row& row : rows) {
    // The byte is widened to int because a stream would print a BYTE as a character. The hex
    // switch comes after the code page, which stays decimal.
    SCOPED_TRACE(testing::Message() << row.codePage << " 0x" << std::hex << int{row.byte});
    EXPECT_EQ(IsDBCSLeadByteEx(row.codePage, row.byte), row.lead ? TRUE : FALSE);
  }
  // The thread gets 932 and the process 1252, so the same byte 0x81 shows which of the two each
  // pseudo code page resolves to.
  ASSERT_TRUE(SetThreadAnsiCodePage(932));
  EXPECT_TRUE(IsDBCSLeadByteEx(CP_THREAD_ACP, 0x81));
  ASSERT_TRUE(SetProcessAnsiCodePage(1252));
  EXPECT_FALSE(IsDBCSLeadByteEx(CP_ACP, 0x81));
  SetLastError(ERROR_SUCCESS);
  // FALSE means both "not a lead byte" and "bad code page"; only the last error tells them apart.
  EXPECT_FALSE(IsDBCSLeadByteEx(437, 0x81));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CodePageTest, TheThreadCodePageOverridesTheProcessOneForThatThreadOnly) {
  ASSERT_TRUE(SetProcessAnsiCodePage(1252));
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetThreadAnsiCodePage(), 1252u);
  ASSERT_TRUE(SetThreadAnsiCodePage(CP_UTF8));
  EXPECT_EQ(GetACP(), 1252u);
  // The same letter takes two bytes through the thread's UTF-8 page and one byte through the
  // process's 1252.
  EXPECT_EQ(ToNarrow(CP_THREAD_ACP, u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(ToNarrow(CP_ACP, u"\u00E9"), "\xE9");

  // Neither worker reads its page until both have passed the point of setting it. Without this, b
  // could finish before a sets 932, and a setting that leaked between threads would go unseen.
  std::latch bothSet(2);
  std::string seenA, seenB;
  UINT pageA = 0, pageB = 0;
  auto worker = [&bothSet](UINT codePage, UINT* page, std::string* seen) {
    // The main thread's override is UTF-8 at this point, so 1252 also shows that an override is
    // not inherited by a new thread.
    EXPECT_EQ(GetThreadAnsiCodePage(), 1252u);  // a new thread follows the process
    if (codePage != 0) {
      EXPECT_TRUE(SetThreadAnsiCodePage(codePage));
    }
    bothSet.arrive_and_wait();
    *page = GetThreadAnsiCodePage();
    *seen = ToNarrow(CP_THREAD_ACP, u"\u65E5").value_or("<failed>");
  };
  // Worker a overrides the page with 932, while 0 makes b skip the call and keep following the
  // process. The joins below must come before the results are read.
  std::thread a(worker, 932u, &pageA, &seenA);
  std::thread b(worker, 0u, &pageB, &seenB);
  a.join();
  b.join();
  EXPECT_EQ(pageA, 932u);
  EXPECT_EQ(seenA, "\x93\xFA");
  EXPECT_EQ(pageB, 1252u);
  EXPECT_EQ(seenB, "?");
  EXPECT_EQ(GetThreadAnsiCodePage(), static_cast<UINT>(CP_UTF8));

  // Back to following the process, which may change under it.
  ASSERT_TRUE(SetThreadAnsiCodePage(0));
  // With the override gone, a later change of the process page shows through to this thread at
  // once.
  ASSERT_TRUE(SetProcessAnsiCodePage(932));
  EXPECT_EQ(GetThreadAnsiCodePage(), 932u);
}

TEST_F(CodePageTest, UnsupportedCodePagesAreRefusedAndChangeNothing) {
  // The two pages are set to different supported values, so the final checks can tell if a refused
  // call altered either one.
  ASSERT_TRUE(SetProcessAnsiCodePage(1252));
  ASSERT_TRUE(SetThreadAnsiCodePage(932));
  for (UINT codePage : {437u, CP_OEMCP, CP_THREAD_ACP}) {
    SCOPED_TRACE(codePage);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetProcessAnsiCodePage(codePage));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetThreadAnsiCodePage(codePage));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // CP_ACP is 0, which is refused for the process but tells a thread to follow the process. It
  // therefore cannot join the loop, where both setters must fail.
  EXPECT_FALSE(SetProcessAnsiCodePage(CP_ACP));
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetThreadAnsiCodePage(), 932u);
}

// The environment is read when the library loads, so each case runs in a new process.
class CodePageStartupTest : public ::testing::Test {
 protected:
  // The "threadsafe" style starts the test program afresh for the child. A plain fork would keep
  // the code page the parent had already loaded.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CodePageStartupTest, TheProcessCodePageFollowsTheLocaleCharset) {
  // A null entry means the variable is unset. LC_ALL comes before LC_CTYPE, and that before LANG.
  // The charset suffix alone is not enough: a locale that is not installed yields 1252 even though
  // its name ends in UTF-8.
  struct Row {
    const char* name;
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    UINT expected;
  } rows[] = {
      {"C locale", "C", nullptr, nullptr, 1252},
      {"UTF-8 locale", "C.UTF-8", nullptr, nullptr, CP_UTF8},
      {"LC_CTYPE when LC_ALL is unset", nullptr, "C.UTF-8", "C", CP_UTF8},
      {"LANG alone", nullptr, nullptr, "C.UTF-8", CP_UTF8},
      {"LC_ALL wins", "C", "C.UTF-8", "C.UTF-8", 1252},
      {"locale not installed", "xx_NOWHERE.UTF-8", nullptr, nullptr, 1252},
      {"nothing set", nullptr, nullptr, nullptr, 1252},
  };
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  // The values are copied because setenv may invalidate the pointer getenv returned. An empty
  // optional records that the variable was unset, which differs from being set to an empty string.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value;
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The order must match names, since both arrays are walked with the same index.
    const char* values[] = {row.lcAll, row.lcCtype, row.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    // The child reports through its exit code: 0 only if the process page and the thread page both
    // match. It reruns this body up to here, but its setenv calls come after the library has
    // loaded and cannot change the result.
    EXPECT_EXIT(std::exit(GetACP() == row.expected && GetThreadAnsiCodePage() == row.expected ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace
