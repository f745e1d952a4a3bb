#include "quelvo/base/web_engine_env.h"

#include "quelvo/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

extern char** environ;

namespace quelvo::web_engine {

namespace {

constexpr const char* kDisable = "MESA_SHADER_CACHE_DISABLE";
constexpr const char* kDir = "MESA_SHADER_CACHE_DIR";

std::mutex g_lock;
// The transparent comparator allows a lookup by string_view without building a string. Names are
// only added, so one stays listed even after the variable is unset.
std::set<std::string, std::less<>> g_set_here;  // guarded by g_lock

bool person_set_up_shader_cache() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view var(*e);
    // Any variable with one of these prefixes counts, whatever its value: even "false" for the
    // disable switch is a choice to be kept.
    for (std::string_view prefix : {"MESA_SHADER_CACHE_", "MESA_GLSL_CACHE_", "MESA_DISK_CACHE_"}) {
      if (var.starts_with(prefix)) return true;
    }
  }
  return false;
}

void set_here(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
  std::lock_guard lock(g_lock);
  g_set_here.emplace(name);
}

// The driver takes an index of the size it expects as it is, and truncates
// one of any other size; both sizes are allocated here, so none is sparse.
std::string allocate_index(const std::filesystem::path& cache) {
  const std::filesystem::path index = cache / "index";
  // O_NOFOLLOW makes a link at this path an error instead of creating or changing its target, and
  // O_NONBLOCK keeps the open from waiting on a FIFO. The type is then checked on the open
  // descriptor, so the check and the allocation concern the same file.
  int fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot open " + index.string() + ": " + std::strerror(errno);
  std::string why;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = "cannot read " + index.string() + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = index.string() + " is not a file";
  } else {
    // A new, empty file counts as having the right size and needs no truncation. One of 4096 bytes
    // is cut to 0 first, so no stale content is left in the full-size index.
    const auto size = static_cast<off_t>(st.st_size > 0 ? st.st_size : static_cast<off_t>(kShaderCacheIndexBytes));
    if (size != static_cast<off_t>(kShaderCacheIndexBytes)) {
      // Of another size (another driver version): the driver truncates it.
      if (::ftruncate(fd, 0) != 0) why = "cannot reset " + index.string() + ": " + std::strerror(errno);
    }
    if (why.empty()) {
      // posix_fallocate returns the error number and does not set errno. In an index of the right
      // size it fills the holes and keeps the data.
      if (int e = ::posix_fallocate(fd, 0, static_cast<off_t>(kShaderCacheIndexBytes)); e != 0)
        why = "cannot allocate " + index.string() + ": " + std::strerror(e);
    }
  }
  ::close(fd);
  return why;
}

std::string prepare(const std::filesystem::path& folder, std::uint64_t room) {
  // The driver adds a folder of its own under the one it is given. What is
  // missing up to it is made the person's alone, whatever the umask.
  const std::filesystem::path cache = folder / "mesa_shader_cache";
  if (auto made = fs::make_missing_folders(cache); !made)
    return "cannot make " + cache.string() + ": " + std::strerror(made.error().os_error);
  struct stat st {};
  if (::lstat(cache.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return cache.string() + " is not a folder";
  struct statvfs vfs {};
  if (::statvfs(cache.c_str(), &vfs) != 0) return "cannot read the free room of " + cache.string();
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes < room)
    return "only " + std::to_string(free_bytes >> 20) + " MiB free under " + cache.string();
  return allocate_index(cache);
}

}  // namespace

ShaderCache keep_shader_cache_safe(const std::filesystem::path& folder, std::uint64_t room) {
  if (person_set_up_shader_cache()) return {ShaderCache::Where::persons_own, {}, {}};
  if (std::string why = prepare(folder, room); !why.empty()) {
    set_here(kDisable, "true");
    return {ShaderCache::Where::off, {}, why};
  }
  // The driver gets the parent folder, since it appends "mesa_shader_cache" itself; passing the
  // inner path would leave the allocated index unused.
  set_here(kDir, folder.string());
  return {ShaderCache::Where::folder, folder, {}};
}

bool set_for_the_web_engine(std::string_view name) {
  std::lock_guard lock(g_lock);
  return g_set_here.find(name) != g_set_here.end();
}

}  // namespace quelvo::web_engine
