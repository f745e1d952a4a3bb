/*
 * Fills the tables of boot and exit steps with their real functions and runs them in a fixed
 * order. boot_resume gives up only when the tray fails; later failures are logged, and a failed
 * asset sync also skips the steps between it and the auth refresh. Whether compute comes back up
 * is decided part way through, from four inputs read through the same table. The steps take the
 * App by reference, and two of them are spawned on its runtime, so it has to outlive that work.
 */
#include "setup/boot.h"

#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/shell/plugins.h>
#include <quelvo/signed_payload/commands.h>
#include <quelvo/signed_payload/pinned_key.h>

#include "commands/account.h"
#include "commands/asset_sync/asset_sync.h"
#include "commands/cron_runner/cron_runner.h"
#include "core/llm/registry.h"
#include "commands/compute_lifecycle.h"
#include "auth_refresh/auth_refresh.h"
#include "commands/bundle_session.h"
#include "commands/model_weights.h"
#include "commands/static_router.h"
#include "context/config.h"
#include "core/broker_stop.h"
#include "core/bundle_host.h"
#include "core/device_snapshot.h"
#include "core/system_sleep.h"
#include "core/store_holder.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/runtime.h"
#include "lib/shell_state.h"
#include "setup/boot_resume.h"
#include "setup/instance_guard.h"
#include "setup/tray.h"

namespace quelvo::app {

namespace {

constexpr std::string_view kAppTarget = "quelvo_app_ui_lib";

// The steps of subsystems this build does not hold yet: each keeps its place
// and its name until its subsystem replaces it.

// Compute control's steps: each acts on the assembled compute control, and
// does nothing (inputs answer false) where a test's App has none.
template <class F>
auto on_compute(F f) {
  // Compute is looked up each time the step runs, not when the table is built, so
  // default_boot_steps can be called before there is any.
  return [f](App& app) {
    if (auto c = app.compute.get()) f(*c);
  };
}
template <class F>
auto ask_compute(F f) {
  return [f](App& app) {
    auto c = app.compute.get();
    return c ? f(*c) : false;
  };
}

Result<void, std::string> reap_bundle_host(App& app) {
  auto c = app.compute.get();
  // Without compute there is nothing to stop, and the empty Result counts as success, so
  // on_app_exit logs no warning.
  return c ? core::stop_bundle_host(*c) : Result<void, std::string>{};
}

// The tray's steps 1 to 6, then the main window's handler (step 7).
Result<void, std::string> build_tray(App& app) {
  // A tray error returns from here before the close handler is set. That handler hides the window,
  // which would leave no tray to bring it back from.
  QUELVO_TRY_VOID(desktop::build_tray(app));
  // The handler keeps a reference to app, so app must live as long as the shell can call it.
  app.shell().on_close_requested(std::string(config::kMainWindow), [&app] { on_window_event(app); });
  return {};
}

void log_banner(App&) {
  // libcurl and OpenSSL are set up once by base's HTTP client, before its
  // first connection: no provider to install here.
  log::info(kAppTarget, "{}", banner());
  // Where user namespaces are refused the fence logs, once, what the node
  // keeps and gives up; the diagnostics page shows the same line.
  if (const auto& support = sandbox_host::user_namespace_support(); !support.offered)
    state::record_recent_event("warn", "fence", sandbox_host::fence_road_summary(support));
}

void place_verification_key(App& app) {
  // A key set as an override on the App wins over the built-in one.
  app.verification_key.fill(std::make_shared<signed_payload::BundleVerificationKey>(
      app.verification_key_override.value_or(signed_payload::built_in_bundle_verification_key())));
}

Result<void, std::string> init_signed_payload(App& app) {
  QUELVO_TRY_VOID(signed_payload::init_signed_payload(app.signed_payload, paths::resolve_data_dir()));
  // Reached only when the initialisation above succeeded; after a failure no purge hook is added.
  commands::add_replay_log_purge_hook(app);
  return {};
}

void skip_model_download(App&) {
  log::debug(kLifecycleTarget,
             "language-model plug-in is not part of this build — skipping the model download at start-up");
}

// App::emit logs every deep link it carries; nothing more to register.
void register_deep_link_listener(App&) {}

void deeplink_handoff_poll(App& app) {
  // The sink has two callbacks, one that passes on links and one that brings the main window
  // forward. Both refer to app, which must stay alive while the poll can call them.
  guard::deeplink_handoff_poll(guard::HandoffSink{
      [&app](const std::vector<std::string>& links) -> Result<void, std::string> {
        json::Value payload = json::Value::array();
        // An array of strings is the one shape log_deep_link_urls accepts.
        for (const auto& l : links) payload.push(json::Value::from_string(l));
        return app.emit("deep-link://new-url", std::move(payload));
      },
      [&app] {
        std::string main(config::kMainWindow);
        // With no main window the request to come forward is dropped, and no window is created for
        // it.
        if (!app.shell().has_window(main)) return;
        // The window may be minimised or hidden to the tray, so both states are undone before it
        // is given focus.
        app.shell().unminimize(main);
        app.shell().show(main);
        app.shell().focus(main);
      }});
}

void resume_decision(App& app, const BootSteps& steps) {
  // All four inputs are read before any is tested, so each is asked exactly once per decision, in
  // this order, whatever the others answer.
  const bool session = steps.current_session_blob(app).has_value();
  const bool intent_start = steps.user_intent_is_start(app);
  const bool removed = steps.pairing_removed(app);
  const bool remote_stop = steps.is_remote_stop_pending(app);
  if (removed) log::warn(kSetupTarget, "boot resume: skipped — this device was removed from the account");
  // Logged only when the user wanted a start, since otherwise the remote stop is not what keeps
  // the node down.
  if (intent_start && remote_stop)
    log::info(kSetupTarget,
              "boot resume: skipped — the node was stopped remotely; it stays down until the user presses Start");
  // Resuming needs a session and the intent to start, with neither a removal nor a pending remote
  // stop.
  if (!removed && !remote_stop && session && intent_start) {
    log::info(kSetupTarget, "boot resume: session present and user intent is Start — bringing compute back up");
    // The step is copied into the task because steps is only a reference and may be gone by the
    // time the task runs.
    app.runtime().spawn([&app, resume = steps.boot_resume_after_claim] { resume(app); });
    return;
  }
  // Also reached after a removal or remote stop, so "session=true, intent_start=true" can appear
  // here; the line logged before it then gives the reason.
  log::info(kSetupTarget, "boot resume: staying idle (session={}, intent_start={})", session, intent_start);
}

}  // namespace

std::string banner() { return fmt::format("quelvo-desktop {} (commit {})", config::kVersion, config::build_commit()); }

BootSteps default_boot_steps() {
  BootSteps s;
  s.banner = log_banner;
  s.build_tray = build_tray;
  // The core functions take a Compute while a step takes an App; on_compute bridges the two and
  // turns the step into a no-op when compute is absent.
  s.start_pause_watcher = on_compute([](core::Compute& c) { core::start_pause_watcher(c); });
  s.register_sleep_observer = on_compute([](core::Compute& c) { core::register_sleep_observer(c); });
  s.runtime_watch_boot = runtime_watch_boot_step;
  s.start_signal_channel = start_signal_channel_step;
  s.init_bundle_host = on_compute([](core::Compute& c) { core::init_bundle_host(c); });
  s.place_verification_key = place_verification_key;
  s.init_signed_payload = init_signed_payload;
  s.rehydrate_bundle_session = commands::rehydrate_bundle_session;
  s.init_device_snapshot = [](App& app) { core::init_device_snapshot(app); };
  // The result is dropped on purpose: this step is not a fallible one, so a failed publication
  // neither stops the boot nor gets logged here.
  s.publish_model_manifest = [](App& app) { (void)core::llm::publish_model_manifest(app); };
  s.store_holder_start = [](App& app) { core::store_holder_start(app); };
  s.init_asset_sync = commands::init_asset_sync;
  s.boot_install_drain = commands::boot_install_drain;
  s.current_session_blob = [](App& app) { return app.seams().current_session_blob(app); };
  // Without compute these three inputs answer false. No intent to start then means that
  // resume_decision stays idle.
  s.user_intent_is_start = ask_compute([](core::Compute& c) { return commands::user_intent_is_start(c); });
  s.pairing_removed = ask_compute([](core::Compute& c) { return commands::pairing_removed(c); });
  s.is_remote_stop_pending = ask_compute([](core::Compute& c) { return commands::is_remote_stop_pending(c); });
  s.boot_resume_after_claim = boot_resume_after_claim_step;
  s.init_static_router = commands::init_static_router;
  s.start_boot_cron = commands::start_boot_cron;
  s.start_auth_refresh = auth_refresh::start_auth_refresh;
  s.skip_model_download = skip_model_download;
  s.model_weights_init = commands::model_weights_init;
  s.register_deep_link_listener = register_deep_link_listener;
  s.deeplink_handoff_poll = deeplink_handoff_poll;
  return s;
}

Result<void, std::string> boot_resume(App& app, const BootSteps& s) {
  s.banner(app);                                                          // 1
  // The only early return. At this point just the banner has run, so none of the later steps has
  // started.
  if (auto tray = s.build_tray(app); !tray) return fail(tray.error());  // 2
  s.start_pause_watcher(app);                                             // 3
  s.register_sleep_observer(app);                                         // 4
  s.runtime_watch_boot(app);                                              // 5
  s.start_signal_channel(app);                                            // 6
  s.init_bundle_host(app);                                                // 7
  s.place_verification_key(app);                                          // 8
  // A failure is logged and the boot goes on, with the steps below still running.
  if (auto ok = s.init_signed_payload(app); !ok)                          // 9
    log::error(kSetupTarget, "signed-payload init failed: {}", ok.error());
  s.rehydrate_bundle_session(app);  // 10
  s.init_device_snapshot(app);      // 11
  s.publish_model_manifest(app);    // 12
  s.store_holder_start(app);        // 13
  // The install drain, the resume decision, the static router and the cron all sit in the else
  // branch, so a failed asset sync also means that compute is not brought back up during this
  // boot.
  if (auto ok = s.init_asset_sync(app); !ok) {  // 14: straight on to 19
    log::error(kSetupTarget, "asset-sync init failed: {}", ok.error());
  } else {
    // Handed to the runtime, so the boot does not wait for the drain to finish before deciding on
    // the resume. The step is copied for the same reason as in resume_decision.
    app.runtime().spawn([&app, drain = s.boot_install_drain] { drain(app); });  // 15
    resume_decision(app, s);                                                     // 16
    // A router failure is only logged; the cron below starts either way.
    if (auto router = s.init_static_router(app); !router)                        // 17
      log::error(kSetupTarget, "static-site router init failed: {}", router.error());
    s.start_boot_cron(app);  // 18
  }
  // Runs on both paths, whether or not asset sync came up.
  s.start_auth_refresh(app);   // 19
  s.skip_model_download(app);  // 20
  if (auto ok = s.model_weights_init(app); !ok)  // 21
    log::error(kSetupTarget, "model-weights init failed: {}", ok.error());
  s.register_deep_link_listener(app);  // 22
  s.deeplink_handoff_poll(app);        // 23
  return {};                           // 24
}

void log_deep_link_urls(const json::Value& payload) {
  if (!payload.is_array()) return;
  // The whole array is checked before anything is logged, so one item that is not a string
  // silences the entire payload instead of leaving it half logged.
  for (const auto& item : payload.items())
    if (!item.is_string()) return;
  for (const auto& item : payload.items()) {
    std::string_view url = item.as_string();
    auto colon = url.find(':');
    std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
    std::string_view host;
    // A link without "//" after the colon, such as "mailto:a", keeps an empty host.
    if (colon != std::string_view::npos && url.substr(colon + 1).starts_with("//")) {
      std::string_view rest = url.substr(colon + 3);
      // Cutting at the first '/', '?' or '#' keeps the path and the query out of the log.
      host = rest.substr(0, rest.find_first_of("/?#"));
      // Drops a user name or password written before the host. The last '@' counts, as the part
      // before it may hold one too.
      if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
      // A bracketed IPv6 address has colons of its own, so a host containing ']' is left whole,
      // along with any port: "[::1]:80" stays as it is.
      if (auto port = host.rfind(':'); port != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, port);
    }
    log::info(kSetupTarget, "deep link arrived: {}://{} (query redacted)", scheme, host);
  }
}

void on_window_event(App& app) {
  // Hiding the window instead of destroying it lets the hand-off poll find it again with
  // has_window and show it.
  app.shell().hide(std::string(config::kMainWindow));
  log::info("quelvo_app_ui_lib::setup::desktop", "window closed by the user — hidden to the tray; the node keeps running");
}

ExitSteps default_exit_steps() {
  ExitSteps s;
  s.broker_stop_on_exit = on_compute([](core::Compute& c) { core::broker_stop_on_exit(c); });
  s.halt_all_hosts = [](App& app) {
    // The runner may be absent, in which case there are no hosts to halt.
    if (auto r = app.node_runner.get()) node_runner::halt_all_hosts(*r);
  };
  s.store_holder_exit = [](App& app) { core::store_holder_exit(app.store_holder); };
  s.reap_bundle_host = reap_bundle_host;
  return s;
}

void on_app_exit(App& app, int /*code*/, const ExitSteps& s) {
  s.broker_stop_on_exit(app);  // 1
  s.halt_all_hosts(app);       // 2
  s.store_holder_exit(app);    // 3
  // A failed reap is only a warning, because the exit goes on regardless and has no caller to
  // report to.
  if (auto ok = s.reap_bundle_host(app); !ok)  // 4
    log::warn(kAppTarget, "exit: bundle-host slot reap failed: {}", ok.error());
}

}  // namespace quelvo::app
