// Stages a signed node-script bundle for the installer, as bundle delivery's
// local source expects it (<staging>/<folder>/envelope.json and content/),
// with the payload hash over its content, and prints the signer's public key
// in hex. One fixed key, so every bundle of a test verifies against it:
//   quelvo_stage_fixture_bundle <staging> <folder> <bundle id> <entry script> [<extra capabilities JSON object>]
#include <quelvo/asset_sync/asset_sync.h>
#include <quelvo/testing/envelope_signer.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  namespace fsys = std::filesystem;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto signer = quelvo::testing::EnvelopeSigner::from_seed(seed);
  // Written beside the staging folder first, then moved in whole, so a
  // running drain never sees half a bundle.
  const fsys::path staging = argv[1];
  const fsys::path tmp = staging.parent_path() / (std::string(".writing-") + argv[2]);
  fsys::create_directories(tmp / "content");
  std::ofstream(tmp / "content" / "index.js", std::ios::binary) << argv[4];
  auto caps = quelvo::json::Value::object()
                  .set("bundle_id", quelvo::json::Value::from_string(argv[3]))
                  .set("destination", quelvo::json::Value::from_string("scripts"))
                  .set("version", quelvo::json::Value::from_string("1.0.0"))
                  .set("bundle_size_max", quelvo::json::Value::from_u64(1 << 20));
  if (argc == 6) {
    auto extra = quelvo::json::parse(argv[5]);
    if (!extra || !extra->is_object()) return 2;
    for (const auto& m : extra->members()) caps.set(m.key, m.value);
  }
  auto hash = quelvo::asset_sync::hash_bundle_content(tmp / "content");
  if (!hash) return 1;
  quelvo::testing::EnvelopeFields f;
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  f.issued_at = now - std::chrono::minutes(1);
  f.expires_at = now + std::chrono::hours(1);
  f.nonce = std::string("stage-") + argv[2] + "-" + std::to_string(now.time_since_epoch().count());
  f.payload_hash = "sha256:" + *hash;
  f.capabilities = std::move(caps);
  std::ofstream(tmp / "envelope.json", std::ios::binary) << signer.envelope_json(f);
  fsys::create_directories(staging);
  fsys::rename(tmp, staging / argv[2]);
  std::printf("%s\n", signer.public_key_hex().c_str());
  return 0;
}
