// Which modules have switched off thread notifications.
#include <gtest/gtest.h>

#include "platform/module/Module.h"
#include "platform/security/Security.h"

namespace {

// Only the addresses matter: two globals give two distinct handles, and no real module is
// involved.
int gModuleA;
int gModuleB;

TEST(ModuleTest, DisablingThreadCallsIsRecordedPerModule) {
  HMODULE a = &gModuleA;
  HMODULE b = &gModuleB;
  EXPECT_FALSE(AreThreadLibraryCallsDisabled(a));
  EXPECT_TRUE(DisableThreadLibraryCalls(a));
  // A repeated call must succeed as well and leave the module disabled.
  EXPECT_TRUE(DisableThreadLibraryCalls(a));
  EXPECT_TRUE(AreThreadLibraryCallsDisabled(a));
  EXPECT_FALSE(AreThreadLibraryCallsDisabled(b));
}

TEST(ModuleTest, ANullModuleIsAnInvalidHandle) {
  // Cleared first, so that the code read below can only come from the failed call.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(DisableThreadLibraryCalls(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(AreThreadLibraryCallsDisabled(nullptr));
}

}  // namespace
