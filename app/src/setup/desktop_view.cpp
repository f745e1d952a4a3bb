/*
 * Opens the compute page in a window of its own, or brings the open one forward. The address is
 * picked and checked on the calling thread; the window work is posted to the shell, and its result
 * comes back through a promise that the caller waits on.
 */
#include "setup/desktop_view.h"

#include <quelvo/base/log.h>
#include <quelvo/base/url.h>

#include <chrono>
#include <future>
#include <memory>

#include "commands/account.h"
#include "context/config.h"
#include "lib/app.h"

namespace quelvo::app::desktop {

namespace {
constexpr std::string_view kTarget = "quelvo_app_ui_lib::setup::desktop";
}

Result<std::string, std::string> compute_view_address(const App& app) {
  const bool from_test = app.compute_url_override.has_value();
  const std::string address = from_test ? *app.compute_url_override : std::string(config::compute_url());
  if (address.empty()) return fail(std::string(commands::kNoComputeUrl));
  auto u = url::parse(address);
  const bool ok = u && (u->scheme == "https" || (from_test && u->scheme == "http" && url::is_loopback_host(*u)));
  if (!ok) return fail("QUELVO_COMPUTE_URL is not an https address: " + address);
  return address;
}

Result<void, std::string> open_webview_desktop(App& app) {
  const std::string address = QUELVO_TRY(compute_view_address(app));
  // Shared with the posted task, which may run after the wait below has given up and still needs a
  // live promise to set.
  auto done = std::make_shared<std::promise<Result<void, std::string>>>();
  auto answer = done->get_future();
  App* a = &app;
  app.shell().post([a, address, done] {
    shell::Shell& sh = a->shell();
    const std::string label(kComputeWindow);
    if (sh.has_window(label)) {
      sh.show(label);
      sh.focus(label);
      done->set_value({});
      return;
    }
    shell::WindowSettings w = config::main_window();
    w.label = label;
    w.title = std::string(config::kProductName) + " — Compute";
    w.external_url = address;
    log::info(kTarget, "desktop compute view: opening {}", address);
    done->set_value(sh.create_window(w));
  });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return fail(std::string("the window was not opened: the main loop did not answer"));
  return answer.get();
}

}  // namespace quelvo::app::desktop
