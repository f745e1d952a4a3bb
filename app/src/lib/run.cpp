#include <quelvo/base/base64.h>
#include <quelvo/base/log.h>
#include <quelvo/base/web_engine_env.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/device_profile_plugin/plugin.h>
#include <quelvo/platform/keystore/secret_service.h>
#include <quelvo/shell/plugins.h>

#include <unistd.h>

#include <algorithm>

#include "auth_refresh/auth_refresh.h"
#include "commands/backend_config.h"
#include "commands/scheduling_assembly.h"
#include "commands/account.h"
#include "commands/asset_sync/asset_sync.h"
#include "commands/cron_runner/cron_runner.h"
#include "commands/session_restart/session_restart.h"
#include "commands/compute_commands.h"
#include "commands/attestation.h"
#include "commands/autostart.h"
#include "commands/bundle_host.h"
#include "commands/auth_token.h"
#include "commands/bundle_session.h"
#include "commands/device_identity.h"
#include "commands/device_profile.h"
#include "commands/diagnostics.h"
#include "commands/dispatcher.h"
#include "commands/epoch.h"
#include "commands/pool_worker.h"
#include "commands/node_runner.h"
#include "commands/secrets.h"
#include "commands/signed_payload.h"
#include "commands/push_native/push_native.h"
#include "commands/tasks/commands.h"
#include "commands/tasks/share/share.h"
#include "commands/work_profile.h"
#include "commands/model_weights.h"
#include "commands/llm.h"
#include "commands/cuda_payload.h"
#include "context/access.h"
#include "context/context.h"
#include "core/compute_assembly.h"
#include "core/device_identity.h"
#include "core/device_snapshot.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/runtime.h"
#include "setup/boot.h"
#include "setup/crash_reporting.h"
#include "setup/desktop_entry.h"
#include "setup/instance_guard.h"
#include "setup/logging.h"
#include "updater/plugin.h"
#include "updater/updater.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace quelvo::app {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib";

// A plug-in registered by name whose commands this build does not serve.
std::unique_ptr<shell::Plugin> unserved(std::string name) {
  // The command table is empty, so the name is registered but there is no command under it to run.
  return std::make_unique<shell::TablePlugin>(std::move(name), std::map<std::string, shell::TablePlugin::Command, std::less<>>{});
}

// Ends the process without running static destructors: detached threads
// (the hand-off poller, the holder's workers) still use them.
[[noreturn]] void end_process(int code) {
  // _exit does not flush stdio, so text still buffered here would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Reports on stderr because callers can fail before the log destinations are installed. It ends
// through end_process, so nothing in run is unwound and the exit code is 1.
[[noreturn]] void fatal_build(const std::string& error) {
  std::fprintf(stderr, "error while building the application: %s\n", error.c_str());
  end_process(1);
}

void bind_shell_commands(Dispatcher& d) {
  // One stateless handler serves both names: it ignores the context and the arguments and answers
  // null at once, so the page's call completes without touching the App.
  auto null_now = [](const CommandContext&, const Args&) { return shell::answer_null(); };
  (void)d.bind("release_cpu", null_now);
  (void)d.bind("open_app_and_lock_cpu", null_now);
}

// Every built command family, in the table's family order.
void bind_command_families(Dispatcher& d) {
  bind_shell_commands(d);
  commands::bind_auth_token(d);
  auth_refresh::bind_auth_refresh(d);
  commands::bind_bundle_session(d);
  commands::bind_device_identity(d);
  commands::bind_device_profile(d);
  commands::bind_pool_worker(d);
  commands::bind_secrets(d);
  commands::bind_epoch(d);
  commands::bind_signed_payload(d);
  commands::bind_attestation(d);
  commands::bind_work_profile(d);
  commands::bind_bundle_host(d);
  commands::bind_compute_commands(d);
  commands::bind_node_runner(d);
  commands::bind_tasks(d);
  commands::bind_tasks_share(d);
  commands::bind_push_native(d);
  commands::bind_autostart(d);
  commands::bind_account(d);
  commands::bind_diagnostics(d);
  commands::bind_asset_sync(d);
  commands::bind_cron_runner(d);
  commands::bind_model_weights(d);
  commands::bind_llm(d);
  commands::bind_cuda_payload(d);
  commands::bind_backend_config(d);
}

}  // namespace

// Builds the table of functions that forward to the command and core code. No lambda captures
// anything; each gets its App when called, so the table can be made before an App exists and one
// table suits any App.
Seams default_seams() {
  Seams s;
  // The bundle session's own operations.
  s.set_session_extras = [](App& app, json::Value fields) { commands::set_session_extras(app, fields); };
  s.session_tokens = [](App& app) { return commands::session_tokens(app); };
  s.current_session_blob = [](App& app) { return commands::current_session_blob(app); };
  s.session_access_token = [](App& app) { return commands::effective_session_access_token(app); };
  // This one needs only the App's clock, so app.clock must be set before the function is called.
  s.recently_cleared_session = [](App& app) { return commands::recently_cleared_session(*app.clock); };
  // The backend configuration; each answers as before bundle delivery's
  // state is set up until that state is registered in App::backend.
  s.configure_backend = [](App& app, const std::string& url) { return commands::configure_backend(app, url); };
  s.ws_source_is_up = [](App& app) { return commands::ws_source_is_up(app); };
  s.auth_token_ws_reconfigure = [](App& app) { commands::auth_token_ws_reconfigure(app); };
  s.start_ws_watchdog = [](App& app) {
    // Without an asset-sync context there is nothing to watch, and the call does nothing. A caller
    // that comes too early has to call again later, since the request is not remembered.
    if (app.backend.asset_sync_ctx_clone(app)) commands::start_ws_watchdog(app);
  };
  s.note_worker_change = [](App& app, const std::optional<std::string>& old_worker,
                            const std::optional<std::string>& new_worker) {
    commands::note_worker_change(app, old_worker, new_worker);
  };
  // An empty list stands for no files removed, so a caller can loop over the result without a
  // special case.
  s.remove_host_session_files = [](App&) { return std::vector<std::filesystem::path>(); };
  s.device_snapshot_for_start = [](App& app, const std::string& script_id) {
    core::device_snapshot_for_start(app, script_id);
  };
  // Until the node runner, bundle scheduling and the model list are
  // assembled, each answers as an absent subsystem.
  s.sidecar_runtime_summary = [](App&) { return std::optional<device_profile::LlmRuntimeSummary>(); };
  // A null pointer means that there is no view, so callers must test it before reading through it.
  s.asset_sync_state = [](App&) { return std::shared_ptr<const AssetSyncView>(); };
  // Answers success with an empty list rather than an error: callers see that no script is
  // running, not that the question failed.
  s.list_running_scripts_started = [](App&) -> Result<std::vector<RunningScript>, std::string> {
    return std::vector<RunningScript>();
  };
  s.publish_model_manifest = [](App&) { return false; };
  s.model_registry_restart = [](App&) {};
  s.restart_after_session_change = [](App&, const std::string&, const std::string&) {};
  return s;
}

// The payload is lent to the log and to the optional on_emit observer first and moved into the
// shell last; moving it earlier would leave them an emptied value. The observer sees the event
// even when the shell then fails, and only the shell's result is returned.
Result<void, std::string> App::emit(const std::string& event, json::Value payload) {
  if (event == "deep-link://new-url") log_deep_link_urls(payload);
  if (on_emit) on_emit(event, payload);
  return shell_.emit(event, std::move(payload));
}

[[noreturn]] void run(int argc, char** argv, Launch launch) {
  // With SIGPIPE ignored, writing to a pipe or socket whose other end has closed fails with EPIPE
  // instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The environment is settled while this is the only thread: the web
  // engine's processes take it as they start, and getenv in other threads
  // must not see it change.
  const auto shaders = web_engine::keep_shader_cache_safe(paths::cache_dir() / "shader-cache");
  ContextInputs inputs;
  inputs.assets = std::move(launch.assets);
  Context context = build_context_or_exit(inputs);
  // Before anything is written there: the node's folders are the person's alone.
  if (auto own = paths::make_own_folders(); !own) fatal_build(own.error());

  std::vector<std::string> args(argv, argv + argc);
  guard::instance_guard_engage(args, [](const std::string& title, const std::string& body) {
    shell::show_notice(std::string(config::kProductName), title, body);
  });

  const auto crash_settings = config::crash_reporting();
  // A DSN that cannot be parsed does not stop the start: the application goes on without crash
  // reporting and says so on stderr, as the log destinations are installed only further down.
  if (auto endpoint = crash::parse_dsn(crash_settings.dsn)) {
    crash::init(crash::Settings{*endpoint, crash_settings.release, crash_settings.sample_rate,
                                paths::local_data_dir() / "crash-reports"});
    crash::tag_build_commit(config::build_commit());
  } else {
    std::fprintf(stderr, "crash reporting not started: %s\n", endpoint.error().c_str());
  }

  // Deep links this launch was started with, for the deep-link plug-in.
  std::vector<std::string> start_links;
  // Size 2 is the program name plus exactly one argument. A launch with one deep link gives one
  // start link; a launch with that link and a further option has size 3 and gives none.
  if (args.size() == 2 && guard::is_deep_link(args[1])) start_links.push_back(args[1]);

  auto shell = shell::Shell::create(shell::Shell::Options{paths::webview_dir(), start_links, std::string(config::kProductName)});
  if (!shell) fatal_build(shell.error());
  if (shaders.where == web_engine::ShaderCache::Where::off)
    log::info("quelvo_app_ui_lib::setup", "the graphics driver's shader cache is off for this start: {}", shaders.why_off);
  shell::Shell& sh = **shell;
  // A logout, a shutdown or Ctrl-C ends the loop as Quit does; a signal
  // during the boot is taken once the loop runs.
  sh.quit_on_termination_signals(0, [](const std::string& line) { log::info("quelvo_app_ui_lib::setup", "{}", line); });

  // Four workers run the command tasks. The destructor, which would drain the queues and join the
  // threads, is not reached in a normal end because end_process skips it, so work that must finish
  // belongs in the exit steps.
  Runtime runtime(4);
  // Shared by App and the store plug-in below, so both work on one object over store.json instead
  // of two that could overwrite each other.
  auto store = std::make_shared<shell::SettingsStore>(paths::data_dir() / "store.json");
  App app(sh, runtime, store, context);
  app.storage_gateway_override = launch.storage_gateway;
  // App's own jobs_server value stands unless the launch names another; the overrides around it
  // are assigned as they come.
  if (launch.jobs_server) app.jobs_server = *launch.jobs_server;
  app.verification_key_override = launch.verification_key;
  app.compute_url_override = launch.compute_url;
  app.static_router_port = launch.static_router_port;
  app.deployment_backend_override = launch.deployment_backend;
  app.api_service_override = launch.api_service;
  app.task_broker_override = launch.task_broker;
  app.model_hub_override = launch.model_hub;
  app.ca_file_override = launch.ca_file;
  // The credential store and the identity over it exist before any command.
  auto credentials = std::make_shared<platform::keystore::SecretServiceStore>();
  // The identity service is built over this same store object. Its folder is given as a function,
  // so the data path is looked up when the service asks for it, not here.
  app.credential_store.fill(credentials);
  app.device_identity.fill(std::make_shared<core::DeviceIdentityService>(
      *credentials, []() -> Result<std::filesystem::path, std::string> { return paths::data_dir(); }));

  core::assemble_compute(app);
  auto launcher = commands::assemble_node_runner(app);
  commands::connect_scheduling(app);
  // Stays empty unless the launch gives both an endpoint and a key, which arrive as one pair so
  // that neither can be set without the other.
  std::optional<updater::UpdaterLaunch> updater_launch;
  if (launch.updater_endpoint_and_key)
    updater_launch = updater::UpdaterLaunch{launch.updater_endpoint_and_key->first,
                                            launch.updater_endpoint_and_key->second, true};
  updater::assemble_updater(app, updater_launch);

  // The invoke handler below captures this dispatcher by reference, so it must live as long as the
  // loop. All families are bound before that handler is set.
  Dispatcher bound(runtime, &app);
  bind_command_families(bound);

  // Plug-ins in their fixed order; the setup hook sits between the updater
  // and the operating-system plug-in, the log plug-in comes last.
  const shell::AppInfo info{std::string(config::kProductName), std::string(config::kVersion),
                            std::string(config::kIdentifier)};
  sh.add_plugin(unserved("fs"));
  sh.add_plugin(shell::make_dialog_plugin(sh));
  sh.add_plugin(shell::make_deep_link_plugin(sh));
  sh.add_plugin(updater::make_updater_plugin());
  sh.add_plugin(shell::make_os_plugin());
  sh.add_plugin(shell::make_store_plugin(store));
  sh.add_plugin(unserved("shell"));
  // The scope given here is also the one the external link handler consults, so a change to
  // opener_scope affects both ways of opening a link.
  sh.add_plugin(shell::make_opener_plugin(access::opener_scope(), shell::default_launcher()));
  sh.add_plugin(shell::make_notification_plugin(info.name));
  // The plug-in's work goes to the blocking pool, where a long wait does not hold one of the four
  // workers.
  sh.add_plugin(node_runner::make_node_runner_plugin(launcher, [&runtime](std::function<void()> f) {
    runtime.spawn_blocking(std::move(f));
  }));
  sh.add_plugin(device_profile_plugin::make_device_profile_plugin());
  sh.add_plugin(shell::make_log_plugin());
  sh.add_plugin(shell::make_app_plugin(info));
  sh.add_plugin(shell::make_window_plugin(sh));
  // The machine state from the first moment the plug-ins exist.
  node_runner::start_coexistence_sampler(launcher);

  std::vector<std::string> test_plugins;
  for (auto& p : launch.test_plugins) {
    // The name is copied before the plug-in is moved into the shell; after the move p is null and
    // could not be asked.
    test_plugins.emplace_back(p->name());
    sh.add_plugin(std::move(p));
  }
  sh.set_access_check([test_plugins](std::string_view key, std::string_view window, std::string_view origin) {
    // A key of a test plug-in gets an empty answer without asking access::check. The closing bar
    // makes the match exact: for a plug-in named probe, "plugin:probe|run" matches and
    // "plugin:probe2|run" does not. With no test plug-ins, every key goes to access::check.
    for (const auto& name : test_plugins)
      if (key.starts_with("plugin:" + name + "|")) return std::optional<std::string>();
    return access::check(key, window, origin);
  });
  sh.set_invoke_handler([&bound](shell::Invocation call, shell::Responder r) { return bound.invoke(std::move(call), r); });
  sh.set_scheme_handler([&context](std::string_view path) { return shell::serve_asset(context.assets, path, &context.csp); });
  sh.set_external_link_handler([](const std::string& url) {
    // The scope is tested before the launcher is called, so a refused link starts no program. The
    // warning leaves out the address.
    if (!access::opener_scope().allows(url)) {
      log::warn(kTarget, "a link outside the opener's scope was not opened");
      return;
    }
    if (auto ok = shell::default_launcher()(url); !ok) log::warn(kTarget, "link not opened: {}", ok.error());
  });
  if (launch.on_main_address) sh.on_address_changed(std::string(config::kMainWindow), launch.on_main_address);

  // Building: the log plug-in's destinations, the main window (its page
  // loads only once the event loop runs, so no command arrives during the
  // boot), then the setup hook.
  auto destinations = logging::install(paths::log_dir());
  if (!destinations) fatal_build("log destinations: " + destinations.error());
  sh.set_default_icon(context.icon_rgba, 32, 32);
  if (auto ok = sh.create_window(context.window); !ok) fatal_build(ok.error());
  if (launch.prepare) launch.prepare(app);
  if (auto booted = boot_resume(app, default_boot_steps()); !booted) fatal_build(booted.error());
  // Whoever else can write a parent of the node's folders can move them
  // aside or put others in their place: the person hears of it, not only the log.
  if (const auto open = paths::folders_open_to_others(); !open.empty()) {
    std::string list;
    for (const auto& o : open) list += (list.empty() ? "" : ", ") + o;
    log::warn("quelvo_app_ui_lib::setup", "folders: another user of this computer can write {}", list);
    shell::show_notice(std::string(config::kProductName), "Another user can change Quelvo's folders",
                       "Another user of this computer can write " + list +
                           ". Close these folders to others so that nobody can move or replace what Quelvo keeps "
                           "in them.");
  }
  if (auto ok = desktop::register_for_user(); !ok)
    log::warn("quelvo_app_ui_lib::setup", "deep links: the scheme handler was not registered: {}", ok.error());

  if (launch.check_updates_after_boot) updater::updater_manual_check(app);

  // Blocks until the loop ends. Its code goes to the exit steps and becomes the exit status of the
  // process.
  int code = sh.run();
  // The exit steps run while App, the runtime and the shell are still alive, and before a
  // requested restart, so their work is done before the updater acts.
  on_app_exit(app, code, default_exit_steps());
  updater::restart_if_requested(app);
  end_process(code);
}

// Returns nothing when the text does not decode, so callers must handle a missing key rather than
// receive a zeroed one.
std::optional<std::array<std::uint8_t, 32>> verification_key_from_hex(std::string_view hex) {
  auto bytes = quelvo::hex::decode(hex, 32);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace quelvo::app
