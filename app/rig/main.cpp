// quelvo-app-rig: the application with the web interface built for the
// real-shell tests: its services are one loopback origin (set when the build
// is configured) and the policy lets the page reach it. Its own options come
// first on the command line and are taken off before the application reads
// the rest (a deep link, for a second launch):
//   --report-address   log every address the main window moves to (its path)
//   --verification-key=<hex>  a test signer's bundle key in place of the built-in one
//   --jobs-server=<url>       the jobs-server stand-in (on the build's service domains), with
//   --jobs-ca=<pem file>      the certificate trusted for it, and
//   --loopback-host=<name>    the host name mapped to 127.0.0.1
#include <quelvo/base/log.h>

#include <cstdio>

#include <string>
#include <string_view>
#include <vector>

#include "commands/tasks/settings.h"
#include "lib/app.h"

quelvo::shell::AssetTable quelvo_interface_assets();

int main(int argc, char** argv) {
  quelvo::app::Launch launch;
  bool report = false;
  auto jobs = quelvo::app::commands::built_jobs_server_settings();
  bool jobs_given = false;
  auto value = [](std::string_view a, std::string_view opt) { return std::string(a.substr(opt.size())); };
  std::vector<char*> rest{argv[0]};
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--report-address") {
      report = true;
    } else if (a.starts_with("--verification-key=")) {
      launch.verification_key = quelvo::app::verification_key_from_hex(value(a, "--verification-key="));
      if (!launch.verification_key) {
        std::fprintf(stderr, "--verification-key wants 64 hex digits\n");
        return 2;
      }
    } else if (a.starts_with("--jobs-server=")) {
      jobs.base_url = value(a, "--jobs-server=");
      jobs_given = true;
    } else if (a.starts_with("--jobs-ca=")) {
      jobs.ca_file = value(a, "--jobs-ca=");
    } else if (a.starts_with("--loopback-host=")) {
      jobs.loopback_hosts.push_back(value(a, "--loopback-host="));
    } else {
      break;
    }
  }
  for (; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);

  launch.assets = quelvo_interface_assets();
  if (jobs_given) launch.jobs_server = jobs;
  if (report) {
    launch.on_main_address = [](const std::string& uri) {
      // The path alone: a query may carry a pairing code.
      std::string_view u = uri;
      u = u.substr(0, u.find_first_of("?#"));
      quelvo::log::info("quelvo_app_rig", "rig: main window at {}", u);
    };
  }
  quelvo::app::run(static_cast<int>(rest.size()) - 1, rest.data(), std::move(launch));
}
