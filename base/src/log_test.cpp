#include "quelvo/base/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
