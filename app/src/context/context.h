#pragma once
// The generated application context: the built-in configuration, the package
// identity, the embedded front end and the default window icon, built once on
// a thread of its own before anything else runs.

#include "context/config.h"

#include <quelvo/shell/assets.h>

#include <cstdint>
#include <string>
#include <vector>

// The table the build step generates from the front-end build folder.
quelvo::shell::AssetTable quelvo_embedded_assets();

namespace quelvo::app {

struct PackageIdentity {
  std::string name;
  config::SemVer version;
  std::string package_name;
};

struct Context {
  shell::WindowSettings window;
  std::vector<config::CspDirective> csp;
  config::DevServer dev_server;
  config::Updater updater;
  PackageIdentity package;
  shell::AssetTable assets;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32, RGBA, rows from the top
};

// The built-in texts the context parses; tests hand in broken ones.
struct ContextInputs {
  std::string_view version = config::kVersion;
  std::string_view dev_server = config::kDevServerUrl;
  std::string_view window_pattern = config::kMainWindow;
  shell::AssetTable assets;
};

Result<Context, std::string> generated_context(const ContextInputs& inputs);

// The application's mark, drawn in code: 32 x 32 RGBA, rows from the top.
// The window takes it as is; the tray's icons/32x32.png is made from it at
// build time.
std::vector<std::uint8_t> default_icon();

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr int kContextFailedExit = 101;

// Builds the context on a thread with an 8 MiB stack and waits for it. A
// failure writes one line to standard error and ends the process with 101.
Context build_context_or_exit(const ContextInputs& inputs);

}  // namespace quelvo::app
