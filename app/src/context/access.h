#pragma once
// Which plug-in commands the embedded page may call: the resolved access table
// of the one capability grant (window "main", the embedded origin only), the
// opener's URL scope, and the check the shell makes at every plug-in call.

#include <quelvo/shell/plugins.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app::access {

struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The allowed commands by plug-in, in the table's order.
const std::vector<PluginCommands>& allowed_table();
std::size_t allowed_key_count();

// Allowed (nullopt) or the refusal's text, for `key` ("plugin:<p>|<c>")
// called from window `window` by a page of `origin`.
std::optional<std::string> check(std::string_view key, std::string_view window, std::string_view origin);

// The opener's plug-in-wide scope: mail, telephone and web links.
shell::UrlScope opener_scope();

}  // namespace quelvo::app::access
