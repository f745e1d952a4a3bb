// Writes a signed fixture bundle for the application's end-to-end test and
// prints the signer's public key in hex:
//   quelvo_sign_fixture_bundle <folder> <bundle id> <entry script text>
#include <quelvo/testing/signed_bundle.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto signer = quelvo::testing::EnvelopeSigner::throwaway();
  quelvo::testing::BundleFiles spec;
  spec.bundle_id = argv[2];
  spec.files = {{"index.js", argv[3]}};
  quelvo::testing::write_signed_bundle(argv[1], signer, spec);
  std::printf("%s\n", signer.public_key_hex().c_str());
  return 0;
}
