#include "quelvo/base/web_engine_env.h"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace quelvo::web_engine {

namespace {

bool person_set_up_shader_cache() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view var(*e);
    for (std::string_view prefix : {"MESA_SHADER_CACHE_", "MESA_GLSL_CACHE_", "MESA_DISK_CACHE_"}) {
      if (var.starts_with(prefix)) return true;
    }
  }
  return false;
}

}  // namespace

void keep_shader_cache_off_disk() {
  if (person_set_up_shader_cache()) return;
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
}

}  // namespace quelvo::web_engine
