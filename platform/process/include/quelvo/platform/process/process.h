#pragma once
// A started child, held through its pidfd: polls, reaps and signals go
// through the pidfd, so a recycled process id is never touched.

#include <quelvo/platform/process/fd.h>

#include <sys/types.h>

#include <optional>

namespace quelvo::platform::process {

struct SpawnRequest;

struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  int value = 0;  // exit code, or signal number

  static ExitStatus exited(int code) { return {Kind::exited, code}; }
  static ExitStatus signaled(int sig) { return {Kind::signaled, sig}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Made by spawn() only.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still unreaped is killed (SIGKILL) and reaped: nothing outlives
  // its handle by accident.
  ~Process();

  bool valid() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  // Readable once the child has ended.
  int pidfd() const noexcept { return pidfd_.get(); }
  // True while the child waits at its start gate.
  bool gated() const noexcept { return gate_.valid(); }

  // Opens the start gate of a gated child and waits until its program is
  // running; answers the reason when the program could not be started (the
  // child is then reaped). A child without a gate answers success.
  Result<void, SysError> release();

  // Non-blocking; the first answer that reports an end is kept.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus, SysError> wait();
  // Sends `sig` through the pidfd. After the child was reaped: ESRCH.
  Result<void, SysError> signal(int sig);

 private:
  friend Result<Process, SysError> spawn(const SpawnRequest& request);
  Process(pid_t pid, UniqueFd pidfd, UniqueFd gate, UniqueFd exec_status) noexcept;
  void reset() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd gate_;
  UniqueFd exec_status_;
  std::optional<ExitStatus> exit_;
};

}  // namespace quelvo::platform::process
