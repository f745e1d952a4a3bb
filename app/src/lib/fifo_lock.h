#pragma once
// A mutex that serves its waiters in the order they arrived, so a caller that
// queued second is never overtaken by one that came later. Meets the
// Lockable requirements: use it with std::unique_lock or std::lock_guard.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quelvo::app {

class FifoLock {
 public:
  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // Takes a ticket and waits until it is served.
  void lock();
  // Takes the lock only when it is free and nobody is queued for it.
  bool try_lock();
  void unlock();

  // Callers queued behind the holder (tests watch the queue form).
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;  // guarded by mu_
  std::uint64_t serving_ = 0;      // guarded by mu_: the ticket that holds the lock
};

}  // namespace quelvo::app
