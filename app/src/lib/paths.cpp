#include "lib/paths.h"

#include <quelvo/base/atomic_file.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace quelvo::app::paths {

namespace {
constexpr const char* kAppId = "com.quelvo.app";
namespace fs = std::filesystem;

// The home folder of the user's password entry, as GLib finds it when HOME
// is unset.
std::optional<fs::path> password_home() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed limit; 4096 bytes is then the first try.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles up to 1 MiB, eight times from 4096;
    // if that is still too small, the lookup counts as having found nothing.
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) found = nullptr;
    break;
  }
  // A user without an entry gives rc 0 and a null `found`, so the return code alone is not enough.
  // A home that is not an absolute path is refused too.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

Result<fs::path, std::string> home(const char* folder) {
  const char* h = std::getenv("HOME");
  if (h && *h) return fs::path(h);
  if (auto entry = password_home()) return *entry;
  return fail(std::string(folder) + " cannot be resolved: HOME is unset and user " + std::to_string(::getuid()) +
              " has no home folder in the password database");
}

Result<fs::path, std::string> xdg(const char* var, const char* fallback, const char* folder) {
  const char* v = std::getenv(var);
  // The test for '/' also turns away an empty value, whose first character is the terminator.
  if (v && *v == '/') return fs::path(v);
  auto h = home(folder);
  if (!h) return h;
  return *h / fallback;
}

fs::path or_exit(Result<fs::path, std::string> folder) {
  if (folder) return *std::move(folder);
  std::fprintf(stderr, "error while building the application: %s\n", folder.error().c_str());
  std::exit(1);
}
}  // namespace

Result<fs::path, std::string> resolve_data_dir() {
  auto base = xdg("XDG_DATA_HOME", ".local/share", "the data folder");
  if (!base) return base;
  return *base / kAppId;
}
Result<fs::path, std::string> resolve_local_data_dir() {
  auto base = xdg("XDG_STATE_HOME", ".local/state", "the local data folder");
  if (!base) return base;
  return *base / kAppId / "data";
}
Result<fs::path, std::string> resolve_log_dir() {
  auto base = xdg("XDG_STATE_HOME", ".local/state", "the log folder");
  if (!base) return base;
  return *base / kAppId / "logs";
}
Result<fs::path, std::string> resolve_cache_dir() {
  auto base = xdg("XDG_CACHE_HOME", ".cache", "the cache folder");
  if (!base) return base;
  return *base / kAppId;
}
Result<fs::path, std::string> resolve_applications_dir() {
  auto base = xdg("XDG_DATA_HOME", ".local/share", "the applications folder");
  if (!base) return base;
  return *base / "applications";
}
Result<fs::path, std::string> resolve_config_home() {
  return xdg("XDG_CONFIG_HOME", ".config", "the configuration folder");
}
Result<fs::path, std::string> resolve_webview_dir() {
  auto local = resolve_local_data_dir();
  if (!local) return local;
  return *local / "webview";
}

fs::path data_dir() { return or_exit(resolve_data_dir()); }
fs::path local_data_dir() { return or_exit(resolve_local_data_dir()); }
fs::path log_dir() { return or_exit(resolve_log_dir()); }
fs::path webview_dir() { return or_exit(resolve_webview_dir()); }
fs::path cache_dir() { return or_exit(resolve_cache_dir()); }

Result<void, std::string> make_own_folders() {
  const auto data = QUELVO_TRY(resolve_data_dir());
  const auto local = QUELVO_TRY(resolve_local_data_dir());
  const auto logs = QUELVO_TRY(resolve_log_dir());
  const auto cache = QUELVO_TRY(resolve_cache_dir());
  // The state folder holds the local data and the logs.
  for (const auto& dir : {data, local.parent_path(), local, logs, cache}) {
    if (auto made = quelvo::fs::ensure_directory(dir, 0700); !made) return fail(made.error().message);
  }
  return {};
}

namespace {

// Whether a user other than this one is in group `gid`: listed as a member,
// or with it as their primary group. A user-private group has neither.
bool group_has_another_member(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> buf(1 << 16);
  struct group entry {};
  struct group* found = nullptr;
  std::vector<std::string> members;
  while (::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (std::size_t{1} << 24))
    buf.resize(buf.size() * 2);
  if (found != nullptr)
    for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
  for (const auto& name : members) {
    std::vector<char> pbuf(1 << 14);
    struct passwd pw {};
    struct passwd* user = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, pbuf.data(), pbuf.size(), &user) != 0 || user == nullptr || user->pw_uid != me)
      return true;
  }
  bool other = false;
  ::setpwent();
  std::vector<char> pbuf(1 << 14);
  struct passwd pw {};
  struct passwd* user = nullptr;
  while (!other && ::getpwent_r(&pw, pbuf.data(), pbuf.size(), &user) == 0 && user != nullptr)
    other = user->pw_gid == gid && user->pw_uid != me;
  ::endpwent();
  return other;
}

std::string group_name(gid_t gid) {
  std::vector<char> buf(1 << 16);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

}  // namespace

std::optional<std::string> open_to_others(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return "its owner is another user (uid " + std::to_string(st.st_uid) + ")";
  // A sticky folder (as /tmp) lets nobody move or replace what is not theirs.
  if ((st.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0) return std::string("every user can write it");
  if ((st.st_mode & S_IWGRP) != 0 && group_has_another_member(st.st_gid))
    return "group " + group_name(st.st_gid) + ", which has other members, can write it";
  return std::nullopt;
}

std::vector<std::string> parents_open_to_others(const fs::path& folder) {
  std::optional<fs::path> stop;
  if (auto h = home("the home folder")) stop = h->lexically_normal();
  std::vector<std::string> found;
  fs::path p = folder.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  const bool under_home = stop && [&] {
    auto rel = p.lexically_relative(*stop);
    return !rel.empty() && *rel.begin() != "..";
  }();
  while (p.has_parent_path() && p.parent_path() != p) {
    p = p.parent_path();
    if (auto why = open_to_others(p)) found.push_back(p.string() + " (" + *why + ")");
    if (under_home && p == *stop) break;
  }
  return found;
}

std::vector<std::string> folders_open_to_others() {
  std::vector<fs::path> folders;
  for (auto r : {resolve_data_dir(), resolve_local_data_dir(), resolve_log_dir(), resolve_cache_dir(), resolve_applications_dir()})
    if (r) folders.push_back(*r);
  std::set<std::string> seen;
  std::vector<std::string> found;
  for (const auto& f : folders)
    for (auto& line : parents_open_to_others(f))
      if (seen.insert(line).second) found.push_back(std::move(line));
  return found;
}

std::filesystem::path resource_dir() {
  if (const char* v = std::getenv("QUELVO_RESOURCE_DIR"); v && *v == '/') return v;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path("/usr/share") / kAppId;
  std::filesystem::path beside = exe.parent_path() / "resources";
  if (std::filesystem::is_directory(beside, ec)) return beside;
  // Goes up from the program's folder: /usr/bin/app gives /usr/share/com.quelvo.app.
  return exe.parent_path().parent_path() / "share" / kAppId;
}

}  // namespace quelvo::app::paths
