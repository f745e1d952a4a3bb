#include "quelvo/base/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "quelvo/base/beneath.h"
#include "quelvo/base/fd_lines.h"

namespace quelvo::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

constexpr const char* kLinePattern = "%Y-%m-%dT%H:%M:%S.%e %l %n: %v";

Level initial_threshold() {
  const char* env = std::getenv("QUELVO_LOG");
  if (env == nullptr) return Level::info;
  std::string_view v(env);
  for (Level l : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    if (v == level_name(l)) return l;
  }
  return Level::info;
}

// Every target's logger writes into this one fan-out sink.
struct State {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::atomic<Level> threshold{initial_threshold()};
  std::atomic<bool> stderr_on{false};
  std::mutex loggers_mu;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;  // guarded by loggers_mu

  State() {
    fanout->set_level(spdlog::level::trace);
    stderr_sink->set_pattern(kLinePattern);
    set_stderr(true);
  }
  void set_stderr(bool on) {
    if (stderr_on.exchange(on) == on) return;
    if (on) fanout->add_sink(stderr_sink);
    else fanout->remove_sink(stderr_sink);
  }
  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    std::lock_guard lock(loggers_mu);
    auto it = loggers.find(std::string(target));
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), fanout);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    loggers.emplace(std::string(target), logger);
    return logger;
  }
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

class SinkAdapter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SinkAdapter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    sink_->consume(Record{from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::shared_ptr<Sink> sink_;
};

// Passes on to `out` only the lines that `levels` lets through.
class FilteredSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  FilteredSink(std::shared_ptr<spdlog::sinks::sink> out, TargetLevels levels)
      : out_(std::move(out)), levels_(std::move(levels)) {}

 protected:
  // The fan-out sink calls its sinks one line at a time, under its own lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!levels_.passes(from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()))) {
      return;
    }
    // A destination that fails must not take the line from the ones after it.
    try {
      out_->log(msg);
      out_->flush();
    } catch (const std::exception&) {
    }
  }
  void flush_() override {
    try {
      out_->flush();
    } catch (const std::exception&) {
    }
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> out_;
  TargetLevels levels_;
};

std::string os_reason(int err) {
  if (err == ENOSPC) return "no space left on the device";
  if (err == EDQUOT) return "the disk quota is used up";
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Lines go to a size-capped file, each written whole with one write(2) and
// cut back when only part of it fitted. A line the file cannot take goes to
// standard error instead, after one note that says so. The file is tried
// again with the first line after `retry` (lines before that go to standard
// error too, so that a nearly full disk, which takes short lines and refuses
// long ones, does not flap between the two with a note each time); the first
// line it takes again is preceded there by a note of how many went elsewhere.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(std::string path, std::size_t max_bytes, std::size_t max_files, std::chrono::milliseconds retry)
      : path_(std::move(path)), max_bytes_(max_bytes), max_files_(max_files), retry_(retry) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The first open; its failure is the caller's.
  int open_file() {
    std::lock_guard lock(mutex_);
    return reopen();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view text(line.data(), line.size());
    const auto now = std::chrono::steady_clock::now();
    if (diverted_ > 0 && now < next_try_) {
      fdio::write_all(STDERR_FILENO, text);
      ++diverted_;
      return;
    }
    if (diverted_ > 0) {
      const std::string back = note(msg, fmt::format("log: {} is written again; {} lines went to standard error only",
                                                     path_, diverted_));
      if (write_line(back) == 0) {
        fdio::write_all(STDERR_FILENO, back);
        diverted_ = 0;
      } else {
        next_try_ = now + retry_;
      }
    }
    if (diverted_ == 0) {
      const int err = write_line(text);
      if (err == 0) return;
      next_try_ = now + retry_;
      fdio::write_all(STDERR_FILENO,
                      note(msg, fmt::format("log: {} cannot be written ({}); lines go to standard error only", path_,
                                            os_reason(err))));
    }
    fdio::write_all(STDERR_FILENO, text);
    ++diverted_;
  }
  void flush_() override {}

 private:
  std::string note(const spdlog::details::log_msg& about, std::string_view text) {
    spdlog::details::log_msg m(about.time, spdlog::source_loc{}, "quelvo::log", spdlog::level::warn, text);
    spdlog::memory_buf_t out;
    formatter_->format(m, out);
    return std::string(out.data(), out.size());
  }

  // The log's names are opened beneath its folder and follow no link: what
  // anyone left at them is replaced, never appended to.
  int reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    auto file = open_in_folder();
    // A folder removed since it was opened is made again.
    if (!file && file.error().os_error == ENOENT) {
      dir_.reset();
      file = open_in_folder();
    }
    if (!file) return file.error().os_error;
    fd_ = file->release();
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return 0;
  }

  std::expected<UniqueFd, fs::FileError> open_in_folder() {
    if (!dir_) {
      std::error_code ec;
      const auto folder = std::filesystem::path(path_).parent_path();
      std::filesystem::create_directories(folder, ec);
      auto opened = fs::Dir::open(folder.empty() ? std::filesystem::path(".") : folder);
      if (!opened) return std::unexpected(opened.error());
      dir_.emplace(std::move(*opened));
    }
    return dir_->open_append(leaf(0), 0600);
  }

  // The file's names, as the rotation of spdlog's own file sink gives them.
  std::string name(std::size_t index) const {
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(path_, index);
  }

  int rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!dir_) return reopen();
    for (std::size_t i = max_files_; i > 0; --i) {
      if (!dir_->stat(leaf(i - 1))) continue;
      if (auto moved = dir_->rename(leaf(i - 1), leaf(i)); !moved) {
        reopen();
        return moved.error().os_error;
      }
    }
    if (max_files_ == 0) (void)dir_->remove(leaf(0));
    return reopen();
  }

  std::string leaf(std::size_t index) const { return std::filesystem::path(name(index)).filename().string(); }

  // 0, or the errno of the failure; the file holds no part of a line it refused.
  int write_line(std::string_view text) {
    if (fd_ < 0) {
      if (int err = reopen(); err != 0) return err;
    }
    if (size_ > 0 && size_ + text.size() > max_bytes_) {
      if (int err = rotate(); err != 0) return err;
    }
    if (!fdio::write_all(fd_, text)) {
      const int err = errno;
      if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
      }
      return err;
    }
    size_ += text.size();
    return 0;
  }

  const std::string path_;
  const std::size_t max_bytes_;
  const std::size_t max_files_;
  const std::chrono::milliseconds retry_;
  std::optional<fs::Dir> dir_;  // the log's folder, once opened; guarded by mutex_ as the rest
  int fd_ = -1;  // these four guarded by mutex_
  std::size_t size_ = 0;
  std::size_t diverted_ = 0;  // lines sent to standard error since the file last took one
  std::chrono::steady_clock::time_point next_try_;  // while diverted, the file is not tried before this
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  return "info";
}

void set_threshold(Level level) { state().threshold = level; }
Level threshold() { return state().threshold.load(); }

void write(Level level, std::string_view target, std::string_view message) {
  if (level < threshold()) return;
  state().logger_for(target)->log(to_spdlog(level), "{}", message);
}

SinkHandle::SinkHandle(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
  state().fanout->add_sink(sink_);
}
SinkHandle::SinkHandle(SinkHandle&& other) noexcept : sink_(std::move(other.sink_)) {}
SinkHandle& SinkHandle::operator=(SinkHandle&& other) noexcept {
  if (this != &other) {
    reset();
    sink_ = std::move(other.sink_);
  }
  return *this;
}
SinkHandle::~SinkHandle() { reset(); }
void SinkHandle::reset() {
  if (sink_) state().fanout->remove_sink(sink_);
  sink_.reset();
}

SinkHandle add_sink(std::shared_ptr<Sink> sink) { return SinkHandle(std::make_shared<SinkAdapter>(std::move(sink))); }

TargetLevels::TargetLevels(Level fallback, std::vector<TargetLevel> entries) : fallback_(fallback) {
  for (auto& e : entries) {
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const TargetLevel& t) { return t.target == e.target; });
    if (same != entries_.end()) same->level = e.level;
    else entries_.push_back(std::move(e));
  }
}

Level TargetLevels::level_for(std::string_view target) const {
  const TargetLevel* best = nullptr;
  for (const auto& e : entries_) {
    const bool covers = target == e.target || (target.size() > e.target.size() && target.starts_with(e.target) &&
                                               target.substr(e.target.size(), 2) == "::");
    if (covers && (best == nullptr || e.target.size() > best->target.size())) best = &e;
  }
  return best ? best->level : fallback_;
}

Level TargetLevels::lowest() const {
  Level low = fallback_;
  for (const auto& e : entries_) low = std::min(low, e.level);
  return low;
}

SinkHandle add_filtered_sink(std::shared_ptr<spdlog::sinks::sink> out, TargetLevels levels) {
  out->set_pattern(kLinePattern);
  return SinkHandle(std::make_shared<FilteredSink>(std::move(out), std::move(levels)));
}

std::expected<SinkHandle, FileSinkError> add_file_sink(const std::string& path, std::size_t max_bytes,
                                                       std::size_t max_files, std::optional<TargetLevels> levels,
                                                       std::chrono::milliseconds retry) {
  auto sink = std::make_shared<FileSink>(path, max_bytes, max_files, retry);
  if (int err = sink->open_file(); err != 0) {
    return std::unexpected(FileSinkError{fmt::format("cannot open {}: {}", path, std::strerror(err))});
  }
  if (levels) return add_filtered_sink(std::move(sink), std::move(*levels));
  sink->set_pattern(kLinePattern);
  return SinkHandle(std::move(sink));
}

void set_stderr_enabled(bool enabled) { state().set_stderr(enabled); }
bool stderr_enabled() { return state().stderr_on.load(); }

struct Capture::Impl final : Sink {
  mutable std::mutex mu;
  std::vector<Record> lines;  // guarded by mu
  void consume(const Record& record) override {
    std::lock_guard lock(mu);
    lines.push_back(record);
  }
};

Capture::Capture() : impl_(std::make_shared<Impl>()), handle_(add_sink(impl_)), stderr_was_enabled_(stderr_enabled()) {
  set_stderr_enabled(false);
}
Capture::~Capture() {
  handle_.reset();
  set_stderr_enabled(stderr_was_enabled_);
}
std::vector<Record> Capture::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}
std::vector<std::string> Capture::messages(std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& r : impl_->lines) {
    if (target.empty() || r.target == target) out.push_back(r.message);
  }
  return out;
}
bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(impl_->mu);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                     [&](const Record& r) { return r.message.find(needle) != std::string::npos; });
}
void Capture::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->lines.clear();
}

}  // namespace quelvo::log
