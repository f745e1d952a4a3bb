#pragma once
// The person's link-cost preference, which overrides what the link reports.

#include <string_view>

namespace quelvo::app {
class App;
}

namespace quelvo::app::core {

enum class LinkMeteredOverride { automatic, metered, unmetered };

inline constexpr std::string_view kLinkMeteredKey = "network.linkMetered";

// "auto", "metered" or "unmetered".
std::string_view link_metered_override_text(LinkMeteredOverride o);

// The preference of `network.linkMetered` in the settings store. Until that
// setting is read here, every reading is automatic.
LinkMeteredOverride link_metered_override(App& app);

}  // namespace quelvo::app::core
