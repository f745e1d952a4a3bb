#include "core/compute_assembly.h"

#include <quelvo/base/log.h>
#include <quelvo/shell/plugins.h>

#include <system_error>

#include "context/config.h"
#include "core/compute.h"
#include "core/device_snapshot.h"
#include "lib/app.h"
#include "lib/paths.h"

namespace quelvo::app::core {

void assemble_compute(App& app) {
  ComputeDeps d;
  d.runtime = &app.runtime();
  d.data_dir = [] { return std::optional<std::filesystem::path>(paths::data_dir()); };
  d.local_data_dir = []() -> Result<std::filesystem::path, std::string> { return paths::local_data_dir(); };
  d.session.current_session_blob = [&app] { return app.seams().current_session_blob(app); };
  d.session.session_access_token = [&app] { return app.seams().session_access_token(app); };
  d.session.recently_cleared_token = [&app] { return app.seams().recently_cleared_session(app); };
  d.device_snapshot_for_start = [&app](const std::string& bundle) { device_snapshot_for_start(app, bundle); };
  d.emit = [&app](const std::string& event, json::Value payload) { (void)app.emit(event, std::move(payload)); };
  d.show_notice = [](const std::string& title, const std::string& body) {
    shell::show_notice(std::string(config::kProductName), title, body);
  };
  d.default_broker_base = std::string(config::task_broker_url());
  d.app_name = std::string(config::kProductName);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) d.own_exe_dir = self.parent_path();
  d.host_read_only_dirs = config::host_read_only_dirs();
  app.compute.fill(std::make_shared<Compute>(std::move(d)));
}

}  // namespace quelvo::app::core
