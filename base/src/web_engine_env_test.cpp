#include "quelvo/base/web_engine_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quelvo::web_engine {
namespace {

constexpr const char* kDisable = "MESA_SHADER_CACHE_DISABLE";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(KeepShaderCacheOffDisk, OffUnlessThePersonSetUpTheDriversCache) {
  struct Case {
    const char* name;
    const char* person_var;  // what the person set before the program started, or none
    const char* person_value;
    std::optional<std::string> disable_after;
  };
  const Case cases[] = {
      {"nothing set: turned off", nullptr, nullptr, "true"},
      {"their own folder: kept", "MESA_SHADER_CACHE_DIR", "/fast/cache", std::nullopt},
      {"the older name of the folder: kept", "MESA_GLSL_CACHE_DIR", "/fast/cache", std::nullopt},
      {"a single-file cache: kept", "MESA_DISK_CACHE_SINGLE_FILE", "1", std::nullopt},
      {"asked on: stays on", kDisable, "false", "false"},
      {"asked off: stays off", kDisable, "1", "1"},
      {"another driver setting: still turned off", "MESA_LOADER_DRIVER_OVERRIDE", "zink", "true"},
  };
  for (const Case& c : cases) {
    ::unsetenv(kDisable);
    if (c.person_var) ::setenv(c.person_var, c.person_value, 1);
    keep_shader_cache_off_disk();
    EXPECT_EQ(env(kDisable), c.disable_after) << c.name;
    if (c.person_var) {
      EXPECT_EQ(env(c.person_var), std::string(c.person_value)) << c.name;
      ::unsetenv(c.person_var);
    }
  }
  ::unsetenv(kDisable);
}

}  // namespace
}  // namespace quelvo::web_engine
