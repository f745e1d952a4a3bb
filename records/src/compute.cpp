/*
 * Writes the state of compute, pausing, scripts, the bundle host and permissions as JSON text.
 * Each writer takes a fresh record_writer, emits members in a fixed order and moves the finished
 * text out. That order and the key spelling are part of the output, and the keys mix camel case
 * with names such as last_exit. Empty optionals become null, except for the host failure, which is
 * left out.
 */
#include "quelvo/records/compute.h"

#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

// The output uses hyphens where the enumerators use underscores, so these strings cannot be
// derived from the names.
const char* to_string(NotificationPermission p) {
  switch (p) {
    case NotificationPermission::prompt: return "prompt";
    case NotificationPermission::granted: return "granted";
    case NotificationPermission::denied: return "denied";
    case NotificationPermission::prompt_with_rationale: return "prompt-with-rationale";
    case NotificationPermission::manual_action: return "manual-action";
  }
  // The cases above all return, so this is reached only by a value outside them.
  return "prompt";
}

}  // namespace

// Any value other than Started reads as AlreadyRunning, so a new enumerator would need its own
// branch here. The stop overload works the same way.
const char* to_string(ScriptStartOutcome outcome) {
  return outcome == ScriptStartOutcome::Started ? "Started" : "AlreadyRunning";
}

const char* to_string(ScriptStopOutcome outcome) {
  return outcome == ScriptStopOutcome::Stopped ? "Stopped" : "AlreadyStopped";
}

// Nests the four blockers in their own object. systemPermission may be null there, and its key
// stays.
std::string write_compute_state(const ComputeState& s) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("supported", s.supported)
      .field("active", s.active)
      .key("blockers")
      .begin_object()
      .field("consentRevoked", s.blockers.consent_revoked)
      .field("networkMismatch", s.blockers.network_mismatch)
      .field("systemPermission", s.blockers.system_permission)
      .field("manualStop", s.blockers.manual_stop)
      .end_object()
      .field("networkPolicy", s.network_policy)
      .field("networkType", s.network_type);
  // An empty optional and a held JSON null are treated alike: the key is dropped. The first test
  // must come first, because the second one dereferences the optional.
  if (s.host_failure && !s.host_failure->is_null()) w.field("hostFailure", *s.host_failure);
  w.end_object();
  // take is called on a moved writer, so the writer must not be used after this.
  return std::move(w).take();
}

std::string write_pause_state(const PauseState& s) {
  json::Writer w = record_writer();
  w.begin_object().field("paused", s.paused).field("reason", s.reason).field("sampled", s.sampled).end_object();
  return std::move(w).take();
}

// The result is a bare JSON string with its quotes, such as "Started", and not an object.
std::string write_script_outcome(ScriptStartOutcome outcome) {
  json::Writer w = record_writer();
  w.string(to_string(outcome));
  return std::move(w).take();
}

std::string write_script_outcome(ScriptStopOutcome outcome) {
  json::Writer w = record_writer();
  w.string(to_string(outcome));
  return std::move(w).take();
}

// The state holds either a start or a stop outcome. The generic lambda lets each alternative pick
// its own to_string overload, so a stop outcome of Stopped gives "Stopped".
std::string write_script_state(const ScriptState& s) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("state", std::visit([](auto outcome) { return to_string(outcome); }, s.state))
      .field("scriptId", s.script_id)
      .end_object();
  return std::move(w).take();
}

std::string write_running_scripts(const RunningScripts& s) {
  json::Writer w = record_writer();
  w.begin_object().key("running").begin_array();
  for (const RunningScript& r : s.running) {
    w.begin_object()
        .field("scriptId", r.script_id)
        .field("handle", r.handle)
        .field("scriptPath", r.script_path)
        .field("startedAtMs", r.started_at_ms)
        .end_object();
  }
  // The count is taken from the list itself, so the two cannot disagree. The cast gives the writer
  // a fixed-width integer whatever size_t is on the platform.
  w.end_array().field("count", static_cast<std::uint64_t>(s.running.size())).end_object();
  return std::move(w).take();
}

// The three members are written independently, so a host that is not running can still report the
// text of its last exit.
std::string write_bundle_host_status(const BundleHostStatus& s) {
  json::Writer w = record_writer();
  w.begin_object().field("running", s.running).field("pid", s.pid).field("last_exit", s.last_exit).end_object();
  return std::move(w).take();
}

std::string write_permission_status(const PermissionStatus& s) {
  json::Writer w = record_writer();
  w.begin_object().field("notification", to_string(s.notification)).end_object();
  return std::move(w).take();
}

}  // namespace quelvo::records
