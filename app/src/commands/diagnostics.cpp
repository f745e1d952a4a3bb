/*
 * Gathers the diagnostics page's data from the delivery state, the script registry, the session
 * blob, a health file and the recent-event list, and registers the page's commands on the
 * dispatcher. The snapshot asks each source separately and turns a failure into an empty, zero or
 * stopped value, so one broken source leaves the rest intact. The wipe and the reconnect do report
 * errors, which the bound handlers turn into error answers. Both also write to the recent-event
 * list that the next snapshot reads back.
 */
#include "commands/diagnostics.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/json.h>
#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "context/config.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/shell_state.h"

namespace quelvo::app::commands {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::diagnostics";
// Shared by the wipe and the reconnect, and passed through unchanged as the command's error text.
constexpr std::string_view kNotInitialised = "asset-sync state not initialised";

// The cast makes the precision explicit, since the tick of system_clock differs between platforms.
records::Timestamp to_timestamp(std::chrono::system_clock::time_point t) {
  return records::Timestamp::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// Joins installed bundles with running scripts by id. A missing or failing install list gives no
// rows at all, while a failing script list still gives every row, marked as not running.
std::vector<records::BundleSummary> bundle_summaries(App& app, const AssetSyncView* sync) {
  std::vector<records::BundleSummary> out;
  if (!sync || !sync->list_installed) return out;
  auto installed = sync->list_installed();
  if (!installed) return out;
  std::vector<RunningScript> running;
  if (auto listed = app.seams().list_running_scripts_started(app)) running = std::move(*listed);
  for (const auto& b : *installed) {
    records::BundleSummary s;
    s.bundle_id = b.bundle_id;
    s.version = b.version;
    // The size covers files in nested directories: 5 bytes in content/index.js plus 2 in
    // manifest.json give 7.
    state::dir_size_bytes(b.installed_path, s.size_bytes);
    s.installed_at = to_timestamp(b.installed_at);
    // The first script with the bundle's id supplies the start time. That time can be none while
    // running is true, if the milliseconds fall outside the convertible range.
    for (const auto& r : running) {
      if (r.script_id != b.bundle_id) continue;
      s.running = true;
      s.last_run_at = timestamp_from_unix_ms(r.started_at_ms);
      break;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A missing state, callback or reading is reported exactly like a stopped channel.
records::WsStateSummary ws_summary(const AssetSyncView* sync) {
  records::WsStateSummary s{"stopped", std::nullopt, 0};
  if (!sync || !sync->ws_state_snapshot) return s;
  auto reading = sync->ws_state_snapshot();
  if (!reading) return s;
  // Evaluated only for the states that are not stopped, so a stopped channel shows 0 even when its
  // counter is high. A missing counter callback also gives 0.
  const auto attempts = [&] { return sync->ws_reconnect_attempts ? sync->ws_reconnect_attempts() : 0u; };
  switch (reading->state) {
    case AssetSyncView::WsState::connecting: return {"connecting", std::nullopt, attempts()};
    case AssetSyncView::WsState::connected: return {"connected", std::nullopt, attempts()};
    // The only state that passes on the reading's reason; the others leave the error empty.
    case AssetSyncView::WsState::disconnected: return {"disconnected", reading->reason, attempts()};
    case AssetSyncView::WsState::stopped: return s;
  }
  return s;
}

std::vector<records::RecentEvent> recent_events() {
  std::vector<records::RecentEvent> out;
  for (const auto& e : state::recent_events_snapshot()) {
    auto t = records::parse_rfc3339(e.timestamp);
    // An event with an unreadable time keeps its place in the list with a default timestamp
    // instead of being dropped.
    out.push_back({t ? *t : records::Timestamp{}, e.severity, e.source, e.message});
  }
  return out;
}

}  // namespace

std::optional<records::Timestamp> timestamp_from_unix_ms(std::int64_t ms) {
  // Years 0000 to 9999 of RFC 3339.
  constexpr std::int64_t kMin = -62'167'219'200'000, kMax = 253'402'300'799'999;
  if (ms < kMin || ms > kMax) return std::nullopt;
  std::int64_t secs = ms / 1000, rem = ms % 1000;
  // Division truncates toward zero, so a negative remainder borrows one second to keep the
  // nanoseconds non-negative: -1 ms gives 0 and -1, then second -1 with 999,000,000 ns.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  return records::Timestamp{secs, static_cast<std::uint32_t>(rem) * 1'000'000u};
}

std::optional<records::Timestamp> last_successful_request(const Result<std::filesystem::path, std::string>& data_dir) {
  if (!data_dir) return std::nullopt;
  auto text = fs::read_file(*data_dir / "health_last_check.txt", 1 << 20);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  std::string_view line = utf8::trim_unicode_space(*text);
  // Keeps the text before the first tab. Without a tab, find returns npos and the whole text
  // stays.
  line = line.substr(0, line.find('\t'));
  line = utf8::trim_unicode_space(line);
  auto t = records::parse_rfc3339(line);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::string> session_bundle_id(const std::string& blob) {
  auto v = json::parse(blob);
  if (!v) return std::nullopt;
  // The camel-case key wins whenever it is present, even with a value that is not a string:
  // {"bundleId":7,"bundle_id":"x"} gives an empty id, not "x".
  const json::Value* id = v->find("bundleId");
  if (!id) id = v->find("bundle_id");
  if (id && id->is_string()) return id->as_string();
  return std::string();
}

records::DiagnosticsSnapshot diagnostics_snapshot(App& app, std::chrono::system_clock::time_point now) {
  // Holding the shared pointer here keeps the state alive while the helpers work on the raw
  // pointer.
  const auto sync = app.seams().asset_sync_state(app);
  records::DiagnosticsSnapshot s;
  s.installed_bundles = bundle_summaries(app, sync.get());
  s.ws_state = ws_summary(sync.get());
  if (sync && sync->backend_address) s.backend_url = sync->backend_address();
  s.last_successful_request = last_successful_request(paths::resolve_data_dir());
  // The blob is requested only when a bundle session is present. A blob that is not JSON leaves
  // the session out, while JSON without a usable id still yields a session with an empty id.
  if (app.bundle_session.get()) {
    if (auto blob = app.seams().current_session_blob(app)) {
      if (auto id = session_bundle_id(*blob)) s.session = records::SessionSummary{*id, true, to_timestamp(now)};
    }
  }
  s.recent_events = recent_events();
  s.app_version = std::string(config::kVersion);
  return s;
}

Result<std::vector<std::string>, std::string> diagnostics_force_wipe(App& app) {
  const auto sync = app.seams().asset_sync_state(app);
  if (!sync || !sync->wipe_user_bound_bundles) return fail(std::string(kNotInitialised));
  // A failed wipe returns its error from here, so the event below is recorded only for a completed
  // wipe.
  auto removed = QUELVO_TRY(sync->wipe_user_bound_bundles());
  state::record_recent_event("warn", "diagnostics", fmt::format("force-wipe removed {} bundle(s)", removed.size()));
  return removed;
}

void diagnostics_send_test_telemetry() {
  log::warn("diagnostics-test", "diagnostics-test: synthetic telemetry event");
  state::record_recent_event("info", "diagnostics", "diagnostics-test: synthetic telemetry event");
}

Result<void, std::string> diagnostics_reconnect_ws(App& app) {
  // Recorded before any check, so the request shows in the event list even when it then fails or
  // finds no address.
  state::record_recent_event("info", "diagnostics", "manual WSS reconnect requested");
  const auto sync = app.seams().asset_sync_state(app);
  if (!sync) return fail(std::string(kNotInitialised));
  // The address the channel runs on, saved or not.
  auto url = sync->backend_address ? sync->backend_address() : std::nullopt;
  // Having no address counts as success: nothing is configured and the command answers null.
  if (!url) return {};
  log::info(kTarget, "diagnostics: reconnecting the deploy channel");
  return app.seams().configure_backend(app, *url);
}

void bind_diagnostics(Dispatcher& d) {
  (void)d.bind("diagnostics_snapshot", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("the application is not running");
    return answer_written(records::write_diagnostics_snapshot(diagnostics_snapshot(*c.app, c.app->clock->now())));
  });
  (void)d.bind("diagnostics_force_wipe", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("the application is not running");
    auto r = diagnostics_force_wipe(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(json::Value::from_strings(*r));
  });
  (void)d.bind("diagnostics_send_test_telemetry", [](const CommandContext&, const Args&) -> shell::Answer {
    diagnostics_send_test_telemetry();
    return shell::answer_null();
  });
  (void)d.bind("diagnostics_reconnect_ws", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("the application is not running");
    auto r = diagnostics_reconnect_ws(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
