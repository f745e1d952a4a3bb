#pragma once
// The updater plug-in: checks the releases host's endpoint, downloads an
// artifact into a 0700 folder while it verifies it against the configured
// minisign key, and installs the verified file into the install layout. The
// page reaches none of it: the plug-in registered with the shell serves no
// command, so an install can never skip the drain and the host halt.

#include <quelvo/base/clock.h>
#include <quelvo/base/http.h>
#include <quelvo/base/result.h>
#include <quelvo/platform/process/fd.h>
#include <quelvo/shell/shell.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "updater/install.h"

namespace quelvo::app::updater {

// What a check found: an update above the running version.
struct AvailableUpdate {
  std::string version;
  std::string url;
  std::string signature;  // the minisign signature file's text
};

struct DownloadError {
  bool signature_rejected = false;  // the artifact (or its signature) did not verify
  std::string message;
};

// The verified artifact: its open file, already unlinked, read by the install.
struct VerifiedArtifact {
  std::string version;
  platform::process::UniqueFd file;
};

// One built updater, as the cycle uses it.
class UpdatePlugin {
 public:
  virtual ~UpdatePlugin() = default;
  // None: no update (204, or a version not above the running one).
  virtual Result<std::optional<AvailableUpdate>, std::string> check() = 0;
  virtual Result<VerifiedArtifact, DownloadError> download(const AvailableUpdate& update) = 0;
  virtual Result<Installed, std::string> install(VerifiedArtifact& artifact) = 0;
};

// The largest artifact a download takes, from the build setting
// QUELVO_UPDATER_MAX_DOWNLOAD_BYTES (generous: far above any real release).
std::uint64_t built_in_max_download_bytes();

struct UpdaterSettings {
  std::string endpoint;    // with {{target}}, {{arch}} and {{current_version}}
  std::string public_key;  // minisign: the key line, or the key file's two lines
  std::string running_version;
  std::string target = "linux";
  std::string arch;  // empty: the build's architecture
  std::filesystem::path download_dir;
  // None: the root the running program was installed under.
  std::optional<std::filesystem::path> install_root;
  std::string program = "quelvo-app-ui";
  // Plain http to a loopback host (the tests' stand-in only).
  bool allow_loopback_http = false;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_idle_timeout{60'000};
  // A download that trickles ends as failed once its rate over the floor's
  // window falls below it, whatever length the host announced.
  http::RateFloor download_rate_floor = http::kDownloadRateFloor;
  // An artifact announced larger is refused before a byte is read; one that
  // grows past it (no or a false Content-Length) is cut off there.
  std::uint64_t max_download_bytes = built_in_max_download_bytes();
};

// The build's architecture word ("x86_64" here).
std::string_view build_arch();
// The template with its three placeholders filled.
std::string fill_endpoint(const UpdaterSettings& settings);

// Fails without a key, with a key that does not read, or with an endpoint
// that is not https.
Result<std::unique_ptr<UpdatePlugin>, std::string> build_release_updater(UpdaterSettings settings);

// The "updater" plug-in as the shell registers it: no command is served.
std::unique_ptr<shell::Plugin> make_updater_plugin();

}  // namespace quelvo::app::updater
