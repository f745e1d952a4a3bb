// The signed observation: a worker id, a time and a nonce bound to the
// facts, in canonical JSON after a prefix line, signed with the device key.

#include <quelvo/base/base64.h>
#include <quelvo/base/utf8.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "quelvo/device_profile/device_profile.h"
#include "text.h"

namespace quelvo::device_profile {

namespace {

// Trimmed of Unicode white space, cut to 256 code points; none when empty.
std::optional<std::string> runtime_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Invalid UTF-8 is replaced first, because code_points below relies on well-formed text.
  std::string trimmed(utf8::trim_unicode_space(utf8::lossy(*text)));
  if (trimmed.empty()) return std::nullopt;
  auto cps = detail::code_points(trimmed);
  // cps[256] is the 257th code point, so its offset is the byte length of the first 256 and the
  // cut never splits a character. For 300 two-byte letters it is 512.
  if (cps.size() > 256) trimmed.resize(cps[256].offset);
  return trimmed;
}

// An absent text becomes a JSON null, so the key stays in the object.
json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value::from_string(*s) : json::Value();
}
json::Value opt_double(const std::optional<double>& d) { return d ? json::Value::from_double(*d) : json::Value(); }

}  // namespace

ObservationStamp observation_nonce_and_time(const Clock& clock) {
  std::array<std::uint8_t, 16> nonce{};
  // The nonce must be unpredictable, so the process ends here rather than sign with a buffer that
  // was not filled.
  if (!crypto::fill_random(nonce)) {
    std::fputs("device-profile: the system random generator failed\n", stderr);
    std::abort();
  }
  return ObservationStamp{collected_at_text(clock.now()), base64::encode(std::span<const std::uint8_t>(nonce))};
}

// Absent facts are written as null, but llm_runtime is left out altogether when nothing in it is
// known. A change to a key or a value form here changes the signed bytes, so whoever verifies them
// must agree to it.
json::Value device_observation_build(const DeviceFacts& facts, std::string_view worker_id,
                                     const ObservationStamp& stamp, const std::optional<LlmRuntimeSummary>& runtime) {
  const PlatformBinding& b = facts.binding;
  const HardwareFacts& h = facts.hardware;
  json::Value hardware = json::Value::object()
                             .set("cores", h.cores ? json::Value::from_u64(*h.cores) : json::Value())
                             .set("cpu", opt_text(h.cpu))
                             .set("gpu_name", opt_text(h.gpu_name))
                             .set("model_id", opt_text(h.model_id))
                             .set("ram_gb", opt_double(h.ram_gb))
                             .set("vram_gb", opt_double(h.vram_gb));
  // The binding's device_type is not written; only its kind is.
  json::Value platform = json::Value::object()
                             .set("app_version", json::Value::from_string(b.app_version))
                             .set("arch", json::Value::from_string(b.arch))
                             .set("kind", json::Value::from_string(records::to_string(b.kind)))
                             .set("os", json::Value::from_string(records::to_string(b.os)))
                             .set("os_version", opt_text(b.os_version));
  json::Value obs = json::Value::object()
                        .set("capabilities", json::Value::object())
                        .set("collected_at", json::Value::from_string(stamp.collected_at))
                        .set("hardware", std::move(hardware))
                        .set("nonce", json::Value::from_string(stamp.nonce))
                        .set("platform", std::move(platform))
                        .set("runtime", json::Value::from_string("native"))
                        .set("worker_id", json::Value::from_string(std::string(worker_id)));
  if (runtime) {
    json::Value llm = json::Value::object();
    // Becomes true once a member is written. Texts that are blank after trimming do not count, so
    // a summary of blanks alone adds no llm_runtime.
    bool known = false;
    if (auto backend = runtime_text(runtime->backend)) {
      llm.set("backend", json::Value::from_string(*backend));
      known = true;
    }
    if (runtime->gpu_layers) {
      llm.set("gpu_layers", json::Value::from_u64(*runtime->gpu_layers));
      known = true;
    }
    // This tests whether the value is present, not whether it is true: a known false is written
    // and is enough to keep llm_runtime.
    if (runtime->gpu_offload) {
      llm.set("gpu_offload", json::Value::from_bool(*runtime->gpu_offload));
      known = true;
    }
    if (auto gpus = runtime_text(runtime->gpus)) {
      llm.set("gpus", json::Value::from_string(*gpus));
      known = true;
    }
    if (known) obs.set("llm_runtime", std::move(llm));
  }
  // llm_runtime is set last but belongs between hardware and nonce, so the keys are sorted once
  // all are in.
  obs.sort_keys();
  return obs;
}

std::string canonical_json(const json::Value& value) { return json::write_sorted(value); }

// The prefix is part of what is signed, so a signature over the bare JSON does not match these
// bytes.
std::string canonical_observation_bytes(const json::Value& observation) {
  return std::string(kObservationPrefix) + canonical_json(observation);
}

// A seed of the wrong length, such as 31 bytes, comes back as an error text. The same observation
// and seed give the same signature, as Ed25519 uses no randomness when signing.
Result<std::string, std::string> sign_observation(const json::Value& observation, crypto::ByteView seed) {
  auto key = crypto::ed25519_key_pair(seed);
  if (!key) return fail(key.error().message);
  const std::string bytes = canonical_observation_bytes(observation);
  crypto::Ed25519Signature sig = crypto::ed25519_sign(*key, crypto::bytes_of(bytes));
  return base64::encode(std::span<const std::uint8_t>(sig));
}

// The signature is taken as given and not checked against the observation. The observation goes in
// as nested JSON through the same sorted writer, so its text in the body equals the text that was
// signed after the prefix.
std::string encode_signed_observation(const json::Value& observation, const std::string& signature_b64) {
  return canonical_json(json::Value::object()
                            .set("observation", observation)
                            .set("signature_b64", json::Value::from_string(signature_b64)));
}

}  // namespace quelvo::device_profile
