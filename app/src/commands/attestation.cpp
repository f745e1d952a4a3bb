/*
 * Runs the fixed desktop reply through the record parsers, so the error a caller sees is the text
 * the parser takes out of that JSON. attestation_generate goes through attestation_unavailable and
 * repacks its result, while attestation_sign parses the reply itself. bind_attestation puts both
 * on the dispatcher and turns their results into shell answers.
 */
#include "commands/attestation.h"

#include "commands/dispatcher.h"

namespace quelvo::app::commands {

Result<records::OkAttestation, std::string> attestation_unavailable(std::string_view /*challenge_b64*/) {
  return records::parse_attestation_generate_reply(kAttestationUnavailableReply);
}

Result<records::AttestationResult, std::string> attestation_generate(std::string_view challenge_b64) {
  auto ok = attestation_unavailable(challenge_b64);
  // The parser's error is passed on unchanged, without a prefix, so callers can compare the exact
  // text.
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

namespace quelvo::app::commands {

// The lambdas capture nothing and ignore the command context, so the bindings depend on no app
// state.
void bind_attestation(Dispatcher& d) {
  (void)d.bind("attestation_generate", [](const CommandContext&, const Args& a) -> shell::Answer {
    auto r = attestation_generate(a.text("challengeB64"));
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_attestation_result(*r));
  });
  (void)d.bind("attestation_sign", [](const CommandContext&, const Args& a) -> shell::Answer {
    auto r = attestation_sign(a.text("payloadB64"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(json::Value::from_string(*r));
  });
}

}  // namespace quelvo::app::commands
