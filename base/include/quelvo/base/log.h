#pragma once
// Log lines carry a module target such as "quelvo_app_ui_lib::commands::tasks".
// One process-wide set of spdlog sinks (stderr by default, size-capped files
// added by the program) serves every target; tests install a capturing sink to
// read what was logged.

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace quelvo::log {

enum class Level { trace, debug, info, warn, error };

std::string_view level_name(Level level);

// Writes one line for `target`. Lines below the threshold are dropped.
void write(Level level, std::string_view target, std::string_view message);

// Threshold for every target; default info, or QUELVO_LOG (trace|debug|info|warn|error).
void set_threshold(Level level);
Level threshold();

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (threshold() <= Level::trace) write(Level::trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (threshold() <= Level::debug) write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (threshold() <= Level::info) write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (threshold() <= Level::warn) write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Receives every line that passes the threshold. Called under the log's lock:
// keep it short and never log from inside it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void consume(const Record& record) = 0;
};

// An installed sink; removed again when the handle goes.
class SinkHandle {
 public:
  SinkHandle() = default;
  explicit SinkHandle(std::shared_ptr<spdlog::sinks::sink> sink);
  SinkHandle(SinkHandle&& other) noexcept;
  SinkHandle& operator=(SinkHandle&& other) noexcept;
  SinkHandle(const SinkHandle&) = delete;
  SinkHandle& operator=(const SinkHandle&) = delete;
  ~SinkHandle();
  void reset();

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

SinkHandle add_sink(std::shared_ptr<Sink> sink);

struct TargetLevel {
  std::string target;
  Level level;
};

// Levels by target, for destinations that keep some targets quieter or
// louder than the rest. A line must reach the level of the longest entry
// whose target is its own or a parent of it in the "::" path ("a::b" covers
// "a::b::c", not "a::bc"); lines no entry covers must reach the fallback.
class TargetLevels {
 public:
  // A later entry for the same target replaces an earlier one.
  explicit TargetLevels(Level fallback = Level::info, std::vector<TargetLevel> entries = {});

  Level level_for(std::string_view target) const;
  bool passes(Level level, std::string_view target) const { return level >= level_for(target); }
  // The lowest level some target lets through: a threshold that keeps every such line.
  Level lowest() const;
  const std::vector<TargetLevel>& entries() const { return entries_; }

 private:
  Level fallback_;
  std::vector<TargetLevel> entries_;
};

// Lines that `levels` lets through go to `out` in the log's line pattern,
// each flushed at once. (The threshold still applies before any sink.)
SinkHandle add_filtered_sink(std::shared_ptr<spdlog::sinks::sink> out, TargetLevels levels);

// Lines go to `path`; once it reaches max_bytes it is renamed with ".1" (older
// ones shift up to max_files) and a new file begins. With `levels`, only the
// lines they let through. Fails if the file cannot be opened. Later, a line the
// file cannot take (a full disk) goes to standard error, after one note
// "log: <path> cannot be written (<reason>); lines go to standard error only";
// the file is tried again `retry` after a refusal (lines in between go to
// standard error too), and the other destinations never lose a line to it.
struct FileSinkError {
  std::string message;
};
std::expected<SinkHandle, FileSinkError> add_file_sink(const std::string& path, std::size_t max_bytes,
                                                       std::size_t max_files,
                                                       std::optional<TargetLevels> levels = std::nullopt,
                                                       std::chrono::milliseconds retry = std::chrono::seconds(2));

// Turns the stderr sink on or off (children that speak on stderr turn it off).
void set_stderr_enabled(bool enabled);
bool stderr_enabled();

// Keeps every line in memory; for tests. Installed on construction, removed on
// destruction; while it lives, stderr output is suppressed.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of lines whose target equals `target` (all lines when empty).
  std::vector<std::string> messages(std::string_view target = {}) const;
  bool contains(std::string_view needle) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  SinkHandle handle_;
  bool stderr_was_enabled_;
};

}  // namespace quelvo::log
