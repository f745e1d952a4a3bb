// The runtime entry of a host built without the runtime library: every boot
// fails as unavailable before reaching here, and pushed states are held.
#include <mutex>
#include <string>

#include "quelvo/node_host/runtime.h"

namespace quelvo::node_host {

bool runtime_available() { return false; }

std::int32_t nodehost_run(const char*, const char*, char* error, std::int32_t capacity, ScrapeCallback, ReleaseAnswer,
                          LlmCallback, ReleaseAnswer, int, StoreOpCallback, StoreDeclarationCallback, ReleaseAnswer) {
  if (error != nullptr && capacity > 0) error[0] = '\0';
  return -1;
}

int nodehost_push_state(const char*) { return 0; }

}  // namespace quelvo::node_host
