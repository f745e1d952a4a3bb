/*
 * Puts the app's icon and menu in the system tray and keeps the menu in step with the node and the
 * autostart setting. build_tray first lets a later launch of the same session hand over and end,
 * then creates the icon, stores the shared TrayState in app.tray and starts the sync thread. Menu
 * clicks come back by entry id to on_tray_menu_event, which acts on the shell or goes through the
 * TrayCalls kept in that state. The sync thread corrects the menu when something other than a
 * click changed the state.
 */
#include "setup/tray.h"

#include <quelvo/base/log.h>
#include <quelvo/shell/plugins.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "commands/compute_lifecycle.h"
#include "context/config.h"
#include "core/autostart/fallback.h"
#include "core/compute.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "setup/desktop.h"
#include "setup/instance_guard.h"
#include "setup/logging.h"
#include "updater/updater.h"
#include "lib/threads.h"

namespace quelvo::app::desktop {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::setup::desktop";
// Built, updated and looked up under this one id in tray_menu, tray_set_autostart and the sync
// pass.
constexpr const char* kSubmenu = "autostart_submenu";

using records::AutostartState;

// The states requiresApproval and unsupported allow neither Enable nor Disable, so both entries
// are greyed out then.
bool can_enable(AutostartState s) { return s == AutostartState::notRegistered || s == AutostartState::notFound; }

void notice(const std::string& title, const std::string& body) {
  shell::show_notice(std::string(config::kProductName), title, body);
}

// The window "Open" and "Hide" act on: "compute_w" first, then "main".
std::optional<std::string> target_window(App& app) {
  for (const char* label : {"compute_w", "main"})
    if (app.shell().has_window(label)) return std::string(label);
  return std::nullopt;
}

// Reveals the log file when it exists and otherwise opens its folder, created on demand. Failures
// to find or open it are logged and also shown as a notice, since a click in the tray has no other
// place to report to.
void show_logs() {
  auto dir = paths::resolve_log_dir();
  if (!dir) {
    log::warn(kTarget, "tray: show logs — no app log directory: {}", dir.error());
    notice("Could not open the logs folder", dir.error());
    return;
  }
  const auto file = *dir / std::string(logging::kFileName);
  std::error_code ec;
  Result<void, std::string> done;
  // With an error code given, exists answers false instead of throwing, so a path that cannot be
  // examined takes the folder branch.
  if (std::filesystem::exists(file, ec)) {
    log::info(kTarget, "tray: show logs — revealing {}", file.string());
    done = shell::reveal_in_file_manager(file);
  } else {
    log::info(kTarget, "tray: show logs — no {} yet, opening {}", file.string(), dir->string());
    std::filesystem::create_directories(*dir, ec);
    done = shell::open_folder_in_file_manager(*dir);
  }
  if (!done) {
    log::warn(kTarget, "tray: show logs failed: {}", done.error());
    notice("Could not open the logs folder", done.error());
  }
}

// Null until build_tray has filled the slot, so callers check it. The returned pointer keeps the
// state alive while they use it.
std::shared_ptr<TrayState> tray_of(App& app) { return app.tray.get(); }

// This launch's arguments, program path first.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    out.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

}  // namespace

// These calls look up app.compute at the moment they run, so the tray can exist before it does:
// until then the node counts as not running, no takeover is reported, and start and stop do
// nothing.
TrayCalls compute_tray_calls() {
  TrayCalls t;
  t.node_running = [](App& app) {
    auto c = app.compute.get();
    return c && commands::compute_node_running(*c);
  };
  t.browser_takeover_hold = [](App& app) {
    auto c = app.compute.get();
    return c && c->hold.read().kind == core::HoldKind::BrowserTakeover;
  };
  t.start_node = [](App& app) {
    if (auto c = app.compute.get()) tray_start_node(*c);
  };
  t.stop_node = [](App& app) {
    if (auto c = app.compute.get()) tray_stop_node(*c);
  };
  t.manual_update_check = [](App& app) { updater::updater_manual_check(app); };
  t.start_updater = [](App& app) { updater::start_updater(app); };
  return t;
}

// The last return covers a value outside the enumeration; leaving out a default case lets the
// compiler point out a state added later.
std::string autostart_title(AutostartState state) {
  switch (state) {
    case AutostartState::enabled: return "Autostart: on";
    case AutostartState::requiresApproval: return "Autostart: blocked in System Settings";
    case AutostartState::unsupported: return "Autostart: needs macOS 13+";
    case AutostartState::notRegistered:
    case AutostartState::notFound: return "Autostart: off";
  }
  return "Autostart: off";
}

// The ids are what on_tray_menu_event compares against, so the two have to change together. With
// running false and autostart notFound, "Start node" and "Enable" can be clicked while "Stop node"
// and "Disable" cannot. A browser takeover is not considered here; the sync pass adds it.
std::vector<shell::TrayEntry> tray_menu(bool running, AutostartState autostart) {
  return {
      {{"open_app_btn", "Open", true}, {}},
      {{"hide_app_btn", "Hide", true}, {}},
      {{"start_node_btn", "Start node", !running}, {}},
      {{"stop_node_btn", "Stop node", running}, {}},
      {{kSubmenu, autostart_title(autostart), true},
       {{"autostart_enable_btn", "Enable", can_enable(autostart)},
        {"autostart_disable_btn", "Disable", autostart == AutostartState::enabled},
        {"autostart_settings_btn", "Open Login Items\u2026", false}}},
      {{"check_updates_btn", "Check for updates", true}, {}},
      {{"show_logs_btn", "Show logs", true}, {}},
      {{"quit_btn", "Quit", true}, {}},
  };
}

// The flag has to be set before the join, which would otherwise wait for a loop that has no other
// reason to end. Between passes the thread looks at it about every 100 ms. The joinable check
// makes a second call harmless.
void TrayState::stop_sync() {
  stopping = true;
  if (sync.joinable()) sync.join();
}

// Destroying a std::thread that is still joinable would terminate the program, hence the detach.
TrayState::~TrayState() {
  // The program's thread runs until the process ends; a test's state is
  // stopped before it goes.
  if (sync.joinable()) sync.detach();
}

// Fails when the autostart places cannot be found, the tray cannot be created or a tray was built
// before. A session guard that cannot be claimed is only logged, because the machine-wide one
// still holds.
Result<void, std::string> build_tray(App& app, TrayCalls calls) {
  // 1. The plug-ins the tray brings.
  app.shell().add_plugin(shell::make_app_exit_plugin(app.shell()));
  auto places = core::autostart::places_from_environment();
  if (!places) return fail("autostart plug-in: " + places.error());
  app.shell().add_plugin(
      core::autostart::make_autostart_plugin(app, std::make_shared<core::autostart::Manager>(std::move(*places))));
  // The per-session guard first: a later launch in this session hands over
  // and ends here.
  std::error_code cwd_ec;
  // With the error code, an unreadable or deleted working directory gives an empty string instead
  // of an exception.
  const auto cwd = std::filesystem::current_path(cwd_ec).string();
  App* self = &app;
  auto guard = shell::SingleInstance::claim(
      calls.single_instance_name,
      [self](const std::vector<std::string>& args, const std::string& dir) { on_second_instance(*self, args, dir); },
      own_arguments(), cwd);
  std::unique_ptr<shell::SingleInstance> single;
  if (!guard) {
    log::warn(kTarget, "tray: {}; only the machine-wide guard is in force", guard.error());
  } else if ((*guard)->role() == shell::SingleInstance::Role::handed_over) {
    log::info(kTarget, "single instance: handed this launch to the running instance");
    // _exit skips the flushing that a normal exit does, so buffered output has to be written out
    // by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  } else {
    single = std::move(*guard);
  }
  // 2 to 4. The menu from the state now.
  const bool running = calls.node_running(app);
  const auto autostart = core::autostart::autostart_is_enabled(app);
  log::info(kTarget, "autostart: XDG autostart status at launch = {}", records::to_string(autostart));
  auto state = std::make_shared<TrayState>();
  // From here on `calls` is moved from; the running state was queried above for that reason, and
  // later code uses state->calls.
  state->calls = std::move(calls);
  state->single_instance = std::move(single);
  // 5. The icon with its menu; the state sync starts once the menu exists.
  if (!shell::status_notifier_host_present())
    log::warn(kTarget, "tray: no tray host on the session bus (no StatusNotifierWatcher); running without a visible icon");
  // Stays empty when the picture is missing, and the tray is then created without one.
  std::optional<std::filesystem::path> icon;
  std::error_code ec;
  if (auto file = paths::resource_dir() / "icons" / "32x32.png"; std::filesystem::exists(file, ec)) icon = file;
  App* a = &app;
  // A click that arrives before app.tray is filled below finds no state and is ignored.
  auto tray = shell::Tray::create(app.shell(), std::string(config::kIdentifier), icon, tray_menu(running, autostart),
                                  [a](const std::string& id) { on_tray_menu_event(*a, id); });
  if (!tray) return fail(tray.error());
  state->tray = std::move(*tray);
  // Has to come before the sync starts, as start_tray_state_sync fetches the state from this slot
  // and returns without a thread when it is empty.
  if (!app.tray.fill(state)) return fail(std::string("the tray was built already"));
  start_tray_state_sync(app);
  // 6. The updater's policy thread.
  if (state->calls.start_updater) state->calls.start_updater(app);
  return {};
}

// The state is read back after the attempt instead of being assumed, so after a failure the menu
// still shows what is really in force. It is updated here at once because the sync pass looks at
// autostart only on every fifth round.
void tray_set_autostart(App& app, bool enable) {
  auto ok = enable ? core::autostart::autostart_enable(app) : core::autostart::autostart_disable(app);
  if (!ok) notice(enable ? "Failed to enable autostart" : "Failed to disable autostart", ok.error());
  const auto state = core::autostart::autostart_is_enabled(app);
  if (auto t = tray_of(app); t && t->tray) {
    t->tray->set_enabled("autostart_enable_btn", can_enable(state));
    t->tray->set_enabled("autostart_disable_btn", state == AutostartState::enabled);
    t->tray->set_label(kSubmenu, autostart_title(state));
  }
  log::info(kTarget, "tray: autostart set({}) -> {}", enable, records::to_string(state));
}

// An unknown id does nothing, and neither does an entry whose call was left unset.
void on_tray_menu_event(App& app, const std::string& id) {
  auto t = tray_of(app);
  if (!t) return;
  if (id == "quit_btn") {
    app.shell().quit(0);
  } else if (id == "open_app_btn") {
    if (auto w = target_window(app)) {
      app.shell().show(*w);
      app.shell().focus(*w);
    }
  } else if (id == "hide_app_btn") {
    if (auto w = target_window(app)) app.shell().hide(*w);
  } else if (id == "start_node_btn") {
    if (t->calls.start_node) t->calls.start_node(app);
  } else if (id == "stop_node_btn") {
    if (t->calls.stop_node) t->calls.stop_node(app);
  } else if (id == "check_updates_btn") {
    if (t->calls.manual_update_check) t->calls.manual_update_check(app);
  } else if (id == "autostart_enable_btn") {
    tray_set_autostart(app, true);
  } else if (id == "autostart_disable_btn") {
    tray_set_autostart(app, false);
  } else if (id == "autostart_settings_btn") {
    notice("Could not open Login Items", "this platform has no deep link to its startup-items settings");
  } else if (id == "show_logs_btn") {
    show_logs();
  }
}

// Only a launch with the program path and exactly one deep link passes the link on; other launches
// just bring the main window into focus. The link is stored before the event goes out, so a
// listener that asks for the current links finds it.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  if (args.size() == 2 && guard::is_deep_link(args[1])) {
    app.shell().set_current_links({args[1]});
    if (auto ok = app.emit("deep-link://new-url", json::Value::from_strings({args[1]})); !ok)
      log::warn(kTarget, "deep link not delivered: {}", ok.error());
  }
  if (app.shell().has_window(config::kMainWindow)) app.shell().focus(std::string(config::kMainWindow));
}

// Runs on the sync thread and touches the node entries only when their wanted state differs from
// the remembered one. "Stop node" is also enabled during a browser takeover: with running false
// and takeover true, both entries can be clicked.
void tray_state_sync_pass(App& app, TrayState& state, SyncMemory& memory, std::uint64_t n) {
  const bool running = state.calls.node_running(app);
  const bool takeover = state.calls.browser_takeover_hold(app);
  const std::pair<bool, bool> items{!running, running || takeover};
  if (memory.node_items != items) {
    state.tray->set_enabled("start_node_btn", items.first);
    state.tray->set_enabled("stop_node_btn", items.second);
    memory.node_items = items;
  }
  // Autostart is checked on passes 0, 5, 10 and so on, which at about two seconds a pass means
  // roughly every ten seconds.
  if (n % 5 == 0) {
    auto title = autostart_title(core::autostart::autostart_is_enabled(app));
    // Against what the submenu shows, not only what this loop set: a toggle
    // from the tray sets the title too, and a later change from the page
    // back to the loop's last title must still reach the menu.
    auto shown = state.tray->item(kSubmenu);
    if (memory.title != title || !shown || shown->label != title) {
      state.tray->set_label(kSubmenu, title);
      memory.title = title;
    }
  }
}

void start_tray_state_sync(App& app) {
  auto state = tray_of(app);
  if (!state) return;
  // The thread keeps only a weak pointer, so it does not hold the state alive by itself. The app
  // is captured by reference and must outlive the thread.
  std::weak_ptr<TrayState> weak = state;
  auto started = start_thread("tray-state-sync", [&app, weak] {
    SyncMemory memory;
    for (std::uint64_t n = 0;; ++n) {
      auto s = weak.lock();
      if (!s || s->stopping) return;
      tray_state_sync_pass(app, *s, memory, n);
      // Released before the wait, so that the state can go away while the thread sleeps.
      s.reset();
      // Short steps, so a stopping state is noticed soon.
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto again = weak.lock();
        if (!again || again->stopping) return;
      }
    }
  });
  // Without the thread the tray still works, but its entries then change only through the
  // autostart toggle.
  if (started)
    state->sync = std::move(*started);
  else
    log::warn(kTarget, "tray: state sync thread not spawned: {}", started.error());
}

}  // namespace quelvo::app::desktop
