// The payload root: where a payload may live, and which installed one is the newest.
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "quelvo/base/utf8.h"
#include "quelvo/cuda_payload/install.h"

namespace quelvo::cuda_payload {

namespace fs = std::filesystem;

namespace {

// The folder holding the running executable, read from the kernel's link to it. None when the link
// can't be read; the one-argument check_payload_root then only demands an absolute path.
std::optional<fs::path> install_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Whether the components of `prefix` lead `p` (equal counts).
bool leads(const fs::path& prefix, const fs::path& p) {
  auto a = prefix.begin();
  auto b = p.begin();
  // Whole components are compared, not characters, so /opt/quelvo leads /opt/quelvo/x but not
  // /opt/quelvo-data.
  for (; a != prefix.end(); ++a, ++b) {
    if (a->empty()) continue;  // a trailing separator
    if (b == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

Result<void, std::string> check_payload_root(const fs::path& root, const std::optional<fs::path>& install_dir) {
  if (!root.is_absolute()) {
    return fail(fmt::format("cuda payload root must be absolute, got {}", root.string()));
  }
  if (!install_dir) return {};
  // A root equal to the install folder is refused too, because leads is true once the prefix runs
  // out.
  if (leads(*install_dir, root)) {
    return fail(fmt::format(
        "cuda payload root {} is inside the install directory {}; the payload must live in per-user data, so that "
        "nothing writes to the install directory at runtime (ADR-0006 Consequences)",
        root.string(), install_dir->string()));
  }
  return {};
}

Result<void, std::string> check_payload_root(const fs::path& root) {
  return check_payload_root(root, install_folder());
}

// A regular, non-empty LICENSE marks a version folder as complete, and the result carries that
// folder's path and name. An empty file, a directory of that name or a failed stat gives none.
std::optional<InstalledPayload> has_licence_file(const fs::path& root, std::string_view version) {
  fs::path dir = root / fs::path(std::string(version));
  struct stat st {};
  if (::stat((dir / "LICENSE").c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  return InstalledPayload{dir, std::string(version)};
}

std::optional<InstalledPayload> find_cuda_payload(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  std::optional<InstalledPayload> best;
  fs::file_time_type best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    // The entry's own status is read without following links, so a link to a complete folder is
    // skipped.
    auto st = e.symlink_status(sec);
    if (sec || fs::is_symlink(st) || !fs::is_directory(st)) continue;
    std::string name = e.path().filename().string();
    if (!utf8::is_valid(name)) continue;
    auto found = has_licence_file(root, name);
    if (!found) continue;
    auto t = e.last_write_time(sec);
    if (sec) continue;
    // The strict comparison keeps the folder met first when two times are equal, and directory
    // order is unspecified, so a tie has no fixed winner.
    if (!best || t > best_time) {
      best = std::move(found);
      best_time = t;
    }
  }
  return best;
}

}  // namespace quelvo::cuda_payload
