#pragma once
// The person's link-cost preference, which overrides what the link reports.

#include <quelvo/base/json.h>
#include <quelvo/base/result.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::app {
class App;
}

namespace quelvo::app::core {

enum class LinkMeteredOverride { automatic, metered, unmetered };

inline constexpr std::string_view kLinkMeteredKey = "network.linkMetered";
inline constexpr std::string_view kLinkCostTarget = "quelvo_app_ui_lib::core::link_cost";

// "auto", "metered" or "unmetered".
std::string_view link_metered_override_text(LinkMeteredOverride o);

// Reads `network.linkMetered` from the settings store: its value (none when
// the key is absent), or why the store could not be read.
using LinkMeteredReader = std::function<Result<std::optional<json::Value>, std::string>()>;

// Exactly "metered" or "unmetered" sets the preference; anything else is
// automatic. A store that cannot be read is automatic too, and is warned
// about once in the life of the process.
LinkMeteredOverride link_metered_override_from(const LinkMeteredReader& read);
LinkMeteredOverride link_metered_override(App& app);

}  // namespace quelvo::app::core
