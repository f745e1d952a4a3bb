#pragma once
// Minisign signatures of update artifacts: the public key and signature
// files read by their lines, the legacy "Ed" form (over the file) and the
// prehashed "ED" form (over its BLAKE2b-512), and the global signature over
// the trusted comment. The artifact is hashed as it arrives, so memory does
// not grow with its size.

#include <quelvo/base/result.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key as configured: the base64 line alone, or the key file's two lines
// (an "untrusted comment:" line, then the base64 line).
Result<MinisignKey, std::string> parse_minisign_key(std::string_view text);

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The signature file's four lines (line ends LF or CR LF).
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Takes the artifact's bytes as they arrive and answers whether they verify.
class MinisignVerifier {
 public:
  MinisignVerifier(MinisignKey key, MinisignSignature signature);
  ~MinisignVerifier();
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;

  // The legacy form signs the whole file, which it keeps (small artifacts only).
  void update(std::span<const std::uint8_t> bytes);
  // Every failure (another key, a bad signature, a bad trusted comment) is an error text.
  Result<void, std::string> finish();

 private:
  struct State;
  MinisignKey key_;
  MinisignSignature sig_;
  std::unique_ptr<State> state_;
};

// What the prehashed form signs: BLAKE2b-512 of the artifact.
std::array<std::uint8_t, 64> minisign_prehash(std::span<const std::uint8_t> artifact);

// The whole check of an artifact held in memory.
Result<void, std::string> minisign_verify(std::string_view key_text, std::string_view signature_text,
                                          std::span<const std::uint8_t> artifact);

}  // namespace quelvo::app::updater
