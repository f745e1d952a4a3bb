// Writes the envelope target's signed seeds into the folder given: run once
// when the seeds or the test key change, and commit what it wrote.
#include <cstdio>
#include <fstream>

#include "seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  auto signer = quelvo::fuzz::seed_signer();
  int i = 0;
  for (const auto& f : quelvo::fuzz::seed_envelope_fields()) {
    std::ofstream out(std::string(argv[1]) + "/signed-" + std::to_string(++i) + ".json", std::ios::binary);
    out << signer.envelope_json(f);
  }
  return 0;
}
