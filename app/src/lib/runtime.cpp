#include "lib/runtime.h"

#include <quelvo/base/log.h>

#include <exception>

namespace quelvo::app {

namespace {

// The runtime whose blocking pool runs the current thread, if any.
thread_local const Runtime* t_blocking_owner = nullptr;

// An exception leaving a thread's function would call std::terminate, so every task runs through
// here.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error("quelvo_app_ui_lib", "runtime task failed: {}", e.what());
  } catch (...) {
    log::error("quelvo_app_ui_lib", "runtime task failed");
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, std::chrono::milliseconds blocking_idle)
    : blocking_max_(blocking_threads == 0 ? 1 : blocking_threads), blocking_idle_time_(blocking_idle) {
  start_thread_ = [](std::function<void()> body) -> std::optional<std::string> {
    try {
      std::thread(std::move(body)).detach();
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
  {
    // Set under the lock so that a worker between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  // Blocking threads are detached; wait until the last one has left.
  std::unique_lock lock(blocking_mu_);
  blocking_stopping_ = true;
  blocking_cv_.notify_all();
  blocking_done_cv_.wait(lock, [this] { return blocking_alive_ == 0; });
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Runtime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a worker; it leaves only once the queue is empty.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(task);
  }
}

void Runtime::spawn_blocking(std::function<void()> task) {
  std::unique_lock lock(blocking_mu_);
  blocking_queue_.push_back(std::move(task));
  // An idle thread not yet claimed by an earlier task takes this one.
  if (blocking_idle_ >= blocking_queue_.size()) {
    blocking_cv_.notify_one();
    return;
  }
  if (blocking_alive_ >= blocking_max_) return;  // a running thread takes it in its turn
  ++blocking_alive_;
  auto refused = start_thread_([this] { blocking_work(); });
  if (!refused) return;
  --blocking_alive_;
  if (blocking_alive_ > 0) {
    // A running thread leaves only with the queue empty: it takes this one.
    log::error("quelvo_app_ui_lib", "blocking pool: thread not started ({}); the task waits its turn", *refused);
    blocking_cv_.notify_one();
    return;
  }
  // No thread runs and none can start: nothing would ever take the queue,
  // and its waiters would wait for ever. It runs here instead.
  log::error("quelvo_app_ui_lib", "blocking pool: no thread could be started ({}); the waiting tasks run on the "
             "calling thread", *refused);
  std::deque<std::function<void()>> stranded;
  stranded.swap(blocking_queue_);
  lock.unlock();
  for (auto& t : stranded) run_guarded(t);
}

void Runtime::set_blocking_thread_start(BlockingThreadStart start) {
  std::lock_guard lock(blocking_mu_);
  start_thread_ = std::move(start);
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(blocking_mu_);
  return blocking_alive_;
}

bool Runtime::on_blocking_thread() const { return t_blocking_owner == this; }

void Runtime::blocking_work() {
  t_blocking_owner = this;
  std::unique_lock lock(blocking_mu_);
  for (;;) {
    if (blocking_queue_.empty()) {
      if (blocking_stopping_) break;
      ++blocking_idle_;
      bool woke = blocking_cv_.wait_for(lock, blocking_idle_time_,
                                        [this] { return blocking_stopping_ || !blocking_queue_.empty(); });
      --blocking_idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    std::function<void()> task = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    run_guarded(task);
    // Destroys the captures while unlocked, since their destructors might call spawn_blocking and
    // deadlock.
    task = nullptr;
    lock.lock();
  }
  --blocking_alive_;
  if (blocking_alive_ == 0) blocking_done_cv_.notify_all();
}

}  // namespace quelvo::app
