#pragma once
// The tray: its menu of eight entries and the autostart submenu, the
// "tray-state-sync" thread that keeps the node items and the autostart title
// in step, and what each item does.

#include <quelvo/base/result.h>
#include <quelvo/records/diagnostics.h>
#include <quelvo/shell/single_instance.h>
#include <quelvo/shell/tray.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quelvo::app {
class App;
}

namespace quelvo::app::desktop {

// The per-session guard's bus name.
inline constexpr std::string_view kSingleInstanceName = "com.quelvo.app.SingleInstance";

// The calls the tray makes into compute control and the updater.
struct TrayCalls {
  std::function<bool(App&)> node_running;
  std::function<bool(App&)> browser_takeover_hold;
  std::function<void(App&)> start_node;
  std::function<void(App&)> stop_node;
  // The updater's manual check and its policy thread.
  std::function<void(App&)> manual_update_check;
  std::function<void(App&)> start_updater;
  // The per-session guard's bus name (tests take one of their own).
  std::string single_instance_name = std::string(kSingleInstanceName);
};
TrayCalls compute_tray_calls();

std::string autostart_title(records::AutostartState state);

// What the state-sync loop applied last.
struct SyncMemory {
  std::optional<std::pair<bool, bool>> node_items;  // start, stop
  std::optional<std::string> title;
};

class TrayState {
 public:
  std::shared_ptr<shell::Tray> tray;
  TrayCalls calls;
  // The per-session guard; none without a session bus.
  std::unique_ptr<shell::SingleInstance> single_instance;
  std::atomic<bool> stopping{false};
  std::thread sync;
  // Ends the state-sync thread (tests; the program never does).
  void stop_sync();
  ~TrayState();
};

// The boot's step 2: plug-ins, menu, state sync, icon, updater, window handler.
Result<void, std::string> build_tray(App& app, TrayCalls calls = compute_tray_calls());
// The build's menu (steps 2 to 4), from the node's and autostart's state now.
std::vector<shell::TrayEntry> tray_menu(bool running, records::AutostartState autostart);

void on_tray_menu_event(App& app, const std::string& id);

// A later launch in this session: exactly one argument that is a quelvo link
// becomes the current link and is emitted; then "main" takes the focus.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
void tray_set_autostart(App& app, bool enable);
// One pass of the loop: node items, and on every fifth pass (n % 5 == 0) the title.
void tray_state_sync_pass(App& app, TrayState& state, SyncMemory& memory, std::uint64_t n);
void start_tray_state_sync(App& app);

}  // namespace quelvo::app::desktop
