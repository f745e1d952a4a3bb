// The signed model manifest: read, verified against the pinned key, hashed
// over its canonical capabilities text, and checked entry by entry, because
// each entry's names become folder and file names under the models folder.
#include <fmt/format.h>
#include <sys/stat.h>

#include <set>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/json.h"
#include "quelvo/base/utf8.h"
#include "quelvo/model_fetch/model_fetch.h"
#include "quelvo/records/dynamic.h"
#include "quelvo/signed_payload/replay_log.h"
#include "quelvo/signed_payload/verify.h"

namespace quelvo::model_fetch {

namespace {

// The order of the calls matters as well as the names: an entry may also be written as an array,
// whose values are matched by position. The label may be null or left out, and both give an empty
// optional.
Result<ModelEntry, json::Error> read_entry(const json::Value& v, const json::Context& cx) {
  ModelEntry e;
  QUELVO_TRY_VOID(json::Record("ModelEntry", cx)
                      .required("model_id", e.model_id)
                      .required("repo", e.repo)
                      .required("revision", e.revision)
                      .required("filename", e.filename)
                      .required("sha256", e.sha256)
                      .required("size_bytes", e.size_bytes)
                      .defaulted("label", e.label, json::nullable(json::read_string))
                      .read(v));
  return e;
}

Result<ModelManifest, json::Error> read_manifest(const json::Value& v, const json::Context& cx) {
  ModelManifest m;
  QUELVO_TRY_VOID(json::Record("ModelManifest", cx)
                      .required("manifest_version", m.manifest_version)
                      .required("models", m.models, json::array_of(read_entry))
                      .read(v));
  return m;
}

// True for an empty string, so callers must check the length as well.
bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

Result<void, std::string> check_path_part(std::string_view field, std::string_view value) {
  // The empty test has to stay first, because front() on an empty view is undefined. Dots are
  // refused at the start and in pairs anywhere, so ".m" and "a..b" fail while "model.gguf" and "a:
  // b.gguf" pass.
  if (value.empty() || value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos ||
      value.find("..") != std::string_view::npos || value.front() == '.' ||
      value.find('\0') != std::string_view::npos) {
    return fail(fmt::format("unsafe {}: {}", field, value));
  }
  return {};
}

// Stops at the first failure, taking entries in list order and, within one, model_id, filename,
// repo, revision, sha256, size and duplicates. The tests pin this order through the message they
// expect.
Result<void, std::string> validate_model_manifest(const ModelManifest& m) {
  if (m.manifest_version != 1) {
    return fail(fmt::format("unsupported manifest_version {} (expected 1)", m.manifest_version));
  }
  if (m.models.empty()) return fail(std::string("manifest lists no models"));
  std::set<std::string> seen;
  for (const ModelEntry& e : m.models) {
    QUELVO_TRY_VOID(check_path_part("model_id", e.model_id));
    QUELVO_TRY_VOID(check_path_part("filename", e.filename));
    const std::string_view repo = e.repo;
    // The repo goes into the address hub_resolve builds, where '?' or '#' would cut the path
    // short. One slash that is neither first nor last leaves a non-empty owner and name; spaces
    // are allowed, since serialising the address escapes them.
    if (repo.empty() || repo.find("..") != std::string_view::npos || repo.find_first_of("?#\\") != std::string_view::npos ||
        repo.front() == '/' || repo.back() == '/' || std::count(repo.begin(), repo.end(), '/') != 1) {
      return fail(fmt::format("repo must be exactly `owner/name`: {}", e.repo));
    }
    if (e.revision.size() != 40 || !all_hex(e.revision)) {
      return fail(fmt::format(
          "revision must be a 40-char commit SHA (a pinned commit keeps the same address meaning the same file); "
          "got {}",
          e.revision));
    }
    if (e.sha256.size() != 64 || !all_hex(e.sha256)) {
      return fail(fmt::format("sha256 must be 64 hex chars, got {}", e.sha256));
    }
    if (e.size_bytes == 0) return fail(fmt::format("size_bytes must be non-zero for {}", e.model_id));
    // Ids are compared byte for byte, so "a" and "A" may stand in one manifest.
    if (!seen.insert(e.model_id).second) return fail(fmt::format("duplicate model_id {}", e.model_id));
  }
  return {};
}

// Runs from the outside in: kind, signature and validity, payload hash, shape of the body, then
// the rules for each entry. The body is read only after the envelope has been verified, and the
// first step that fails gives the message.
Result<ModelManifest, std::string> model_manifest_verify(const records::SignedEnvelope& envelope,
                                                         std::span<const std::uint8_t> pinned_key,
                                                         const Clock& clock) {
  if (envelope.kind != records::BundleKind::llm_model_bundle) {
    return fail(fmt::format("expected an llm_model_bundle envelope, got {}", records::display_name(envelope.kind)));
  }
  auto log = signed_payload::open_replay_log();
  if (!log) return fail(fmt::format("replay log: {}", log.error().text()));
  auto verified = signed_payload::verify_envelope(envelope, pinned_key, **log, clock);
  if (!verified) return fail(fmt::format("envelope rejected: {}", verified.error().text()));

  // Hashes the rewritten capabilities, not the bytes of the file, so indentation, member order and
  // escapes in the file do not affect the result.
  const std::string canonical = records::write_dynamic(verified->capabilities);
  const std::string computed = "sha256:" + hex::encode(crypto::sha256(crypto::bytes_of(canonical)));
  // An exact text comparison: the envelope must carry the "sha256:" prefix and lowercase digits,
  // or the same hash is refused.
  if (computed != verified->payload_hash) {
    return fail(fmt::format("payload_hash mismatch: envelope said {}, manifest hashes to {}", verified->payload_hash,
                            computed));
  }
  json::Value body = verified->capabilities;
  auto manifest = read_manifest(body, json::Context::value());
  if (!manifest) return fail(fmt::format("malformed manifest body: {}", manifest.error().text()));
  QUELVO_TRY_VOID(validate_model_manifest(*manifest));
  return std::move(*manifest);
}

// Has three outcomes: a verified manifest, an empty optional when the primary cannot be found and
// no fallback was given, or an error text. Callers must tell the empty success from a failure.
Result<std::optional<ModelManifest>, std::string> parse_model_manifest(
    const std::filesystem::path& primary, const std::optional<std::filesystem::path>& fallback,
    std::span<const std::uint8_t> pinned_key, const Clock& clock) {
  struct stat st {};
  std::filesystem::path file = primary;
  // Only a failing stat leads to the fallback. Once the primary can be found, a read, parse or
  // signature failure in it is returned and the fallback is not tried.
  if (::stat(primary.c_str(), &st) != 0) {
    if (!fallback) return std::optional<ModelManifest>();
    // The fallback is not checked for existence, so a missing one becomes a "read manifest" error
    // and not an empty result.
    file = *fallback;
  }
  auto text = fs::read_file(file);
  if (!text) return fail(fmt::format("read manifest: {}", text.error().message));
  if (!utf8::is_valid(*text)) {
    return fail(fmt::format("read manifest: stream did not contain valid UTF-8: {}", file.string()));
  }
  auto envelope = records::read_signed_envelope(*text);
  if (!envelope) return fail(fmt::format("malformed manifest envelope: {}", envelope.error().text()));
  auto manifest = model_manifest_verify(*envelope, pinned_key, clock);
  if (!manifest) return fail(fmt::format("manifest: {}", manifest.error()));
  return std::optional<ModelManifest>(std::move(*manifest));
}

}  // namespace quelvo::model_fetch
