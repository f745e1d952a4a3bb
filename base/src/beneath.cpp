#include "quelvo/base/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "beneath_internal.h"
#include "quelvo/base/atomic_file.h"
#include "quelvo/base/result.h"

namespace quelvo::fs {
namespace {

// When set, open_parts skips openat2 even where the kernel has it, so the walk can be exercised on
// its own.
std::atomic<bool> g_walk_only{false};
// Set once openat2 answered ENOSYS: the kernel is older than 5.6.
std::atomic<bool> g_no_openat2{false};

std::unexpected<FileError> os_fail(std::string_view what, const std::filesystem::path& path, int err) {
  return std::unexpected(FileError{path.string(), err, std::string(what) + " " + path.string() + ": " + std::strerror(err)});
}

const char* kind_of(mode_t m) {
  if (S_ISLNK(m)) return "a symbolic link";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISDIR(m)) return "a folder";
  return "not a regular file";
}

std::unexpected<FileError> kind_fail(std::string_view what, const std::filesystem::path& path, mode_t m) {
  // EISDIR lets a caller tell a folder from the other kinds, which share ENXIO, the number open
  // itself gives for a FIFO without a reader.
  int err = S_ISDIR(m) ? EISDIR : ENXIO;
  return std::unexpected(FileError{path.string(), err,
                                   std::string(what) + " " + path.string() + ": " + kind_of(m) + ", not a regular file"});
}

// An open that failed: ELOOP here means a link was met and not followed.
std::unexpected<FileError> open_fail(std::string_view what, const std::filesystem::path& path, int err) {
  if (err == ELOOP) {
    return std::unexpected(FileError{path.string(), err,
                                     std::string(what) + " " + path.string() + ": a symbolic link there is not followed"});
  }
  if (err == ENXIO) {
    return std::unexpected(FileError{path.string(), err,
                                     std::string(what) + " " + path.string() + ": a FIFO, socket or device, not a regular file"});
  }
  return os_fail(what, path, err);
}

// The name's parts; none when it is empty, absolute or climbs with "..".
std::optional<std::vector<std::string>> parts_of(std::string_view name) {
  // "/etc" is refused at once, since openat ignores its folder descriptor for an absolute path.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    // Doubled slashes and "." add nothing: "a//./b/" gives the parts a and b.
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would stay inside: the parts are never
    // resolved against each other.
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  // Names such as "." or "./" end here, so callers can rely on at least one part and use back().
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::unexpected<FileError> name_fail(const std::filesystem::path& dir, std::string_view name) {
  return std::unexpected(FileError{(dir / std::string(name)).string(), EINVAL,
                                   "refused name \"" + std::string(name) + "\" in " + dir.string() +
                                       ": it must stay inside the folder"});
}

// Repeats a system call that a signal interrupted. The callable must return -1 with errno set on
// failure, as system calls do.
int retry_eintr(auto call) {
  int rc;
  do rc = call();
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Opens parts beneath dirfd, following no link; -1 with errno set on failure.
int open_parts(int dirfd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  // O_NOCTTY keeps a terminal device met at the name from becoming the process's controlling
  // terminal.
  flags |= O_CLOEXEC | O_NOCTTY;
  if (!g_walk_only.load() && !g_no_openat2.load()) {
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
    open_how how{};
    how.flags = static_cast<__u64>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // The kernel itself enforces the rule during lookup: a link in any part ends in ELOOP, and no
    // step may leave dirfd.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = retry_eintr([&] { return static_cast<int>(::syscall(SYS_openat2, dirfd, joined.c_str(), &how, sizeof how)); });
    // ENOSYS: a kernel before 5.6; EPERM: a system-call filter that does not list it.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    // ENOSYS holds for the whole process, so it is remembered; EPERM is not, and the next call
    // tries openat2 again.
    if (errno == ENOSYS) g_no_openat2.store(true);
  }
  // The same walk by hand: each step one name, never through a link.
  UniqueFd held;
  // cur is borrowed from the caller at first and later refers to the descriptor in `held`; dirfd
  // itself is never closed here.
  int cur = dirfd;
  // Stops before the last part, which is opened below with the caller's flags.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = retry_eintr([&] {
      // O_PATH needs only search permission on the folders passed through, not read permission.
      return ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (next < 0) {
      // A link met on the way answers ENOTDIR here; say what it is.
      if (errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(cur, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
      }
      return -1;
    }
    // Closes the previous step's folder, which is no longer needed once the next one is open.
    held.reset(next);
    cur = next;
  }
  return retry_eintr([&] { return ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW, mode); });
}

// A parent folder and the last part of a name. dirfd is what callers use: it equals the descriptor
// in `held`, or the Dir's own for a name of one part, and must not be used after either is gone.
struct Leaf {
  UniqueFd held;  // the parent when it is not the Dir itself
  int dirfd = -1;
  std::string name;
};

// The folder holding the name's last part, opened beneath dirfd.
std::expected<Leaf, FileError> leaf_of(int dirfd, const std::filesystem::path& dir, std::string_view name) {
  auto parts = parts_of(name);
  if (!parts) return name_fail(dir, name);
  Leaf leaf;
  leaf.name = parts->back();
  parts->pop_back();
  if (parts->empty()) {
    leaf.dirfd = dirfd;
    return leaf;
  }
  // Opened for reading, not with O_PATH, because write_atomic calls fsync on this descriptor and
  // fsync refuses an O_PATH one.
  int fd = open_parts(dirfd, *parts, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
  if (fd < 0) return open_fail("cannot open folder", dir / std::string(name), errno);
  leaf.held.reset(fd);
  leaf.dirfd = fd;
  return leaf;
}

// O_NONBLOCK is wanted only while opening, so that a FIFO cannot hang the call; the descriptor
// handed out behaves normally.
void clear_nonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Unlinks whatever non-folder is at the name, then makes a new file there.
std::expected<UniqueFd, FileError> create_at(int dirfd, const std::string& leaf, const std::filesystem::path& path,
                                            int extra_flags, mode_t mode) {
  // A few rounds: someone may plant a name again between the unlink and the open.
  for (int round = 0; round < 4; ++round) {
    if (::unlinkat(dirfd, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      // For a folder, Linux answers unlink with EISDIR and POSIX names EPERM. EPERM can also mean
      // a plain refusal, so the type is looked up before a folder is blamed.
      if (errno == EISDIR || errno == EPERM) {
        struct stat st {};
        if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
          return kind_fail("cannot create", path, st.st_mode);
      }
      return os_fail("cannot remove old", path, errno);
    }
    int fd = retry_eintr([&] {
      // O_EXCL makes the open fail if anything is at the name, so the file written to is one
      // created by this call.
      return ::openat(dirfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | extra_flags, mode);
    });
    if (fd < 0) {
      // The name was taken again after the unlink; the next round unlinks that too, and after four
      // rounds the caller gets EEXIST.
      if (errno == EEXIST) continue;
      return os_fail("cannot create", path, errno);
    }
    UniqueFd out(fd);
    // The mode given to open is masked by the umask.
    if (::fchmod(fd, mode) != 0) return os_fail("cannot set mode of", path, errno);
    return out;
  }
  return os_fail("cannot create", path, EEXIST);
}

// Writes everything or fails; a short write leaves the rest in `data` for the next turn.
std::expected<void, FileError> write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("cannot write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A folder of our own closed to us (an artifact's modes, a kill before they
// were widened) is opened to us so that it can be emptied; the mode is set
// on the folder itself, never through a link.
bool open_own_folder_to_us(int parent, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & S_IRWXU) == S_IRWXU)
    return false;
  return ::fchmodat(parent, leaf.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0;
}

// Empties and removes the folder open at fd (named `leaf` in parent).
std::expected<void, FileError> remove_tree_at(int parent, const std::string& leaf, const std::filesystem::path& path) {
  auto open_it = [&] {
    return retry_eintr([&] {
      return ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
  };
  int fd = open_it();
  if (fd < 0 && errno == EACCES && open_own_folder_to_us(parent, leaf)) fd = open_it();
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT) return os_fail("cannot remove", path, errno);
      return {};
    }
    return os_fail("cannot open folder", path, errno);
  }
  UniqueFd self(fd);
  int list_fd = ::dup(fd);
  if (list_fd < 0) return os_fail("cannot open folder", path, errno);
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    int err = errno;
    ::close(list_fd);
    return os_fail("cannot list", path, err);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  struct stat self_st {};
  bool opened_to_us = false;
  for (const auto& n : names) {
    if (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno == EACCES && !opened_to_us && ::fstat(fd, &self_st) == 0 && self_st.st_uid == ::geteuid() &&
        (self_st.st_mode & S_IRWXU) != S_IRWXU) {
      opened_to_us = true;
      if (::fchmod(fd, (self_st.st_mode & 07777) | S_IRWXU) != 0) return os_fail("cannot set mode of", path, errno);
      if (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    }
    if (errno != EISDIR && errno != EPERM) return os_fail("cannot remove", path / n, errno);
    QUELVO_TRY_VOID(remove_tree_at(fd, n, path / n));
  }
  if (::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_fail("cannot remove", path, errno);
  return {};
}

}  // namespace

namespace detail {
void walk_only(bool on) { g_walk_only.store(on); }
}  // namespace detail

// Links in this path are followed; the rule against them begins beneath the folder opened here.
std::expected<Dir, FileError> Dir::open(const std::filesystem::path& path) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return os_fail("cannot open folder", path, errno);
  return Dir(UniqueFd(fd), path);
}

std::expected<Dir, FileError> Dir::make(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return os_fail("cannot create folder", path, ec.value());
  auto dir = QUELVO_TRY(open(path));
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return os_fail("cannot inspect folder", path, errno);
  // Acts on the open descriptor, so the folder inspected and the one changed are the same even if
  // the path is renamed meanwhile. The mode is exact, whatever the umask.
  if ((st.st_mode & 07777) != mode && ::fchmod(dir.fd(), mode) != 0) return os_fail("cannot set mode of", path, errno);
  return dir;
}

std::expected<Dir, FileError> Dir::folder(std::string_view name) const {
  auto parts = parts_of(name);
  if (!parts) return name_fail(path_, name);
  int fd = open_parts(fd_.get(), *parts, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
  if (fd < 0) return open_fail("cannot open folder", path_ / std::string(name), errno);
  return Dir(UniqueFd(fd), path_ / std::string(name));
}

// Makes each missing folder of the name in turn. A file or link in the way is deleted and replaced
// by a folder, and with "a/b" this holds for a as well as b.
std::expected<Dir, FileError> Dir::make_folder(std::string_view name, mode_t mode) const {
  auto parts = parts_of(name);
  if (!parts) return name_fail(path_, name);
  UniqueFd held;
  int cur = fd_.get();
  std::filesystem::path at = path_;
  for (const auto& part : *parts) {
    at /= part;
    int fd = -1;
    for (int round = 0; round < 4 && fd < 0; ++round) {
      // EEXIST is accepted because the open that follows finds out whether the name is a real
      // folder.
      if (::mkdirat(cur, part.c_str(), mode) != 0 && errno != EEXIST) return os_fail("cannot create folder", at, errno);
      fd = retry_eintr([&] { return ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
      if (fd >= 0) break;
      if (errno != ENOTDIR && errno != ELOOP) return os_fail("cannot open folder", at, errno);
      // Something other than a folder holds the name: it goes.
      if (::unlinkat(cur, part.c_str(), 0) != 0 && errno != ENOENT) return os_fail("cannot remove", at, errno);
    }
    if (fd < 0) return os_fail("cannot create folder", at, EEXIST);
    // The new folder was opened from the old one, so the old one may be closed now. In the first
    // turn `held` is empty and the Dir's own descriptor stays open.
    held.reset(fd);
    cur = fd;
  }
  struct stat st {};
  if (::fstat(cur, &st) != 0) return os_fail("cannot inspect folder", at, errno);
  // Just the last folder gets the exact mode, also when it existed before; those above keep what
  // mkdirat or an earlier owner gave them.
  if ((st.st_mode & 07777) != mode && ::fchmod(cur, mode) != 0) return os_fail("cannot set mode of", at, errno);
  return Dir(std::move(held), at);
}

std::expected<UniqueFd, FileError> Dir::open_read(std::string_view name) const {
  auto parts = parts_of(name);
  if (!parts) return name_fail(path_, name);
  auto path = path_ / std::string(name);
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before its type could be
  // checked.
  int fd = open_parts(fd_.get(), *parts, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return open_fail("cannot open", path, errno);
  UniqueFd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail("cannot inspect", path, errno);
  // Checked on the open descriptor, not by name, so nothing can be swapped in between.
  if (!S_ISREG(st.st_mode)) return kind_fail("cannot open", path, st.st_mode);
  clear_nonblock(fd);
  return out;
}

std::expected<std::string, FileError> Dir::read(std::string_view name, std::size_t max_bytes) const {
  auto fd = QUELVO_TRY(open_read(name));
  return read_to_end(fd.get(), path_ / std::string(name), max_bytes);
}

// Starts from a new file: an existing non-folder at the name is unlinked first, so other links to
// it keep their content.
std::expected<UniqueFd, FileError> Dir::create(std::string_view name, mode_t mode) const {
  auto leaf = QUELVO_TRY(leaf_of(fd_.get(), path_, name));
  return create_at(leaf.dirfd, leaf.name, path_ / std::string(name), 0, mode);
}

// Appends to an existing file only if it is regular, has a single link and belongs to the
// effective user. Otherwise Planted::refuse returns an error, while the other choice removes what
// is there and starts a new file. A missing file is created in both cases.
std::expected<UniqueFd, FileError> Dir::open_append(std::string_view name, mode_t mode, Planted planted) const {
  auto leaf = QUELVO_TRY(leaf_of(fd_.get(), path_, name));
  auto path = path_ / std::string(name);
  int fd = retry_eintr([&] {
    // For writing, O_NONBLOCK makes a FIFO without a reader fail with ENXIO instead of waiting,
    // and O_NOFOLLOW turns a link into ELOOP.
    return ::openat(leaf.dirfd, leaf.name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  });
  if (fd >= 0) {
    UniqueFd out(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_fail("cannot inspect", path, errno);
    // Another link to the inode, or someone else's file, is not ours to add to.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
      clear_nonblock(fd);
      return out;
    }
    if (planted == Planted::refuse) {
      if (!S_ISREG(st.st_mode)) return kind_fail("cannot append to", path, st.st_mode);
      return std::unexpected(FileError{path.string(), EPERM,
                                       "cannot append to " + path.string() +
                                           (st.st_nlink != 1 ? ": it has another link" : ": it is another user's")});
    }
  } else if (errno != ENOENT && planted == Planted::refuse) {
    return open_fail("cannot append to", path, errno);
  }
  // O_APPEND is passed on so that a new file behaves like a reopened one, each write going to the
  // end.
  return create_at(leaf.dirfd, leaf.name, path, O_APPEND, mode);
}

// Writes a temporary, flushes it and renames it over the name. Both names are resolved to open
// parents first, so later steps cannot be redirected by changes to the path.
std::expected<void, FileError> Dir::write_atomic(std::string_view name, std::string_view data, mode_t mode,
                                                 std::optional<std::string_view> temp) const {
  auto path = path_ / std::string(name);
  auto leaf = QUELVO_TRY(leaf_of(fd_.get(), path_, name));
  // The default sits beside the target, "a/state" using "a/state.tmp"; a given name is relative to
  // this Dir, and must be on the same filesystem for the rename to work.
  std::string temp_name = temp ? std::string(*temp) : std::string(name) + ".tmp";
  auto tleaf = QUELVO_TRY(leaf_of(fd_.get(), path_, temp_name));
  auto temp_path = path_ / temp_name;
  auto fd = QUELVO_TRY(create_at(tleaf.dirfd, tleaf.name, temp_path, 0, mode));
  // Used up to and including the rename. The error is built before the unlink runs, so its errno
  // is the original one.
  auto undo = [&](std::unexpected<FileError> e) {
    ::unlinkat(tleaf.dirfd, tleaf.name.c_str(), 0);
    return e;
  };
  if (auto r = write_all(fd.get(), data, temp_path); !r) return undo(std::unexpected(r.error()));
  if (::fsync(fd.get()) != 0) return undo(os_fail("cannot flush", temp_path, errno));
  // release() gives up ownership, so the destructor does not close the number again and close's
  // result can be checked.
  if (::close(fd.release()) != 0) return undo(os_fail("cannot close", temp_path, errno));
  if (::renameat(tleaf.dirfd, tleaf.name.c_str(), leaf.dirfd, leaf.name.c_str()) != 0)
    return undo(os_fail("cannot move into place", path, errno));
  // No undo from here on: the temporary's name is gone, and an error means that the new file is in
  // place but the rename may not last through a power cut.
  if (::fsync(leaf.dirfd) != 0) return os_fail("cannot flush folder", path.parent_path(), errno);
  return {};
}

std::expected<void, FileError> Dir::rename(std::string_view from, std::string_view to) const {
  auto a = QUELVO_TRY(leaf_of(fd_.get(), path_, from));
  auto b = QUELVO_TRY(leaf_of(fd_.get(), path_, to));
  // Each name may lie in its own subfolder. As rename does, this replaces an existing file at
  // `to`.
  if (::renameat(a.dirfd, a.name.c_str(), b.dirfd, b.name.c_str()) != 0)
    return os_fail("cannot move into place", path_ / std::string(to), errno);
  return {};
}

std::expected<void, FileError> Dir::remove(std::string_view name) const {
  auto leaf = QUELVO_TRY(leaf_of(fd_.get(), path_, name));
  // A missing file counts as removed. A folder is refused here; remove_tree handles those.
  if (::unlinkat(leaf.dirfd, leaf.name.c_str(), 0) != 0 && errno != ENOENT)
    return os_fail("cannot remove", path_ / std::string(name), errno);
  return {};
}

std::expected<void, FileError> Dir::remove_tree(std::string_view name) const {
  auto leaf = QUELVO_TRY(leaf_of(fd_.get(), path_, name));
  return remove_tree_at(leaf.dirfd, leaf.name, path_ / std::string(name));
}

// Describes the entry itself, so a link is reported as a link. Refused names, missing entries and
// other failures all give nullopt, with no way to tell them apart.
std::optional<struct stat> Dir::stat(std::string_view name) const {
  auto leaf = leaf_of(fd_.get(), path_, name);
  if (!leaf) return std::nullopt;
  struct stat st {};
  if (::fstatat(leaf->dirfd, leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace quelvo::fs
