#pragma once
// What every fuzz target shares: the input as text, a property check that
// ends the run with a report libFuzzer keeps, and a private scratch folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace quelvo::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

// A folder of this process's own, made on first use and removed at exit:
// in memory (/dev/shm) where there is one, so the readers' flushes cost
// nothing, else under the system's temporary folder.
inline const std::filesystem::path& scratch_dir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::error_code ec;
      std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                       ? std::filesystem::path("/dev/shm")
                                       : std::filesystem::temp_directory_path();
      std::string tmpl = (base / "quelvo-fuzz-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

}  // namespace quelvo::fuzz

#define QUELVO_FUZZ_CHECK(cond) \
  do {                          \
    if (!(cond)) ::quelvo::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (0)
