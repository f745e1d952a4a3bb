#pragma once
// A BUNDLE_DEPLOY frame turned into a staged bundle: the link decrypted with
// the device's link key, the archive downloaded over https, checked against
// the envelope's hash and unpacked into a staging folder of its own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frames.h"
#include "quelvo/base/http.h"
#include "quelvo/base/result.h"
#include "shared.h"

namespace quelvo::asset_sync::ws_intake {

inline constexpr std::string_view kLinkSalt = "kilo-parcel-fuseway-q7";
inline constexpr std::string_view kLinkLabel = "parcel-hop-sealq";
inline constexpr std::uint64_t kDeviceCapBytes = 104'857'600;
inline constexpr int kMaxDownloadRedirects = 5;
inline constexpr std::string_view kHttpsOnlyText = "fetch refused: bundle links are https only";

// The link in the clear, or the fault (the caller puts "decrypt: " before it).
Result<std::string, std::string> decrypt_bundle_link(std::string_view encrypted_b64, std::string_view ephemeral_b64,
                                                     std::string_view nonce_b64,
                                                     std::span<const std::uint8_t, 16> additional_data,
                                                     std::span<const std::uint8_t> seed);

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::string ca_file;
  std::uint64_t cap = kDeviceCapBytes;
  http::RateFloor rate_floor = http::kDownloadRateFloor;
};

// From the id check on: download, check, stage, record and queue.
Result<void, std::string> handle_bundle_deploy(ws_detail::Shared& shared, std::string_view bundle_id,
                                               const records::SignedEnvelope& envelope, const std::string& link,
                                               const DownloadOptions& options);

// The whole intake of one frame.
Result<void, std::string> run_intake(ws_detail::Shared& shared, const ws_frames::inbound::Deploy& frame,
                                     std::string_view device_signing_key_b64, const DownloadOptions& options);

}  // namespace quelvo::asset_sync::ws_intake
