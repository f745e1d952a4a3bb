#pragma once
// Pieces the plug-in's source files share and nobody else calls.

#include <quelvo/platform/process/fd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::node_runner {

// The last lines a bundle host wrote to its standard error, read on a thread
// of its own so a host that floods it costs a bounded buffer: what a host
// that died says about why (the runtime's out-of-memory report) is kept.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 20;
  static constexpr std::size_t kLineCap = 1024;

  // Reads `read_end` to its end; `label` names the host in the one line it
  // logs itself, when a write of the host's met a full disk. Without a
  // thread, the tail stays empty.
  static std::shared_ptr<StderrTail> start(platform::process::UniqueFd read_end, std::string label,
                                           const std::string& thread_name);
  // Waits at most `limit` for the end of the stream; the lines kept, oldest first.
  std::vector<std::string> lines(std::chrono::milliseconds limit);

 private:
  void run(platform::process::UniqueFd fd, const std::string& label);

  std::mutex mu_;
  std::condition_variable ended_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool done_ = false;              // guarded by mu_
};

// Whether a host's last lines say it ran out of memory (its runtime's report).
bool says_out_of_memory(const std::vector<std::string>& tail);

}  // namespace quelvo::node_runner
