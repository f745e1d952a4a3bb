#pragma once
// The application's per-user folders, from the XDG variables (which tests set
// to temporary folders): data `$XDG_DATA_HOME/com.quelvo.app`, local data
// `$XDG_STATE_HOME/com.quelvo.app/data`, logs `$XDG_STATE_HOME/com.quelvo.app/logs`.

#include <filesystem>

namespace quelvo::app::paths {

std::filesystem::path data_dir();
std::filesystem::path local_data_dir();
std::filesystem::path log_dir();
// Where the web view keeps its own data (the configuration's `webview`).
std::filesystem::path webview_dir();
// The packaged resources (the text recogniser's models and worker):
// QUELVO_RESOURCE_DIR when set (tests); installed, share/com.quelvo.app
// beside the program's bin folder; in a build tree, "resources" beside the program.
std::filesystem::path resource_dir();

}  // namespace quelvo::app::paths
