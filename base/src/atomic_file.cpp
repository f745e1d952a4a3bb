/*
 * Replaces a file's content so that a reader finds the old bytes or the new ones: data goes to a
 * temporary file, is flushed, and is renamed over the target, after which the folder is flushed so
 * that the rename itself lasts through a power cut. The order write, fsync, rename, folder fsync
 * is what gives that promise. Failures come back as a FileError with the path, the errno value and
 * a readable message. Reading with a size limit and creating folders with an exact mode are served
 * here too.
 */
#include "quelvo/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstring>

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

std::expected<void, FileError> ensure_directory(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_fail("cannot create folder", dir, ec.value());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_fail("cannot inspect folder", dir, errno);
  // create_directories leaves an existing folder's mode alone and is subject to the umask, so the
  // last folder is corrected here; parents made on the way are not.
  if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) return os_fail("cannot set mode of", dir, errno);
  return {};
}

}  // namespace quelvo::fs
