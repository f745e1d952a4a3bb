/*
 * Keeps the user's bearer in the process-wide state cache and makes the WebSocket connection
 * follow it. auth_set_token stores the token and, only if it changed, either reconfigures a
 * running source or starts the watchdog when there is none. The other commands read or clear the
 * same cache, and bind_auth_token exposes them to the shell.
 */
#include "commands/auth_token.h"

#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>

#include "commands/dispatcher.h"
#include "lib/app.h"
#include "lib/runtime.h"
#include "lib/shell_state.h"

namespace quelvo::app::commands {

Result<void, std::string> auth_set_token(App& app, std::string_view token) {
  // Refused before the cache is touched: the cache would hold an empty bearer.
  if (utf8::is_blank(token)) return fail(std::string("auth_set_token: empty token"));
  const auto outcome = state::set_user_bearer(token);
  // The cached bearer outlives this one and stays. The caller still gets success, as there is
  // nothing for it to repair.
  if (outcome == state::BearerSet::ignored_earlier) {
    log::warn(kAuthTokenTarget,
              "auth-token: ignoring a bearer that expires before the one already cached — a stale snapshot landed "
              "after a refresh");
    return {};
  }
  const bool changed = outcome == state::BearerSet::changed;
  // The length is logged, never the token itself.
  log::info(kAuthTokenTarget, "auth-token: user JWT cached ({} chars, changed={})", token.size(), changed);
  // The same token again must not disturb a connection that already uses it.
  if (!changed) return {};
  if (app.seams().ws_source_is_up(app)) {
    // A re-dial waits for the configuration lock and the old channel's stop.
    app.runtime().spawn_blocking([&app] { app.seams().auth_token_ws_reconfigure(app); });
  } else {
    log::info(kAuthTokenTarget,
              "auth-token: no WS source yet - leaving the dial to the boot's backend-URL step rather than racing it; "
              "the watchdog looks again in 60s");
    app.seams().start_ws_watchdog(app);
  }
  return {};
}

// Clears the cache and nothing else; the connection is not touched from here.
void auth_clear_token() { state::clear_user_bearer(); }
bool auth_has_token() { return state::cached_user_bearer().has_value(); }
std::optional<std::string> auth_get_token() { return state::cached_user_bearer(); }

void bind_auth_token(Dispatcher& d) {
  (void)d.bind("auth_set_token", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto r = auth_set_token(*c.app, a.text("token"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
  (void)d.bind("auth_clear_token", [](const CommandContext&, const Args&) -> shell::Answer {
    auth_clear_token();
    return shell::answer_null();
  });
  (void)d.bind("auth_has_token", [](const CommandContext&, const Args&) -> shell::Answer {
    return shell::answer_json(json::Value::from_bool(auth_has_token()));
  });
  (void)d.bind("auth_get_token", [](const CommandContext&, const Args&) -> shell::Answer {
    return answer_opt_text(auth_get_token());
  });
}

}  // namespace quelvo::app::commands
