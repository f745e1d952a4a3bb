// Envelope parsing and verification under a fixed test key and a fixed
// clock. The corpus holds envelopes genuinely signed with that key (made by
// seeds.cpp), so mutations reach the signature check; the one property is
// that nothing but those signed texts ever verifies.
#include <set>

#include "quelvo/records/envelope.h"
#include "quelvo/signed_payload/pinned_key.h"
#include "quelvo/signed_payload/verify.h"
#include "quelvo/testing/envelope_signer.h"
#include "seeds.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testing::EnvelopeSigner signer = fuzz::seed_signer();
  static const std::set<std::string> signed_texts = [] {
    std::set<std::string> s;
    for (const auto& f : fuzz::seed_envelope_fields()) s.insert(testing::EnvelopeSigner::signing_text(f));
    return s;
  }();
  static ManualClock clock(fuzz::kSeedClock, false);

  auto envelope = records::read_signed_envelope(fuzz::text(data, size));
  if (!envelope) return 0;
  (void)signed_payload::canonical_envelope_string(*envelope);
  auto log = signed_payload::open_replay_log();
  if (!log) std::abort();
  auto checked = signed_payload::check_envelope(*envelope, signer.public_key(), clock);
  auto verified = signed_payload::verify_envelope(*envelope, signer.public_key(), **log, clock);
  QUELVO_FUZZ_CHECK(checked.has_value() == verified.has_value());
  if (verified) {
    QUELVO_FUZZ_CHECK(signed_texts.count(signed_payload::canonical_envelope_string(*envelope)) == 1);
    auto again = signed_payload::verify_envelope(*envelope, signer.public_key(), **log, clock);
    QUELVO_FUZZ_CHECK(!again && again.error().kind == signed_payload::EnvelopeError::Kind::replay);
  }
  // Under the built-in key nobody holds the private half of, nothing verifies.
  auto other = signed_payload::verify_envelope(*envelope, signed_payload::built_in_bundle_verification_key(), **log, clock);
  QUELVO_FUZZ_CHECK(!other);
  return 0;
}
