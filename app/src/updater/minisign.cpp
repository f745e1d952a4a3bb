/*
 * Checks a minisign signature over an artifact that may arrive in pieces. The two parsers turn the
 * key and signature texts into fixed-size fields, MinisignVerifier takes those and then the
 * artifact's bytes through update(), and finish() gives the verdict. minisign_verify runs that
 * whole path for an artifact already in memory. Nothing about the artifact is established until
 * finish() has succeeded.
 */
#include "updater/minisign.h"

#include <quelvo/base/base64.h>
#include <quelvo/base/crypto.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace quelvo::app::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into `text`, which must outlive them. Trailing empty lines are dropped so that a
// final newline doesn't change the count: "a\r\n\n" gives one line, "a".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<std::vector<std::uint8_t>, std::string> decode_exact(std::string_view b64, std::size_t size, const char* what) {
  auto bytes = base64::decode(trim(b64));
  if (!bytes) return fail(std::string(what) + ": not base64: " + bytes.error().text());
  if (bytes->size() != size) return fail(std::string(what) + ": wrong length");
  return std::move(*bytes);
}

}  // namespace

Result<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view b64;
  if (lines.size() == 1) {
    b64 = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    b64 = lines[1];
  } else {
    return fail(std::string("minisign key: expected a comment line and a key line"));
  }
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the public key. decode_exact
  // checks the length, which keeps the fixed offsets below in range.
  auto raw = QUELVO_TRY(decode_exact(b64, 42, "minisign key"));
  if (raw[0] != 'E' || raw[1] != 'd') return fail(std::string("minisign key: not an Ed25519 key"));
  MinisignKey k;
  std::copy_n(raw.begin() + 2, 8, k.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, k.public_key.begin());
  return k;
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(std::string("minisign signature: expected four lines with their comments"));
  auto raw = QUELVO_TRY(decode_exact(lines[1], 74, "minisign signature"));
  MinisignSignature s;
  // "Ed" signs the artifact itself and "ED" its 64-byte BLAKE2b hash. The case of the second
  // letter decides what update() does with the bytes.
  if (raw[0] == 'E' && raw[1] == 'd') {
    s.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    s.prehashed = true;
  } else {
    return fail(std::string("minisign signature: unknown algorithm"));
  }
  std::copy_n(raw.begin() + 2, 8, s.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, s.signature.begin());
  // Copied without trimming spaces, because the global signature covers this text and one changed
  // byte would break it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = QUELVO_TRY(decode_exact(lines[3], 64, "minisign global signature"));
  std::copy_n(global.begin(), 64, s.global_signature.begin());
  return s;
}

struct MinisignVerifier::State {
  crypto_generichash_state hash;
  std::vector<std::uint8_t> whole;  // legacy form only
};

MinisignVerifier::MinisignVerifier(MinisignKey key, MinisignSignature signature)
    : key_(key), sig_(std::move(signature)), state_(std::make_unique<State>()) {
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::span<const std::uint8_t> bytes) {
  if (sig_.prehashed) {
    crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
  } else {
    // The legacy form needs the whole message at the check, so memory grows with the artifact
    // here, while the hashed form keeps only the hash state.
    state_->whole.insert(state_->whole.end(), bytes.begin(), bytes.end());
  }
}

Result<void, std::string> MinisignVerifier::finish() {
  if (key_.key_id != sig_.key_id) return fail(std::string("minisign: the signature was made with another key"));
  bool ok = false;
  if (sig_.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // This ends the hash state, so finish() must be the last call on a verifier and be made once.
    crypto_generichash_final(&state_->hash, digest.data(), digest.size());
    ok = crypto::ed25519_verify(key_.public_key, digest, sig_.signature);
  } else {
    ok = crypto::ed25519_verify(key_.public_key, state_->whole, sig_.signature);
  }
  if (!ok) return fail(std::string("minisign: the signature does not match the artifact"));
  // The second signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one signature.
  std::vector<std::uint8_t> global(sig_.signature.begin(), sig_.signature.end());
  global.insert(global.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
  if (!crypto::ed25519_verify(key_.public_key, global, sig_.global_signature))
    return fail(std::string("minisign: the trusted comment's signature does not match"));
  return {};
}

// Gives in one call the digest that update() and finish() build piece by piece: BLAKE2b without a
// key, 64 bytes long. The length is part of the hash, so both places must use the same one.
std::array<std::uint8_t, 64> minisign_prehash(std::span<const std::uint8_t> artifact) {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash(out.data(), out.size(), artifact.data(), artifact.size(), nullptr, 0);
  return out;
}

Result<void, std::string> minisign_verify(std::string_view key_text, std::string_view signature_text,
                                          std::span<const std::uint8_t> artifact) {
  auto key = QUELVO_TRY(parse_minisign_key(key_text));
  auto sig = QUELVO_TRY(parse_minisign_signature(signature_text));
  MinisignVerifier v(key, std::move(sig));
  v.update(artifact);
  return v.finish();
}

}  // namespace quelvo::app::updater
