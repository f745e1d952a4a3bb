// Writes a signed fixture bundle for the application's end-to-end tests and
// prints the signer's public key in hex:
//   quelvo_sign_fixture_bundle <folder> <bundle id> <entry script text> [<capabilities JSON>]
// The capabilities, when given, are set on the envelope's beside the required ones.
#include <quelvo/base/json.h>
#include <quelvo/testing/signed_bundle.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  auto signer = quelvo::testing::EnvelopeSigner::throwaway();
  quelvo::testing::BundleFiles spec;
  spec.bundle_id = argv[2];
  spec.files = {{"index.js", argv[3]}};
  if (argc == 5) {
    auto caps = quelvo::json::parse(argv[4]);
    if (!caps || !caps->is_object()) return 2;
    spec.extra_caps = std::move(*caps);
  }
  quelvo::testing::write_signed_bundle(argv[1], signer, spec);
  std::printf("%s\n", signer.public_key_hex().c_str());
  return 0;
}
