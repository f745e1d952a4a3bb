/*
 * Exercises the minisign check end to end with signatures made on the spot, so no key or signature
 * files are stored. Signer plays the signing tool: it yields a key file and a signature file as
 * text, which the tests pass through the same parsers an update uses. One test checks that each
 * form verifies and that six kinds of damage fail; the other feeds the prehashed form in chunks.
 */
#include "updater/minisign.h"

#include <quelvo/base/base64.h>
#include <quelvo/base/crypto.h>

#include <gtest/gtest.h>

namespace quelvo::app::updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Holds a key pair made from a seed of one repeated byte, so every run gets the same keys. The id
// is set apart from the key, which lets two signers share an id while their keys differ.
struct Signer {
  crypto::Ed25519KeyPair key;
  std::array<std::uint8_t, 8> id;

  explicit Signer(std::uint8_t seed_byte, std::uint8_t id_byte) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(seed_byte);
    key = crypto::ed25519_key_pair(seed).value();
    id.fill(id_byte);
  }
  // The public key file as minisign writes it; `comment` varies between tools.
  std::string key_file(const std::string& comment = "untrusted comment: minisign public key 0102") const {
    Bytes raw{'E', 'd'};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), key.public_key.begin(), key.public_key.end());
    return comment + "\n" + base64::encode(raw) + "\n";
  }
  // Signs twice: first the artifact, or its 64-byte prehash, then that signature followed by the
  // trusted comment's text without its "trusted comment: " prefix. The second one ties the comment
  // to this signature.
  std::string sign(const Bytes& artifact, bool prehashed, const std::string& trusted = "timestamp:1\tfile:a.zip") const {
    Bytes message = artifact;
    if (prehashed) {
      auto d = minisign_prehash(artifact);
      message.assign(d.begin(), d.end());
    }
    auto sig = crypto::ed25519_sign(key, message);
    Bytes raw{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), sig.begin(), sig.end());
    Bytes global(sig.begin(), sig.end());
    global.insert(global.end(), trusted.begin(), trusted.end());
    auto gsig = crypto::ed25519_sign(key, global);
    return "untrusted comment: signature from minisign secret key\n" + base64::encode(raw) + "\ntrusted comment: " +
           trusted + "\n" + base64::encode(std::span<const std::uint8_t>(gsig)) + "\n";
  }
};

TEST(Minisign, VerifiesBothFormsAndRefusesEveryDamage) {
  // The third signer carries the first one's id, so comparing ids cannot tell them apart and the
  // signature itself has to fail.
  const Signer ours(1, 0x11), foreign(2, 0x22), same_id(3, 0x11);
  const Bytes artifact(100'000, 0x5a);
  Bytes tampered = artifact;
  tampered[500] ^= 1;
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    const auto good = ours.sign(artifact, prehashed);
    EXPECT_TRUE(minisign_verify(ours.key_file(), good, artifact));
    EXPECT_TRUE(minisign_verify(ours.key_file("untrusted comment: x"), good, artifact));  // comment length differs
    // The key's base64 line alone, as the build setting holds it.
    EXPECT_TRUE(minisign_verify(ours.key_file().substr(ours.key_file().find('\n') + 1), good, artifact));
    struct Case {
      const char* what;
      std::string key, sig;
      Bytes bytes;
    };
    std::string comment_changed = good;
    // Both names are 10 characters long and the signatures stay as they were, so only the
    // comment's text differs.
    comment_changed.replace(comment_changed.find("file:a.zip"), 10, "file:b.zip");
    std::string malformed = good;
    // Five past the line end is the fifth character of the base64 line; '*' is outside the base64
    // alphabet.
    malformed[malformed.find('\n') + 5] = '*';
    const Case cases[] = {
        {"tampered", ours.key_file(), good, tampered},
        {"foreign key", ours.key_file(), foreign.sign(artifact, prehashed), artifact},
        {"same key id, other key", ours.key_file(), same_id.sign(artifact, prehashed), artifact},
        {"trusted comment changed", ours.key_file(), comment_changed, artifact},
        {"malformed", ours.key_file(), malformed, artifact},
        {"truncated", ours.key_file(), good.substr(0, good.size() / 2), artifact},
    };
    for (const auto& c : cases) EXPECT_FALSE(minisign_verify(c.key, c.sig, c.bytes)) << c.what;
  }
}

TEST(Minisign, StreamedPrehashEqualsTheWholeOne) {
  const Signer ours(4, 0x44);
  // 196625 bytes make three full chunks of 65536 and a last one of 17, so the uneven tail is
  // covered too.
  Bytes artifact(3 * 65536 + 17);
  for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<std::uint8_t>(i * 31);
  MinisignVerifier v(parse_minisign_key(ours.key_file()).value(),
                     parse_minisign_signature(ours.sign(artifact, true)).value());
  for (std::size_t at = 0; at < artifact.size(); at += 65536)
    v.update(std::span(artifact).subspan(at, std::min<std::size_t>(65536, artifact.size() - at)));
  EXPECT_TRUE(v.finish());
}

}  // namespace
}  // namespace quelvo::app::updater
