/*
 * Runs verify_envelope with the caller's key and replay log and reduces a failure to its text, so
 * callers get either the resulting envelope or a plain string.
 */
#include "quelvo/node_host/envelope_check.h"

#include "quelvo/signed_payload/verify.h"

namespace quelvo::node_host {

Result<records::SignedEnvelope, std::string> check_envelope(const records::SignedEnvelope& envelope,
                                                            std::span<const std::uint8_t> key,
                                                            signed_payload::ReplayLog& log) {
  auto r = signed_payload::verify_envelope(envelope, key, log);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

}  // namespace quelvo::node_host
