#include <quelvo/base/log.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "commands/asset_sync/asset_sync.h"
#include "commands/compute_lifecycle.h"
#include "lib/app.h"

namespace quelvo::app::commands {

namespace fsys = std::filesystem;

namespace {

// In seconds, with the far edge counted: at now = 1000 a crash stamped 940 still counts and one
// stamped 939 does not.
constexpr std::int64_t kCrashWindow = 60;
// The third crash in the window trips the breaker; a bundle with two still starts.
constexpr std::uint32_t kCrashThreshold = 3;

// Compares whole path components, so /b/content2/x is not inside /b/content although the text
// begins the same. Both paths should be canonical, since a ".." or a symbolic link is not resolved
// here.
bool is_inside(const fsys::path& file, const fsys::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  // Something must remain after the directory's own components: a directory is not inside itself.
  return f != file.end();
}

std::string debug_opt(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

}  // namespace

// Cuts at the first "__": "acme__node-manager" gives "node-manager", "a__b__c" gives "b__c", and
// an id without the separator is its own channel. The result is a view into the id, so the id's
// storage must outlive it.
std::string_view bundle_channel(std::string_view id) {
  auto at = id.find("__");
  return at == std::string_view::npos ? id : id.substr(at + 2);
}

bool is_node_manager(std::string_view id) { return is_node_manager_id(id); }

// One winner per channel, the node script with the newest install time. Autostart settings are not
// looked at here, so a bundle that will not start can still win and displace an older one.
std::map<std::string, ChannelWinner, std::less<>> channel_winners(const std::vector<records::InstalledBundle>& list) {
  std::map<std::string, ChannelWinner, std::less<>> winners;
  for (const auto& b : list) {
    if (b.kind != records::BundleKind::node_script) continue;
    auto channel = std::string(bundle_channel(b.id));
    auto it = winners.find(channel);
    // The first row seen takes the channel and a later one needs a strictly newer time, so on
    // equal times the earlier row in the list stays.
    if (it == winners.end()) winners.emplace(channel, ChannelWinner{b.id, b.installed_at.seconds});
    else if (b.installed_at.seconds > it->second.installed_at) it->second = ChannelWinner{b.id, b.installed_at.seconds};
  }
  return winners;
}

std::optional<std::string> start_caps_text(const records::AssetBundleCapabilities& caps) {
  json::Value obj = json::Value::object();
  if (caps.script) {
    json::Value grant = records::capabilities_to_json_value(*caps.script);
    // A grant that is not a JSON object is dropped and the empty object stays, because the flag
    // below needs an object to be set on.
    if (grant.is_object()) obj = std::move(grant);
  }
  // Set after the script grant is in place, so the flag comes from the bundle's own field, and an
  // unset field is written as false. Without a grant the text is {"privileged":false}.
  obj.set("privileged", json::Value::from_bool(caps.privileged.value_or(false)));
  return json::write_sorted(obj);
}

// Tells whether the id can serve as a single folder name below "scripts". An id such as ".." or
// "a/b" would lead to another folder, so the sweep does not build a path from it.
bool bundle_id_is_plain(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('\0') != std::string_view::npos) return false;
  return id.find('/') == std::string_view::npos;
}

// Resolves an entry below the bundle's content folder, or gives nothing. The text is checked first
// and the disk afterwards, because a harmless looking name can still be a link that leads out.
std::optional<fsys::path> checked_entry(const fsys::path& bundle_root, const std::string& entry) {
  if (entry.empty() || entry.find('\0') != std::string::npos) return std::nullopt;
  fsys::path rel(entry);
  // Joining a rooted path with operator/ discards the left side: content / "/x/y" is just "/x/y".
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  // Any ".." is refused, even one that would stay inside, such as "a/../index.js".
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  const fsys::path content = bundle_root / "content";
  const fsys::path file = content / rel;
  std::error_code ec;
  if (!fsys::is_regular_file(file, ec)) return std::nullopt;
  // Both sides are made canonical before they are compared, so links in the entry are followed,
  // and a content folder that is itself reached through a link still matches.
  auto real_file = fsys::canonical(file, ec);
  if (ec) return std::nullopt;
  auto real_content = fsys::canonical(content, ec);
  if (ec || !is_inside(real_file, real_content)) return std::nullopt;
  // The path as built is returned, not the canonical one; the launcher and the log lines get this
  // form.
  return file;
}

void record_autostart_crash(App& app, const std::string& bundle_id, std::uint64_t stops_before) {
  scheduling_seams(app).spawn([&app, bundle_id, stops_before] {
    app.clock->sleep_for(std::chrono::seconds(4));
    auto running = scheduling_seams(app).list_running_scripts(app);
    if (std::find(running.begin(), running.end(), bundle_id) != running.end()) return;
    // Gone because someone stopped it (the person, the network, a newer
    // bundle, the exit): no crash of its own.
    if (scheduling_seams(app).stops_asked(app, bundle_id) != stops_before) {
      log::info(kAssetSyncTarget, "crash-guard: '{}' was stopped within 4s of autostart; no crash recorded", bundle_id);
      return;
    }
    auto ctx = asset_sync_state(app);
    if (!ctx) return;
    (void)ctx->state.manifest_store->record_bundle_crash(bundle_id, app.clock->unix_seconds(), std::nullopt);
    log::warn(kAssetSyncTarget, "crash-guard: '{}' exited within 4s of autostart — crash event recorded", bundle_id);
  });
}

Result<std::vector<std::string>, std::string> autostart_sweep(App& app) {
  auto& seams = scheduling_seams(app);
  auto ctx = QUELVO_TRY(asset_sync_state(app));  // 1
  auto listed = ctx.state.manifest_store->list_installed_bundles();  // 2
  if (!listed) return fail(listed.error().text());

  bool deferred = false;  // 3
  if (auto report = seams.compute_state_get(app)) {
    auto st = parse_compute_state(*report);
    if (st.supported && !st.active) {
      deferred = true;
      log::info(kAssetSyncTarget,
                "autostart: starts deferred — compute blocked (consent={} netMismatch={} sysPerm={} manualStop={}); "
                "supersede pass still runs",
                st.blockers.consent_revoked, st.blockers.network_mismatch, debug_opt(st.blockers.system_permission),
                st.blockers.manual_stop);
    }
  }
  const auto running_list = seams.list_running_scripts(app);  // 4
  const std::set<std::string, std::less<>> running(running_list.begin(), running_list.end());
  const auto winners = channel_winners(*listed);  // 5

  std::vector<std::tuple<std::string, std::string, std::string>> superseded;  // 6
  for (const auto& id : running) {
    auto channel = bundle_channel(id);
    auto w = winners.find(channel);
    if (w != winners.end() && w->second.id != id) superseded.emplace_back(id, std::string(channel), w->second.id);
  }
  std::sort(superseded.begin(), superseded.end());
  std::set<std::string, std::less<>> resumed;
  for (const auto& [id, channel, winner] : superseded) {
    log::info(kAssetSyncTarget, "autostart: superseding '{}' on channel '{}' — winner is '{}'", id, channel, winner);
    seams.stop_script_by_id(app, id);
    resumed.insert(channel);
  }
  if (deferred) {  // 7
    if (resumed.empty()) return std::vector<std::string>{};
    log::info(kAssetSyncTarget,
              "autostart: compute blocked, but resuming {} channel(s) after supersede — this sweep stopped that "
              "work, the user did not",
              resumed.size());
  }

  std::vector<std::string> started;  // 8
  for (const auto& listed_bundle : *listed) {
    records::InstalledBundle b = listed_bundle;
    const std::string& id = listed_bundle.id;
    if (b.kind != records::BundleKind::node_script) continue;  // gate 1
    const auto channel = bundle_channel(id);
    if (auto w = winners.find(channel); w != winners.end() && w->second.id != id) {  // 2
      log::info(kAssetSyncTarget, "autostart: skipping '{}' — superseded on channel '{}'", id, channel);
      continue;
    }
    if (deferred && !resumed.contains(channel)) continue;  // 3
    if (b.auto_start_remote_override == std::optional<bool>(false)) {  // 4
      log::info(kAssetSyncTarget, "autostart: skipping '{}' — remote override = disabled", id);
      continue;
    }
    if (!b.auto_start_remote_override.value_or(b.auto_start)) continue;
    if (running.contains(id)) {  // 5
      log::info(kAssetSyncTarget, "autostart: script '{}' already running; skipping", id);
      continue;
    }
    if (is_node_manager_id(id)) {  // 6
      if (seams.pairing_removed(app)) {
        log::warn(kAssetSyncTarget, "autostart: skipping 'node-manager' — device was removed from the account");
        continue;
      }
      if (!seams.user_intent_is_start(app)) {
        log::info(kAssetSyncTarget, "autostart: skipping 'node-manager' — user intent is Stop");
        continue;
      }
      if (seams.is_remote_stop_pending(app)) {
        log::info(kAssetSyncTarget,
                  "autostart: skipping 'node-manager' — remote stop pending, waiting for the user's Start");
        continue;
      }
      if (auto hold = seams.hold_in_force(app)) {
        log::info(kAssetSyncTarget, "[v88] autostart: skipping 'node-manager' — held for {}", *hold);
        continue;
      }
      if (!seams.recheck_runtime_claim(app)) {
        log::warn(kAssetSyncTarget, "autostart: skipping 'node-manager' — server refused this session's claim");
        continue;
      }
    }
    // 7: the crash breaker; an unreadable count lets the bundle go on. A
    // crash stamped after now was recorded while the clock was ahead: it is
    // taken as a crash of now, or it would hold the bundle until the clock
    // caught up.
    const std::int64_t now = app.clock->unix_seconds();
    if (auto moved = ctx.state.manifest_store->restamp_future_crashes(id, now); moved && *moved > 0)
      log::info(kAssetSyncTarget,
                "autostart: {} crash row(s) of '{}' lay in the future (the clock was ahead); counted from now", *moved,
                id);
    auto crashes = ctx.state.manifest_store->count_recent_crashes(id, now - kCrashWindow);
    const std::uint32_t count = crashes ? *crashes : 0;
    if (count >= kCrashThreshold) {
      auto installer = installer_for(app, ctx, nullptr);
      auto restored = asset_sync::rollback_to_backup(installer, b.kind, id);
      if (!restored) {
        log::warn(kAssetSyncTarget, "autostart: rollback failed for '{}': {} — staying circuit-broken", id,
                  restored.error().text());
        continue;
      }
      if (!*restored) {
        log::warn(kAssetSyncTarget,
                  "autostart: skipping '{}' — circuit-broken (crashed {} times in last {}s, no backup)", id, count,
                  kCrashWindow);
        continue;
      }
      log::warn(kAssetSyncTarget, "autostart: '{}' crashed {} times in {}s — rolled back to previous version {}", id,
                count, kCrashWindow, (*restored)->version);
      b = std::move(**restored);
    }
    auto caps = records::read_asset_bundle_capabilities(b.capabilities_json);  // 8
    if (!caps) {
      log::warn(kAssetSyncTarget, "autostart: bundle '{}' caps deserialize failed: {}; skipping", id,
                caps.error().text());
      continue;
    }
    // 9: the current layout first, then the folder the row names.
    const std::string entry = caps->entry.value_or("index.js");
    const fsys::path primary = ctx.state.bundles_dir / "scripts" / id / "content" / entry;
    std::optional<fsys::path> entry_path;
    fsys::path folder = ctx.state.bundles_dir / "scripts" / id;
    if (bundle_id_is_plain(id)) entry_path = checked_entry(folder, entry);
    if (!entry_path) {
      folder = b.installed_path;
      entry_path = checked_entry(b.installed_path, entry);
      if (entry_path)
        log::warn(kAssetSyncTarget,
                  "autostart: bundle '{}' resolved via legacy manifest path {} (current bundles_root path {} missing "
                  "— container UUID rotated?)",
                  id, entry_path->string(), primary.string());
    }
    if (!entry_path) {
      log::warn(kAssetSyncTarget, "autostart: bundle '{}' entry not found at {}; skipping", id, primary.string());
      continue;
    }
    // The grants are the row's: the folder must hold that deploy, not one
    // whose install was cut short before its row.
    if (auto why = asset_sync::installed_folder_mismatch(folder, b)) {
      log::warn(kAssetSyncTarget, "autostart: bundle '{}' at {} is not the deploy its row names ({}); skipping", id,
                folder.string(), *why);
      continue;
    }
    // 10: the start.
    const auto caps_json = start_caps_text(*caps);
    std::optional<std::string> session;
    if (caps->privileged.value_or(false)) {
      app.seams().device_snapshot_for_start(app, id);
      session = app.seams().current_session_blob(app);
    }
    const std::uint64_t stops_before = seams.stops_asked(app, id);
    auto out = seams.start_script_by_id(app, id, entry_path->string(), caps_json, session, "autostart-sweep");
    if (!out) {
      log::error(kAssetSyncTarget, "autostart: failed to start '{}': {}", id, out.error());
      if (out.error().find("envelope expired") != std::string::npos) {
        auto removed = uninstall_bundle(app, id);
        if (removed)
          log::warn(kAssetSyncTarget,
                    "autostart: removed '{}' from the local store — its envelope has expired and it can never start "
                    "again (removed={})",
                    id, *removed);
        else
          log::warn(kAssetSyncTarget, "autostart: could not remove expired '{}': {}", id, removed.error());
      }
      continue;
    }
    if (out->second) {
      log::info(kAssetSyncTarget, "autostart: '{}' was already running (or a start was in flight); not started again",
                id);
      continue;
    }
    log::info(kAssetSyncTarget, "autostart: started '{}' from {}", id, entry_path->string());
    seams.announce_runtime_claim(app, id);
    record_autostart_crash(app, id, stops_before);
    started.push_back(id);
  }
  return started;  // 9
}

}  // namespace quelvo::app::commands
