/*
 * Owns one child through its pidfd, from the start gate to the collected exit status. release
 * opens the gate and learns whether the exec worked; wait and try_wait reap the child and store
 * the result in exit_, which later calls answer from. Dropping or overwriting a Process whose exit
 * is not yet known kills the child and waits for it.
 */
#include <quelvo/platform/process/process.h>

#include "exec_report.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quelvo::platform::process {

namespace {

int pidfd_send(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The waits ask for WEXITED alone, so what is not CLD_EXITED is a death by signal, with or without
// a core dump.
ExitStatus from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signaled(info.si_status);
}

}  // namespace

Process::Process(pid_t pid, UniqueFd pidfd, UniqueFd gate, UniqueFd exec_status) noexcept
    : pid_(pid), pidfd_(std::move(pidfd)), gate_(std::move(gate)), exec_status_(std::move(exec_status)) {}

// The source is left with pid_ -1, so its destructor does not kill the child that moved here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      gate_(std::move(other.gate_)),
      exec_status_(std::move(other.exec_status_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    gate_ = std::move(other.gate_);
    exec_status_ = std::move(other.exec_status_);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

Process::~Process() { reset(); }

void Process::reset() noexcept {
  if (pid_ > 0 && !exit_) {
    // Closing the gate first lets a gated child leave without running anything.
    gate_.reset();
    pidfd_send(pidfd_.get(), SIGKILL);
    (void)wait();
  }
  gate_.reset();
  exec_status_.reset();
  pidfd_.reset();
  pid_ = -1;
  exit_.reset();
}

// The gate byte has to go first: a gated child execs only after it, so reading the status pipe
// earlier would block. A second call finds both descriptors closed and succeeds at once.
Result<void, SysError> Process::release() {
  if (gate_.valid()) {
    char go = 'G';
    ssize_t n;
    do n = ::write(gate_.get(), &go, 1);
    while (n < 0 && errno == EINTR);
    gate_.reset();
  }
  if (!exec_status_.valid()) return {};
  if (auto report = detail::read_exec_report(exec_status_.get()); report) {
    exec_status_.reset();
    (void)wait();
    return fail(SysError{detail::exec_stage_name(report->stage), report->code});
  }
  exec_status_.reset();
  return {};
}

std::optional<ExitStatus> Process::try_wait() {
  if (exit_ || pid_ <= 0) return exit_;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0)
    return std::nullopt;
  // With WNOHANG, waitid also returns 0 when the child still runs; si_pid then stays 0.
  if (info.si_pid == 0) return std::nullopt;
  exit_ = from_siginfo(info);
  return exit_;
}

Result<ExitStatus, SysError> Process::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return fail(SysError{"waitid", ECHILD});
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return fail(last_error("waitid"));
  }
  exit_ = from_siginfo(info);
  return *exit_;
}

Result<void, SysError> Process::signal(int sig) {
  if (pid_ <= 0 || exit_) return fail(SysError{"pidfd_send_signal", ESRCH});
  if (pidfd_send(pidfd_.get(), sig) != 0) return fail(last_error("pidfd_send_signal"));
  return {};
}

}  // namespace quelvo::platform::process
