/*
 * Writes a diagnostics snapshot and the autostart status as JSON text. The snapshot is one object
 * built in a single pass over the bundles, connection state, recent events and optional session,
 * so the order of the calls is the order of the output. Times go through the time_text helpers,
 * and absent ones end up as null.
 */
#include "quelvo/records/diagnostics.h"

#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

std::string time_text(const Timestamp& t) { return format_rfc3339(t, UtcSuffix::offset); }

// Keeps an empty time empty, so that the writer puts null. The dereferenced value is a plain
// Timestamp and picks the overload above, so this does not call itself.
std::optional<std::string> time_text(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return time_text(*t);
}

}  // namespace

std::string write_diagnostics_snapshot(const DiagnosticsSnapshot& s) {
  json::Writer w = record_writer();
  w.begin_object().key("installed_bundles").begin_array();
  // An empty list skips the loop and leaves an empty array. last_run_at may be null, whereas
  // installed_at is a plain time and is written for each bundle.
  for (const BundleSummary& b : s.installed_bundles) {
    w.begin_object()
        .field("bundle_id", b.bundle_id)
        .field("version", b.version)
        .field("size_bytes", b.size_bytes)
        .field("installed_at", time_text(b.installed_at))
        .field("last_run_at", time_text(b.last_run_at))
        .field("running", b.running)
        .end_object();
  }
  w.end_array()
      .key("ws_state")
      .begin_object()
      .field("state", s.ws_state.state)
      .field("last_error", s.ws_state.last_error)
      .field("reconnect_attempts", s.ws_state.reconnect_attempts)
      .end_object()
      .field("backend_url", s.backend_url)
      .field("last_successful_request", time_text(s.last_successful_request))
      .key("recent_events")
      .begin_array();
  // Events keep the order they have in the snapshot; nothing is sorted or cut here.
  for (const RecentEvent& e : s.recent_events) {
    w.begin_object()
        .field("timestamp", time_text(e.timestamp))
        .field("severity", e.severity)
        .field("source", e.source)
        .field("message", e.message)
        .end_object();
  }
  w.end_array().key("session");
  // The session key has already been written, so both branches must supply exactly one value.
  // Without the null, app_version would follow a key that has no value.
  if (s.session) {
    w.begin_object()
        .field("bundle_id", s.session->bundle_id)
        .field("privileged", s.session->privileged)
        .field("started_at", time_text(s.session->started_at))
        .end_object();
  } else {
    w.null();
  }
  w.field("app_version", s.app_version).end_object();
  return std::move(w).take();
}

const char* to_string(AutostartState state) {
  switch (state) {
    case AutostartState::enabled: return "enabled";
    case AutostartState::notRegistered: return "notRegistered";
    case AutostartState::requiresApproval: return "requiresApproval";
    case AutostartState::notFound: return "notFound";
    case AutostartState::unsupported: return "unsupported";
  }
  // Reached only by a value outside the cases above, which is then reported like an unsupported
  // platform.
  return "unsupported";
}

// The flags are derived from the state, so they cannot contradict it. For enabled, only
// willLaunchAtLogin is true; for notRegistered and notFound, only canRegister is. For
// requiresApproval and unsupported all three are false, since canOpenSystemSettings is a constant
// false.
std::string write_autostart_status(AutostartState state) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("status", to_string(state))
      .field("willLaunchAtLogin", state == AutostartState::enabled)
      .field("canRegister", state == AutostartState::notRegistered || state == AutostartState::notFound)
      .field("canOpenSystemSettings", false)
      .end_object();
  return std::move(w).take();
}

}  // namespace quelvo::records
