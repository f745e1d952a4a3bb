// Verifies one envelope against a replay log file, as a separate process:
//   quelvo_signed_payload_replay_helper <database> <pubkey-hex> <envelope-file>
// Prints "ok" or the error text; exit status 0 or 1.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "quelvo/base/base64.h"
#include "quelvo/signed_payload/verify.h"

int main(int argc, char** argv) {
  using namespace quelvo;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <database> <pubkey-hex> <envelope-file>\n", argv[0]);
    return 2;
  }
  auto key = hex::decode(argv[2]);
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  auto envelope = records::read_signed_envelope(text.str());
  auto log = signed_payload::open_replay_log_at(argv[1]);
  if (!key || !envelope || !log) {
    std::puts("setup failed");
    return 2;
  }
  auto r = signed_payload::verify_envelope(*envelope, *key, **log);
  std::puts(r ? "ok" : r.error().text().c_str());
  return r ? 0 : 1;
}
