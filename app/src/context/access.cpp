/*
 * Turns a table of plug-in commands into a set of lookup keys and answers whether a given call is
 * granted. The table is the one source: the key set is derived from it on first use, and both the
 * count and the check read that set. A call passes only when its key is listed, its window matches
 * the pattern and its origin is the embedded one. The table and the set are function-local
 * statics, built once and not changed afterwards.
 */
#include "context/access.h"

#include <quelvo/shell/shell.h>

#include <fmt/format.h>

#include <unordered_set>

namespace quelvo::app::access {

namespace {
// Every grant names this window pattern and the embedded origin.
constexpr std::string_view kWindowPattern = "main";

// Flattens the table into keys of the form a call arrives with: plug-in "store" with command "set"
// becomes "plugin:store|set". The lambda runs on the first call only, and C++ guards that
// initialisation against concurrent first callers. A command listed twice under one plug-in would
// collapse into one key.
const std::unordered_set<std::string>& allowed_keys() {
  static const auto keys = [] {
    std::unordered_set<std::string> k;
    for (const auto& p : allowed_table())
      for (auto c : p.commands) k.insert(fmt::format("plugin:{}|{}", p.plugin, c));
    return k;
  }();
  return keys;
}
}  // namespace

// The names are string views of literals, so they stay valid for the whole run; a view of a
// temporary string put here would dangle.
const std::vector<PluginCommands>& allowed_table() {
  static const std::vector<PluginCommands> table = {
      {"app-exit", {"exit_app"}},
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"log", {"log"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "set_many", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return table;
}

std::size_t allowed_key_count() { return allowed_keys().size(); }

// The three conditions are worked out separately but refused with one message, which names key,
// window and origin without saying which failed. Origin is compared exactly, while the window goes
// through the glob matcher.
std::optional<std::string> check(std::string_view key, std::string_view window, std::string_view origin) {
  // The set hashes std::string and has no lookup by view, hence the copy.
  bool listed = allowed_keys().contains(std::string(key));
  bool window_ok = shell::glob_match(kWindowPattern, window);
  bool origin_ok = origin == shell::kOrigin;
  if (listed && window_ok && origin_ok) return std::nullopt;
  return fmt::format("{} not allowed for window {} of origin {}", key, window, origin);
}

shell::UrlScope opener_scope() { return shell::UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}}; }

}  // namespace quelvo::app::access
