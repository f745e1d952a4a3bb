#pragma once
// The application's per-user folders, from the XDG variables (which tests set
// to temporary folders): data `$XDG_DATA_HOME/com.quelvo.app`, local data
// `$XDG_STATE_HOME/com.quelvo.app/data`, logs `$XDG_STATE_HOME/com.quelvo.app/logs`.
// A variable that is unset or not an absolute path falls back to the home
// folder (`.local/share`, `.local/state`): `HOME`, or without it the home
// folder of the user's password entry. With none of these a folder cannot be
// resolved, and never falls back to a folder every user can write.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::app::paths {

// Each folder, or the resolver's error text.
Result<std::filesystem::path, std::string> resolve_data_dir();
Result<std::filesystem::path, std::string> resolve_local_data_dir();
Result<std::filesystem::path, std::string> resolve_log_dir();
// Where the web view keeps its own data (the configuration's `webview`).
Result<std::filesystem::path, std::string> resolve_webview_dir();
// What can be made again at any time: $XDG_CACHE_HOME/com.quelvo.app.
Result<std::filesystem::path, std::string> resolve_cache_dir();

// The same folders for the start-up sequence, which cannot go on without
// them: a folder that cannot be resolved ends the process with the
// resolver's text on standard error, as any other failure to build the
// application does.
std::filesystem::path data_dir();
std::filesystem::path local_data_dir();
std::filesystem::path log_dir();
std::filesystem::path webview_dir();
std::filesystem::path cache_dir();
// Makes the data, state, local data, log and cache folders where missing and gives
// each mode 0700, also when they exist: what the node keeps is the person's
// alone from the first start, whatever the umask. Missing parents are made
// 0700; parents that exist are left as they are. A folder that is a link or
// not the person's own is refused. Answers the first failure.
Result<void, std::string> make_own_folders();

// The desktop's applications folder ($XDG_DATA_HOME/applications) and the
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).
Result<std::filesystem::path, std::string> resolve_applications_dir();
Result<std::filesystem::path, std::string> resolve_config_home();

// Why another user of this computer can move or replace what is in `dir`,
// or none: write for every user without the sticky bit, write for a group
// with a member beside this user (a user-private group is fine), or an owner
// who is another user (not root).
std::optional<std::string> open_to_others(const std::filesystem::path& dir);
// Each parent of `folder` up to the home folder (or up to the root, for a
// folder outside it) that open_to_others names, as "<path> (<why>)".
std::vector<std::string> parents_open_to_others(const std::filesystem::path& folder);
// The same for the node's folders and the applications folder together,
// each parent once: what the person is told at start.
std::vector<std::string> folders_open_to_others();

// The packaged resources (the text recogniser's models and worker):
// QUELVO_RESOURCE_DIR when set (tests); installed, share/com.quelvo.app
// beside the program's bin folder; in a build tree, "resources" beside the program.
std::filesystem::path resource_dir();

}  // namespace quelvo::app::paths
