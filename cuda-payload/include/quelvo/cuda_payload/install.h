#pragma once
// The GPU runtime payload: the ggml CUDA back end, the CUDA runtime libraries
// it needs and their licence text, fetched on demand from the releases host,
// checked file by file against digests pinned in this build, and installed
// under the application's data folder for the next sidecar start. Nothing
// here loads the libraries.
//
// Layout under the payload root R:
//   R/<payload_version>/         one complete payload (complete while LICENSE is a non-empty file)
//   R/.incoming/<payload_version>/  the folder one download attempt fills, renamed into place

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/http.h"
#include "quelvo/base/result.h"

namespace quelvo::cuda_payload {

struct PayloadFile {
  std::string name;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct PayloadManifest {
  std::string payload_version;
  std::string cuda_version;
  std::string min_app_version;
  std::vector<PayloadFile> files;
};

// Accepted SHA-256 digests (lower-case hex) per file name. The manifest is
// unsigned, so a file other than LICENSE installs only when its digest is
// listed here for its name.
using PinnedDigests = std::map<std::string, std::vector<std::string>, std::less<>>;

// The digests this build accepts (the build setting QUELVO_CUDA_PAYLOAD_DIGESTS,
// "name=hex;name=hex..."; empty by default, so a default build installs nothing).
const PinnedDigests& built_in_pinned_digests();

struct PayloadPolicy {
  std::string manifest_url;
  bool enabled = true;
  std::uint32_t attempts = 3;  // 0 counts as 1
  std::chrono::milliseconds initial_backoff{2'000};
  std::chrono::milliseconds max_backoff{30'000};
  PinnedDigests pinned;
};

struct InstalledPayload {
  std::filesystem::path dir;  // <root>/<version>
  std::string version;
  friend bool operator==(const InstalledPayload&, const InstalledPayload&) = default;
};

struct PayloadError {
  enum class Kind { Manifest, Rejected, Store, Download };
  Kind kind = Kind::Manifest;
  std::string message;

  // `Kind("message")`, the message quoted with \ and " escaped and control
  // characters as escapes: the form the log line carries.
  std::string diagnostic() const;
  friend bool operator==(const PayloadError&, const PayloadError&) = default;
};
std::string_view kind_name(PayloadError::Kind kind);

struct PayloadOutcome {
  enum class Kind { AlreadyInstalled, Installed, NoDriver, Disabled, Failed };
  Kind kind = Kind::Disabled;
  std::optional<InstalledPayload> payload;  // AlreadyInstalled, Installed
  std::optional<PayloadError> error;        // Failed
};

// ---------------------------------------------------------------- interfaces

// A readable response body.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next bytes into `buffer`; 0 at the end. The error is the system's text.
  virtual Result<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

struct FetchError {
  std::string message;
};

class DriverCheck {
 public:
  virtual ~DriverCheck() = default;
  virtual bool cuda_driver_present() const = 0;
  virtual std::string describe() const = 0;
};

class PayloadFetcher {
 public:
  virtual ~PayloadFetcher() = default;
  virtual Result<std::unique_ptr<ByteStream>, FetchError> fetch(const std::string& url) const = 0;
  virtual std::string describe() const = 0;
};

class PayloadClock {
 public:
  virtual ~PayloadClock() = default;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  virtual std::string describe() const = 0;
};

// Looks for the NVIDIA driver's libcuda.so.1 in `system_dir`.
struct DriverProbe final : DriverCheck {
  std::filesystem::path system_dir;
  explicit DriverProbe(std::filesystem::path dir) : system_dir(std::move(dir)) {}
  bool cuda_driver_present() const override;
  std::string describe() const override;
};

struct HttpFetcher final : PayloadFetcher {
  http::Client agent;
  explicit HttpFetcher(http::Client a) : agent(std::move(a)) {}
  Result<std::unique_ptr<ByteStream>, FetchError> fetch(const std::string& url) const override;
  std::string describe() const override;
};

struct RealClock final : PayloadClock {
  void sleep(std::chrono::milliseconds d) override;
  std::string describe() const override;
};

// The environment variable that names the driver's folder in place of the
// system's library folder (tests).
inline constexpr std::string_view kSystemLibDirVar = "QUELVO_SYSTEM_LIB_DIR";
inline constexpr std::string_view kDefaultSystemLibDir = "/usr/lib/x86_64-linux-gnu";

DriverProbe driver_probe_system();
// Connect 20 s, redirects followed up to 5, no byte for 60 s fails a read,
// no limit on a whole request, the system's trust store.
http::ClientOptions cuda_http_options();
http::Client cuda_http_agent();
// GET `url`: "http {status} for {url}" for a final status of 400 and up,
// "transport error for {url}: {error}" when no answer arrives.
Result<std::unique_ptr<ByteStream>, FetchError> http_fetch(const http::Client& agent, const std::string& url);

// ---------------------------------------------------------------- operations

inline constexpr std::size_t kMaxManifestBytes = 65'536;

// The run of one install, on the calling thread; blocks for downloads and waits.
PayloadOutcome install_cuda_payload(const PayloadPolicy& policy, const std::filesystem::path& root,
                                    const DriverCheck& driver, const PayloadFetcher& fetcher, PayloadClock& clock);

// An absolute root outside the folder of the running program.
Result<void, std::string> check_payload_root(const std::filesystem::path& root);
// As above with the install folder given (nullopt: it could not be found).
Result<void, std::string> check_payload_root(const std::filesystem::path& root,
                                             const std::optional<std::filesystem::path>& install_dir);

// The newest complete payload under `root` (latest mtime; the first listed
// among equals), or nothing. Never fails.
std::optional<InstalledPayload> find_cuda_payload(const std::filesystem::path& root);
// <root>/<version> when its LICENSE is a non-empty regular file (links followed).
std::optional<InstalledPayload> has_licence_file(const std::filesystem::path& root, std::string_view version);

// Reads and checks the manifest's bytes; the error is the message text.
Result<PayloadManifest, std::string> parse_payload_manifest(std::string_view bytes, const PinnedDigests& pinned);
Result<void, std::string> validate_payload_manifest(const PayloadManifest& manifest, const PinnedDigests& pinned);
// One name of the closed file set.
bool is_payload_file_name(std::string_view name);

// One download attempt into <root>/.incoming/<version>, renamed to
// <root>/<version> when every file checks out.
Result<InstalledPayload, std::string> stage_cuda_files(const std::filesystem::path& root,
                                                       const PayloadManifest& manifest,
                                                       const PayloadFetcher& fetcher);

}  // namespace quelvo::cuda_payload
