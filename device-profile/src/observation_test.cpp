/*
 * Checks the observation from its JSON text to its signature. A fixed set of facts and a fixed
 * stamp make the text repeatable, so it can be compared byte for byte, and further tests cover
 * escaping, the optional llm_runtime member and fresh stamps. The last test signs an observation
 * and has the openssl program verify it, so the signed bytes are confirmed by a second
 * implementation. That test needs /usr/bin/openssl and a writable temporary folder.
 */
#include <gtest/gtest.h>
#include <quelvo/base/base64.h>
#include <quelvo/platform/process/spawn.h>
#include <stdlib.h>

#include <fstream>

#include "quelvo/device_profile/device_profile.h"

namespace quelvo::device_profile {
namespace {
namespace fsys = std::filesystem;

// gpu_name and model_id stay unset so that the expected text shows their nulls. The kind and os
// are not set either and come out as desktop and linux.
DeviceFacts sample() {
  DeviceFacts f;
  f.hardware.cpu = "AMD Ryzen 7 7840U";
  f.hardware.cores = 16;
  f.hardware.ram_gb = 32.0;
  f.hardware.vram_gb = 15.9;
  f.binding.os_version = "12";
  f.binding.app_version = "1.4.0";
  f.binding.arch = "x86_64";
  return f;
}

LlmRuntimeSummary summary(std::optional<std::string> backend, std::optional<std::string> gpus,
                          std::optional<std::uint32_t> layers = std::nullopt,
                          std::optional<bool> offload = std::nullopt) {
  LlmRuntimeSummary s;
  s.backend = std::move(backend);
  s.gpus = std::move(gpus);
  s.gpu_layers = layers;
  s.gpu_offload = offload;
  return s;
}

// A fixed time and nonce in place of observation_nonce_and_time, which would change the text at
// each run.
const ObservationStamp kStamp{"2023-11-14T22:13:20.123Z", "AAAAAAAAAAAAAAAAAAAAAA=="};

TEST(Observation, GoldenCanonicalText) {
  json::Value obs = device_observation_build(sample(), "w-1", kStamp, std::nullopt);
  EXPECT_EQ(canonical_json(obs),
            R"({"capabilities":{},"collected_at":"2023-11-14T22:13:20.123Z",)"
            R"("hardware":{"cores":16,"cpu":"AMD Ryzen 7 7840U","gpu_name":null,"model_id":null,"ram_gb":32.0,"vram_gb":15.9},)"
            R"("nonce":"AAAAAAAAAAAAAAAAAAAAAA==",)"
            R"("platform":{"app_version":"1.4.0","arch":"x86_64","kind":"desktop","os":"linux","os_version":"12"},)"
            R"("runtime":"native","worker_id":"w-1"})");
  EXPECT_EQ(canonical_observation_bytes(obs), "quelvo-device-profile-v1\n" + canonical_json(obs));
}

TEST(Observation, WorkerIdEscapes) {
  struct Case {
    std::string id;
    // Raw strings hold the escapes as they appear in the output. Quotes, backslashes and control
    // characters below 0x20 are escaped, with short forms such as \b where they exist, while the
    // slash, 0x7f and non-ASCII letters are written as they are.
    const char* written;
  } cases[] = {
      {"a\"b\\c\nd", R"("worker_id":"a\"b\\c\nd")"},
      {"\xC3\xA9/\x7f", "\"worker_id\":\"\xC3\xA9/\x7f\""},
      {"x\x1fy\bz", R"("worker_id":"x\u001fy\bz")"},
  };
  for (const auto& c : cases) {
    std::string text = canonical_json(device_observation_build(sample(), c.id, kStamp, std::nullopt));
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(std::string(c.written) + "}")) << "worker_id comes last";
  }
}

TEST(Observation, LlmRuntimeOnlyWithKnownMembers) {
  auto runtime_of = [](const std::optional<LlmRuntimeSummary>& s) -> std::string {
    json::Value obs = device_observation_build(sample(), "w", kStamp, s);
    // find gives a null pointer for a missing member, which lets the test tell a left-out
    // llm_runtime from an empty one.
    const json::Value* llm = obs.find("llm_runtime");
    return llm == nullptr ? "absent" : canonical_json(*llm);
  };
  EXPECT_EQ(runtime_of(std::nullopt), "absent");
  EXPECT_EQ(runtime_of(LlmRuntimeSummary{}), "absent");
  EXPECT_EQ(runtime_of(summary("   ", "\t")), "absent");
  EXPECT_EQ(runtime_of(summary(std::nullopt, "none")), R"({"gpus":"none"})");
  EXPECT_EQ(runtime_of(summary(" cuda ", "discrete", 33, true)),
            R"({"backend":"cuda","gpu_layers":33,"gpu_offload":true,"gpus":"discrete"})");
  EXPECT_EQ(runtime_of(summary(std::nullopt, std::nullopt, std::nullopt, false)), R"({"gpu_offload":false})");
  // 300 two-byte letters are 600 bytes; the 256 that remain are 512 bytes, so the limit counts
  // code points.
  std::string long_backend;
  for (int i = 0; i < 300; ++i) long_backend += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 256; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(runtime_of(summary(long_backend, std::nullopt)), "{\"backend\":\"" + cut + "\"}");
}

TEST(Observation, NonceAndTime) {
  // The clock stands still between the two calls, so the stamps can differ only by their nonces.
  // The milliseconds given here are the 22:13:20.123 expected below.
  ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  ObservationStamp a = observation_nonce_and_time(clock);
  ObservationStamp b = observation_nonce_and_time(clock);
  EXPECT_EQ(a.collected_at, "2023-11-14T22:13:20.123Z");
  // 16 bytes make five full groups of three and one byte over: six groups of four characters, the
  // last padded with two signs.
  EXPECT_EQ(a.nonce.size(), 24u);
  EXPECT_TRUE(a.nonce.ends_with("=="));
  EXPECT_NE(a.nonce, b.nonce);
}

// An Ed25519 public key as SubjectPublicKeyInfo DER, for openssl.
std::string spki_der(const crypto::Ed25519PublicKey& key) {
  // The length is given because the prefix ends in a zero byte, which a plain C string would lose.
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(reinterpret_cast<const char*>(key.data()), key.size());
  return der;
}

TEST(Observation, SignatureVerifiesWithOpenssl) {
  std::array<std::uint8_t, 32> seed{};
  // The values run from 1 to 218, so none wraps in a byte and all 32 differ.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  json::Value obs = device_observation_build(sample(), "w-1", kStamp, summary(std::nullopt, "none"));
  auto sig = sign_observation(obs, seed);
  ASSERT_TRUE(sig) << sig.error();
  // 64 bytes are 21 groups of three and one byte over, which makes 22 groups of four characters.
  EXPECT_EQ(sig->size(), 88u);
  EXPECT_TRUE(sig->ends_with("==")) << "64 bytes in padded base64 always end in two";
  EXPECT_EQ(*sign_observation(obs, seed), *sig) << "deterministic";
  EXPECT_FALSE(sign_observation(obs, std::span<const std::uint8_t>(seed.data(), 31)));

  std::string body = encode_signed_observation(obs, *sig);
  std::string obs_text = canonical_json(obs);
  EXPECT_EQ(body, "{\"observation\":" + obs_text + ",\"signature_b64\":\"" + *sig + "\"}");

  std::string dir_tmpl = (fsys::temp_directory_path() / "obs-sig-XXXXXX").string();
  fsys::path dir = ::mkdtemp(dir_tmpl.data());
  auto key = crypto::ed25519_key_pair(seed);
  ASSERT_TRUE(key);
  std::ofstream(dir / "pub.der", std::ios::binary) << spki_der(key->public_key);
  // The message is put together by hand rather than with canonical_observation_bytes, so a change
  // to the prefix there makes the verification fail. Each temporary stream closes at the end of
  // its statement, before openssl reads the file.
  std::ofstream(dir / "msg", std::ios::binary) << "quelvo-device-profile-v1\n" << obs_text;
  auto raw = base64::decode(*sig);
  ASSERT_TRUE(raw);
  std::ofstream(dir / "sig", std::ios::binary).write(reinterpret_cast<const char*>(raw->data()), raw->size());
  // Gives the status of the openssl run, or -1 when it could not be started or waited for. As -1
  // also counts as not 0, the check on "msg" must come first: it shows that openssl runs and
  // accepts this key and signature.
  auto verify = [&](const char* msg) {
    platform::process::SpawnRequest req;
    req.exe = "/usr/bin/openssl";
    // The first entry is the program's own name. The -rawin flag tells openssl that the file is
    // the message itself and not a digest, as Ed25519 signs whole messages.
    req.argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.der").string(), "-keyform", "DER",
                "-rawin", "-in", (dir / msg).string(), "-sigfile", (dir / "sig").string()};
    req.env = platform::process::current_environment();
    auto p = platform::process::spawn(req);
    if (!p) return -1;
    auto st = p->wait();
    return st ? st->value : -1;
  };
  EXPECT_EQ(verify("msg"), 0);
  // Same key and signature with just the prefix gone, so a refusal here shows that the prefix is
  // covered by the signature.
  std::ofstream(dir / "other", std::ios::binary) << obs_text;  // without the prefix line
  EXPECT_NE(verify("other"), 0);
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace quelvo::device_profile
