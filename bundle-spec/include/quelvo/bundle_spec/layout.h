#pragma once
// Names inside an installed bundle folder and inside a bundle host's own data
// folder. The installer writes the first set, the host reads it; the host
// writes the second set, the launcher rotates and reads it.

#include <string_view>

namespace quelvo::bundle_spec {

// Installed bundle folder: the only two items the host reads.
inline constexpr std::string_view kEnvelopeFile = "envelope.json";
inline constexpr std::string_view kContentDir = "content";
inline constexpr std::string_view kDefaultEntry = "index.js";

// The host's data folder (HOST_DATA_DIR).
inline constexpr std::string_view kTmpDir = "tmp";
inline constexpr std::string_view kLockFile = "host.lock";
inline constexpr std::string_view kSelfTestFile = "selftest.txt";
inline constexpr std::string_view kWriteProbeFile = ".host-write-probe";
inline constexpr std::string_view kRunOutcomeFile = "run-outcome.txt";
inline constexpr std::string_view kStateChannelLog = "state-channel.log";
inline constexpr std::string_view kRateLimitFile = "crawl-rate-limit.json";

// Written into the home folder to see whether the confinement stops it.
inline constexpr std::string_view kEscapeProbeFile = ".quelvo-host-escape-probe";

}  // namespace quelvo::bundle_spec
