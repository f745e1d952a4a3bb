#include "commands/attestation.h"

namespace quelvo::app::commands {

Result<records::OkAttestation, std::string> attestation_unavailable(std::string_view /*challenge_b64*/) {
  return records::parse_attestation_generate_reply(kAttestationUnavailableReply);
}

Result<records::AttestationResult, std::string> attestation_generate(std::string_view challenge_b64) {
  auto ok = attestation_unavailable(challenge_b64);
  if (!ok) return fail(std::move(ok).error());
  return records::AttestationResult{std::move(ok->cert_chain_b64), std::move(ok->pubkey_b64),
                                    std::move(ok->attestation_level)};
}

Result<std::string, std::string> attestation_sign(std::string_view /*payload_b64*/) {
  // The desktop signs nothing: its sign bridge answers the attestation reply.
  auto ok = records::parse_attestation_sign_reply(kAttestationUnavailableReply);
  if (!ok) return fail(std::move(ok).error());
  return std::move(ok->signature_b64);
}

}  // namespace quelvo::app::commands
