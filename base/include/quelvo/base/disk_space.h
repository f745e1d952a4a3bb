#pragma once
// A full disk, told apart from other write failures: the one errno test and
// the words a person reads, and the free space of the file system a path is on.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::fs {

// What a write that met a full disk (or a spent quota) answers, in words.
inline constexpr std::string_view kDiskFullText = "the disk is full";

// ENOSPC or EDQUOT: waiting or retrying cannot help until room is made.
bool is_disk_full(int err);

// `text`, followed by " (the disk is full)" when `err` says so.
std::string with_disk_full(std::string text, int err);
// Whether a failure text was made by with_disk_full for a full disk.
bool names_disk_full(std::string_view text);

// Bytes an unprivileged writer may still use on the file system of `path`,
// or the errno of statvfs.
Result<std::uint64_t, int> free_bytes_of(const std::filesystem::path& path);

}  // namespace quelvo::fs
