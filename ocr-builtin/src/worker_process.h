#pragma once
// The Node.js worker that runs the models: one child process with a pipe
// each way. Every exchange has a deadline; a worker that misses it, dies or
// answers garbage is killed and reported, never waited for.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/platform/process/process.h"

namespace quelvo::ocr_builtin {

struct Tensor {
  std::vector<std::int64_t> dims;
  std::vector<float> data;
  double worker_ms = 0;  // an output's own run inside the runtime, when the worker says
};

struct Answer {
  std::vector<Tensor> outputs;  // one for each input, in their order
  double worker_ms = 0;         // from the whole request read to its last output
};

// `name` as the shell would find it (a name with a slash as it stands), or
// none when no executable file answers to it.
std::optional<std::string> find_in_path(const std::string& name);

struct StartFailure {
  std::string message;
  std::string model;  // "det" or "rec" when the runtime refused that model
  bool timed_out = false;
};

class WorkerProcess {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Starts `argv` (argv[0] looked up in PATH) with `env_add` added to the
  // environment of the child only, and waits for its ready line.
  static Result<std::unique_ptr<WorkerProcess>, StartFailure> start(const std::vector<std::string>& argv,
                                                                    const std::vector<std::string>& env_add,
                                                                    Deadline deadline);
  ~WorkerProcess();

  // Runs one model on each input (the worker may run them side by side);
  // "timeout" when the deadline passed (the worker is then stopped),
  // otherwise the worker's or the pipe's words. With `keep`, only those
  // entries of each output's last axis come back, in that order.
  Result<Answer, std::string> run(const std::string& model, const std::vector<Tensor>& inputs, Deadline deadline,
                                  const std::vector<std::uint32_t>* keep = nullptr);
  bool alive() const { return child_.valid(); }

 private:
  WorkerProcess() = default;
  void stop();
  Result<std::string, std::string> read_line(Deadline deadline);
  Result<void, std::string> read_exact(char* out, std::size_t n, Deadline deadline);
  Result<void, std::string> write_all(const char* data, std::size_t n, Deadline deadline);

  platform::process::Process child_;
  int in_ = -1;   // the child's stdin
  int out_ = -1;  // the child's stdout
  std::string buffered_;
};

}  // namespace quelvo::ocr_builtin
