/*
 * Puts files in place so that a reader of the target sees either the old content or the complete
 * new one, and reports failures as IoError. An AtomicFile is created on a part file in a temporary
 * folder, filled by write() and moved over its target by commit(); write_atomic runs all three
 * steps. durable_rename does the same last step for a file that already exists. A part file that
 * was never committed stays on disk until it is created anew or sweep_folder removes it.
 */
#include "quelvo/store_holder/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/beneath.h"

namespace quelvo::store_holder {
namespace fsys = std::filesystem;

namespace {

struct Kind {
  std::string_view id;
  std::string_view words;
};

// The views point at string literals, so they stay valid after the returned Kind is gone.
Kind kind_of(int e) {
  switch (e) {
    case ENOENT: return {"NotFound", "entity not found"};
    case EACCES:
    case EPERM: return {"PermissionDenied", "permission denied"};
    case EEXIST: return {"AlreadyExists", "entity already exists"};
    case EINTR: return {"Interrupted", "operation interrupted"};
    case EINVAL: return {"InvalidInput", "invalid input parameter"};
    case ENOSPC: return {"StorageFull", "no storage space"};
    case EDQUOT: return {"QuotaExceeded", "filesystem quota exceeded"};
    case EROFS: return {"ReadOnlyFilesystem", "read-only filesystem or storage medium"};
    case EISDIR: return {"IsADirectory", "is a directory"};
    case ENOTDIR: return {"NotADirectory", "not a directory"};
    case ENOTEMPTY: return {"DirectoryNotEmpty", "directory not empty"};
    case EFBIG: return {"FileTooLarge", "file too large"};
    case EBUSY: return {"ResourceBusy", "resource busy"};
    case ETIMEDOUT: return {"TimedOut", "timed out"};
    case ENAMETOOLONG: return {"InvalidFilename", "invalid filename"};
    case ELOOP: return {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"};
    case EXDEV: return {"CrossesDevices", "cross-device link or rename"};
    case EIO: return {"Uncategorized", "uncategorized error"};
    default: return {"Other", "other error"};
  }
}

IoError from_file_error(const quelvo::fs::FileError& e) { return IoError{e.os_error, e.message}; }

}  // namespace

// An os_error of 0 marks an error raised by this code rather than the system. The message is then
// the only way to tell a zero-length write apart, so this text must match the one used in
// AtomicFile::write exactly.
std::string_view IoError::kind_id() const {
  if (os_error == 0) return message == "failed to write whole buffer" ? "WriteZero" : "Other";
  return kind_of(os_error).id;
}

std::string_view IoError::kind_words() const {
  if (os_error == 0) return message == "failed to write whole buffer" ? "write zero" : "other error";
  return kind_of(os_error).words;
}

// On Linux, ENOSPC with "write a.part" gives "write a.part: No space left on device (os error
// 28)".
IoError IoError::from_errno(int e, std::string_view what) {
  return IoError{e, fmt::format("{}: {} (os error {})", what, std::strerror(e), e)};
}

// Folders that already exist are not an error, so callers need no check beforehand.
IoResult create_folders(const fsys::path& dir) {
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return fail(IoError::from_errno(ec.value(), "create " + dir.string()));
  return {};
}

AtomicFile::AtomicFile(int fd, fsys::path temp, fsys::path target)
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(o.fd_), committed_(o.committed_), temp_(std::move(o.temp_)), target_(std::move(o.target_)) {
  // The source must give up the descriptor, or both destructors would close it and the second
  // could hit an unrelated file that reused the number.
  o.fd_ = -1;
}

// Closes without unlinking: dropping an uncommitted file leaves the part file behind and the
// target untouched.
AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AtomicFile, IoError> AtomicFile::create(const fsys::path& target, const fsys::path& tmp_dir,
                                               std::string_view stem) {
  QUELVO_TRY_VOID(create_folders(tmp_dir));
  if (target.has_parent_path()) QUELVO_TRY_VOID(create_folders(target.parent_path()));
  // The name depends only on folder and stem, so two files open at once need different stems. The
  // folder must also be on the target's file system, because rename cannot cross devices.
  fsys::path temp = tmp_dir / (std::string(stem) + ".part");
  // Made anew beneath its folder: whatever was left at the name is unlinked, never written through.
  auto dir = quelvo::fs::Dir::open(tmp_dir);
  if (!dir) return fail(IoError::from_errno(dir.error().os_error, "open " + tmp_dir.string()));
  auto fd = dir->create(temp.filename().string(), 0644);
  if (!fd) return fail(IoError::from_errno(fd.error().os_error, "open " + temp.string()));
  return AtomicFile(fd->release(), std::move(temp), target);
}

// Loops until all bytes are taken, since the system may accept fewer than asked: if 4 of 10 are
// written, the next round offers the remaining 6. An interrupted call is simply repeated.
IoResult AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (committed_) return fail(IoError::own("AtomicFile użyty po commit"));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno, "write " + temp_.string()));
    }
    if (n == 0) return fail(IoError::own("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The order matters: the data is flushed before the rename, so a crash cannot leave the target
// name pointing at unwritten content, and the folder is flushed last so the new name itself
// survives.
IoResult AtomicFile::commit() {
  if (committed_) return fail(IoError::own("AtomicFile zatwierdzony dwa razy"));
  // Set before any step can fail, so a failed commit cannot be repeated or written to again.
  committed_ = true;
  int fd = fd_;
  // From here this function closes the descriptor; the destructor sees -1 and leaves it alone.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(IoError::from_errno(e, "fsync " + temp_.string()));
  }
  if (::close(fd) != 0) return fail(IoError::from_errno(errno, "close " + temp_.string()));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(IoError::from_errno(errno, "rename " + temp_.string()));
  // An error from this step is reported after the target has already been replaced.
  return sync_folder(target_.has_parent_path() ? target_.parent_path() : fsys::path("."));
}

IoResult write_atomic(const fsys::path& target, const fsys::path& tmp_dir, std::string_view stem,
                      std::string_view bytes) {
  auto file = QUELVO_TRY(AtomicFile::create(target, tmp_dir, stem));
  QUELVO_TRY_VOID(file.write(bytes));
  return file.commit();
}

IoResult durable_rename(const fsys::path& from, const fsys::path& to) {
  if (to.has_parent_path()) QUELVO_TRY_VOID(create_folders(to.parent_path()));
  // Opened only to flush the content before the rename; a missing source fails here, after the
  // destination folder has been made.
  int fd = ::open(from.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno, "open " + from.string()));
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(IoError::from_errno(e, "fsync " + from.string()));
  }
  ::close(fd);
  auto r = quelvo::fs::rename_synced(from, to);
  if (!r) {
    // rename_synced flushes the folder too; a folder the platform will not
    // flush is not a failure once the rename happened.
    if (r.error().os_error == EACCES || r.error().os_error == EPERM) {
      // A permission error counts as success only if the source is gone and the target is there,
      // which shows the move itself took place.
      if (!fsys::exists(from) && fsys::exists(to)) return {};
    }
    return fail(from_file_error(r.error()));
  }
  return {};
}

IoResult sync_folder(const fsys::path& dir) {
  auto r = quelvo::fs::sync_directory(dir);
  // Permission errors are tolerated, as in durable_rename; others are passed on.
  if (!r && r.error().os_error != EACCES && r.error().os_error != EPERM) return fail(from_file_error(r.error()));
  return {};
}

// Removes the entries of one folder whose names are not in keep and returns the bytes of those
// removed. It is best effort: a folder that cannot be opened gives 0, and an entry that cannot be
// examined or unlinked is skipped and not counted.
std::uint64_t sweep_folder(const fsys::path& dir, const std::vector<std::string>& keep) {
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == name;
    if (kept) continue;
    struct stat st{};
    // lstat measures a symbolic link itself, matching unlink, which removes the link and not what
    // it points to.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (::unlink(entry.path().c_str()) == 0) {
      std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
      // Unsigned addition wraps, so a sum below the old total means overflow and the result stays
      // at the maximum.
      total = total + size < total ? UINT64_MAX : total + size;
    }
  }
  return total;
}

}  // namespace quelvo::store_holder
