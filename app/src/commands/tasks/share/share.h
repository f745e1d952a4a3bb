#pragma once
// Share intake on this platform: nothing is ever shared into the desktop
// application, so the take commands answer empty lists at once (without the
// blocking pool) and discarding has nothing to throw away. The attach
// command, which has a body, is bound with the other task commands.

#include <quelvo/records/tasks.h>

#include <optional>
#include <string>
#include <vector>

namespace quelvo::app {
class Dispatcher;
}

namespace quelvo::app::commands {

inline constexpr std::string_view kShareTarget = "quelvo_app_ui_lib::commands::tasks::share";

struct SharedLinkEntry {
  std::string text;
  std::optional<std::string> preview;
};
// The entries whose link passes the draft's link check, in their normal form, each once.
std::vector<records::SharedLink> share_links_parse(const std::vector<SharedLinkEntry>& entries);

// tasks_share_take, tasks_share_links_take, tasks_share_discard.
void bind_tasks_share(Dispatcher& d);

}  // namespace quelvo::app::commands
