// Marker files, the node-manager rule and the compute report.
#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include "commands/compute_lifecycle.h"
#include "core/broker_stop.h"

namespace quelvo::app::commands {

using namespace std::chrono_literals;

namespace {

constexpr auto kTarget = kComputeLifecycleTarget;

// Only builds the path and does not touch the disk. Without a data folder there is no path, which
// the readers take as an absent marker and the writers log.
std::optional<std::filesystem::path> marker(const Compute& c, std::string_view name) {
  auto dir = c.deps.data_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

// symlink_status looks at the entry itself, so an empty file, a folder and a dangling link all
// count as present. Any error reads as absent, be it a missing entry or a denied lookup.
bool exists(const std::optional<std::filesystem::path>& p) {
  if (!p) return false;
  std::error_code ec;
  (void)std::filesystem::symlink_status(*p, ec);
  return !ec;
}

// Compares the exact bytes with no trimming: "1" followed by a line end is false, and so is a file
// that cannot be read.
bool holds_exactly_one(const std::optional<std::filesystem::path>& p) {
  if (!p) return false;
  auto text = fs::read_file(*p, 16);
  return text && *text == "1";
}

// "1" written in place; only the marker's presence is ever read.
Result<void, std::string> write_in_place(const std::filesystem::path& p) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::string(std::strerror(errno)));
  out << '1';
  // Closing flushes the buffer, so a failure such as a full disk may show only here; the stream is
  // therefore tested again afterwards.
  out.close();
  if (!out) return fail(std::string("write failed"));
  return {};
}

}  // namespace

std::optional<std::filesystem::path> compute_user_intent_path(const Compute& c) {
  return marker(c, "compute_user_intent");
}
std::optional<std::filesystem::path> pairing_removed_path(const Compute& c) { return marker(c, "pairing_removed"); }
std::optional<std::filesystem::path> remote_stop_pending_path(const Compute& c) {
  return marker(c, "remote_stop_pending");
}
std::optional<std::filesystem::path> pool_worker_active_path(const Compute& c) {
  return marker(c, "pool_worker_active");
}

Result<void, FlagFileError> write_flag_file(const std::filesystem::path& path, bool value) {
  static std::mutex* const writers = new std::mutex;  // outlives static teardown
  // One lock serves all paths, not one for each marker. Readers do not take it; they rely on the
  // rename to see either the old value or the new one.
  std::lock_guard lock(*writers);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(FlagFileError{fmt::format("create {}: {}", path.parent_path().string(), ec.message())});
  }
  auto written = fs::write_atomic(path, value ? "1" : "0");
  if (!written) return fail(FlagFileError{written.error().message});
  return {};
}

// unlink removes a link itself and not its target, and it refuses a folder, so a folder in the
// marker's place is an error and not "was not there".
Result<bool, FlagFileError> remove_flag_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(FlagFileError{fmt::format("remove {}: {}", path.string(), std::strerror(errno))});
}

// Read by content, like the pool marker: writing "0" is enough to turn it off.
bool user_intent_is_start(const Compute& c) { return holds_exactly_one(compute_user_intent_path(c)); }
bool is_pool_worker_active(const Compute& c) { return holds_exactly_one(pool_worker_active_path(c)); }
// Read by presence, so a file holding "0" still means pending. Ending the state takes a deletion.
bool is_remote_stop_pending(const Compute& c) { return exists(remote_stop_pending_path(c)); }

// The pool check comes second, so its log line appears only when there is a removal marker to
// ignore. The marker stays on disk and binds again as soon as the device is no longer a pool
// worker.
bool pairing_removed(const Compute& c) {
  if (!exists(pairing_removed_path(c))) return false;
  if (is_pool_worker_active(c)) {
    log::info(kTarget,
              "pairing_removed: flaga pominieta — urzadzenie dziala jako worker puli (Standalone), usuniecie z konta go "
              "nie dotyczy");
    return false;
  }
  return true;
}

// Failures end in the log, so a caller cannot learn from the call whether the start is really
// blocked.
void mark_removed(Compute& c) {
  auto p = pairing_removed_path(c);
  if (!p) {
    log::warn(kTarget, "mark_removed: no app data dir; compute stays startable");
    return;
  }
  if (auto ok = write_in_place(*p); !ok) {
    log::warn(kTarget, "mark_removed: write failed: {}", ok.error());
    return;
  }
  log::info(kTarget, "pairing: marked REMOVED — compute start is blocked");
}

void clear_removed(Compute& c) {
  auto p = pairing_removed_path(c);
  // This also covers a missing data folder, so p holds a path from here on.
  if (!exists(p)) return;
  if (::unlink(p->c_str()) != 0) {
    log::warn(kTarget, "clear_removed: unlink failed: {}", std::strerror(errno));
    return;
  }
  log::info(kTarget, "pairing: removal cleared — device is paired again (or registered in the pool)");
}

// The hosts are stopped and the pause is sent before the marker is written, so a missing data
// folder or a failed write still leaves the node stopped. The id only decides whether to act;
// which hosts stop depends on what is running.
void note_remote_stop(Compute& c, const std::string& script_id) {
  if (!is_node_manager_id(script_id)) return;
  (void)stop_compute_hosts(c, kTarget, "note_remote_stop: compute_user_pause failed (non-fatal)");
  auto p = remote_stop_pending_path(c);
  if (!p) {
    log::warn(kTarget, "note_remote_stop: no app data dir — remote_stop_pending NOT persisted");
    return;
  }
  if (auto ok = write_in_place(*p); !ok) {
    log::warn(kTarget, "note_remote_stop: writing remote_stop_pending failed (non-fatal): {}", ok.error());
    return;
  }
  log::info(kTarget,
            "note_remote_stop: '{}' — remote_stop_pending set; the node stays down until the user presses Start (user "
            "intent untouched)",
            script_id);
}


bool is_compute_host(Compute& c, std::string_view id) {
  if (is_node_manager_id(id)) return true;
  // started_fallback is shared state and is read under its mutex; the name rule above needs no
  // lock.
  std::lock_guard lock(c.started_mu);
  return c.started_fallback && *c.started_fallback == id;
}

bool node_manager_running(Compute& c) {
  for (const auto& id : c.deps.launcher.list_running_scripts())
    if (is_compute_host(c, id)) return true;
  return false;
}

HaltOutcome stop_compute_hosts(Compute& c, std::string_view target, std::string_view pause_warning) {
  // The limit is for each host, so three slow hosts can hold the caller for about six seconds. The
  // pause below follows even if no host ran or a stop failed.
  const HaltOutcome halted = halt_node_hosts(c, is_pool_worker_active(c), 2s);
  if (auto paused = c.deps.launcher.compute_user_pause(); !paused)
    log::warn(target, "{}: {}", pause_warning, paused.error());
  return halted;
}

HaltOutcome halt_node_hosts(Compute& c, bool all, std::chrono::milliseconds wait) {
  HaltOutcome out;
  for (const auto& id : c.deps.launcher.list_running_scripts()) {
    if (!all && !is_compute_host(c, id)) continue;
    auto stopped = c.deps.launcher.stop_script_by_id_and_wait(id, wait);
    if (!stopped) {
      log::warn(kTarget, "halt_node_hosts: stop_script_by_id_and_wait('{}') failed: {}", id, stopped.error());
      continue;
    }
    // Counts a host once its stop call succeeds, even if it is still there when the wait ends;
    // that case clears all_gone. Of three hosts with one failed call and one lingering, count is 2
    // and all_gone is false.
    ++out.count;
    if (!stopped->gone) out.all_gone = false;
  }
  return out;
}

namespace {

// The snake_case key first; the camelCase one only when the first is absent.
const json::Value* either(const json::Value& obj, std::string_view snake, std::string_view camel) {
  // Presence decides, not type: with "network_policy":5 and "networkPolicy":"any", the 5 is
  // returned and the caller falls back to its default.
  if (const auto* v = obj.find(snake)) return v;
  return obj.find(camel);
}

bool bool_or(const json::Value* v, bool fallback) { return v && v->is_bool() ? v->as_bool() : fallback; }
std::string text_or(const json::Value* v, std::string fallback) {
  return v && v->is_string() ? v->as_string() : fallback;
}

}  // namespace

records::ComputeState parse_compute_state(const json::Value& report) {
  records::ComputeState s;
  // Set before the early return, so a report that is no object, or has no blockers, reads as
  // consent revoked and never as consent given.
  s.blockers.consent_revoked = true;
  s.network_policy = "wifi-only";
  s.network_type = "other";
  if (!report.is_object()) {
    s.supported = false;
    return s;
  }
  const auto* supported = report.find("supported");
  // Without a boolean here, the mere presence of "active" decides: {"active":"x"} is supported but
  // not active, while {"supported":1} is not supported.
  s.supported = supported && supported->is_bool() ? supported->as_bool() : report.find("active") != nullptr;
  s.active = bool_or(report.find("active"), false);
  if (const auto* b = report.find("blockers"); b && b->is_object()) {
    s.blockers.consent_revoked = bool_or(either(*b, "consent_revoked", "consentRevoked"), true);
    s.blockers.network_mismatch = bool_or(either(*b, "network_mismatch", "networkMismatch"), false);
    // The camelCase key has a further word at its end, so it cannot be derived from the snake_case
    // one.
    if (const auto* sp = either(*b, "system_permission", "systemPermissionMissing"); sp && sp->is_string())
      s.blockers.system_permission = sp->as_string();
    s.blockers.manual_stop = bool_or(either(*b, "manual_stop", "manualStop"), false);
  }
  s.network_policy = text_or(either(report, "network_policy", "networkPolicy"), "wifi-only");
  s.network_type = text_or(either(report, "network_type", "networkType"), "other");
  // An explicit null under the first key means no failure and hides the second key. Other values
  // are kept as raw JSON.
  if (const auto* hf = either(report, "host_failure", "hostFailure"); hf && !hf->is_null()) s.host_failure = *hf;
  return s;
}

bool compute_state_blocked(Compute& c) {
  auto report = c.deps.launcher.compute_state_get();
  if (!report) {
    log::warn(kTarget, "compute_state_blocked: state_get failed, treating as unblocked: {}", report.error());
    return false;
  }
  auto s = parse_compute_state(*report);
  // An unsupported device is not blocked, and the individual blockers are not consulted.
  return s.supported && !s.active;
}

bool compute_node_running(Compute& c) {
  const auto running = c.deps.launcher.list_running_scripts();
  if (is_pool_worker_active(c)) {
    if (!running.empty()) return true;
    if (core::held_with_start_intent(c)) return true;
    // A pool worker with no host still counts as running on the intent alone. The launcher is
    // asked for its report only when the intent is Start.
    return user_intent_is_start(c) && !compute_state_blocked(c);
  }
  for (const auto& id : running)
    if (is_compute_host(c, id)) return true;
  // Outside the pool the intent alone is not enough; there must also be a hold that keeps the node
  // down for now.
  return core::held_with_start_intent(c);
}

}  // namespace quelvo::app::commands
