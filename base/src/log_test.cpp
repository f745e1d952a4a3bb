#include "quelvo/base/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace quelvo::log
