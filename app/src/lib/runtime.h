#pragma once
// The application's asynchronous runtime: a fixed pool of worker threads that
// runs command tasks and timer-free background work, and beside it a blocking
// pool for work that waits on the credential store, files, SQLite or the
// network, so such waits never take a worker. Tasks run in any order;
// anything may run concurrently with anything else.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelvo::app {

class Runtime {
 public:
  // The blocking pool grows on demand to at most this many threads; a
  // thread idle for `blocking_idle` ends.
  static constexpr std::size_t kBlockingThreads = 64;
  static constexpr std::chrono::seconds kBlockingIdle{10};

  explicit Runtime(std::size_t workers = 4, std::size_t blocking_threads = kBlockingThreads,
                   std::chrono::milliseconds blocking_idle = kBlockingIdle);
  // Runs what was queued, then joins the workers and the blocking threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `task`; it runs on a worker thread. A task must not throw: one
  // that does is caught and dropped so the worker survives.
  void spawn(std::function<void()> task);

  // Queues `task` for the blocking pool: an idle blocking thread takes it, or
  // a new one starts while fewer than the bound run; otherwise it waits its
  // turn. When no blocking thread runs and none can be started, the tasks
  // waiting run on the calling thread before this returns, so none is left
  // unanswered. The same rule on throwing as spawn.
  void spawn_blocking(std::function<void()> task);

  // How a blocking thread is started: it runs `body`, or the answer says why
  // it could not be started. Tests put one that refuses.
  using BlockingThreadStart = std::function<std::optional<std::string>(std::function<void()> body)>;
  void set_blocking_thread_start(BlockingThreadStart start);

  // Whether the calling thread is one of this runtime's blocking threads. A
  // task already there runs blocking work it would wait for inline: queued
  // behind itself, it could wait for ever on a pool that it and its like fill.
  bool on_blocking_thread() const;

  // Blocking threads alive now (tests).
  std::size_t blocking_threads() const;

 private:
  void work();
  void blocking_work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> workers_;

  mutable std::mutex blocking_mu_;
  std::condition_variable blocking_cv_;
  std::condition_variable blocking_done_cv_;
  std::deque<std::function<void()>> blocking_queue_;  // guarded by blocking_mu_
  std::size_t blocking_alive_ = 0;                    // guarded by blocking_mu_
  std::size_t blocking_idle_ = 0;                     // guarded by blocking_mu_
  bool blocking_stopping_ = false;                    // guarded by blocking_mu_
  std::size_t blocking_max_;
  std::chrono::milliseconds blocking_idle_time_;
  BlockingThreadStart start_thread_;  // guarded by blocking_mu_
};

}  // namespace quelvo::app
