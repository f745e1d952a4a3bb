#include <unistd.h>

#include <cstdio>

#include "quelvo/node_host/startup.h"

int main(int argc, char** argv) {
  int code = quelvo::node_host::host_main(argc, argv);
  // The runtime is not torn down and the state-channel thread may still be
  // reading: end here without running destructors under their feet.
  std::fflush(nullptr);
  ::_exit(code);
}
