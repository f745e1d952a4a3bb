/*
 * Covers a launched host's life after its start: sending it lines, learning how it ended, counting
 * its processes and killing it. Two senders share one StateChannel and its lock, and either closes
 * the channel for good once a line may have gone out incomplete. The child sits behind its own
 * lock in the supervised part of LaunchedHost, while the exit slot and flag are kept apart so that
 * they can be read without it.
 */
#include <quelvo/sandbox_host/supervise.h>

#include <quelvo/sandbox_host/cgroup.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quelvo::sandbox_host {

namespace pp = platform::process;

std::string fmt_exit_status(const ExitStatus& status) {
  switch (status.kind) {
    case ExitStatus::Kind::code: return "exit code " + std::to_string(status.value);
    case ExitStatus::Kind::signal: return "killed by signal " + std::to_string(status.value);
    case ExitStatus::Kind::unavailable: return "exited (status unavailable)";
  }
  return {};
}

namespace {

IoError os_error(int code) { return IoError{IoError::Kind::os, code, std::strerror(code)}; }

}  // namespace

// For lines that must arrive: the text goes through write_all, and any write error closes the
// channel. Refusals for a missing channel or an embedded newline come before the lock and leave
// the channel as it was.
Result<void, IoError> send_control_line(StateChannel& channel, std::string_view line) {
  if (!channel.launched_with_channel)
    return fail(IoError{IoError::Kind::unsupported, 0, "this host was launched without a state channel"});
  if (line.find('\n') != std::string_view::npos)
    return fail(IoError{IoError::Kind::invalid_input, 0, "a control line cannot contain a newline"});
  std::lock_guard lock(channel.lock);
  if (!channel.open || !channel.write_end)
    return fail(IoError{IoError::Kind::broken_pipe, EPIPE, "the host's state channel has been closed"});
  auto written = pp::write_all(channel.write_end.get(), line);
  // The lock spans both writes, so another sender cannot put its line between this text and its
  // newline.
  if (written) written = pp::write_all(channel.write_end.get(), "\n");
  if (!written) {
    channel.write_end.reset();
    channel.open = false;
    return fail(os_error(written.error().code));
  }
  return {};
}

// For states that may be lost: the line and its newline go out in a single write, retried only
// when a signal interrupts it. With a non-blocking write end, a full pipe drops this line instead
// of holding up the caller.
Result<void, IoError> send_state_line(StateChannel& channel, std::string_view line) {
  if (!channel.launched_with_channel)
    return fail(IoError{IoError::Kind::unsupported, 0, "this host was launched without a state channel"});
  if (line.find('\n') != std::string_view::npos)
    return fail(IoError{IoError::Kind::invalid_input, 0, "a control line cannot contain a newline"});
  std::string whole(line);
  whole += '\n';
  std::lock_guard lock(channel.lock);
  if (!channel.open || !channel.write_end)
    return fail(IoError{IoError::Kind::broken_pipe, EPIPE, "the host's state channel has been closed"});
  ssize_t n;
  do {
    n = ::write(channel.write_end.get(), whole.data(), whole.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(whole.size())) return {};
  // Nothing was written in this case, so the stream still ends on a whole line and the channel
  // stays open.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return fail(IoError{IoError::Kind::would_block, EAGAIN, "the host's state channel is full; this state was dropped"});
  // Half a line would garble the next one: the channel is done.
  int code = n < 0 ? errno : EPIPE;
  channel.write_end.reset();
  channel.open = false;
  if (n >= 0) return fail(IoError{IoError::Kind::os, code, "only part of the line was written"});
  return fail(os_error(code));
}

// An empty try_wait means the process has not ended, which the default WaitResult reports as
// running.
WaitResult try_wait_host(pp::Process& process) {
  auto ended = process.try_wait();
  if (!ended) return {};
  if (ended->kind == pp::ExitStatus::Kind::exited) return {false, ExitStatus::exit_code(ended->value)};
  return {false, ExitStatus::killed_by(ended->value)};
}

LaunchedHost make_launched_host(ConfinedChild child) {
  LaunchedHost host;
  // The pid and channel are taken first, because child is moved from three lines below.
  host.pid = child.pid;
  host.state_channel = child.state_channel;
  host.supervised = std::make_shared<SupervisedChild>();
  host.supervised->child.emplace(std::move(child));
  host.exit_slot = std::make_shared<ExitSlot>();
  host.exited = std::make_shared<std::atomic<bool>>(false);
  return host;
}

bool host_is_running(const LaunchedHost& host) { return !host.exited->load(); }

std::optional<ExitStatus> recorded_exit(const LaunchedHost& host) {
  std::lock_guard lock(host.exit_slot->lock);
  return host.exit_slot->status;
}

// The status is stored before the flag, so whoever sees host_is_running turn false finds the
// status in recorded_exit.
void record_exit(const LaunchedHost& host, const ExitStatus& status) {
  {
    std::lock_guard lock(host.exit_slot->lock);
    host.exit_slot->status = status;
  }
  host.exited->store(true);
}

namespace {

// The process group of /proc/PID/stat: the fifth field, after the name in parentheses.
std::optional<long> process_group_of(const char* pid) {
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may itself hold spaces and parentheses, so the search starts from the end: "42 (a) b)
  // S 1 40" leaves " S 1 40", giving group 40. A process that has vanished reads as empty text and
  // yields nothing.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = 0, group = 0;
  if (!(rest >> state >> parent >> group)) return std::nullopt;
  return group;
}

}  // namespace

// Counts by pid namespace when the child has one, otherwise by process group; with neither there
// is nothing to match on, and the result is empty, not zero. Processes may come and go during the
// scan, so the count is a snapshot.
std::optional<std::size_t> confined_process_count(const ConfinedChild& child) {
  const int group = child.group.group();
  if (child.pid_namespace == 0 && group <= 0) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::size_t count = 0;
  // /proc lists thread-group leaders only: one entry per process.
  for (dirent* e; (e = ::readdir(proc));) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (child.pid_namespace == 0) {
      // Its group holds it and everything it started (none may leave it).
      if (process_group_of(e->d_name) == group) ++count;
      continue;
    }
    struct stat ns{};
    std::string path = std::string("/proc/") + e->d_name + "/ns/pid";
    // Following the ns/pid link gives the namespace's inode, which identifies it. A process that
    // ended meanwhile fails the stat and is not counted.
    if (::stat(path.c_str(), &ns) == 0 && ns.st_ino == child.pid_namespace) ++count;
  }
  ::closedir(proc);
  return count;
}

Result<void, IoError> terminate_process(pp::Process& process) {
  auto sent = process.signal(SIGKILL);
  // An ended child (reaped, or a zombie the kernel refuses to signal) is killed enough.
  if (sent || sent.error().code == ESRCH) return {};
  if (process.try_wait()) return {};
  return fail(os_error(sent.error().code));
}

Result<void, IoError> kill_host(LaunchedHost& host) {
  std::lock_guard lock(host.supervised->lock);
  if (!host.supervised->child) return {};
  auto killed = terminate_process(host.supervised->child->process);
  // The cgroup is killed even if signalling the process failed, to reach what else runs in it; the
  // result still reports only the process.
  if (const auto& leaf = host.supervised->child->cgroup) leaf->kill();
  return killed;
}

}  // namespace quelvo::sandbox_host
