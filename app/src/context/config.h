#pragma once
// The application's built-in configuration: constants fixed at build time,
// read once when the context is built and never changed.

#include <quelvo/shell/assets.h>
#include <quelvo/shell/shell.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app::config {

inline constexpr std::string_view kProductName = "Quelvo Desktop";
inline constexpr std::string_view kVersion = "2.1.8";
inline constexpr std::string_view kIdentifier = "com.quelvo.app";
inline constexpr std::string_view kPackageName = "quelvo-app-ui";
inline constexpr std::string_view kDeepLinkScheme = "quelvo";
inline constexpr std::string_view kMainWindow = "main";

// The build's source revision (40 hexadecimal characters, or zeros when the
// build was not made from a repository).
std::string_view build_commit();

// The storage gateway's origin the holder talks to (a build setting).
std::string_view storage_gateway();
// The deployment backend used while backend_url.txt names none, and the auth
// manager's base (https, no path) used without PUBLIC_AUTH_SSO_URL.
std::string_view deployment_backend();
std::string_view auth_manager();
// The API service's built-in base (QUELVO_BACKEND_URL overrides it) and the
// domain its addresses belong to.
std::string_view api_service();
std::string_view service_domain_primary();

// The task broker's default base address (a build setting, https).
std::string_view task_broker_url();


struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Strict "MAJOR.MINOR.PATCH" without pre-release or build parts.
Result<SemVer, std::string> parse_version(std::string_view text);

using CspDirective = shell::CspDirective;

// The content security policy of the embedded pages, directive by directive.
std::vector<CspDirective> csp_directives();
// The directives joined by "; ", sources by " ".
std::string csp_text(const std::vector<CspDirective>& directives);

shell::WindowSettings main_window();

// The desktop compute page's https address (QUELVO_COMPUTE_URL); empty when
// the build sets none, as the shipped one does.
std::string_view compute_url();

struct Updater {
  std::string endpoint;    // with {{target}}, {{arch}}, {{current_version}}
  std::string public_key;  // minisign, base64
  std::string windows_install_mode = "passive";
};
Updater updater();

// The crash-report collector; its key is a setting with this default.
struct CrashReporting {
  std::string dsn;
  std::string release;
  double sample_rate = 1.0;
};
CrashReporting crash_reporting();

struct DevServer {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};
// Parses "http://host:port/path"; only development builds would load from it.
Result<DevServer, std::string> parse_dev_server(std::string_view url);
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

}  // namespace quelvo::app::config
