#pragma once
// The application's asynchronous runtime: a fixed pool of worker threads that
// runs command tasks and timer-free background work. Tasks run in any order;
// anything may run concurrently with anything else.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quelvo::app {

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 4);
  // Runs what was queued, then joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `task`; it runs on a worker thread. A task must not throw: one
  // that does is caught and dropped so the worker survives.
  void spawn(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> workers_;
};

}  // namespace quelvo::app
