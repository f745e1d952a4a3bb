/*
 * Settles the link-cost preference from one stored value, falling back to automatic whenever that
 * value gives no clear answer. The App overload only wraps the application's store in a reader, so
 * the rules live in link_metered_override_from and can be run against another source.
 */
#include "core/link_cost.h"

#include <quelvo/base/log.h>

#include <atomic>

#include "lib/app.h"

namespace quelvo::app::core {

namespace {
std::atomic<bool> g_unreadable_warned{false};
}  // namespace

std::string_view link_metered_override_text(LinkMeteredOverride o) {
  switch (o) {
    case LinkMeteredOverride::metered: return "metered";
    case LinkMeteredOverride::unmetered: return "unmetered";
    case LinkMeteredOverride::automatic: break;
  }
  return "auto";
}

LinkMeteredOverride link_metered_override_from(const LinkMeteredReader& read) {
  auto value = read();
  if (!value) {
    // exchange sets the flag and returns its old value in one step, so of several threads failing
    // together just one logs.
    if (!g_unreadable_warned.exchange(true)) {
      log::warn(kLinkCostTarget, "store: {} unreadable ({}); link cost stays automatic", "store.json", value.error());
    }
    return LinkMeteredOverride::automatic;
  }
  // The outer optional is empty for an absent key; a value of another JSON type must be turned
  // away before as_string.
  if (!*value || !(*value)->is_string()) return LinkMeteredOverride::automatic;
  const std::string& word = (*value)->as_string();
  if (word == "metered") return LinkMeteredOverride::metered;
  if (word == "unmetered") return LinkMeteredOverride::unmetered;
  return LinkMeteredOverride::automatic;
}

LinkMeteredOverride link_metered_override(App& app) {
  // The application's store is open for its whole life, and its reads do not
  // fail; only another reader reaches the warning.
  return link_metered_override_from(
      [&app]() -> Result<std::optional<json::Value>, std::string> { return app.store().get(kLinkMeteredKey); });
}

}  // namespace quelvo::app::core
