#include "setup/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <system_error>

namespace quelvo::app::logging {

namespace {

using L = log::Level;

spdlog::level::level_enum to_spdlog(L level) {
  switch (level) {
    case L::trace: return spdlog::level::trace;
    case L::debug: return spdlog::level::debug;
    case L::info: return spdlog::level::info;
    case L::warn: return spdlog::level::warn;
    case L::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// One destination that keeps only the lines their target's level lets through.
class FilteredSink final : public log::Sink {
 public:
  explicit FilteredSink(std::shared_ptr<spdlog::sinks::sink> out) : out_(std::move(out)) {
    out_->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
  }
  void consume(const log::Record& r) override {
    if (r.level < level_for(r.target)) return;
    spdlog::details::log_msg msg(r.target, to_spdlog(r.level), r.message);
    out_->log(msg);
    out_->flush();
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> out_;
};

L lowest_level() {
  L lowest = L::info;
  for (const auto& t : target_levels()) lowest = std::min(lowest, t.level);
  return lowest;
}

}  // namespace

const std::vector<TargetLevel>& target_levels() {
  static const std::vector<TargetLevel> levels = {
      {"quelvo::http::core", L::warn},     // the HTTP server and client core
      {"quelvo::shell", L::warn},          // the webview shell's own core
      {"quelvo::shell::log", L::warn},     // the log plug-in
      {"quelvo::webview", L::warn},        // the web view layer under the shell
      {"tracing::span", L::info},          // span records ...
      {"quelvo::http::util", L::info},     // the HTTP stack's utility layer
      {"tracing::span", L::warn},          // ... replaced: warning holds
      {"quelvo::http::client", L::info},   // the HTTP client library
      {"quelvo_app_ui_lib::plugins::asset_sync", L::debug},
  };
  return levels;
}

log::Level level_for(std::string_view target) {
  std::size_t best_len = 0;
  bool found = false;
  L level = L::info;
  for (const auto& t : target_levels()) {
    bool matches = target == t.target ||
                   (target.size() > t.target.size() && target.starts_with(t.target) &&
                    target.substr(t.target.size(), 2) == "::");
    if (matches && (!found || t.target.size() >= best_len)) {
      best_len = t.target.size();
      level = t.level;
      found = true;
    }
  }
  return level;
}

Result<Destinations, std::string> install(const std::filesystem::path& log_dir, bool to_stdout) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return fail("create " + log_dir.string() + ": " + ec.message());
  Destinations d;
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_dir / kFileName).string(), kMaxFileBytes,
                                                                       kRotatedFiles);
    d.handles_.push_back(log::add_sink(std::make_shared<FilteredSink>(file)));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  if (to_stdout)
    d.handles_.push_back(log::add_sink(std::make_shared<FilteredSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>())));
  log::set_stderr_enabled(false);
  log::set_threshold(lowest_level());
  return d;
}

}  // namespace quelvo::app::logging
