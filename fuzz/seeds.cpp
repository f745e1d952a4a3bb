/*
 * Supplies a signer with a fixed key and three sets of envelope fields, all valid around
 * kSeedClock. The seed writer signs these fields into corpus files, and the envelope target
 * rebuilds its set of accepted signing texts from them, so a change here leaves the stored files
 * out of step until they are written again.
 */
#include "seeds.h"

#include "quelvo/base/json.h"

namespace quelvo::fuzz {

testing::EnvelopeSigner seed_signer() {
  std::array<std::uint8_t, 32> seed{};
  // Fills the seed with 0x51, 0x52 and so on up to 0x70, so each run derives the same key.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x51 + i);
  return testing::EnvelopeSigner::from_seed(seed);
}

std::vector<testing::EnvelopeFields> seed_envelope_fields() {
  using std::chrono::hours;
  using std::chrono::seconds;
  std::vector<testing::EnvelopeFields> out;

  testing::EnvelopeFields plain;
  plain.issued_at = kSeedClock - seconds(60);
  plain.expires_at = kSeedClock + hours(24);
  plain.nonce = "seed-1";
  out.push_back(plain);

  testing::EnvelopeFields caps = plain;
  caps.nonce = "seed-2|x";
  caps.kind = "asset_bundle";
  auto parsed = json::parse(
      R"({"bundle_id":"b","destination":"d","version":"1","bundle_size_max":10,"privileged":true,)"
      R"("script":{"runtime":{"max_runtime_seconds":5,"max_memory_mb":null},"fs":{"allow_read":["a"],"allow_write":[]},)"
      R"("llm":{"enabled":true,"allowed_models":["m"]},"sign":{"enabled":true}}})");
  caps.capabilities = parsed ? *parsed : json::Value();
  // The same instant as the copied issued_at, written with an offset: 11:59 at +02:00 is 09:59
  // UTC, 60 seconds before kSeedClock.
  caps.issued_at_text = "2025-03-01T11:59:00.000000000+02:00";
  out.push_back(caps);

  testing::EnvelopeFields grant = plain;
  grant.nonce = "seed-3";
  auto g = json::parse(R"({"runtime":{"max_runtime_seconds":30},"net":{"allow":["*"]},"scrape":{"enabled":true}})");
  grant.capabilities = g ? *g : json::Value();
  out.push_back(grant);
  return out;
}

}  // namespace quelvo::fuzz
