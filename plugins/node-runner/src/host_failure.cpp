// Early deaths of the launcher's children: classified, shown one at a time
// under the Start button, and told to the web interface.
#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>

#include <fmt/format.h>

namespace quelvo::node_runner {

namespace sh = sandbox_host;

// These strings go into the JSON sent to the web interface, so changing one changes that format.
// The return after the switch covers a value outside the enumeration.
std::string_view component_name(HostComponent c) {
  switch (c) {
    case HostComponent::bundle_host: return "bundle_host";
    case HostComponent::llm_sidecar: return "llm_sidecar";
    case HostComponent::render_host: return "render_host";
  }
  return "bundle_host";
}

// Used both in the JSON and in the warning that report_host_failure logs.
std::string_view failure_kind_name(HostFailureKind k) {
  switch (k) {
    case HostFailureKind::missing_runtime: return "missing_runtime";
    case HostFailureKind::bad_image: return "bad_image";
    case HostFailureKind::dll_init_failed: return "dll_init_failed";
    case HostFailureKind::early_exit: return "early_exit";
  }
  return "early_exit";
}

// Linux in place of the loader's status codes: 127 is the dynamic loader's
// "cannot load" (program or library missing), 126 "cannot execute"; a death
// by signal N is an early exit with the shell's code 128+N.
std::optional<HostFailure> classify_host_exit(HostComponent component, const sh::ExitStatus& status) {
  HostFailure f;
  f.component = component;
  f.exit = sh::fmt_exit_status(status);
  switch (status.kind) {
    // An exit whose status could not be read still counts as a failure, with -1 standing in for
    // the code.
    case sh::ExitStatus::Kind::unavailable:
      f.code = -1;
      f.kind = HostFailureKind::early_exit;
      return f;
    case sh::ExitStatus::Kind::signal:
      // Signal 9 gives 137 and signal 11 gives 139.
      f.code = 128 + status.value;
      f.kind = HostFailureKind::early_exit;
      return f;
    case sh::ExitStatus::Kind::code:
      break;
  }
  f.code = status.value;
  if (status.value == 0) return std::nullopt;
  // Codes 5 and 6 are no failure for the bundle host alone; the same codes from the sidecar or the
  // render host fall through to early_exit.
  if ((status.value == 5 || status.value == 6) && component == HostComponent::bundle_host) return std::nullopt;
  if (status.value == 127)
    f.kind = HostFailureKind::missing_runtime;
  else if (status.value == 126)
    f.kind = HostFailureKind::bad_image;
  else
    f.kind = HostFailureKind::early_exit;
  return f;
}

// A requested stop, or a death at or after kEarlyWindowMs, is never a failure here whatever the
// status says. The bound is exclusive: with a window of 15000, a death at 14999 ms counts and one
// at 15000 does not.
std::optional<HostFailure> host_failure_if_early(HostComponent component, const sh::ExitStatus& status,
                                                 std::uint64_t ms_since_launch, bool stop_requested) {
  if (stop_requested || ms_since_launch >= kEarlyWindowMs) return std::nullopt;
  return classify_host_exit(component, status);
}

std::optional<HostFailure> bundle_host_failure_if_early(const sh::ExitStatus& status, std::uint64_t ms_since_launch,
                                                        bool stop_requested) {
  return host_failure_if_early(HostComponent::bundle_host, status, ms_since_launch, stop_requested);
}

// Skips the window and stop checks, so a caller that uses this has to decide for itself that the
// exit matters.
std::optional<HostFailure> host_failure_from_exit(HostComponent component, const sh::ExitStatus& status) {
  return classify_host_exit(component, status);
}

json::Value write_host_failure(const HostFailure& f) {
  json::Value v = json::Value::object()
                      .set("code", json::Value::from_i64(f.code))
                      .set("component", json::Value::from_string(std::string(component_name(f.component))))
                      .set("exit", json::Value::from_string(f.exit))
                      .set("kind", json::Value::from_string(std::string(failure_kind_name(f.kind))));
  // Sorting fixes the key order whatever the order of the set calls, and the tests compare the
  // written text exactly.
  v.sort_keys();
  return v;
}

// Keeps one current failure. The newest wins, except that a sidecar or render host failure cannot
// displace one of the bundle host; a later bundle host failure can. Returns false when the offer
// was refused.
bool offer_host_failure(NodeRunner& r, const HostFailure& failure) {
  std::lock_guard lock(r.failure_mu);
  // The check and the store below share one lock, so two children dying together cannot slip past
  // the precedence rule.
  if (r.current_failure && r.current_failure->component == HostComponent::bundle_host &&
      failure.component != HostComponent::bundle_host)
    return false;
  r.current_failure = failure;
  return true;
}

// Returns a copy made under the lock, so the caller can use it while another thread replaces or
// clears the original.
std::optional<HostFailure> current_host_failure(NodeRunner& r) {
  std::lock_guard lock(r.failure_mu);
  return r.current_failure;
}

void clear_host_failure(NodeRunner& r) {
  std::lock_guard lock(r.failure_mu);
  r.current_failure.reset();
}

// Logs every failure, then offers it, and emits the event only if it was accepted. Storing comes
// before emitting, so a failed emit still leaves the failure for the next poll to find.
void report_host_failure(NodeRunner& r, const HostFailure& failure, std::string_view component_text,
                         std::uint64_t ms_since_launch) {
  // The cast shows a negative code as its 32-bit pattern: -2 is logged as 0xFFFFFFFE.
  log::warn(kFailureTarget,
            "{} died {} ms after launch: {} (0x{:08X} / {}). This is what the user is told under the Start button; see "
            "node-runner/src/host_failure.",
            component_text, ms_since_launch, failure.exit, static_cast<std::uint32_t>(failure.code),
            failure_kind_name(failure.kind));
  if (!offer_host_failure(r, failure)) {
    log::info(kFailureTarget,
              "{}: not shown — the bundle host's own failure is already on screen and takes precedence",
              component_text);
    return;
  }
  // The lock taken by offer_host_failure is already released, so the emit callback may itself read
  // the current failure.
  if (auto sent = r.deps.emit("compute_host_failed", write_host_failure(failure)); !sent)
    log::warn(kFailureTarget,
              "could not emit compute_host_failed: {}; the sentence still reaches the UI on the next compute_state_get "
              "poll",
              sent.error());
}

void mark_stop_requested(NodeRunner& r, std::string_view script_id, std::uint64_t generation) {
  std::lock_guard lock(r.stop_set_mu);
  r.stop_requested.insert(generation);
  ++r.stops_asked[std::string(script_id)];
}

// Erasing tests and consumes the mark in one locked step: the first call for a marked generation
// returns true, the next one false.
bool take_stop_requested(NodeRunner& r, std::uint64_t generation) {
  std::lock_guard lock(r.stop_set_mu);
  return r.stop_requested.erase(generation) > 0;
}

std::uint64_t stops_asked(NodeRunner& r, std::string_view script_id) {
  std::lock_guard lock(r.stop_set_mu);
  auto it = r.stops_asked.find(std::string(script_id));
  return it == r.stops_asked.end() ? 0 : it->second;
}

}  // namespace quelvo::node_runner
