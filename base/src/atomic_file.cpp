#include "quelvo/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstring>
#include <vector>

namespace quelvo::fs {
namespace {

std::unexpected<FileError> os_fail(std::string_view what, const std::filesystem::path& path, int err) {
  return std::unexpected(FileError{path.string(), err, std::string(what) + " " + path.string() + ": " + std::strerror(err)});
}

// Owns one descriptor and closes it on early returns; a negative number from a failed open is held
// but not closed. Copies are deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the caller close's result, which the destructor drops. fd_ becomes -1 even on failure,
  // so the number is not closed a second time.
  int release_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

static std::expected<void, FileError> write_to(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                        int open_flags) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | open_flags, mode));
  if (fd.get() < 0) return os_fail("cannot create", path, errno);
  // The mode given to open is masked by the umask; secrets must not depend on it.
  if (::fchmod(fd.get(), mode) != 0) return os_fail("cannot set mode of", path, errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each turn resumes at `done`; EINTR means nothing was
  // taken and the same range is tried again.
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("cannot write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // This must precede the rename in write_atomic, or a crash could leave the final name on a file
  // whose data never reached the disk.
  if (::fsync(fd.get()) != 0) return os_fail("cannot flush", path, errno);
  if (fd.release_close() != 0) return os_fail("cannot close", path, errno);
  return {};
}

std::expected<void, FileError> write_synced(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return write_to(path, data, mode, O_TRUNC);
}

std::expected<void, FileError> sync_directory(const std::filesystem::path& dir) {
  // The parent_path() of a bare name such as "state.json" is empty, which here means the current
  // folder.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_fail("cannot open folder", dir, errno);
  if (::fsync(fd.get()) != 0) return os_fail("cannot flush folder", dir, errno);
  return {};
}

std::expected<void, FileError> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_fail("cannot move into place", to, errno);
  // If this flush fails, an error is returned although the new file already stands at `to`.
  return sync_directory(to.parent_path());
}

std::expected<void, FileError> write_atomic(const std::filesystem::path& path, std::string_view data,
                                            const AtomicWriteOptions& options) {
  std::filesystem::path temp = options.temp_path ? *options.temp_path : std::filesystem::path(path.string() + ".tmp");
  // The temporary is made anew: a link or file left at its name is unlinked, never written through.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_fail("cannot remove old", temp, errno);
  if (auto r = write_to(temp, data, options.mode, O_EXCL | O_NOFOLLOW); !r) {
    ::unlink(temp.c_str());
    return r;
  }
  if (auto r = rename_synced(temp, path); !r) {
    ::unlink(temp.c_str());
    return r;
  }
  return {};
}

std::optional<std::string> read_word(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string s;
  if (!(in >> s)) return std::nullopt;
  return s;
}

std::expected<std::string, FileError> read_to_end(int fd, const std::filesystem::path& path, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("cannot read", path, errno);
    }
    if (n == 0) break;
    // Checked before appending, so exactly max_bytes passes: 100 bytes read against a limit of 99
    // give EFBIG, against 100 they are kept.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(FileError{path.string(), EFBIG,
                                       "file " + path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_fail("cannot open", path, errno);
  return read_to_end(fd.get(), path, max_bytes);
}

namespace {

// Makes the missing folders of `dir`, the highest first: each parent it makes
// gets exactly `parent_mode`, `dir` itself `leaf_mode`.
std::expected<void, FileError> make_missing(const std::filesystem::path& dir, mode_t parent_mode, mode_t leaf_mode) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty();) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return os_fail(errno == ENOTDIR ? "cannot create folder" : "cannot inspect folder", dir, errno);
    missing.push_back(p);
    const auto up = p.parent_path();
    if (up == p) break;
    p = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const mode_t mode = *it == dir ? leaf_mode : parent_mode;
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile; checked by whoever needs it to be ours
      return os_fail("cannot create folder", *it, errno);
    }
    // The umask may have taken bits the mode asks for; never through a link.
    Fd fd(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return os_fail("cannot open folder", *it, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_fail("cannot inspect folder", *it, errno);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return os_fail("cannot set mode of", *it, errno);
  }
  return {};
}

}  // namespace

std::expected<void, FileError> make_missing_folders(const std::filesystem::path& dir, mode_t mode) {
  return make_missing(dir, 0700, mode);
}

std::expected<void, FileError> ensure_directory(const std::filesystem::path& dir, mode_t mode) {
  if (auto made = make_missing(dir, 0700, mode); !made) return made;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      return std::unexpected(FileError{dir.string(), err, dir.string() + (link ? " is a link" : " is not a folder") +
                                                              ", not a folder of this user's own"});
    }
    return os_fail("cannot open folder", dir, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_fail("cannot inspect folder", dir, errno);
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(FileError{dir.string(), EPERM,
                                     dir.string() + " is not a folder of this user's own (its owner is uid " +
                                         std::to_string(st.st_uid) + ")"});
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return os_fail("cannot set mode of", dir, errno);
  return {};
}

}  // namespace quelvo::fs
