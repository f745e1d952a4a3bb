/*
 * Hands out numbered tickets and serves them in order; the lock is free when next_ticket_ equals
 * serving_.
 */
#include "lib/fifo_lock.h"

namespace quelvo::app {

void FifoLock::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

bool FifoLock::try_lock() {
  std::lock_guard lock(mu_);
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

void FifoLock::unlock() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Wakes all waiters, since only the one whose ticket is now served can go on; notify_one might
  // pick another.
  cv_.notify_all();
}

std::size_t FifoLock::waiting() const {
  std::lock_guard lock(mu_);
  // With tickets 0, 1 and 2 taken and 0 served, 3 - 0 = 3, less the holder, leaves 2 waiting.
  const std::uint64_t queued = next_ticket_ - serving_;
  return queued == 0 ? 0 : static_cast<std::size_t>(queued - 1);
}

}  // namespace quelvo::app
