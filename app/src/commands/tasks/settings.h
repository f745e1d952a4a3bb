#pragma once
// Where the task commands find the jobs server: a base URL and the two
// domains it must be on, fixed when the application is built. A test
// launcher also hands over its stand-in's certificate and the host names it
// maps to loopback; the base URL check is the same for both.

#include <array>
#include <string>
#include <vector>

namespace quelvo::app::commands {

struct JobsServerSettings {
  std::string base_url;
  std::array<std::string, 2> allowed_domains;
  // Test launchers only: trusted in place of the system's store, and the
  // names whose connections go to 127.0.0.1.
  std::string ca_file;
  std::vector<std::string> loopback_hosts;
};

// The build's settings: QUELVO_JOBS_SERVER_URL on the two service domains.
JobsServerSettings built_jobs_server_settings();

}  // namespace quelvo::app::commands
