// quelvo-app-local: the application with the web interface built for the
// local network of stand-ins (quelvo-local-network): the page's services are
// the network's page origin (fixed when the build is configured) and the
// policy lets the page reach it. Its own options come first on the command
// line and are taken off before the application reads the rest (a deep link,
// for a second launch):
//   --network=<file>    the network's JSON line: every service address, the
//                       certificate to trust and the pinned keys in place of
//                       the build's
//   --report-address    log every address the main window moves to (its path)
//   --static-router-port=<port>  the static-site router's port in place of 8080
//                       (0: one the system picks)
#include <quelvo/base/atomic_file.h>
#include <quelvo/base/json.h>
#include <quelvo/base/log.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app.h"

quelvo::shell::AssetTable quelvo_interface_assets();

namespace {

namespace json = quelvo::json;

[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr, "quelvo-app-local: --network: %s\n", what.c_str());
  std::exit(2);
}

std::optional<std::string> text(const json::Value& line, std::string_view key) {
  const json::Value* v = line.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) refuse(std::string(key) + " is not a string");
  return v->as_string();
}

std::vector<std::string> texts(const json::Value& line, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = line.find(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) refuse(std::string(key) + " is not an array");
  for (const auto& item : v->items()) {
    if (!item.is_string()) refuse(std::string(key) + " holds a non-string");
    out.push_back(item.as_string());
  }
  return out;
}

std::string file_text(const std::string& path) {
  auto read = quelvo::fs::read_file(path, 1u << 20);
  if (!read) refuse("cannot read " + path);
  return std::move(*read);
}

// Every setting the line names replaces the build's; one it leaves out keeps it.
void take_network(const std::string& file, quelvo::app::Launch& launch) {
  std::string all = file_text(file);
  auto nl = all.find('\n');
  auto parsed = json::parse(std::string_view(all).substr(0, nl));
  if (!parsed || !parsed->is_object()) refuse(file + " does not hold a JSON object line");
  const json::Value& line = *parsed;

  launch.deployment_backend = text(line, "deploymentBackend");
  launch.api_service = text(line, "apiService");
  launch.task_broker = text(line, "taskBroker");
  launch.model_hub = text(line, "modelHub");
  launch.storage_gateway = text(line, "storageGateway");
  auto ca = text(line, "caFile");
  launch.ca_file = ca;
  // The token refresh reads its service from the environment already.
  if (auto auth = text(line, "authManager")) ::setenv("PUBLIC_AUTH_SSO_URL", auth->c_str(), 1);

  if (auto jobs = text(line, "jobsServer")) {
    quelvo::app::commands::JobsServerSettings s;
    s.base_url = *jobs;
    auto domains = texts(line, "jobsDomains");
    if (domains.size() == 2) s.allowed_domains = {domains[0], domains[1]};
    else if (domains.size() == 1) s.allowed_domains = {domains[0], domains[0]};
    s.ca_file = ca.value_or("");
    s.loopback_hosts = texts(line, "loopbackHosts");
    launch.jobs_server = std::move(s);
  }
  if (auto key = text(line, "bundleKey")) {
    launch.verification_key = quelvo::app::verification_key_from_hex(*key);
    if (!launch.verification_key) refuse("bundleKey wants 64 hex digits");
  }
  // The releases host as the updater's endpoint template, with its minisign key.
  auto endpoint = text(line, "updaterEndpoint");
  if (!endpoint) endpoint = text(line, "releasesHost");
  auto key_file = text(line, "updaterKeyFile");
  if (endpoint && key_file) launch.updater_endpoint_and_key = std::make_pair(*endpoint, file_text(*key_file));
}

}  // namespace

int main(int argc, char** argv) {
  quelvo::app::Launch launch;
  bool report = false;
  std::vector<char*> rest{argv[0]};
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--report-address") {
      report = true;
    } else if (a.starts_with("--static-router-port=")) {
      launch.static_router_port =
          static_cast<std::uint16_t>(std::atoi(std::string(a.substr(std::string_view("--static-router-port=").size())).c_str()));
    } else if (a.starts_with("--network=")) {
      take_network(std::string(a.substr(std::string_view("--network=").size())), launch);
    } else {
      break;
    }
  }
  for (; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);

  launch.assets = quelvo_interface_assets();
  if (report) {
    launch.on_main_address = [](const std::string& uri) {
      // The path alone: a query may carry a pairing code.
      std::string_view u = uri;
      u = u.substr(0, u.find_first_of("?#"));
      quelvo::log::info("quelvo_app_local", "local: main window at {}", u);
    };
  }
  quelvo::app::run(static_cast<int>(rest.size()) - 1, rest.data(), std::move(launch));
}
