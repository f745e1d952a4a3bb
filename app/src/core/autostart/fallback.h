#pragma once
// Start at login: a per-user XDG autostart entry that starts the program with
// no arguments, and the three operations the tray, the commands and the
// autostart plug-in share.

#include <quelvo/base/result.h>
#include <quelvo/records/diagnostics.h>
#include <quelvo/shell/plugins.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::app {
class App;
}

namespace quelvo::app::core::autostart {

inline constexpr std::string_view kEntryName = "com.quelvo.app.desktop";

// Where the entries are and what the user's entry starts.
struct Places {
  // $XDG_CONFIG_HOME (default ~/.config); none when neither it nor a home
  // folder is known.
  std::optional<std::filesystem::path> config_home;
  // $XDG_CONFIG_DIRS (default /etc/xdg), searched in order.
  std::vector<std::filesystem::path> config_dirs;
  std::filesystem::path program;
};

// The places of this process's environment, the program being the stable path.
Result<Places, std::string> places_from_environment();

// The entry text for `program`.
std::string entry_text(const std::filesystem::path& program, bool hidden);

// The plug-in's manager: creates, removes and queries the user's entry.
class Manager {
 public:
  explicit Manager(Places places) : places_(std::move(places)) {}
  Result<void, std::string> enable() const;
  Result<void, std::string> disable() const;
  // True when the entry in effect exists and is not hidden.
  Result<bool, std::string> is_enabled() const;

 private:
  Result<std::filesystem::path, std::string> user_entry() const;
  std::optional<std::filesystem::path> system_entry() const;
  Places places_;
};

// The three operations (any thread). Before the plug-in registered its
// manager, enable and disable fail and the state reads NotFound.
Result<void, std::string> autostart_enable(App& app);
Result<void, std::string> autostart_disable(App& app);
records::AutostartState autostart_is_enabled(App& app);

// Places the manager in `app` and answers the autostart plug-in over it
// (enable, disable → null; is_enabled → boolean).
std::unique_ptr<shell::Plugin> make_autostart_plugin(App& app, std::shared_ptr<Manager> manager);

}  // namespace quelvo::app::core::autostart
