#pragma once
// The environment a program with a web view gives itself before its toolkit
// or any thread starts, so that the web engine's own processes inherit it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quelvo::web_engine {

// What a start did with the graphics driver's shader cache.
struct ShaderCache {
  enum class Where { persons_own, folder, off };
  Where where = Where::off;
  std::filesystem::path folder;  // with Where::folder
  std::string why_off;           // with Where::off
};

// The driver keeps its compiled shaders in a cache whose index it maps into
// memory; a sparse index ends the process with SIGBUS once its disk is full.
// So the cache goes to `folder`, a folder of the program's own, with its
// index allocated in full before the engine starts; where the folder cannot
// be made, the disk has less than `room` free or the index cannot be
// allocated, the cache is off for this start. A person who set up the
// driver's cache (any MESA_SHADER_CACHE_*, MESA_GLSL_CACHE_* or
// MESA_DISK_CACHE_* variable) keeps it as they set it. Call before any
// thread starts: it changes the environment.
ShaderCache keep_shader_cache_safe(const std::filesystem::path& folder, std::uint64_t room = 64ull << 20);

// Whether this program set `name` itself above (not the person): children
// that are no web engine leave it out and keep the driver's own cache.
bool set_for_the_web_engine(std::string_view name);

// The size of the index the driver maps: a count, then 65536 keys of 20 bytes.
inline constexpr std::uint64_t kShaderCacheIndexBytes = 8 + 65536ull * 20;

}  // namespace quelvo::web_engine
