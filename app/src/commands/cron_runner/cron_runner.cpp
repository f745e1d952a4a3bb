#include "commands/cron_runner/cron_runner.h"

#include <quelvo/asset_sync/asset_sync.h>
#include <quelvo/base/log.h>
#include <quelvo/records/asset_bundle.h>

#include <algorithm>
#include <chrono>

#include "commands/asset_sync/asset_sync.h"
#include "commands/compute_lifecycle.h"
#include "commands/dispatcher.h"
#include "lib/app.h"

namespace quelvo::app::commands {

namespace fsys = std::filesystem;
using std::chrono::milliseconds;

namespace {

struct Wanted {
  records::AssetBundleCapabilities caps;
  std::string schedule;
  fsys::path installed_path;
  records::InstalledBundle row;
};

// Creates the state on first use. It is read back through get() after the fill, so callers racing
// here end up sharing whichever state was stored.
std::shared_ptr<CronRunnerState> cron_state(App& app) {
  if (auto s = app.cron_runner.get()) return s;
  (void)app.cron_runner.fill(std::make_shared<CronRunnerState>());  // a racing first use fills it first
  return app.cron_runner.get();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A non-blank character exists by now, so the last search cannot fail. For "  a b " the first is
  // at 2 and the last at 4, giving length 3.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "2025-06-01 00:00:00 UTC"
std::string fire_text(const records::Timestamp& t) {
  // With the fraction zeroed the text has the form 2025-06-01T00:00:00Z, so index 10 is the 'T'
  // and the last character is the 'Z' removed below.
  auto text = records::format_rfc3339(records::Timestamp{t.seconds, 0}, records::UtcSuffix::z);
  text[10] = ' ';
  text.pop_back();
  return text + " UTC";
}

// A wait as "59.998s", "60s", "250ms", "0ns".
std::string wait_text(std::int64_t ms) {
  if (ms <= 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padding to three digits keeps leading zeros: 1050 ms gives "050", trimmed to "05", hence
  // "1.05s". A whole second trims to nothing and drops the point.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("{}s", ms / 1000) : fmt::format("{}.{}s", ms / 1000, frac);
}

// The five node-manager tests, in this order; false when the fire is skipped.
bool node_manager_may_fire(App& app, const std::string& id) {
  // The first failing test decides the logged reason, and the claim recheck is reached only when
  // the four tests before it pass.
  auto& seams = scheduling_seams(app);
  if (seams.pairing_removed(app)) {
    log::warn(kCronRunnerTarget, "cron-runner: '{}' fire skipped — device was removed from the account", id);
    return false;
  }
  if (seams.is_remote_stop_pending(app)) {
    log::info(kCronRunnerTarget, "cron-runner: '{}' fire skipped — remote stop pending", id);
    return false;
  }
  if (!seams.user_intent_is_start(app)) {
    log::info(kCronRunnerTarget, "cron-runner: '{}' fire skipped — user intent is Stop", id);
    return false;
  }
  if (seams.hold_in_force(app)) {
    log::info(kCronRunnerTarget, "[v88] cron-runner: '{}' fire skipped — the node is held", id);
    return false;
  }
  if (!seams.recheck_runtime_claim(app)) {
    log::warn(kCronRunnerTarget, "cron-runner: '{}' fire skipped — server refused this session's claim", id);
    return false;
  }
  return true;
}

}  // namespace

std::uint64_t cron_window_seconds(std::uint64_t max_runtime) {
  // The cap is applied to the unsigned value, before the caller turns it into a chrono duration,
  // so a huge limit cannot overflow there.
  return max_runtime == 0 ? 1 : std::min<std::uint64_t>(max_runtime, 3600);
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up do not compare as negative control characters; UTF-8 sequences
  // pass through unchanged.
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) out += fmt::format("\\u{{{:x}}}", ch);
        else out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + quoted_debug(ids[i]);
  return out + "]";
}

// Blocks until cancelled, or until the schedule fails to parse or has no future fire. A loop that
// ends by itself leaves its task in the map, so a reload with the same schedule text does not
// start it again.
void cron_runner_loop(App& app, CronLoopParams p) {
  auto& seams = scheduling_seams(app);
  const std::string& id = p.bundle_id;
  log::info(kCronRunnerTarget, "cron-runner: '{}' loop started (schedule={}, max_runtime={}s)", id,
            quoted_debug(p.schedule), p.max_runtime);
  for (;;) {
    if (p.cancel->value.load()) {  // 2
      log::info(kCronRunnerTarget, "cron-runner: '{}' shutdown requested", id);
      return;
    }
    // The time is read afresh on each turn, so fires that fell inside a run window are dropped,
    // not queued. A skipped or failed fire also comes back here and waits for the next one.
    const auto now = records::Timestamp::from_time_point(app.clock->now());  // 3
    auto next = asset_sync::next_cron_fire(p.schedule, now);
    if (!next) {
      log::warn(kCronRunnerTarget, "cron-runner: '{}' schedule parse failed mid-loop: {}; loop exiting", id,
                next.error().text());
      return;
    }
    if (!*next) {
      log::warn(kCronRunnerTarget, "cron-runner: '{}' schedule has no future fire; loop exiting", id);
      return;
    }
    const auto fire = **next;  // 4
    const auto wait = std::max<std::int64_t>(
        0, std::chrono::duration_cast<milliseconds>(fire.to_time_point() - now.to_time_point()).count());
    log::debug(kCronRunnerTarget, "cron-runner: '{}' next fire at {} ({} from now)", id, fire_text(fire),
               wait_text(wait));
    const bool woke = app.clock->wait(p.cancel->changed, milliseconds(wait));  // 5
    if (woke && p.cancel->value.load()) {
      log::info(kCronRunnerTarget, "cron-runner: '{}' shutdown during sleep", id);
      return;
    }
    // A cancel can arrive just as the wait times out. This look catches it even when the wait
    // reported no wake-up, before anything is started.
    if (p.cancel->value.load()) return;                                    // 6
    if (is_node_manager_id(id) && !node_manager_may_fire(app, id)) continue;  // 7
    std::optional<std::string> session;
    // Read at each fire, not once per loop, so the start gets the session current at that moment.
    // Other bundles pass no session.
    if (p.privileged) {  // 8
      app.seams().device_snapshot_for_start(app, id);
      session = app.seams().current_session_blob(app);
    }
    auto started = seams.start_script_by_id(app, id, p.entry_path, p.caps_json, session, "cron-runner");  // 9
    if (!started) {
      log::warn(kCronRunnerTarget, "cron-runner: '{}' start failed: {}", id, started.error());
      continue;
    }
    // A host someone else started is theirs: neither timed nor stopped here.
    if (started->second) {
      log::info(kCronRunnerTarget, "cron-runner: '{}' already running; fire skipped, left running", id);
      continue;
    }
    log::info(kCronRunnerTarget, "cron-runner: '{}' fired (max_runtime={}s)", id, p.max_runtime);
    (void)app.clock->wait(p.cancel->changed, std::chrono::seconds(cron_window_seconds(p.max_runtime)));  // 10
    // A cancel only cuts the window short; control still passes through this stop, so a script
    // started by this loop is stopped before the loop returns.
    seams.stop_script_by_id(app, id);  // 11: the launcher's stop does not fail
    if (p.cancel->value.load()) return;  // 12
  }
}

Result<std::vector<std::string>, std::string> cron_runner_reload(App& app) {
  auto registered = app.asset_sync.get();  // 1
  if (!registered) return fail(std::string(kAssetSyncMissing));
  const AssetSyncState ctx = asset_sync_ctx_clone(*registered);
  auto state = cron_state(app);  // 2
  auto rows = ctx.manifest_store->list_installed_bundles();  // 3
  if (!rows) return fail(rows.error().text());

  std::map<std::string, Wanted, std::less<>> wanted;  // 4
  for (const auto& b : *rows) {
    if (b.kind != records::BundleKind::node_script) continue;
    if (!b.schedule || trim(*b.schedule).empty()) continue;
    if (auto parsed = asset_sync::parse_cron_schedule(*b.schedule); !parsed) {
      log::warn(kCronRunnerTarget, "cron-runner: bundle '{}' has malformed schedule {}: {}; skipping", b.id,
                quoted_debug(*b.schedule), parsed.error().text());
      continue;
    }
    auto caps = records::read_asset_bundle_capabilities(b.capabilities_json);
    if (!caps) {
      log::warn(kCronRunnerTarget, "cron-runner: bundle '{}' caps deserialize failed: {}; skipping", b.id,
                caps.error().text());
      continue;
    }
    // The listing is newest first: an id listed twice keeps its newest row.
    wanted.emplace(b.id, Wanted{std::move(*caps), *b.schedule, b.installed_path, b});
  }

  std::vector<std::string> added;
  std::lock_guard lock(state->mu);  // 5
  for (auto it = state->tasks.begin(); it != state->tasks.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second.schedule == it->second->schedule) {
      ++it;
      continue;
    }
    it->second->cancel->cancel();
    log::info(kCronRunnerTarget, "cron-runner: cancelled task for '{}'", it->first);
    it = state->tasks.erase(it);
  }
  for (auto& [id, w] : wanted) {  // 6
    if (state->tasks.contains(id)) continue;
    const std::string entry = w.caps.entry.value_or("index.js");
    std::optional<fsys::path> entry_path;
    if (bundle_id_is_plain(id)) entry_path = checked_entry(w.installed_path, entry);
    if (!entry_path) {
      log::warn(kCronRunnerTarget, "cron-runner: bundle '{}' entry not found at {}; skipping", id,
                (w.installed_path / "content" / entry).string());
      continue;
    }
    // The grants are the row's: its folder must hold that deploy.
    if (auto why = asset_sync::installed_folder_mismatch(w.installed_path, w.row)) {
      log::warn(kCronRunnerTarget, "cron-runner: bundle '{}' at {} is not the deploy its row names ({}); skipping",
                id, w.installed_path.string(), *why);
      continue;
    }
    CronLoopParams p;
    p.bundle_id = id;
    p.schedule = w.schedule;
    p.entry_path = entry_path->string();
    p.caps_json = start_caps_text(w.caps);
    p.cancel = std::make_shared<CancelWatch>();
    p.max_runtime = w.caps.script ? w.caps.script->runtime.max_runtime_seconds.value_or(60) : 60;
    p.privileged = w.caps.privileged.value_or(false);
    auto task = std::make_shared<CronTask>(CronTask{id, w.schedule, p.cancel});
    state->loops.fetch_add(1);
    scheduling_seams(app).spawn([&app, state, p = std::move(p)]() mutable {
      cron_runner_loop(app, std::move(p));
      state->loops.fetch_sub(1);
    });
    state->tasks.emplace(id, std::move(task));
    added.push_back(id);
  }
  return added;  // 7
}

void start_boot_cron(App& app) {
  auto r = cron_runner_reload(app);
  if (!r) log::warn(kCronRunnerTarget, "boot cron: reload failed: {}", r.error());
  else if (!r->empty()) log::info(kCronRunnerTarget, "boot cron: scheduled {} task(s): {}", r->size(), id_list(*r));
  else log::debug(kCronRunnerTarget, "boot cron: no scheduled bundles");
}

std::vector<records::CronEntry> cron_list_active(App& app) {
  std::vector<records::CronEntry> out;
  // Reads the slot directly, so listing before the first reload gives an empty list and creates no
  // state.
  auto state = app.cron_runner.get();
  if (!state) return out;
  std::lock_guard lock(state->mu);
  const auto now = records::Timestamp::from_time_point(app.clock->now());
  for (const auto& [id, task] : state->tasks) {
    records::CronEntry e{task->bundle_id, task->schedule, std::nullopt};
    // The outer test is for a parse error, the inner for a schedule with no future fire; either
    // leaves next_fire empty while the entry stays listed.
    if (auto next = asset_sync::next_cron_fire(task->schedule, now); next && *next) e.next_fire = **next;
    out.push_back(std::move(e));
  }
  return out;
}

void bind_cron_runner(Dispatcher& d) {
  (void)d.bind("cron_list_active", [](const CommandContext& c, const Args&) -> shell::Answer {
    return answer_written(records::write_cron_entries(cron_list_active(*c.app)));
  });
  (void)d.bind("cron_reload", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto r = cron_runner_reload(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(json::Value::from_strings(*r));
  });
}

}  // namespace quelvo::app::commands
