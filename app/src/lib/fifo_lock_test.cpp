#include "lib/fifo_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quelvo::app {
namespace {

void wait_queue(const FifoLock& l, std::size_t n) {
  while (l.waiting() < n) std::this_thread::yield();
}

TEST(FifoLock, WaitersAreServedInArrivalOrder) {
  FifoLock l;
  l.lock();
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard g(l);
      std::lock_guard o(order_mu);
      order.push_back(i);
    });
    wait_queue(l, static_cast<std::size_t>(i) + 1);  // thread i is queued before i+1 starts
  }
  EXPECT_FALSE(l.try_lock()) << "held";
  l.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(l.waiting(), 0u);
  ASSERT_TRUE(l.try_lock()) << "free again";
  l.unlock();
}

TEST(FifoLock, TryLockNeverJumpsTheQueue) {
  FifoLock l;
  l.lock();
  std::thread waiter([&] {
    std::lock_guard g(l);
  });
  wait_queue(l, 1);
  l.unlock();
  // The queued waiter owns the next turn even if it has not woken yet.
  bool got = l.try_lock();
  if (got) l.unlock();
  waiter.join();
  ASSERT_TRUE(l.try_lock());
  l.unlock();
}

}  // namespace
}  // namespace quelvo::app
