#pragma once
// Account purge: empties the application's data and local data folders and
// leaves both in place; and the desktop compute view's entry.

#include <quelvo/base/result.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::app {
class App;
class Dispatcher;
}

namespace quelvo::app::commands {

// `first`, then `second` unless it names the same folder component by
// component ("/a/b/" and "/a/./b" are "/a/b"; ".." is not resolved).
std::vector<std::filesystem::path> purge_dirs_dedup(const std::filesystem::path& first,
                                                    const std::filesystem::path& second);

// The file-system steps, each run on the blocking pool; tests put failures here.
struct PurgeFs {
  std::function<Result<bool, std::string>(const std::filesystem::path&)> exists;
  // Removes the folder and everything below it, never following a link.
  std::function<Result<void, std::string>(const std::filesystem::path&)> remove_all;
  std::function<Result<void, std::string>(const std::filesystem::path&)> create_dirs;
};
PurgeFs real_purge_fs();

// The command's work; an error is the answer's text.
Result<void, std::string> account_purge_local(App& app, const PurgeFs& fs = real_purge_fs());

// The error of a build without QUELVO_COMPUTE_URL.
inline constexpr std::string_view kNoComputeUrl =
    "QUELVO_COMPUTE_URL was not set at build time; the desktop compute webview has no target and stays closed";

// Closes the replay log before a purge and opens it again after.
void add_replay_log_purge_hook(App& app);

void bind_account(Dispatcher& d);

}  // namespace quelvo::app::commands
