#pragma once
// The shell's plug-ins, each a name and a few commands the page calls as
// "plugin:<name>|<command>" with a JSON object of arguments. What each serves
// is listed at its factory; any other command of the plug-in is not served.

#include <quelvo/shell/shell.h>
#include <quelvo/shell/store.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quelvo::shell {

// A plug-in built from a table of commands.
class TablePlugin : public Plugin {
 public:
  using Command = std::function<void(const json::Value& args, const Responder& responder)>;
  TablePlugin(std::string name, std::map<std::string, Command, std::less<>> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string_view name() const override { return name_; }
  bool handle(std::string_view command, const Invocation& call, const Responder& responder) override;

 private:
  std::string name_;
  std::map<std::string, Command, std::less<>> commands_;
};

// "*" stands for any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct UrlScope {
  std::vector<std::string> allow;  // glob patterns of URLs
  bool allows(std::string_view url) const;
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// store (one file; `rid` and `path` arguments are accepted and ignored):
// load, get_store → the handle 1; get {key} → [value or null, exists];
// set {key, value}; set_many {entries: [[key, value], …], delete: [key, …]}
// sets the entries and removes the keys of `delete` (optional) in one save
// or, that failing, none of it; has, delete {key} → boolean; keys,
// values, entries, length; clear, reset, reload, save → null.
std::unique_ptr<Plugin> make_store_plugin(std::shared_ptr<SettingsStore> store);
// log: log {level (1 trace … 5 error, or its name), message}.
std::unique_ptr<Plugin> make_log_plugin();
// deep-link: get_current → list of the links the program started with, or null.
std::unique_ptr<Plugin> make_deep_link_plugin(Shell& shell);
// opener: open_url {url} within `scope`; reveal_item_in_dir {path}.
using UrlLauncher = std::function<Result<void, std::string>(const std::string& uri)>;
UrlLauncher default_launcher();
std::unique_ptr<Plugin> make_opener_plugin(UrlScope scope, UrlLauncher launch);
// The file manager on the session bus: reveals a file (FileManager1.ShowItems);
// opens a folder (ShowFolders, or without a file manager the default handler
// of its file:// address).
Result<void, std::string> reveal_in_file_manager(const std::filesystem::path& file);
Result<void, std::string> open_folder_in_file_manager(const std::filesystem::path& dir);
// notification: notify {title?, body}; request_permission → "granted";
// is_permission_granted → true.
std::unique_ptr<Plugin> make_notification_plugin(std::string app_name);
// Shows a desktop notice; a failure reaches nobody (it is logged).
void show_notice(const std::string& app_name, const std::string& title, const std::string& body);
// os: platform, arch, family, os_type, version, locale, exe_extension.
std::unique_ptr<Plugin> make_os_plugin();
// app: name, version, identifier, bundle_type, supports_multiple_windows.
std::unique_ptr<Plugin> make_app_plugin(AppInfo info);
// window: title, is_visible, is_focused, is_maximized, is_minimized,
// inner_size, outer_size, scale_factor, theme, internal_toggle_maximize.
std::unique_ptr<Plugin> make_window_plugin(Shell& shell);
// dialog: message {title?, message, kind?} → "Ok" once the person closes it.
std::unique_ptr<Plugin> make_dialog_plugin(Shell& shell);
// The same message dialog, posted to the main loop from any thread; the
// caller does not wait for it to be closed.
void show_message_dialog(Shell& shell, const std::string& title, const std::string& message);
// app-exit: exit_app {code?} ends the event loop with that code.
std::unique_ptr<Plugin> make_app_exit_plugin(Shell& shell);

}  // namespace quelvo::shell
