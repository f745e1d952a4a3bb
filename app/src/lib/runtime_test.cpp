#include "lib/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quelvo::app {
namespace {

using namespace std::chrono_literals;

// Real-time waits here only let threads get going; no test passes or fails on a duration.
bool eventually(const std::function<bool()>& cond) {
  // Up to 5000 polls of 2 ms, so at least 10 seconds before giving up.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

TEST(BlockingPool, GrowsOnDemandUpToItsBoundAndQueuesTheRest) {
  // The 60 s idle time keeps finished threads alive, so the count is still 3 at the end.
  Runtime rt(1, 3, 60s);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 5; ++i)
    rt.spawn_blocking([&, gate] {
      ++started;
      gate.wait();
      ++done;
    });
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(rt.blocking_threads(), 3u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, 3) << "two tasks wait for a free thread past the bound";
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  EXPECT_EQ(rt.blocking_threads(), 3u);
}

TEST(BlockingPool, IdleThreadsEnd) {
  Runtime rt(1, 4, 20ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) rt.spawn_blocking([&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 4; }));
  EXPECT_TRUE(eventually([&] { return rt.blocking_threads() == 0; }));
  rt.spawn_blocking([&] { ++done; });  // a new thread after the old ones left
  EXPECT_TRUE(eventually([&] { return done == 5; }));
}

TEST(BlockingPool, BlockingWorkNeverTakesAWorker) {
  Runtime rt(1, 8, 60s);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // All four tasks stay blocked; the single worker must still run the spawned task.
  for (int i = 0; i < 4; ++i) rt.spawn_blocking([gate] { gate.wait(); });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

TEST(BlockingPool, ATaskThatThrowsLeavesThePoolWorking) {
  // With a bound of one, a thread lost to the exception would leave the second task waiting.
  Runtime rt(1, 1, 60s);
  rt.spawn_blocking([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  rt.spawn_blocking([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// No blocking thread runs and none can start: the task runs on the calling
// thread before the call returns, with any that waited before it. With a
// thread still running, it waits for that one.
TEST(BlockingPool, ATaskNoThreadCanTakeStillRuns) {
  Runtime rt(1, 4, 60s);
  std::atomic<bool> refuse{true};
  const auto real = [](std::function<void()> body) -> std::optional<std::string> {
    std::thread(std::move(body)).detach();
    return std::nullopt;
  };
  rt.set_blocking_thread_start([&refuse, real](std::function<void()> body) -> std::optional<std::string> {
    if (refuse) return std::string("Resource temporarily unavailable");
    return real(std::move(body));
  });
  std::thread::id ran_on;
  rt.spawn_blocking([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(rt.blocking_threads(), 0u);

  // One thread runs, held; a second cannot start.
  refuse = false;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> holding{false};
  rt.spawn_blocking([&, gate] {
    holding = true;
    gate.wait();
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  refuse = true;
  std::promise<std::thread::id> later;
  rt.spawn_blocking([&] { later.set_value(std::this_thread::get_id()); });
  release.set_value();
  EXPECT_NE(later.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quelvo::app
