/*
 * Supplies the built-in settings and parses the few that are text. Each address, key or host comes
 * from a macro that the build may define, with a fallback here when it doesn't. The accessors
 * return those literals, while the builders assemble the window settings, the content security
 * policy, the updater endpoint and the crash-report address from them. The two parsers accept a
 * whole string or fail with a message quoting it, so no half-read value reaches the caller.
 */
#include "context/config.h"

#include <charconv>

#ifndef QUELVO_BUILD_COMMIT
#define QUELVO_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef QUELVO_SERVICE_DOMAIN_PRIMARY
#define QUELVO_SERVICE_DOMAIN_PRIMARY "quelvo.example"
#endif
#ifndef QUELVO_SERVICE_DOMAIN_SECONDARY
#define QUELVO_SERVICE_DOMAIN_SECONDARY "quelvo.example"
#endif
#ifndef QUELVO_RELEASES_HOST
#define QUELVO_RELEASES_HOST "releases.quelvo-cdn.example"
#endif
#ifndef QUELVO_UPDATER_PUBLIC_KEY
#define QUELVO_UPDATER_PUBLIC_KEY ""
#endif
#ifndef QUELVO_CRASH_COLLECTOR_HOST
#define QUELVO_CRASH_COLLECTOR_HOST "reports.quelvo.example"
#endif
#ifndef QUELVO_STORAGE_GATEWAY
#define QUELVO_STORAGE_GATEWAY "https://storage.quelvo-cdn.example"
#endif
#ifndef QUELVO_TASK_BROKER_URL
#define QUELVO_TASK_BROKER_URL "https://taskbroker.quelvo.example"
#endif
#ifndef QUELVO_DEPLOYMENT_BACKEND
#define QUELVO_DEPLOYMENT_BACKEND "https://deploy.quelvo.example"
#endif
#ifndef QUELVO_API_SERVICE
#define QUELVO_API_SERVICE "https://api.quelvo.example"
#endif
#ifndef QUELVO_AUTH_MANAGER
#define QUELVO_AUTH_MANAGER "https://auth.quelvo.example"
#endif
#ifndef QUELVO_CRASH_PROJECT_KEY
#define QUELVO_CRASH_PROJECT_KEY "c3a7f1e09d2b4c58a6e1f0d7b9c2e4a1"
#endif

namespace quelvo::app::config {

std::string_view build_commit() { return QUELVO_BUILD_COMMIT; }

std::string_view storage_gateway() { return QUELVO_STORAGE_GATEWAY; }
std::string_view deployment_backend() { return QUELVO_DEPLOYMENT_BACKEND; }
std::string_view auth_manager() { return QUELVO_AUTH_MANAGER; }
std::string_view api_service() { return QUELVO_API_SERVICE; }
std::string_view service_domain_primary() { return QUELVO_SERVICE_DOMAIN_PRIMARY; }

std::string_view task_broker_url() { return QUELVO_TASK_BROKER_URL; }

// Reads three numbers split by dots and must use up the whole text. "2.1.8" gives 2, then 1, then
// 8, each written through the pointer array into its own field of v.
Result<SemVer, std::string> parse_version(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) return fail("not a version: " + std::string(text));
    std::string_view part = rest.substr(0, end);
    // A lone "0" is a valid part, but "02" is not, and an empty part as in "2..8" is refused
    // before the number parser sees it.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return fail("not a version: " + std::string(text));
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // from_chars stops at the first character that is no digit and reports success, so the end
    // pointer must be checked too: "8-beta" would otherwise pass as 8. A number too large for 64
    // bits comes back as an error code.
    if (ec != std::errc() || p != part.data() + part.size()) return fail("not a version: " + std::string(text));
    rest = i < 2 ? rest.substr(end + 1) : std::string_view();
  }
  return v;
}

std::vector<CspDirective> csp_directives() {
  std::vector<std::string> connect = {"'self'", "ipc:", "http://ipc.localhost", "https://*." QUELVO_SERVICE_DOMAIN_PRIMARY};
  // The two service domains may be one; the source is then listed once.
  if (std::string_view(QUELVO_SERVICE_DOMAIN_SECONDARY) != QUELVO_SERVICE_DOMAIN_PRIMARY)
    connect.push_back("https://*." QUELVO_SERVICE_DOMAIN_SECONDARY);
#ifdef QUELVO_EXTRA_CONNECT_SOURCE
  // Test programs only: the loopback origin of their stand-ins. The shipped build sets none.
  if (std::string_view(QUELVO_EXTRA_CONNECT_SOURCE) != "") connect.push_back(QUELVO_EXTRA_CONNECT_SOURCE);
#endif
  // The order here is the order of the final policy text, and a test pins it. Only connect-src
  // varies with the build.
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", connect},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
      {"form-action", {"'none'"}},
  };
}

std::string csp_text(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    // The separator goes before each directive but the first, so the text has no trailing "; ".
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

shell::WindowSettings main_window() {
  shell::WindowSettings w;
  w.label = std::string(kMainWindow);
  w.title = "Quelvo Desktop 2.0";
  w.page = "index.html";
  w.width = 960;
  w.height = 680;
  w.min_width = 360;
  w.min_height = 540;
  w.resizable = true;
  w.decorated = true;
  w.visible = true;
  w.focused = true;
  w.dark_theme = true;
  w.background = "#010E10";
  // The task page takes dropped screenshots itself; every other page refuses
  // them, and the window never navigates to a dropped file.
  w.accept_drops = true;
  w.zoom_hotkeys = true;
  w.background_throttling = false;
  return w;
}

// QUELVO_COMPUTE_URL has no fallback among the macros above, so it must be defined elsewhere for
// this to compile.
std::string_view compute_url() { return QUELVO_COMPUTE_URL; }

Updater updater() {
  // The {{...}} parts are plain text at this point; nothing here replaces them.
  return Updater{"https://" QUELVO_RELEASES_HOST "/desktop/{{target}}/{{arch}}/{{current_version}}",
                 QUELVO_UPDATER_PUBLIC_KEY, "passive"};
}

CrashReporting crash_reporting() {
  return CrashReporting{"https://" QUELVO_CRASH_PROJECT_KEY "@" QUELVO_CRASH_COLLECTOR_HOST "/7", std::string(kVersion),
                        1.0};
}

Result<DevServer, std::string> parse_dev_server(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return fail("not an http address: " + std::string(url));
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  DevServer d;
  d.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Searching from the end keeps the colons of a bracketed IPv6 host: "[::1]:1420" splits into
  // "[::1]" and 1420.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail("no port in " + std::string(url));
  d.host = std::string(authority.substr(0, colon));
  std::string_view port = authority.substr(colon + 1);
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), d.port);
  // The port is parsed straight into 16 bits, so 65536 is an overflow error and not a wrapped 0.
  // An empty port fails as well.
  if (ec != std::errc() || p != port.data() + port.size() || d.port == 0) return fail("bad port in " + std::string(url));
  return d;
}

}  // namespace quelvo::app::config
