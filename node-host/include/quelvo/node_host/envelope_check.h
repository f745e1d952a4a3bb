#pragma once
// The one call into the envelope verifier, so the host's loading does not
// depend on how the verifier is spelled.

#include <cstdint>
#include <span>
#include <string>

#include "quelvo/base/result.h"
#include "quelvo/records/envelope.h"
#include "quelvo/signed_payload/replay_log.h"

namespace quelvo::node_host {

// The verified envelope, or the verifier's error text. Records the nonce on success.
Result<records::SignedEnvelope, std::string> check_envelope(const records::SignedEnvelope& envelope,
                                                            std::span<const std::uint8_t> key,
                                                            signed_payload::ReplayLog& log);

}  // namespace quelvo::node_host
