#pragma once
// State files are replaced whole: written to a temporary sibling, flushed,
// renamed over the old file, and the folder flushed, so a crash at any moment
// leaves either the old or the new content, never a mix.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/disk_space.h"

namespace quelvo::fs {

struct FileError {
  std::string path;
  int os_error = 0;     // errno, 0 when not from the system
  std::string message;  // "<what> <path>: <strerror>"
};

struct AtomicWriteOptions {
  // Where the bytes go first; default: the target's name with ".tmp" appended.
  // Must be in the target's folder so the rename stays on one file system.
  std::optional<std::filesystem::path> temp_path;
  mode_t mode = 0644;  // 0600 for files that hold secrets
};

// Whatever is left at the temporary's name is unlinked first, never written
// through. For folders someone else can write, see beneath.h.
std::expected<void, FileError> write_atomic(const std::filesystem::path& path, std::string_view data,
                                            const AtomicWriteOptions& options = {});

// The primitives write_atomic is made of, for writers with their own naming.
// Creates (or truncates) `path`, writes everything and fsyncs it.
std::expected<void, FileError> write_synced(const std::filesystem::path& path, std::string_view data,
                                            mode_t mode = 0644);
// rename(2), then fsync of the destination's folder.
std::expected<void, FileError> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<void, FileError> sync_directory(const std::filesystem::path& dir);

// The first white-space-separated word of a small file (a sysfs attribute);
// none when the file cannot be read or holds only white space.
std::optional<std::string> read_word(const std::filesystem::path& path);

// Reads an open file to its end (`path` names it in the errors); refuses
// more than max_bytes.
std::expected<std::string, FileError> read_to_end(int fd, const std::filesystem::path& path,
                                                  std::size_t max_bytes = 64u << 20);

// Reads a whole file; refuses one larger than max_bytes.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path,
                                                std::size_t max_bytes = 64u << 20);

// Makes the folder and its missing parents, whatever the umask: the parents
// it makes get 0700 (as the XDG Base Directory rules ask of base folders),
// the folder itself exactly `mode`. Folders that exist are left as they are:
// they may be shared with other programs of the person's.
std::expected<void, FileError> make_missing_folders(const std::filesystem::path& dir, mode_t mode = 0700);

// A folder of the caller's own: made as make_missing_folders does, then it
// must be a folder of this user's and not a link (checked without following
// one), and gets exactly `mode` also when it already existed (0700 for
// folders that hold secrets).
std::expected<void, FileError> ensure_directory(const std::filesystem::path& dir, mode_t mode = 0755);

}  // namespace quelvo::fs
