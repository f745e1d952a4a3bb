/*
 * Connects three shell commands to the bundle host in core. Each handler takes the app's shared
 * compute handle, passes it to one core call and turns the result into a shell answer. Without the
 * handle, start and stop answer not_available, while status still answers a record, built from
 * default values, so a caller can poll it early.
 */
#include "commands/bundle_host.h"

#include <quelvo/records/compute.h>

#include "commands/dispatcher.h"
#include "core/bundle_host.h"
#include "lib/app.h"

namespace quelvo::app::commands {

namespace {

// Answers null without an app, which leaves the handlers one check to make; the shared_ptr keeps
// the object alive until the handler returns.
std::shared_ptr<core::Compute> compute_of(const CommandContext& c) { return c.app ? c.app->compute.get() : nullptr; }

}  // namespace

void bind_bundle_host(Dispatcher& d) {
  (void)d.bind("bundle_host_start", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto compute = compute_of(c);
    if (!compute) return not_available(c.spec);
    auto pid = core::bundle_host_launch(*compute);
    if (!pid) return shell::answer_error_text(pid.error());
    return shell::answer_json(json::Value::from_u64(*pid));
  });
  (void)d.bind("bundle_host_stop", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto compute = compute_of(c);
    if (!compute) return not_available(c.spec);
    if (auto ok = core::stop_bundle_host(*compute); !ok) return shell::answer_error_text(ok.error());
    return shell::answer_null();
  });
  (void)d.bind("bundle_host_status", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto compute = compute_of(c);
    if (!compute) return answer_written(records::write_bundle_host_status({}));
    return answer_written(records::write_bundle_host_status(core::bundle_host_status(*compute)));
  });
}

}  // namespace quelvo::app::commands
