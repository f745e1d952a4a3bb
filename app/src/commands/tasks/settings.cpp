/*
 * Fills the jobs server settings from macros the build may define, with defaults for those it does
 * not; ca_file and loopback_hosts stay empty.
 */
#include "commands/tasks/settings.h"

#ifndef QUELVO_JOBS_SERVER_URL
#define QUELVO_JOBS_SERVER_URL "https://jobs.quelvo.example"
#endif
#ifndef QUELVO_SERVICE_DOMAIN_PRIMARY
#define QUELVO_SERVICE_DOMAIN_PRIMARY "quelvo.example"
#endif
#ifndef QUELVO_SERVICE_DOMAIN_SECONDARY
#define QUELVO_SERVICE_DOMAIN_SECONDARY "quelvo.example"
#endif

namespace quelvo::app::commands {

JobsServerSettings built_jobs_server_settings() {
  JobsServerSettings s;
  s.base_url = QUELVO_JOBS_SERVER_URL;
  s.allowed_domains = {QUELVO_SERVICE_DOMAIN_PRIMARY, QUELVO_SERVICE_DOMAIN_SECONDARY};
  return s;
}

}  // namespace quelvo::app::commands
