/*
 * Answers the start-at-login commands by calling the core autostart functions and writing the
 * resulting state as JSON text. Setting switches the entry first and then reads the state back, so
 * the answer reflects what is in effect and not what was asked for. The handlers turn a missing
 * app or a failed switch into an error answer, and opening the system settings has only an error
 * to give.
 */
#include "commands/autostart.h"

#include <quelvo/base/log.h>
#include <quelvo/records/diagnostics.h>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "core/autostart/fallback.h"
#include "lib/app.h"

namespace quelvo::app::commands {

namespace {
constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::autostart";
constexpr std::string_view kNoSettings = "this platform has no deep link to its startup-items settings";

// The state's name as declared.
const char* declared_name(records::AutostartState s) {
  switch (s) {
    case records::AutostartState::enabled: return "Enabled";
    case records::AutostartState::notRegistered: return "NotRegistered";
    case records::AutostartState::requiresApproval: return "RequiresApproval";
    case records::AutostartState::notFound: return "NotFound";
    case records::AutostartState::unsupported: return "Unsupported";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new state is left out.
  return "NotFound";
}
}  // namespace

std::string autostart_status(App& app) {
  return records::write_autostart_status(core::autostart::autostart_is_enabled(app));
}

Result<std::string, std::string> autostart_set(App& app, bool enabled) {
  auto ok = enabled ? core::autostart::autostart_enable(app) : core::autostart::autostart_disable(app);
  if (!ok) return fail(fmt::format("autostart_set({}): {}", enabled, ok.error()));
  // Read only after the switch succeeded, so a failure returns its error without logging a status
  // line.
  const auto state = core::autostart::autostart_is_enabled(app);
  log::info(kTarget, "autostart: set({}) -> status {}", enabled, declared_name(state));
  return records::write_autostart_status(state);
}

void bind_autostart(Dispatcher& d) {
  (void)d.bind("autostart_status", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("the application is not running");
    return answer_written(autostart_status(*c.app));
  });
  (void)d.bind("autostart_set", [](const CommandContext& c, const Args& a) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("the application is not running");
    auto r = autostart_set(*c.app, a.boolean("enabled"));
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(*r);
  });
  (void)d.bind("autostart_open_system_settings", [](const CommandContext&, const Args&) -> shell::Answer {
    return shell::answer_error_text(std::string(kNoSettings));
  });
}

}  // namespace quelvo::app::commands
