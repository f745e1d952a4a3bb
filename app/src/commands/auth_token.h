#pragma once
// The web interface's door to the user bearer cache: set (refusing a blank
// token and an earlier-expiring bearer), clear, test and read it. A changed
// bearer is handed to the deploy channel.

#include <quelvo/base/result.h>

#include <optional>
#include <string>
#include <string_view>

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::commands {

inline constexpr std::string_view kAuthTokenTarget = "quelvo_app_ui_lib::commands::auth_token";

Result<void, std::string> auth_set_token(App& app, std::string_view token);
void auth_clear_token();
bool auth_has_token();
std::optional<std::string> auth_get_token();

// The four commands.
void bind_auth_token(Dispatcher& d);

}  // namespace quelvo::app::commands
