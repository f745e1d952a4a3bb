#include "setup/logging.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <system_error>

namespace quelvo::app::logging {

using L = log::Level;

const log::TargetLevels& target_levels() {
  // A later entry for the same target replaces an earlier one.
  static const log::TargetLevels levels(L::info, {
      {"quelvo::http::core", L::warn},     // the HTTP server and client core
      {"quelvo::shell", L::warn},          // the webview shell's own core
      {"quelvo::shell::log", L::warn},     // the log plug-in
      {"quelvo::webview", L::warn},        // the web view layer under the shell
      {"tracing::span", L::info},          // span records ...
      {"quelvo::http::util", L::info},     // the HTTP stack's utility layer
      {"tracing::span", L::warn},          // ... replaced: warning holds
      {"quelvo::http::client", L::info},   // the HTTP client library
      {"asset_sync", L::debug},  // the asset-sync plug-in and its sources
  });
  return levels;
}

log::Level level_for(std::string_view target) { return target_levels().level_for(target); }

Result<Destinations, std::string> install(const std::filesystem::path& log_dir, bool to_stdout) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return fail("create " + log_dir.string() + ": " + ec.message());
  Destinations d;
  auto file = log::add_file_sink((log_dir / kFileName).string(), kMaxFileBytes, kRotatedFiles, target_levels());
  if (!file) return fail(std::move(file.error().message));
  d.handles_.push_back(std::move(*file));
  if (to_stdout) {
    d.handles_.push_back(log::add_filtered_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>(), target_levels()));
  }
  log::set_stderr_enabled(false);
  log::set_threshold(target_levels().lowest());
  return d;
}

}  // namespace quelvo::app::logging
