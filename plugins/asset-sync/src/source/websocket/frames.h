#pragma once
// The deploy channel's frames: one JSON object per text message, tagged by
// its member "type".

#include <string>
#include <string_view>
#include <variant>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/result.h"
#include "quelvo/base/websocket.h"
#include "quelvo/records/envelope.h"

namespace quelvo::asset_sync::ws_frames {

namespace inbound {
struct AuthChallenge {
  std::string nonce_b64;
};
struct Deploy {
  std::string bundle_id;
  records::SignedEnvelope envelope;
  std::string encrypted_bundle_link_b64;
  std::string ephemeral_pubkey_b64;
  std::string encryption_nonce_b64;
};
struct Undeploy {
  std::string bundle_id;
  std::string script_id;
  records::SignedEnvelope envelope;
};
struct ScriptStop {
  std::string bundle_id;
  std::string script_id;
  records::SignedEnvelope envelope;
};
struct ScriptRestart {
  std::string bundle_id;
  std::string script_id;
  records::SignedEnvelope envelope;
};
struct SetAutostart {
  std::string bundle_id;
  std::string script_id;
  bool enabled = false;
  records::SignedEnvelope envelope;
};
struct Heartbeat {};
}  // namespace inbound

// In the order of the accepted type names.
using InboundFrame = std::variant<inbound::AuthChallenge, inbound::Deploy, inbound::Undeploy, inbound::ScriptStop,
                                  inbound::ScriptRestart, inbound::SetAutostart, inbound::Heartbeat>;

namespace outbound {
struct AuthResponse {
  std::string device_id;
  std::string signature_b64;
  std::optional<std::string> app_version;
  std::optional<std::string> app_platform;
  std::optional<std::string> app_semver;
};
struct BundleInstalled {
  std::string bundle_id;
  std::string envelope_nonce;
};
struct BundleFailed {
  std::string bundle_id;
  std::string envelope_nonce;
  std::string reason;
};
struct StatusReport {
  asset_sync::StatusReport report;
};
struct HeartbeatAck {};
}  // namespace outbound

using OutboundFrame = std::variant<outbound::AuthResponse, outbound::BundleInstalled, outbound::BundleFailed,
                                   outbound::StatusReport, outbound::HeartbeatAck>;

// Nesting of up to 128 arrays or objects reads.
inline constexpr std::size_t kFrameMaxDepth = 128;

// The error is the JSON reader's text, with its line and column.
Result<InboundFrame, std::string> parse_inbound_frame(std::string_view text);

// Compact JSON, "type" first, members in their fixed order.
Result<std::string, std::string> encode_outbound_frame(const OutboundFrame& frame);
// One text message; "encode frame: {}" or "send frame: {}".
Result<void, std::string> send_ws_frame(websocket::Connection& socket, const OutboundFrame& frame);

// For logs and errors: the variant's name and its fields, e.g.
// `ScriptStop { bundle_id: "b", script_id: "s", envelope: SignedEnvelope { .. } }`.
// A deploy's encrypted link is never shown.
std::string describe_frame(const InboundFrame& frame);

}  // namespace quelvo::asset_sync::ws_frames
