#pragma once
// File work by name inside a folder that someone else can also write (a
// confined child's folder, or the node's own if another user ever could).
// Every name is resolved beneath the folder's descriptor without following a
// symbolic link, every open is non-blocking and only regular files and
// folders are used, and a file that is replaced is made anew rather than
// written through, so nothing planted there turns the work onto another file
// or hangs it.
//
// Names are relative and may have several parts ("store/tmp/x"); "..",
// absolute names and links along the way are refused.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/unique_fd.h"

namespace quelvo::fs {

class Dir {
 public:
  // Opens a folder by a path the caller trusts (the path itself is followed).
  static std::expected<Dir, FileError> open(const std::filesystem::path& path);
  // Makes the folder and its parents where missing and gives the last one
  // exactly `mode`, then opens it.
  static std::expected<Dir, FileError> make(const std::filesystem::path& path, mode_t mode);

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }

  // A folder beneath this one; `make_folder` creates the missing parts (a
  // non-folder in the way is removed) and gives the last one exactly `mode`.
  std::expected<Dir, FileError> folder(std::string_view name) const;
  std::expected<Dir, FileError> make_folder(std::string_view name, mode_t mode = 0755) const;

  // An existing regular file, for reading.
  std::expected<UniqueFd, FileError> open_read(std::string_view name) const;
  std::expected<std::string, FileError> read(std::string_view name, std::size_t max_bytes = 64u << 20) const;

  // A new, empty file at `name` with exactly `mode`: whatever was there is
  // unlinked first, never written through.
  std::expected<UniqueFd, FileError> create(std::string_view name, mode_t mode = 0644) const;

  // An append-only file at `name`, made when missing. A regular file of ours
  // with one link is kept; anything else is replaced by a new file (a log),
  // or with `Planted::refuse` left alone and refused (a file whose content
  // matters).
  enum class Planted { replace, refuse };
  std::expected<UniqueFd, FileError> open_append(std::string_view name, mode_t mode = 0644,
                                                 Planted planted = Planted::replace) const;

  // Written to `temp` (default: name + ".tmp"), flushed, renamed over `name`,
  // and the folder flushed.
  std::expected<void, FileError> write_atomic(std::string_view name, std::string_view data, mode_t mode = 0644,
                                              std::optional<std::string_view> temp = std::nullopt) const;

  std::expected<void, FileError> rename(std::string_view from, std::string_view to) const;
  // Removes a non-folder (a link itself, never its target); none there is fine.
  std::expected<void, FileError> remove(std::string_view name) const;
  // Removes a folder and everything in it, links unlinked, never followed;
  // none there is fine.
  std::expected<void, FileError> remove_tree(std::string_view name) const;

  // What is at `name` itself (a link is not followed); none when nothing is.
  std::optional<struct stat> stat(std::string_view name) const;

 private:
  Dir(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace quelvo::fs
