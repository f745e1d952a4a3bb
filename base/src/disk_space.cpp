/*
 * Recognises a full disk or quota by errno, marks and detects error texts by one shared suffix,
 * and reads a file system's free space.
 */
#include "quelvo/base/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace quelvo::fs {

bool is_disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

std::string with_disk_full(std::string text, int err) {
  if (!is_disk_full(err)) return text;
  text += " (";
  text += kDiskFullText;
  text += ')';
  return text;
}

bool names_disk_full(std::string_view text) {
  return text.ends_with(std::string(" (") + std::string(kDiskFullText) + ")");
}

Result<std::uint64_t, int> free_bytes_of(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return fail(errno);
  // Free blocks open to unprivileged users, times the fragment size f_bavail counts in.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace quelvo::fs
