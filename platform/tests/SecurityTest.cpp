// User tokens, the token each thread runs under, and the thread's last error.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "platform/FaultInjection.h"
#include "platform/security/Security.h"

namespace {

using platform::faults::Call;

std::u16string NameOf(HANDLE token) {
  LPCWSTR name = GetTokenUserName(token);
  return name == nullptr ? u"<none>" : std::u16string(name);
}

// The fixture owns both handles. A test that closes one itself has to null the member, or TearDown
// closes the same value a second time.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = CreateUserToken(u"alice");
    bob_ = CreateUserToken(u"bob");
    ASSERT_NE(alice_, nullptr);
    ASSERT_NE(bob_, nullptr);
  }
  void TearDown() override {
    // Armed failures go first, so that one left over from a test that stopped early cannot hit the
    // token reset on the next line.
    platform::faults::ClearFailures();
    // Tests share the main thread, so a token left set would carry over into the next test. It is
    // put back before the handles are closed because a token closed in use stays with its thread.
    SetThreadToken(nullptr, nullptr);
    if (alice_ != nullptr) CloseHandle(alice_);
    if (bob_ != nullptr) CloseHandle(bob_);
  }

  HANDLE alice_ = nullptr;
  HANDLE bob_ = nullptr;
};

TEST_F(SecurityTest, TokensCarryTheirUsersAndNeedANonEmptyName) {
  EXPECT_NE(alice_, bob_);
  EXPECT_EQ(NameOf(alice_), u"alice");
  EXPECT_EQ(NameOf(bob_), u"bob");
  for (LPCWSTR name : {static_cast<LPCWSTR>(nullptr), u""}) {
    // Clearing the last error first proves that the code read below comes from this call and not
    // from the previous round.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateUserToken(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(SecurityTest, TheThreadRunsUnderTheTokenSetUntilItIsPutBack) {
  EXPECT_EQ(GetCallerToken(), nullptr);
  ASSERT_TRUE(SetThreadToken(nullptr, alice_));
  EXPECT_EQ(GetCallerToken(), alice_);

  HANDLE self = GetCurrentThread();
  // The first argument points to a thread handle. A null pointer means the calling thread, and so
  // does a pointer to the pseudo-handle from GetCurrentThread.
  ASSERT_TRUE(SetThreadToken(&self, bob_));
  EXPECT_EQ(GetCallerToken(), bob_);

  ASSERT_TRUE(SetThreadToken(&self, nullptr));
  EXPECT_EQ(GetCallerToken(), nullptr);
}

TEST_F(SecurityTest, SuccessLeavesTheLastErrorAlone) {
  // A non-zero marker is needed here: a successful call that wrote ERROR_SUCCESS would go
  // unnoticed if the last error were already 0.
  SetLastError(ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetThreadToken(nullptr, alice_));
  ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SecurityTest, InvalidHandlesFailAndLeaveTheThreadsTokenAsItWas) {
  HANDLE closed = CreateUserToken(u"carol");
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE otherThread = reinterpret_cast<HANDLE>(0x7777);
  HANDLE nullThread = nullptr;
  // Each row spoils the thread or the token. A null thread pointer is valid, but a pointer to a
  // null handle is refused, and a null token does not excuse a bad thread.
  struct Row {
    const char* name;
    PHANDLE thread;
    HANDLE token;
  } rows[] = {
      {"closed token", nullptr, closed},
      {"made-up token", nullptr, reinterpret_cast<HANDLE>(0x1001)},
      {"thread pseudo-handle as token", nullptr, GetCurrentThread()},
      {"another thread", &otherThread, bob_},
      {"a token as the thread", &alice_, bob_},
      {"null thread handle", &nullThread, bob_},
      {"another thread, null token", &otherThread, nullptr},
  };
  // With alice already set, a failing call that cleared or replaced the token before its checks
  // would be caught in the loop.
  ASSERT_TRUE(SetThreadToken(nullptr, alice_));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetThreadToken(row.thread, row.token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetCallerToken(), alice_);
  }

  for (HANDLE handle : {closed, static_cast<HANDLE>(nullptr), otherThread}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(GetTokenUserName(closed), nullptr);
}

TEST_F(SecurityTest, ClosedHandleValuesAreNotReused) {
  HANDLE first = CreateUserToken(u"carol");
  ASSERT_TRUE(CloseHandle(first));
  HANDLE second = CreateUserToken(u"dave");
  // If the value came back, the stale handle in first would name dave's token and the call below
  // would succeed under the wrong user.
  EXPECT_NE(second, first);
  EXPECT_FALSE(SetThreadToken(nullptr, first));
  CloseHandle(second);
}

// The platform keeps a token alive while a thread uses it: the thread keeps its identity
// and can still read its user name, but the handle cannot be set again.
TEST_F(SecurityTest, ATokenClosedWhileInUseStaysWithTheThreadUsingIt) {
  ASSERT_TRUE(SetThreadToken(nullptr, alice_));
  HANDLE closed = alice_;
  ASSERT_TRUE(CloseHandle(alice_));
  // Nulling the member keeps TearDown from closing the handle again; the local copy still holds
  // the value for the checks.
  alice_ = nullptr;

  EXPECT_EQ(GetCallerToken(), closed);
  EXPECT_EQ(NameOf(GetCallerToken()), u"alice");
  // The answer depends on who asks: this thread still runs under the token and gets "alice", while
  // a thread that does not use it gets null for the same value.
  std::thread([closed] { EXPECT_EQ(GetTokenUserName(closed), nullptr); }).join();

  EXPECT_FALSE(SetThreadToken(nullptr, closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetCallerToken(), closed);

  // Giving up the last use ends the token, so the name lookup now fails on this thread as well.
  ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
  EXPECT_EQ(GetTokenUserName(closed), nullptr);
}

TEST_F(SecurityTest, EachThreadHasItsOwnTokenAndLastError) {
  ASSERT_TRUE(SetThreadToken(nullptr, alice_));
  SetLastError(ERROR_ACCESS_DENIED);
  // Neither worker reads back until both have written. With storage shared between threads, one
  // worker would then see the other's token or error.
  std::latch bothSet(2);
  auto worker = [&bothSet](HANDLE token, DWORD error, HANDLE* seen, DWORD* seenError) {
    EXPECT_EQ(GetCallerToken(), nullptr);  // a new thread starts on its own identity
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(SetThreadToken(nullptr, token));
    SetLastError(error);
    bothSet.arrive_and_wait();
    *seen = GetCallerToken();
    *seenError = GetLastError();
  };
  HANDLE seenA = nullptr, seenB = nullptr;
  DWORD errorA = 0, errorB = 0;
  std::thread a(worker, bob_, ERROR_NOT_FOUND, &seenA, &errorA);
  std::thread b(worker, nullptr, ERROR_INVALID_PARAMETER, &seenB, &errorB);
  // The joins come before the reads of seenA to errorB, which the workers write without a lock.
  a.join();
  b.join();
  EXPECT_EQ(seenA, bob_);
  EXPECT_EQ(errorA, ERROR_NOT_FOUND);
  EXPECT_EQ(seenB, nullptr);
  EXPECT_EQ(errorB, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetCallerToken(), alice_);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SecurityTest, AThreadEndingUnderAClosedTokenReleasesIt) {
  HANDLE carol = CreateUserToken(u"carol");
  // The two latches fix the order: the worker sets the token, the main thread closes it, the
  // worker reads the name. A close that came first would make SetThreadToken fail.
  std::latch set(1), closed(1);
  std::thread worker([&] {
    EXPECT_TRUE(SetThreadToken(nullptr, carol));
    set.count_down();
    closed.wait();
    // The worker ends without putting its token back, so the end of the thread is what has to
    // release it.
    EXPECT_EQ(NameOf(carol), u"carol");
  });
  set.wait();
  EXPECT_TRUE(CloseHandle(carol));
  closed.count_down();
  worker.join();  // the leak checker of the sanitizer build sees the record go
}

TEST_F(SecurityTest, AnArmedFailureGivesItsCodeAndChangesNothing) {
  struct Row {
    const char* name;
    LONG code;
  } rows[] = {{"access denied", static_cast<LONG>(ERROR_ACCESS_DENIED)},
              {"failure without an error code", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counting starts here, so in each round the call with alice passes, the one with bob fails
    // and the one with null passes again.
    platform::faults::FailNthCall(Call::SetThreadToken, 2, row.code);
    // This value differs from both row codes, so the row with code 0 shows that the last error is
    // overwritten with 0 and not just left alone.
    SetLastError(ERROR_NOT_FOUND);
    EXPECT_TRUE(SetThreadToken(nullptr, alice_));
    EXPECT_FALSE(SetThreadToken(nullptr, bob_));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.code));
    EXPECT_EQ(GetCallerToken(), alice_);
    EXPECT_TRUE(SetThreadToken(nullptr, nullptr));
  }
}

}  // namespace
