#include "core/link_cost.h"

namespace quelvo::app::core {

std::string_view link_metered_override_text(LinkMeteredOverride o) {
  switch (o) {
    case LinkMeteredOverride::metered: return "metered";
    case LinkMeteredOverride::unmetered: return "unmetered";
    case LinkMeteredOverride::automatic: break;
  }
  return "auto";
}

LinkMeteredOverride link_metered_override(App&) { return LinkMeteredOverride::automatic; }

}  // namespace quelvo::app::core
