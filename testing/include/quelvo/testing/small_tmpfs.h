#pragma once
// A small tmpfs of a test's own, for writes that must meet a full disk: it is
// mounted over a fresh temporary folder in a mount namespace private to the
// calling thread (and the threads it starts afterwards), so nothing else on
// the machine sees it. Needs root (CAP_SYS_ADMIN); otherwise says why not.

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quelvo::testing {

class SmallTmpfs {
 public:
  // Mounts `bytes` of tmpfs; ok() or the reason it could not.
  explicit SmallTmpfs(std::uint64_t bytes) {
    char tmpl[] = "/tmp/quelvo-small-disk-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = tmpl;
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("no mount namespace of its own (needs root): ") + std::strerror(errno);
      return;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  bool ok() const { return mounted_; }
  const std::string& why_not() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

  // Something else takes the rest of the disk: the file "filler" grows (on
  // from what it holds) until the disk refuses a write.
  void fill() const {
    std::ofstream filler(path_ / "filler", std::ios::binary | std::ios::app);
    const std::string chunk(4096, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
    }
  }

 private:
  std::filesystem::path path_;
  std::string why_;
  bool mounted_ = false;
};

// TMPDIR pointed at `dir` while it lives, and put back after: what a fixture
// makes under the temporary folder meanwhile lies on the small disk.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;
  ~ScopedTmpdir() {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace quelvo::testing
