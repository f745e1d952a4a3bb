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

}  // namespace quelvo::app::paths
