/*
 * Gives the words used for the metered-link state and its source, falling back to "unknown" for a
 * value outside the enum as well, and makes a config in which the root alone differs from the
 * defaults.
 */
#include "quelvo/store_holder/config.h"

namespace quelvo::store_holder {

std::string_view link_metered_text(LinkMetered m) {
  switch (m) {
    case LinkMetered::yes: return "true";
    case LinkMetered::no: return "false";
    case LinkMetered::unknown: break;
  }
  return "unknown";
}

std::string_view link_metered_source_text(LinkMeteredSource s) {
  switch (s) {
    case LinkMeteredSource::measured: return "measured";
    case LinkMeteredSource::user: return "user";
    case LinkMeteredSource::unknown: break;
  }
  return "unknown";
}

Config store_holder_config_new(const std::filesystem::path& root) {
  Config c;
  c.root = root;
  return c;
}

}  // namespace quelvo::store_holder
