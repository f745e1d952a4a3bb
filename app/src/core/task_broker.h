#pragma once
// The one process-wide client of the task broker, shared by the stop notices
// and the epoch fetch: connect within 10 s, a request gives up after 20 s
// unless it sets its own time-out, idle connections kept 300 s.

#include <quelvo/base/http.h>

namespace quelvo::app::core {

// Built on first use; lives until the process ends.
const http::Client& task_broker_client();

}  // namespace quelvo::app::core
