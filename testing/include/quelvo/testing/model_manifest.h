#pragma once
// Signed model manifests (envelopes of kind llm_model_bundle) for tests, and
// tiny model files to list in them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/testing/envelope_signer.h"

namespace quelvo::testing {

struct ManifestModel {
  std::string model_id;
  std::string repo = "quelvo-test/tiny";
  std::string revision = "0123456789abcdef0123456789abcdef01234567";
  std::string filename;
  std::string content;  // the file's bytes: sha256 and size_bytes come from it
  std::optional<std::string> label;
};

// {"manifest_version":1,"models":[...]} for these models.
json::Value manifest_capabilities(const std::vector<ManifestModel>& models);

// "sha256:" and the lower-case hex digest of the compact, key-sorted text.
std::string capabilities_hash(const json::Value& capabilities);

// The envelope's fields for `capabilities`: kind llm_model_bundle, issued a
// minute ago, expiring in a day, the matching payload_hash.
EnvelopeFields manifest_fields(json::Value capabilities, std::string nonce = "manifest-nonce-1");

// Signed envelope text, indented by `indent` spaces (0: compact).
std::string manifest_envelope_json(const EnvelopeSigner& signer, const EnvelopeFields& fields, int indent = 0);

// SHA-256 of `content` in lower-case hex.
std::string sha256_hex(std::string_view content);

}  // namespace quelvo::testing
