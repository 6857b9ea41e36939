// The result codes that callers compare against documented values.
#include <gtest/gtest.h>

#include "platform/com/HResult.h"
#include "platform/com/Interlocked.h"

namespace {

// Checks the mapping of Win32 errors to HRESULTs, the SUCCEEDED and FAILED macros and the
// Interlocked functions against fixed expected values. The mapping is table-driven; the
// Interlocked checks share one counter, so each expects what the previous calls left.
struct Win32Row {
  const char* name;
  DWORD error;
  std::uint32_t expected;
};

TEST(HResultTest, Win32ErrorsMapToTheirDocumentedHResults) {
  const Win32Row rows[] = {
      {"success stays success", ERROR_SUCCESS, 0},
      {"print cancelled", ERROR_PRINT_CANCELLED, 0x8007003F},
      {"restart required", ERROR_PRINT_JOB_RESTART_REQUIRED, 0x80070BCC},
      {"not found", ERROR_NOT_FOUND, 0x80070490},
      {"write fault", ERROR_WRITE_FAULT, 0x8007001D},
      {"invalid printer name", ERROR_INVALID_PRINTER_NAME, 0x80070709},
      {"invalid handle", ERROR_INVALID_HANDLE, 0x80070006},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // HRESULT is signed, so the cast lets codes with the top bit set match unsigned literals:
    // 0x490 for ERROR_NOT_FOUND becomes 0x80070490.
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(row.error)), row.expected);
  }
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), E_OUTOFMEMORY);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
}

TEST(HResultTest, SuccessIsNonNegative) {
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(SUCCEEDED(S_PT_CONFLICT_RESOLVED));
  EXPECT_TRUE(FAILED(E_PRINTTICKET_FORMAT));
  EXPECT_TRUE(FAILED(E_UNEXPECTED));
}

TEST(InterlockedTest, OperationsReturnTheDocumentedValues) {
  LONG value = 0;
  EXPECT_EQ(InterlockedIncrement(&value), 1);
  EXPECT_EQ(InterlockedIncrement(&value), 2);
  EXPECT_EQ(InterlockedDecrement(&value), 1);
  // Both outcomes return the value held before the call, so the check of value that follows is
  // what shows whether 7 was stored.
  EXPECT_EQ(InterlockedCompareExchange(&value, 7, 0), 1);  // no match: unchanged
  EXPECT_EQ(value, 1);
  EXPECT_EQ(InterlockedCompareExchange(&value, 7, 1), 1);  // match: stored
  EXPECT_EQ(value, 7);
}

}  // namespace
