#pragma once
// The supervisor's one channel into the host: its standard input, taken away
// from everything else in the process (the runtime sees an empty pipe) and
// read as ControlFrame lines: first the frames owed at start-up under one
// deadline, then, on its own thread, machine states until the pipe ends,
// which ends the process with exit code 6.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"
#include "quelvo/bundle_spec/machine_state.h"

namespace quelvo::node_host {

struct BlindStdinError {
  enum class Kind { duplicate, blind, replace };
  Kind kind;
  int os_error;
  // "could not duplicate stdin: …", "could not blind stdin: …", "could not replace stdin: …"
  std::string text() const;
};

// A read end with an 8192-byte line buffer; owns its descriptor.
class ControlPipe {
 public:
  explicit ControlPipe(int fd);
  ~ControlPipe();
  ControlPipe(ControlPipe&& other) noexcept;
  ControlPipe& operator=(ControlPipe&&) = delete;
  ControlPipe(const ControlPipe&) = delete;

  int fd() const { return fd_; }

  enum class LineStatus { line, end, failed, deadline };
  // One line without its line feed. With a deadline, waits for bytes no longer
  // than until then; a partial line at the end of the pipe is `end`.
  LineStatus read_line(std::string& line, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Duplicates standard input (close-on-exec) for the host and makes descriptor
// 0 an empty pipe already at its end. Answers the duplicate.
Result<int, BlindStdinError> blind_stdin();
Result<ControlPipe, BlindStdinError> open_control_pipe();

// True when `fd` may be read now (or asking failed, left for the read to
// report); false when the deadline has passed first.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline);

struct HandoverError {
  enum class Kind { end_of_input, deadline, unexpected };
  Kind kind;
  std::string owed;     // "inference token" or "session"
  std::string arrived;  // unexpected only: "token", "session", "state", "an unparseable line"
  std::string text() const;
};

struct Handover {
  std::optional<std::string> token;
  std::optional<json::Value> session;
  std::optional<HandoverError> error;
};

// Reads the owed frames within `within` of now (the whole reading, not each
// frame). Nothing owed: answers at once without touching the pipe.
Handover read_control_frame(ControlPipe& pipe, bool owe_token, bool owe_session, std::chrono::milliseconds within);

// Pushes the state into the runtime, prints "BUNDLE_HOST_STATE delivered=…"
// and appends the line to `log` when there is one (failures ignored).
void deliver_machine_state(const bundle_spec::MachineState& state, const std::optional<std::filesystem::path>& log);

// Reads state frames until the pipe ends, then yields the bundle, records
// why and ends the process with 6. Runs on the "host-state-channel" thread.
[[noreturn]] void state_channel_reader(ControlPipe pipe, std::optional<std::filesystem::path> log);

[[noreturn]] void orphan_exit(std::chrono::milliseconds delay);

// Ends the process at once with exit code 6: no exit handlers, no waiting
// for the runtime thread.
[[noreturn]] void terminate_self();

}  // namespace quelvo::node_host
