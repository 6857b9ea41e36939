// Failure switches: counting calls per operation, several armed failures, clearing.
#include <gtest/gtest.h>

#include "platform/FaultInjection.h"

namespace {

using platform::faults::Call;
using platform::faults::ShouldFail;

TEST(FaultInjectionTest, ArmedFailuresCountTheCallsOfTheirOwnOperation) {
  // Both counts start from the moment of arming, not from the previous failure: the second read
  // gives 11, the third gives 12, and the fourth passes.
  platform::faults::FailNthCall(Call::StreamRead, 2, 11);
  platform::faults::FailNthCall(Call::StreamRead, 3, 12);
  platform::faults::FailNthCall(Call::StreamWrite, 1, 21);
  platform::faults::FailNthCall(Call::StreamSeek, 0, 31);  // 0 arms nothing
  LONG code = 0;
  EXPECT_FALSE(ShouldFail(Call::StreamSeek, &code));
  EXPECT_FALSE(ShouldFail(Call::StreamRead, &code));
  EXPECT_TRUE(ShouldFail(Call::StreamRead, &code));
  EXPECT_EQ(code, 11);
  EXPECT_TRUE(ShouldFail(Call::StreamRead, &code));
  EXPECT_EQ(code, 12);
  EXPECT_FALSE(ShouldFail(Call::StreamRead, &code));
  // Five calls of other operations came before, yet this is still the first write, so it fails.
  EXPECT_TRUE(ShouldFail(Call::StreamWrite, &code));
  EXPECT_EQ(code, 21);

  platform::faults::FailNthCall(Call::StreamCommit, 1, 41);
  // The commit failure is still pending here, so clearing must also drop failures that never
  // fired.
  platform::faults::ClearFailures();
  EXPECT_FALSE(ShouldFail(Call::StreamCommit, &code));
}

}  // namespace
