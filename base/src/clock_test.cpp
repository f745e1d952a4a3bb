/*
 * Checks ManualClock in both its modes, and the real clock's wakeup across threads.
 */
#include "quelvo/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace quelvo {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AutoAdvanceMovesBothClocksBySleepsAndTimedOutWaits) {
  ManualClock clock(Clock::WallTime(1'000s));
  auto mono0 = clock.monotonic_ms();
  clock.sleep_for(60s);
  Signal never;
  EXPECT_FALSE(clock.wait(never, 5s));
  // 1000 s at the start, 60 s slept and 5 s waited in vain make 1065 s.
  EXPECT_EQ(clock.unix_seconds(), 1'065);
  EXPECT_EQ(clock.monotonic_ms() - mono0, 65'000);
}

TEST(ManualClock, RaisedSignalEndsWaitAtOnceAndIsConsumed) {
  ManualClock clock;
  Signal s;
  s.notify();
  auto before = clock.monotonic();
  EXPECT_TRUE(clock.wait(s, 60s));
  EXPECT_EQ(clock.monotonic(), before);
  // The first wait used the signal up, so this one runs out.
  EXPECT_FALSE(clock.wait(s, 1s));
}

TEST(ManualClock, WallClockChangeLeavesMonotonicAlone) {
  ManualClock clock(Clock::WallTime(5'000s));
  auto mono = clock.monotonic();
  // The wall clock may go back, even before 1970; deadlines rest on the monotonic one.
  clock.set_now(Clock::WallTime(-10s));
  EXPECT_EQ(clock.unix_ms(), 0) << "time before 1970 reads as 0";
  EXPECT_EQ(clock.monotonic(), mono);
}

TEST(ManualClock, BlockingModeWaitsForAnotherThreadToAdvance) {
  ManualClock clock(Clock::WallTime(0s), /*auto_advance=*/false);
  Signal s;
  std::thread mover([&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(2ms);
      clock.advance(1s);
    }
  });
  // The other thread adds 10 s in all, enough to pass the 3 s deadline.
  EXPECT_FALSE(clock.wait(s, 3s));
  EXPECT_GE(clock.unix_seconds(), 3);
  mover.join();
}

TEST(SystemClock, SignalFromAnotherThreadWakesWait) {
  Signal s;
  // Either order works: a notify before the wait leaves the flag raised.
  std::thread t([&] { s.notify(); });
  EXPECT_TRUE(system_clock().wait(s, 60s));
  t.join();
}

}  // namespace
}  // namespace quelvo
