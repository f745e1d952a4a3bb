/*
 * Checks which lines are kept for which target, and that the log file rotates within its limits,
 * using a real log folder for the second part.
 */
#include "setup/logging.h"

#include <gtest/gtest.h>
#include <quelvo/base/atomic_file.h>

#include <cstdlib>

namespace quelvo::app::logging {
namespace {

namespace fs = std::filesystem;

// A setting covers its own name and names that continue it with "::", so "asset_syncer" falls back
// to info although it begins with "asset_sync".
TEST(LogLevels, TargetsMatchThemselvesAndTheirChildren) {
  struct Case {
    std::string_view target;
    log::Level level;
  } cases[] = {
      {"quelvo_app_ui_lib", log::Level::info},
      {"quelvo_app_ui_lib::setup", log::Level::info},
      {"asset_sync", log::Level::debug},
      {"asset_sync::source::websocket", log::Level::debug},
      {"asset_syncer", log::Level::info},  // a sibling, not a child
      {"quelvo::http::core", log::Level::warn},
      {"quelvo::http::client", log::Level::info},
      {"quelvo::shell::log", log::Level::warn},
      {"tracing::span", log::Level::warn},  // the later setting replaced the earlier
  };
  for (const auto& c : cases) EXPECT_EQ(level_for(c.target), c.level) << c.target;
}

// The inner scope releases the destinations before the files are counted and measured.
TEST(LogFile, KeepsLinesByTargetAndRotatesAtTwoMebibytes) {
  std::string tmpl = (fs::temp_directory_path() / "logs-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  {
    auto d = install(dir / "logs", false);
    ASSERT_TRUE(d) << d.error();
    log::debug("quelvo_app_ui_lib::setup", "app debug line");
    log::debug("asset_sync", "asset-sync debug line");
    log::info("quelvo::http::core", "http core info line");
    log::info("quelvo::http::client", "http client info line");
    // Read while the destinations are still installed, so lines must reach the file without
    // waiting for it to close.
    std::string text = *quelvo::fs::read_file(dir / "logs" / std::string(kFileName));
    EXPECT_EQ(text.find("app debug line"), std::string::npos);
    EXPECT_NE(text.find("asset-sync debug line"), std::string::npos);
    EXPECT_EQ(text.find("http core info line"), std::string::npos);
    EXPECT_NE(text.find("http client info line"), std::string::npos);

    const std::string filler(1000, 'x');
    // 11,000 lines of just over 1,000 bytes make more than 11 MB. The current file and three
    // rotated ones hold at most 4 x 2,097,152 bytes, about 8.4 MB, so the oldest are discarded and
    // exactly three rotated files remain.
    for (int i = 0; i < 11'000; ++i) log::info("quelvo_app_ui_lib", "{} {}", i, filler);
  }
  int rotated = 0;
  for (const auto& e : fs::directory_iterator(dir / "logs")) {
    EXPECT_LE(fs::file_size(e.path()), kMaxFileBytes) << e.path();
    if (e.path().filename() != kFileName) ++rotated;
  }
  EXPECT_EQ(rotated, 3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quelvo::app::logging
