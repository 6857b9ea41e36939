// Apartments: per-thread join counts, changed-mode refusals and unbalanced leaving.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/FaultInjection.h"
#include "platform/com/Com.h"

namespace {

// The values CoGetApartmentKindForTesting must report for the calling thread; kNone holds before
// the first successful join and again once every counted join has been left.
constexpr int kNone = 0;
constexpr int kMta = 1;
constexpr int kSta = 2;

// Runs `body` on a thread of its own, so that every case starts outside any apartment
// and leaves nothing behind on the test thread.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  // Joining before the return lets a body capture the caller's locals by reference, as the table
  // test does with its row.
  thread.join();
}

// The count starts at 99, which no case expects, so a query that never writes it fails even where
// zero joins are expected.
void ExpectApartment(int kind, ULONG joins) {
  ULONG count = 99;
  EXPECT_EQ(CoGetApartmentKindForTesting(&count), kind);
  EXPECT_EQ(count, joins);
}

enum class Op { JoinMta, JoinSta, Leave };

struct Step {
  Op op;
  HRESULT expected;  // for joins
  int kind;          // afterwards
  ULONG joins;       // afterwards
};

struct Row {
  const char* name;
  std::vector<Step> steps;
};

// A refused join must not be counted. In the second row the single-threaded joins reach 2, the
// refusals in between leave the count alone, and two leaves are enough to end at kNone. One leave
// is not: with a join still held, the other kind is refused again.
TEST(ApartmentTest, JoinsAreCountedPerKindAndTheOtherKindIsRefused) {
  const Row rows[] = {
      {"multithreaded, joined twice, left twice",
       {{Op::JoinMta, S_OK, kMta, 1},
        {Op::JoinMta, S_FALSE, kMta, 2},
        {Op::Leave, S_OK, kMta, 1},
        {Op::Leave, S_OK, kNone, 0}}},
      {"a single-threaded thread asking for the multithreaded apartment",
       {{Op::JoinSta, S_OK, kSta, 1},
        {Op::JoinMta, RPC_E_CHANGED_MODE, kSta, 1},
        {Op::JoinSta, S_FALSE, kSta, 2},
        {Op::Leave, S_OK, kSta, 1},
        {Op::JoinMta, RPC_E_CHANGED_MODE, kSta, 1},
        {Op::Leave, S_OK, kNone, 0}}},
      {"a multithreaded thread asking for a single-threaded apartment",
       {{Op::JoinMta, S_OK, kMta, 1},
        {Op::JoinSta, RPC_E_CHANGED_MODE, kMta, 1},
        {Op::Leave, S_OK, kNone, 0}}},
      {"leaving too often does nothing, and the thread may then change its kind",
       {{Op::Leave, S_OK, kNone, 0},
        {Op::JoinMta, S_OK, kMta, 1},
        {Op::Leave, S_OK, kNone, 0},
        {Op::Leave, S_OK, kNone, 0},
        {Op::JoinSta, S_OK, kSta, 1},
        {Op::Leave, S_OK, kNone, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OnFreshThread([&] {
      ExpectApartment(kNone, 0);
      for (size_t i = 0; i < row.steps.size(); ++i) {
        // The step index tells apart failures that come from the same line in different steps.
        SCOPED_TRACE(i);
        const Step& step = row.steps[i];
        switch (step.op) {
          case Op::JoinMta:
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), step.expected);
            break;
          case Op::JoinSta:
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), step.expected);
            break;
          case Op::Leave:
            // CoUninitialize returns nothing, so the expected result in a Leave step is filler;
            // the check below the switch judges the step.
            CoUninitialize();
            break;
        }
        ExpectApartment(step.kind, step.joins);
      }
    });
  }
}

TEST(ApartmentTest, EachThreadHasAnApartmentOfItsOwn) {
  OnFreshThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    OnFreshThread([] {
      ExpectApartment(kNone, 0);
      // S_OK here, rather than RPC_E_CHANGED_MODE, shows that the outer thread's single-threaded
      // apartment does not bind this one.
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      CoUninitialize();
    });
    // The inner thread's join and leave must not have touched this thread's count.
    ExpectApartment(kSta, 1);
    CoUninitialize();
  });
}

TEST(ApartmentTest, BadArgumentsAndArmedFailuresLeaveTheApartmentAlone) {
  OnFreshThread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
    ExpectApartment(kNone, 0);
    // The tuning flags of the real platform are accepted.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | 0x4 | 0x8), S_OK);
    // The thread is already joined once, so an unhindered call would return S_FALSE and raise the
    // count to 2. The count of 1 checked below shows that the armed failure changes nothing.
    platform::faults::FailNthCall(platform::faults::Call::CoInitializeEx, 1, E_OUTOFMEMORY);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
    platform::faults::ClearFailures();
    ExpectApartment(kMta, 1);
    CoUninitialize();
    // The count pointer is optional; the kind comes back without it.
    EXPECT_EQ(CoGetApartmentKindForTesting(nullptr), kNone);
  });
}

}  // namespace
