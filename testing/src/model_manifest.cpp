/*
 * Builds signed model manifests for tests, from model contents to envelope text. The capabilities
 * list the models, their hash goes into the envelope fields beside them, and the signer turns
 * those fields into the envelope that is printed.
 */
#include "quelvo/testing/model_manifest.h"

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"

namespace quelvo::testing {

std::string sha256_hex(std::string_view content) { return hex::encode(crypto::sha256(crypto::bytes_of(content))); }

json::Value manifest_capabilities(const std::vector<ManifestModel>& models) {
  json::Value list = json::Value::array();
  for (const ManifestModel& m : models) {
    json::Value e = json::Value::object();
    e.set("model_id", json::Value::from_string(m.model_id));
    e.set("repo", json::Value::from_string(m.repo));
    e.set("revision", json::Value::from_string(m.revision));
    e.set("filename", json::Value::from_string(m.filename));
    // Hash and size both come from the content itself, so an entry always matches its bytes.
    e.set("sha256", json::Value::from_string(sha256_hex(m.content)));
    e.set("size_bytes", json::Value::from_u64(m.content.size()));
    if (m.label) e.set("label", json::Value::from_string(*m.label));
    list.push(std::move(e));
  }
  return json::Value::object()
      .set("manifest_version", json::Value::from_u64(1))
      .set("models", std::move(list));
}

// Hashes the form with sorted keys, so the order in which members were set does not change the
// result.
std::string capabilities_hash(const json::Value& capabilities) {
  return "sha256:" + sha256_hex(json::write_sorted(capabilities));
}

EnvelopeFields manifest_fields(json::Value capabilities, std::string nonce) {
  EnvelopeFields f;
  f.kind = "llm_model_bundle";
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Whole seconds, one minute back: at 12:00:00.7 this gives 11:59:00. Expiry counts from here, so
  // just under 24 hours remain.
  f.issued_at = Clock::WallTime(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())) -
                std::chrono::minutes(1);
  f.expires_at = f.issued_at + std::chrono::hours(24);
  f.nonce = std::move(nonce);
  // Must come before the move below, which takes the value away.
  f.payload_hash = capabilities_hash(capabilities);
  f.capabilities = std::move(capabilities);
  return f;
}

// `indent` affects only the printed layout; the envelope is built before it is written out.
std::string manifest_envelope_json(const EnvelopeSigner& signer, const EnvelopeFields& fields, int indent) {
  json::WriteOptions o;
  o.indent = indent;
  return json::write(signer.envelope(fields), o);
}

}  // namespace quelvo::testing
