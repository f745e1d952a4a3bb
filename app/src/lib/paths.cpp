#include "lib/paths.h"

#include <cstdlib>

namespace quelvo::app::paths {

namespace {
constexpr const char* kAppId = "com.quelvo.app";

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/tmp");
}
std::filesystem::path xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;
  return home() / fallback;
}
}  // namespace

std::filesystem::path data_dir() { return xdg("XDG_DATA_HOME", ".local/share") / kAppId; }
std::filesystem::path local_data_dir() { return xdg("XDG_STATE_HOME", ".local/state") / kAppId / "data"; }
std::filesystem::path log_dir() { return xdg("XDG_STATE_HOME", ".local/state") / kAppId / "logs"; }
std::filesystem::path webview_dir() { return local_data_dir() / "webview"; }

std::filesystem::path resource_dir() {
  if (const char* v = std::getenv("QUELVO_RESOURCE_DIR"); v && *v == '/') return v;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path("/usr/share") / kAppId;
  std::filesystem::path beside = exe.parent_path() / "resources";
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return exe.parent_path().parent_path() / "share" / kAppId;
}

}  // namespace quelvo::app::paths
