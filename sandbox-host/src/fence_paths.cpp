#include <quelvo/sandbox_host/fence.h>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace quelvo::sandbox_host {

FenceError FenceError::rejected(std::string field_name, std::string text) {
  FenceError e;
  e.kind = Kind::parameter_rejected;
  e.field = std::move(field_name);
  e.message = std::move(text);
  return e;
}

FenceError FenceError::call_error(std::string call_name, int errno_code, std::string folder) {
  FenceError e;
  e.kind = Kind::call_failed;
  e.call = std::move(call_name);
  e.code = errno_code;
  e.path = std::move(folder);
  return e;
}

// The exit code shares the field that otherwise holds an errno; the program flag keeps
// fence_error_text from printing it as hex with an errno name.
FenceError FenceError::program_error(std::string program_name, int exit_code) {
  FenceError e = call_error(std::move(program_name), exit_code);
  e.program = true;
  return e;
}

FenceError FenceError::refusal(std::string text) {
  FenceError e;
  e.kind = Kind::refused;
  e.message = std::move(text);
  return e;
}

std::string fence_error_text(const FenceError& e) {
  switch (e.kind) {
    case FenceError::Kind::executable_missing:
      return "bundle host executable not found at " + e.path;
    case FenceError::Kind::parameter_rejected:
      return "profile parameter " + e.field + " rejected: " + e.message;
    case FenceError::Kind::spawn_failed:
      return "spawning the confined host failed: " + e.message;
    case FenceError::Kind::refused:
      return e.message;
    case FenceError::Kind::call_failed: {
      // What the fence's own parts said, when they said anything.
      std::string said = e.message.empty() ? "" : ": " + e.message;
      if (e.program) return fmt::format("linux fence: {} failed (exit code {}){}", e.call, e.code, said);
      std::string text = fmt::format("linux fence: {} failed (0x{:08x}", e.call, static_cast<std::uint32_t>(e.code));
      // Zero and negative codes get no name, and strerrorname_np answers null for a number it
      // doesn't know, so the hex value then stands alone.
      if (e.code > 0)
        if (const char* name = ::strerrorname_np(e.code)) text += fmt::format(" {}", name);
      text += ")";
      if (!e.path.empty()) text += " on " + e.path;
      return text + said;
    }
  }
  return {};
}

// Trailing slashes go before hashing, so "/opt/x/" and "/opt/x" share a name, while "/" itself
// stays whole. Links and dots are not resolved here: the caller must pass a resolved path.
std::string derive_app_container_name(std::string_view resolved_install_dir) {
  // Linux paths are case-sensitive: the bytes are hashed as they are.
  while (resolved_install_dir.size() > 1 && resolved_install_dir.back() == '/') resolved_install_dir.remove_suffix(1);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned bytes keep values above 0x7f from being sign-extended into the upper hash bits; the
  // multiplication wraps modulo 2^64.
  for (unsigned char c : resolved_install_dir) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("QuelvoLite.BundleHost.{:016x}", hash);
}

namespace {

Result<std::string, FenceError> check_path(const char* field, const std::string& value) {
  if (value.empty()) return fail(FenceError::rejected(field, "value is empty"));
  // realpath takes a C string and would stop at the NUL, resolving "/a\0b" as "/a".
  if (value.find('\0') != std::string::npos) return fail(FenceError::rejected(field, "value contains a NUL byte"));
  if (value.front() != '/') return fail(FenceError::rejected(field, "value must be an absolute path (`/…`)"));
  return value;
}

Result<std::string, FenceError> resolve(const char* field, const std::string& value) {
  char buf[PATH_MAX];
  // Follows links and removes dots and doubled slashes; it fails when the path does not exist.
  if (!::realpath(value.c_str(), buf))
    return fail(FenceError::rejected(field, fmt::format("value cannot be resolved ({})", std::strerror(errno))));
  return std::string(buf);
}

}  // namespace

Result<FenceProfile, FenceError> validate_fence_paths(const ConfinedLaunch& launch, bool multi_process) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"data_dir", &launch.data_dir}, {"install_dir", &launch.install_dir}, {"exe", &launch.exe}};
  std::string resolved[3];
  for (int i = 0; i < 3; ++i) {
    auto checked = check_path(fields[i].first, *fields[i].second);
    if (!checked) return fail(checked.error());
    auto r = resolve(fields[i].first, *checked);
    if (!r) return fail(r.error());
    resolved[i] = std::move(*r);
  }
  FenceProfile p;
  p.data_dir = resolved[0];
  p.install_dir = resolved[1];
  p.exe = resolved[2];
  p.args = launch.args;
  p.environment = launch.environment;
  auto slash = p.exe.rfind('/');
  std::string exe_dir = slash == 0 ? std::string(1, '/') : p.exe.substr(0, slash);
  p.app_container_name = derive_app_container_name(p.install_dir);
  p.grants = {{exe_dir, DirectoryGrant::Access::read_execute},
              {p.install_dir, DirectoryGrant::Access::read_execute},
              {p.data_dir, DirectoryGrant::Access::modify}};
  for (const auto& dir : launch.read_only_dirs) {
    auto checked = check_path("read_only_dirs", dir);
    if (!checked) return fail(checked.error());
    auto r = resolve("read_only_dirs", *checked);
    if (!r) return fail(r.error());
    p.grants.push_back({std::move(*r), DirectoryGrant::Access::read_execute});
  }
  p.active_process_limit = multi_process ? 32 : 1;
  p.ui_restrictions = !multi_process;
  return p;
}

}  // namespace quelvo::sandbox_host
