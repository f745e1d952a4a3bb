#pragma once
// Supervising a child after its start: control lines, polling, killing and
// the exit status as text.

#include <quelvo/sandbox_host/fence.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::sandbox_host {

struct ExitStatus {
  enum class Kind { code, signal, unavailable };
  Kind kind = Kind::unavailable;
  std::int32_t value = 0;

  static ExitStatus exit_code(std::int32_t code) { return {Kind::code, code}; }
  static ExitStatus killed_by(std::int32_t sig) { return {Kind::signal, sig}; }
  static ExitStatus status_unavailable() { return {Kind::unavailable, 0}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code N", "killed by signal N" or "exited (status unavailable)".
std::string fmt_exit_status(const ExitStatus& status);

struct IoError {
  enum class Kind { unsupported, invalid_input, broken_pipe, would_block, other, os };
  Kind kind = Kind::other;
  int code = 0;  // errno for `os`
  std::string message;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Writes `line` and "\n" under the channel's lock. The first failed write
// closes the channel for good.
Result<void, IoError> send_control_line(StateChannel& channel, std::string_view line);

// The machine-state broadcast's send, for a channel whose write end is
// non-blocking: `line` and its "\n" in one write, never waiting. A line that
// does not fit into the pipe now is not delivered (would_block) and the
// channel stays open, so a host that stopped reading holds up nobody; any
// other failure, a partial write included, closes the channel as above.
Result<void, IoError> send_state_line(StateChannel& channel, std::string_view line);

struct WaitResult {
  bool running = true;
  ExitStatus status;  // when !running
};

// Never blocks, never fails: anything but an observed end is "still running".
WaitResult try_wait_host(platform::process::Process& process);

// What Part of the launcher keeps per started child; the reaper thread that
// fills the exit slot belongs to the launcher.
struct SupervisedChild {
  std::mutex lock;  // the supervisor lock: held around each poll and each kill
  std::optional<ConfinedChild> child;
};
struct ExitSlot {
  std::mutex lock;
  std::optional<ExitStatus> status;
};
struct LaunchedHost {
  std::shared_ptr<StateChannel> state_channel;
  std::shared_ptr<SupervisedChild> supervised;
  std::shared_ptr<ExitSlot> exit_slot;
  std::shared_ptr<std::atomic<bool>> exited;
  std::uint32_t pid = 0;
};

// Builds the record around a started child (the state channel is shared).
LaunchedHost make_launched_host(ConfinedChild child);

bool host_is_running(const LaunchedHost& host);
std::optional<ExitStatus> recorded_exit(const LaunchedHost& host);
// Records an end; the exited flag is set after the slot is written.
void record_exit(const LaunchedHost& host, const ExitStatus& status);

// The processes (not threads) now running in the child's pid namespace, the
// namespace's own init included; without one, the processes of its group;
// nothing when it has neither. A cgroup's
// pids limit counts threads, and a web view runs far more threads than its
// 32 processes, so the multi-process profile's limit is checked with this by
// whoever watches the child.
std::optional<std::size_t> confined_process_count(const ConfinedChild& child);

// SIGKILL through the pidfd under the supervisor lock. A child that has
// already ended counts as killed.
Result<void, IoError> kill_host(LaunchedHost& host);
// The same kill, for a process its caller owns alone.
Result<void, IoError> terminate_process(platform::process::Process& process);

}  // namespace quelvo::sandbox_host
