#include "quelvo/base/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quelvo/base/atomic_file.h"

namespace quelvo::log {
namespace {

constexpr std::string_view kTasks = "quelvo_app_ui_lib::commands::tasks";

TEST(Log, CaptureSeesTargetLevelAndMessage) {
  Capture capture;
  info(kTasks, "fetched {} tasks", 3);
  warn("quelvo_app_ui_lib::core::fenrow", "[fenrow] stream closed: {}", "eof");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, kTasks);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].message, "fetched 3 tasks");
  EXPECT_EQ(capture.messages("quelvo_app_ui_lib::core::fenrow"), std::vector<std::string>{"[fenrow] stream closed: eof"});
  EXPECT_TRUE(capture.contains("stream closed"));
}

TEST(Log, ThresholdDropsLowerLevels) {
  Capture capture;
  Level old = threshold();
  set_threshold(Level::warn);
  info(kTasks, "dropped");
  error(kTasks, "kept");
  set_threshold(old);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"kept"});
}

TEST(Log, CaptureEndsWithItsScope) {
  auto outer = std::make_unique<Capture>();
  {
    Capture inner;
    info(kTasks, "both");
    EXPECT_EQ(inner.messages().size(), 1u);
  }
  info(kTasks, "outer only");
  EXPECT_EQ(outer->messages().size(), 2u);
}

TEST(Log, FileSinkRotatesAtItsSize) {
  auto dir = std::filesystem::temp_directory_path() / ("quelvo-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    Capture quiet;  // keeps stderr clean
    auto sink = add_file_sink((dir / "app.log").string(), 4096, 2);
    ASSERT_TRUE(sink) << sink.error().message;
    for (int i = 0; i < 200; ++i) info(kTasks, "line {} with some padding to fill the file", i);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "app.1.log"));
  EXPECT_LE(std::filesystem::file_size(dir / "app.log"), 4096u);
  std::ifstream in(dir / "app.log");
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(std::string(kTasks) + ": line"), std::string::npos) << first;
  std::filesystem::remove_all(dir);
}

// Standard error into a pipe for as long as it lives (a pipe, not a file, so
// that a file-size limit does not reach it).
class StderrPipe {
 public:
  StderrPipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string take() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// A folder of its own for a log file, and the file-size limit that stands in
// for a full disk (SIGXFSZ ignored, so a write past it fails instead of
// ending the test); all given back at the end.
class SizeLimitedFolder {
 public:
  explicit SizeLimitedFolder(std::string_view name)
      : dir_(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))),
        old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    std::filesystem::create_directories(dir_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
  }
  ~SizeLimitedFolder() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SizeLimitedFolder(const SizeLimitedFolder&) = delete;
  SizeLimitedFolder& operator=(const SizeLimitedFolder&) = delete;

  std::string log_path() const { return (dir_ / "app.log").string(); }
  // Files may grow to `bytes` until lift().
  bool limit(std::uintmax_t bytes) {
    rlimit smaller = old_limit_;
    smaller.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &smaller) == 0;
  }
  bool lift() { return ::setrlimit(RLIMIT_FSIZE, &old_limit_) == 0; }

 private:
  std::filesystem::path dir_;
  void (*old_handler_)(int);
  rlimit old_limit_{};
};

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A file that stops taking lines (here a file-size limit, as a full disk does):
// the other destinations still get every line, standard error gets the lines
// the file refused after one note, no part of a refused line is left in the
// file, and the file takes lines again, with a note of what went elsewhere.
TEST(Log, FileThatCannotBeWrittenSendsLinesToStandardErrorUntilItCan) {
  SizeLimitedFolder folder("quelvo-log-full");
  const std::string path = folder.log_path();
  std::string err_text;
  {
    // The file first: the fan-out goes on to the sinks after it.
    auto file = add_file_sink(path, 1 << 20, 1, TargetLevels(Level::info), std::chrono::milliseconds(0));
    ASSERT_TRUE(file) << file.error().message;
    Capture other;
    StderrPipe err;
    info(kTasks, "before the disk filled");
    ASSERT_TRUE(folder.limit(std::filesystem::file_size(path) + 10));  // part of the next line would fit
    info(kTasks, "refused line one");
    info(kTasks, "refused line two");
    ASSERT_TRUE(folder.lift());
    info(kTasks, "after room came back");
    err_text = err.take();
    EXPECT_EQ(other.messages(kTasks), (std::vector<std::string>{"before the disk filled", "refused line one",
                                                                 "refused line two", "after room came back"}));
  }
  const std::string file_text = *quelvo::fs::read_file(path);
  EXPECT_EQ(count_of(err_text, "log: " + path + " cannot be written (file too large); lines go to standard error only"), 1u)
      << err_text;
  EXPECT_EQ(count_of(err_text, ": refused line one\n"), 1u) << err_text;
  EXPECT_EQ(count_of(err_text, ": refused line two\n"), 1u) << err_text;
  EXPECT_EQ(file_text.find("refused"), std::string::npos) << file_text;
  EXPECT_NE(file_text.find(": before the disk filled\n"), std::string::npos) << file_text;
  const auto again = file_text.find("log: " + path + " is written again; 2 lines went to standard error only\n");
  const auto after = file_text.find(": after room came back\n");
  EXPECT_NE(again, std::string::npos) << file_text;
  EXPECT_NE(after, std::string::npos) << file_text;
  EXPECT_LT(again, after);
  EXPECT_EQ(count_of(file_text, "\n"), 3u) << file_text;  // whole lines only
}

// Until its retry is due, a refused file is not tried again: a nearly full
// disk that takes short lines and refuses long ones sends all of them to
// standard error, after one note, instead of flapping.
TEST(Log, RefusedFileIsTriedAgainOnlyWhenItsRetryIsDue) {
  SizeLimitedFolder folder("quelvo-log-retry");
  const std::string path = folder.log_path();
  std::string err_text;
  {
    auto file = add_file_sink(path, 1 << 20, 1, TargetLevels(Level::info), std::chrono::hours(1));
    ASSERT_TRUE(file) << file.error().message;
    Capture quiet;
    StderrPipe err;
    info(kTasks, "fits");
    ASSERT_TRUE(folder.limit(std::filesystem::file_size(path) + 100));
    info(kTasks, "a line too long for the room left {}", std::string(200, 'x'));
    info(kTasks, "short");  // would fit, but the retry is not due
    ASSERT_TRUE(folder.lift());
    info(kTasks, "room is back, the retry is not due");
    err_text = err.take();
  }
  const std::string file_text = *quelvo::fs::read_file(path);
  EXPECT_EQ(count_of(err_text, "cannot be written"), 1u) << err_text;
  EXPECT_EQ(count_of(err_text, ": short\n"), 1u) << err_text;
  EXPECT_EQ(count_of(err_text, ": room is back, the retry is not due\n"), 1u) << err_text;
  EXPECT_EQ(count_of(file_text, "\n"), 1u) << file_text;
}

// What someone left at the log's names (a link to one of the person's files,
// a FIFO, a second link to the log) is replaced: nothing is appended through
// it and nothing blocks.
TEST(Log, FileSinkFollowsNoLinkLeftAtItsNames) {
  namespace sfs = std::filesystem;
  auto dir = sfs::temp_directory_path() / ("quelvo-log-links-" + std::to_string(::getpid()));
  sfs::create_directories(dir / "logs");
  const auto person = dir / "bash_logout";
  std::ofstream(person) << "person's own\n";
  sfs::create_symlink(person, dir / "logs" / "app.log");
  sfs::create_symlink(person, dir / "logs" / "app.1.log");
  {
    Capture quiet;
    auto sink = add_file_sink((dir / "logs" / "app.log").string(), 2048, 1);
    ASSERT_TRUE(sink) << sink.error().message;
    for (int i = 0; i < 100; ++i) info(kTasks, "line {} with some padding to fill the file", i);
  }
  EXPECT_EQ(*quelvo::fs::read_file(person), "person's own\n");
  EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(dir / "logs" / "app.log")));
  EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(dir / "logs" / "app.1.log")));

  sfs::remove(dir / "logs" / "app.log");
  ASSERT_EQ(::mkfifo((dir / "logs" / "app.log").c_str(), 0600), 0);
  {
    Capture quiet;
    auto sink = add_file_sink((dir / "logs" / "app.log").string(), 2048, 1);
    ASSERT_TRUE(sink) << sink.error().message;
    info(kTasks, "after the FIFO");
  }
  EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(dir / "logs" / "app.log")));
  EXPECT_NE(quelvo::fs::read_file(dir / "logs" / "app.log")->find("after the FIFO"), std::string::npos);
  EXPECT_EQ(*quelvo::fs::read_file(person), "person's own\n");
  sfs::remove_all(dir);
}

TEST(Log, FileSinkMakesItsFolderAgainWhenItWasRemoved) {
  namespace sfs = std::filesystem;
  auto dir = sfs::temp_directory_path() / ("quelvo-log-again-" + std::to_string(::getpid()));
  {
    Capture quiet;
    auto sink = add_file_sink((dir / "logs" / "app.log").string(), 256, 1);
    ASSERT_TRUE(sink) << sink.error().message;
    info(kTasks, "first");
    sfs::remove_all(dir / "logs");
    // Past the size: the rotation opens the file anew.
    for (int i = 0; i < 8; ++i) info(kTasks, "after the folder went, line {} with some padding", i);
  }
  EXPECT_NE(quelvo::fs::read_file(dir / "logs" / "app.log").value_or("").find("after the folder went"), std::string::npos);
  sfs::remove_all(dir);
}

TEST(Log, FileSinkReportsUnwritablePath) {
  auto sink = add_file_sink("/proc/forbidden/app.log", 1024, 1);
  EXPECT_FALSE(sink);
}

TEST(TargetLevels, LongestCoveringEntryWinsElseTheFallback) {
  const TargetLevels levels(Level::info, {
                                             {"a", Level::warn},
                                             {"a::b", Level::debug},
                                             {"c", Level::trace},
                                             {"c", Level::error},  // replaces the one before
                                         });
  struct Case {
    std::string_view target;
    Level level;
  } cases[] = {
      {"a", Level::warn},         {"a::x", Level::warn},  {"a::b", Level::debug}, {"a::b::c", Level::debug},
      {"a::bc", Level::warn},     {"ab", Level::info},    {"c", Level::error},    {"c::d", Level::error},
      {"", Level::info},          {"b", Level::info},     {"x::a", Level::info},  {"a:", Level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(levels.level_for(c.target), c.level) << c.target;
  EXPECT_EQ(levels.entries().size(), 3u);
  EXPECT_EQ(levels.lowest(), Level::debug);
  EXPECT_EQ(TargetLevels(Level::warn).lowest(), Level::warn);
  EXPECT_EQ(TargetLevels(Level::error, {{"a", Level::warn}}).lowest(), Level::warn);
}

TEST(TargetLevels, FilteredSinkWritesOnlyWhatPasses) {
  Capture quiet;  // keeps stderr clean
  const Level old = threshold();
  set_threshold(Level::trace);
  std::ostringstream out;
  {
    auto sink = add_filtered_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out),
                                  TargetLevels(Level::warn, {{"loud", Level::debug}}));
    info("quiet", "quiet info");
    warn("quiet", "quiet warn");
    debug("loud::child", "loud debug");
    trace("loud", "loud trace");
  }
  info("loud", "after the handle went");
  set_threshold(old);
  const std::string text = out.str();
  EXPECT_EQ(text.find("quiet info"), std::string::npos);
  EXPECT_NE(text.find(" warning quiet: quiet warn\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" debug loud::child: loud debug\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("loud trace"), std::string::npos);
  EXPECT_EQ(text.find("after the handle went"), std::string::npos);
  EXPECT_EQ(quiet.messages().size(), 5u);  // other sinks still see every line
}

}  // namespace
}  // namespace quelvo::log
