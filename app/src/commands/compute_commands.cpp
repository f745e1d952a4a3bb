// The fifteen compute commands of the web interface.

#include "commands/compute_commands.h"

#include <quelvo/base/log.h>
#include <quelvo/records/bridge.h>
#include <quelvo/records/compute.h>

#include "commands/compute_lifecycle.h"
#include "commands/dispatcher.h"
#include "core/broker_stop.h"
#include "core/runtime_claim.h"
#include "core/runtime_watch.h"
#include "lib/app.h"

namespace quelvo::app::commands {

namespace {

constexpr std::string_view kTarget = kComputeLifecycleTarget;

// In the test `x__node-manager` counts as a compute host and `other` does not, so the match is
// looser than equality with one fixed id.
bool running_node_manager(Compute& c, const std::vector<std::string>& scripts) {
  return std::any_of(scripts.begin(), scripts.end(), [&c](const std::string& id) { return is_compute_host(c, id); });
}

shell::Answer answer_bool(bool b) { return shell::answer_json(json::Value::from_bool(b)); }

}  // namespace

// Goes through the evidence in order, from scripts that run to what is only intended. A pool
// worker runs if any script does; otherwise a compute host must be among them. Failing that, a
// hold with a Start intent counts as running, and so does a pool worker with a stored Start that
// nothing blocks. Outside pool mode a stored Start alone is not enough: intent 1, no scripts and
// no hold gives false.
bool compute_user_is_running(Compute& c) {
  const auto scripts = c.deps.launcher.list_running_scripts();
  const bool pool = is_pool_worker_active(c);
  if (pool && !scripts.empty()) return true;
  if (!pool && running_node_manager(c, scripts)) return true;
  if (core::held_with_start_intent(c)) return true;
  if (pool && user_intent_is_start(c)) {
    if (!compute_state_blocked(c)) return true;
    // Once the intent is written as false, later calls answer false even after the blocker goes,
    // until something stores a Start again. If the write fails, this call still answers false.
    if (auto p = compute_user_intent_path(c)) {
      if (auto w = write_flag_file(*p, false); !w)
        log::warn(kTarget, "compute_user_is_running: intent clear on blocker failed: {}", w.error().message);
    }
    return false;
  }
  return false;
}

// Called after a sign-in. A null lease means only the marker is deleted. Failure to resume is
// logged and not returned, so the caller cannot tell whether compute came back.
void pairing_clear_removed(Compute& c, core::LeaseState* lease) {
  // Must come first: compute_user_start refuses while the device is marked removed, and the check
  // below would return early.
  clear_removed(c);
  // One exchange: of racing calls after one refusal, one resumes.
  if (lease == nullptr || !lease->refusal.refused.exchange(false)) return;
  // These checks come after the exchange, so a refusal is used up even when one of them returns.
  // Setting the intent to Start later does not revive it.
  if (!user_intent_is_start(c) || is_pairing_removed(c) || is_remote_stop_pending(c)) return;
  if (node_manager_running(c)) return;
  log::info(kTarget,
            "pairing_clear_removed: sign-in succeeded after a refused claim and intent is Start — resuming compute");
  // BootResume and not Gesture: a remote stop that arrives after the check above is then refused
  // instead of cleared, and a browser takeover is not undone.
  auto started = compute_user_start(c, StartCause::BootResume);
  if (!started)
    log::warn(kTarget,
              "pairing_clear_removed: resume after sign-in failed: {}; the user can start it from the tray or the app",
              started.error());
}

void bind_compute_commands(Dispatcher& d) {
  d.bind_record_reader("WindowObservation", [](const json::Value& v) -> Result<void, std::string> {
    // The page's payload keeps repeated keys; a repeated member is refused.
    if (v.is_object()) {
      // With the keys activeRuntime, askedAtMs, activeRuntime, i=2 meets j=0 and the payload is
      // refused by name. An array has no keys and goes straight to the record reader.
      const auto& m = v.members();
      for (std::size_t i = 0; i < m.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (m[i].key == m[j].key) return fail("duplicate field `" + m[i].key + "`");
    }
    if (auto r = records::read_window_observation(v); !r) return fail(r.error().text());
    return {};
  });

  // Every command needs compute control; without it they answer as an idle node.
  auto with = [&d](std::string_view name, std::function<shell::Answer(App&, Compute&, const Args&)> body) {
    (void)d.bind(name, [body = std::move(body)](const CommandContext& ctx, const Args& a) -> shell::Answer {
      auto compute = ctx.app != nullptr ? ctx.app->compute.get() : nullptr;
      if (!compute) return shell::answer_null();
      return body(*ctx.app, *compute, a);
    });
  };

  with("compute_user_start", [](App&, Compute& c, const Args&) -> shell::Answer {
    // As a Gesture this clears a pending remote stop and a browser takeover, which a resume at
    // boot may not do.
    auto r = compute_user_start(c, StartCause::Gesture);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
  with("compute_user_stop", [](App&, Compute& c, const Args&) {
    compute_user_stop(c);
    return shell::answer_null();
  });
  with("compute_user_is_running", [](App&, Compute& c, const Args&) { return answer_bool(compute_user_is_running(c)); });
  with("compute_pause_reason", [](App&, Compute& c, const Args&) {
    return answer_written(records::write_pause_state(c.deps.launcher.compute_pause_reason()));
  });
  with("compute_user_intent", [](App&, Compute& c, const Args&) {
    // A pending remote stop hides a stored Start without erasing it; once the flag is gone the
    // same file answers true again.
    return answer_bool(user_intent_is_start(c) && !is_remote_stop_pending(c));
  });
  with("compute_state_get", [](App&, Compute& c, const Args&) {
    // A failed report is parsed as an empty object, so the page gets a state record and no error.
    auto report = c.deps.launcher.compute_state_get();
    return answer_written(records::write_compute_state(parse_compute_state(report ? *report : json::Value::object())));
  });
  // The desktop plug-in's consent and network policy change nothing and
  // answer a fixed report, which these commands drop.
  with("compute_consent_accept", [](App&, Compute&, const Args&) { return shell::answer_null(); });
  with("compute_consent_revoke", [](App&, Compute&, const Args&) { return shell::answer_null(); });
  // The value is dropped, but asking for it matters: a call without `policy` answers an error.
  with("compute_network_policy_set", [](App&, Compute&, const Args& a) {
    (void)a.text("policy");
    return shell::answer_null();
  });
  with("compute_user_pause", [](App&, Compute& c, const Args&) {
    (void)c.deps.launcher.compute_user_pause();
    return shell::answer_null();
  });
  with("pairing_mark_removed", [](App&, Compute& c, const Args&) {
    mark_removed(c);
    return shell::answer_null();
  });
  with("pairing_clear_removed", [](App& app, Compute& c, const Args&) {
    // The temporary pointer from the first get() lives until the whole call has ended, so the raw
    // pointer stays valid inside it.
    pairing_clear_removed(c, app.lease.get().get());
    return shell::answer_null();
  });
  with("compute_user_resume", [](App&, Compute&, const Args&) { return shell::answer_null(); });
  with("compute_yield_state", [](App&, Compute& c, const Args&) {
    // Other kinds of hold, such as Yield, answer false.
    return answer_bool(core::read_hold(c).kind == core::HoldKind::BrowserTakeover);
  });
  // An observation that cannot be used answers null like one that was, so the page learns nothing
  // from the answer. Pool workers are left out, just as compute_user_start makes no runtime claim
  // for them.
  with("runtime_watch_observe", [](App& app, Compute& c, const Args& a) {
    if (is_pool_worker_active(c)) return shell::answer_null();
    auto lease = app.lease.get();
    const json::Value* v = a.value("observation");
    if (!lease || v == nullptr) return shell::answer_null();
    auto w = records::read_window_observation(*v);
    if (!w) return shell::answer_null();
    if (auto o = core::observation_from_window(*w)) core::runtime_watch_observe(lease, *o);
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
