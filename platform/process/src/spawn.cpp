/*
 * Starts a program with the environment, descriptors, limits and folder asked for. spawn checks
 * the request and lays it out as a ChildPlan, fork_child clones the process, and the child goes
 * through run_child up to execve. Children that must die with their parent are forked on the
 * Spawner thread, others on the calling thread. A failing step is written to the status pipe as an
 * ExecReport, which Process::release reads; for an ungated start spawn calls release itself.
 */
#include <quelvo/platform/process/spawn.h>

#include "exec_report.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace quelvo::platform::process {

namespace detail {

// These names become the call field of the SysError from Process::release, where callers can
// compare them. The last return covers a number outside the enumerators.
std::string exec_stage_name(ExecStage stage) {
  switch (stage) {
    case ExecStage::pdeathsig: return "prctl(PR_SET_PDEATHSIG)";
    case ExecStage::setsid: return "setsid";
    case ExecStage::rlimit: return "setrlimit";
    case ExecStage::descriptors: return "dup3";
    case ExecStage::chdir: return "chdir";
    case ExecStage::execve: return "execve";
  }
  return "spawn";
}

// A report is two ints, gathered over several reads if need be. A successful exec closes the write
// end, so the read gives 0 bytes and the answer is empty; a read error or a cut-off report ends
// the same way.
std::optional<ExecReport> read_exec_report(int fd) {
  ExecReport report{};
  auto* p = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(fd, p + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof report) return report;
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::ExecReport;
using detail::ExecStage;

// Everything the child needs, laid out before the fork: after it the child
// may only make async-signal-safe calls (other threads may hold malloc's locks).
struct ChildPlan {
  const char* exe;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<FdMapping> fds;  // with /dev/null filled in for 0..2
  std::vector<ResourceLimit> limits;
  const char* cwd = nullptr;
  int gate_fd = -1;
  int status_fd = -1;
  int lowest_free = 3;  // first number above every target and source
  pid_t parent = 0;
  bool die_with_parent = true;
  bool new_session = false;
};

// The report is far below PIPE_BUF, so the pipe takes it in one piece. _exit skips the exit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void child_fail(int status_fd, ExecStage stage, int code) {
  ExecReport report{stage, code};
  ssize_t n;
  do n = ::write(status_fd, &report, sizeof report);
  while (n < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  int status_fd = plan.status_fd;
  // A parent that died before prctl took effect would trigger no signal, hence the getppid check
  // after it and not before.
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(status_fd, ExecStage::pdeathsig, errno);
    if (::getppid() != plan.parent) ::_exit(127);  // the parent is already gone
  }
  // Signals the parent ignores or blocks would stay so across exec.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  if (plan.new_session && ::setsid() < 0) child_fail(status_fd, ExecStage::setsid, errno);
  for (const auto& l : plan.limits) {
    struct rlimit r{l.soft, l.hard};
    if (::setrlimit(l.resource, &r) != 0) child_fail(status_fd, ExecStage::rlimit, errno);
  }

  // Move every source and our own two descriptors above all targets first, so
  // that placing one target never overwrites a source still needed.
  int base = plan.lowest_free;
  // F_DUPFD_CLOEXEC picks the lowest free number from base upward. With targets 40 and 41 the base
  // is at least 42, so no copy lands on a target.
  status_fd = ::fcntl(status_fd, F_DUPFD_CLOEXEC, base);
  if (status_fd < 0) ::_exit(127);
  int gate_fd = -1;
  if (plan.gate_fd >= 0) {
    gate_fd = ::fcntl(plan.gate_fd, F_DUPFD_CLOEXEC, base);
    if (gate_fd < 0) child_fail(status_fd, ExecStage::descriptors, errno);
  }
  // A fixed array, because the child may not allocate. spawn admits 250 mappings and adds at most
  // 3 for /dev/null, so 253 is the most that arrives.
  int moved[256];
  std::size_t count = plan.fds.size() < 256 ? plan.fds.size() : 256;
  for (std::size_t i = 0; i < count; ++i) {
    moved[i] = ::fcntl(plan.fds[i].parent_fd, F_DUPFD_CLOEXEC, base);
    if (moved[i] < 0) child_fail(status_fd, ExecStage::descriptors, errno);
  }
  int max_target = 2;
  for (std::size_t i = 0; i < count; ++i) {
    // Flags of 0 leave the target without close-on-exec, so it survives execve. dup3 refuses equal
    // numbers, but the sources now all lie above the targets.
    if (::dup3(moved[i], plan.fds[i].child_fd, 0) < 0) child_fail(status_fd, ExecStage::descriptors, errno);
    max_target = std::max(max_target, plan.fds[i].child_fd);
  }
  // With targets 0, 1, 2, 5, 40 and 41 this closes 3, 4 and 6 to 39.
  for (int fd = 0; fd <= max_target; ++fd) {
    bool listed = false;
    for (std::size_t i = 0; i < count; ++i) listed = listed || plan.fds[i].child_fd == fd;
    if (!listed) ::close(fd);
  }
  // Everything above the targets vanishes at exec; the status pipe stays open until then.
  if (::syscall(SYS_close_range, max_target + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    for (rlim_t fd = static_cast<rlim_t>(max_target) + 1; fd < nofile.rlim_cur; ++fd)
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }

  // This precedes execve, so a relative exe is looked up from cwd. It also precedes the gate, so a
  // bad folder is reported without waiting for release.
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(status_fd, ExecStage::chdir, errno);
  if (gate_fd >= 0) {
    char go = 0;
    ssize_t n;
    do n = ::read(gate_fd, &go, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);  // the parent gave up on this start
    ::close(gate_fd);
  }
  ::execve(plan.exe, plan.argv.data(), plan.envp.data());
  child_fail(status_fd, ExecStage::execve, errno);
}

struct Forked {
  pid_t pid;
  UniqueFd pidfd;
};

// Without CLONE_VM the child gets its own copy of memory, so the plan and the strings it points to
// stay readable there. run_child does not return, so only the parent reaches the last line.
// SIGCHLD as exit signal makes this an ordinary child for waitid.
Result<Forked, SysError> fork_child(const ChildPlan& plan) {
  int pidfd = -1;
  struct clone_args args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) return fail(last_error("clone3"));
  if (pid == 0) run_child(plan);
  return Forked{static_cast<pid_t>(pid), UniqueFd(pidfd)};
}

// The long-lived thread that forks children which must die with this process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread lives as long as the process
    return *s;
  }

  // The parent-death signal fires when the forking thread ends, not the whole process, so a
  // short-lived calling thread must not fork such a child itself. The lambda can hold the plan by
  // reference because get blocks until the task has run.
  Result<Forked, SysError> run(const ChildPlan& plan) {
    std::packaged_task<Result<Forked, SysError>()> task([&plan] { return fork_child(plan); });
    auto answer = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return answer.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    pthread_setname_np(pthread_self(), "quelvo-spawner");
    for (;;) {
      std::packaged_task<Result<Forked, SysError>()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        // The task is taken out under the lock but run after its release, so callers can queue
        // more during a fork.
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<Forked, SysError>()>> queue_;
};

}  // namespace

Result<Process, SysError> spawn(const SpawnRequest& request) {
  // An empty argv becomes the exe path alone, as argv[0]. The plan points into these copies, so
  // they must stay unchanged until the fork.
  std::vector<std::string> argv_store = request.argv.empty() ? std::vector<std::string>{request.exe} : request.argv;
  std::vector<std::string> env_store = request.env;
  ChildPlan plan;
  plan.exe = request.exe.c_str();
  for (auto& a : argv_store) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env_store) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (request.fds.size() > 250) return fail(SysError{"spawn", E2BIG});

  auto dev_null_or = open_dev_null();
  if (!dev_null_or) return fail(dev_null_or.error());
  UniqueFd dev_null = std::move(*dev_null_or);
  plan.fds = request.fds;
  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    bool listed = std::any_of(plan.fds.begin(), plan.fds.end(), [&](const FdMapping& m) { return m.child_fd == std_fd; });
    if (!listed) plan.fds.push_back({std_fd, dev_null.get()});
  }
  for (const auto& m : plan.fds) {
    if (m.child_fd < 0 || m.parent_fd < 0) return fail(SysError{"spawn", EBADF});
    for (const auto& other : plan.fds)
      if (&other != &m && other.child_fd == m.child_fd) return fail(SysError{"spawn", EINVAL});
    plan.lowest_free = std::max({plan.lowest_free, m.child_fd + 1, m.parent_fd + 1});
  }
  plan.limits = request.limits;
  if (request.cwd) plan.cwd = request.cwd->c_str();

  auto status_or = make_pipe();
  if (!status_or) return fail(status_or.error());
  Pipe status = std::move(*status_or);
  plan.status_fd = status.write.get();
  plan.lowest_free = std::max(plan.lowest_free, status.write.get() + 1);
  std::optional<Pipe> gate;
  if (request.start_gated) {
    auto gate_or = make_pipe();
    if (!gate_or) return fail(gate_or.error());
    gate = std::move(*gate_or);
    plan.gate_fd = gate->read.get();
    plan.lowest_free = std::max(plan.lowest_free, gate->read.get() + 1);
  }
  // getppid in the child answers a process id, not a thread id, so this matches for forks on the
  // Spawner thread too.
  plan.parent = ::getpid();
  plan.die_with_parent = request.die_with_parent;
  plan.new_session = request.new_session;

  auto forked_or = request.die_with_parent ? Spawner::instance().run(plan) : fork_child(plan);
  if (!forked_or) return fail(forked_or.error());
  Forked forked = std::move(*forked_or);
  // As long as the parent holds this end, reading the status pipe cannot come to end of file.
  status.write.reset();
  if (gate) gate->read.reset();

  Process child(forked.pid, std::move(forked.pidfd), gate ? std::move(gate->write) : UniqueFd(),
                std::move(status.read));
  if (!request.start_gated) {
    if (auto started = child.release(); !started) return fail(started.error());
  }
  return child;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quelvo::platform::process
