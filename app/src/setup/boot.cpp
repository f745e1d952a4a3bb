#include "setup/boot.h"

#include <quelvo/base/log.h>

#include "context/config.h"
#include "lib/app.h"
#include "setup/instance_guard.h"

namespace quelvo::app {

std::string banner() { return fmt::format("quelvo-desktop {} (commit {})", config::kVersion, config::build_commit()); }

void boot_resume(App& app) {
  log::info("quelvo_app_ui_lib", "{}", banner());
  // The tray, compute control, identity, bundle delivery, storage and models
  // join here as their subsystems are built.
  guard::deeplink_handoff_poll(guard::HandoffSink{
      [&app](const std::vector<std::string>& links) -> Result<void, std::string> {
        json::Value payload = json::Value::array();
        for (const auto& l : links) payload.push(json::Value::from_string(l));
        return app.emit("deep-link://new-url", std::move(payload));
      },
      [&app] {
        std::string main(config::kMainWindow);
        if (!app.shell().has_window(main)) return;
        app.shell().unminimize(main);
        app.shell().show(main);
        app.shell().focus(main);
      }});
}

void log_deep_link_urls(const json::Value& payload) {
  if (!payload.is_array()) return;
  for (const auto& item : payload.items())
    if (!item.is_string()) return;
  for (const auto& item : payload.items()) {
    std::string_view url = item.as_string();
    auto colon = url.find(':');
    std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
    std::string_view host;
    if (colon != std::string_view::npos && url.substr(colon + 1).starts_with("//")) {
      std::string_view rest = url.substr(colon + 3);
      host = rest.substr(0, rest.find_first_of("/?#"));
      if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
      if (auto port = host.rfind(':'); port != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, port);
    }
    log::info(kSetupTarget, "deep link arrived: {}://{} (query redacted)", scheme, host);
  }
}

void on_window_event(App& app) {
  app.shell().hide(std::string(config::kMainWindow));
  log::info("quelvo_app_ui_lib::setup::desktop", "window closed by the user — hidden to the tray; the node keeps running");
}

}  // namespace quelvo::app

namespace quelvo::app {

void on_app_exit(App&, int code) { log::info("quelvo_app_ui_lib", "exit: event loop ended with code {}", code); }

}  // namespace quelvo::app
