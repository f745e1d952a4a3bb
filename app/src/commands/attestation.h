#pragma once
// Hardware key attestation, which only a phone's platform bridge can give.
// The desktop keeps the commands and the reply parsing of the mobile
// applications, behind a bridge that always answers "unavailable".

#include <string>
#include <string_view>

#include "quelvo/base/result.h"
#include "quelvo/records/bridge.h"
#include "quelvo/records/identity.h"

namespace quelvo::app::commands {

// The desktop's fixed bridge replies, byte for byte.
inline constexpr std::string_view kAttestationUnavailableReply =
    R"({"ok":false,"error":"attestation: unavailable on desktop"})";

// The desktop's attestation bridge: parses the fixed reply, so it always
// answers "attestation: unavailable on desktop". The challenge is not used.
Result<records::OkAttestation, std::string> attestation_unavailable(std::string_view challenge_b64);

// Commands. On the desktop both answer "attestation: unavailable on desktop".
Result<records::AttestationResult, std::string> attestation_generate(std::string_view challenge_b64);
Result<std::string, std::string> attestation_sign(std::string_view payload_b64);

}  // namespace quelvo::app::commands

namespace quelvo::app {
class Dispatcher;
}
namespace quelvo::app::commands {
// attestation_generate and attestation_sign.
void bind_attestation(Dispatcher& d);
}  // namespace quelvo::app::commands
