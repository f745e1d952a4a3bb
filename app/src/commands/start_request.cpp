// The node's start request from the installed bundles.
#include <quelvo/base/log.h>
#include <quelvo/records/asset_bundle.h>

#include <fmt/format.h>

#include <system_error>

#include "commands/asset_sync/asset_sync.h"
#include "commands/compute_lifecycle.h"

namespace quelvo::app::commands {

namespace {

namespace fsys = std::filesystem;
constexpr auto kTarget = kComputeLifecycleTarget;

// An entry from the network names a file inside the bundle's content folder:
// relative, without "..".
bool entry_is_safe(const std::string& entry) {
  // An empty entry would name the content folder itself, and a NUL would cut the path short once
  // it reaches the system as a C string.
  if (entry.empty() || entry.find('\0') != std::string::npos) return false;
  fsys::path p(entry);
  // Joining with `/` drops the left side when the right side is absolute, so a rooted entry would
  // replace the bundle folder.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // Compared by whole component: "lib/../x.js" is refused, while "a..b.js" passes.
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

bool regular_file(const fsys::path& p) {
  // With an error code the test does not throw: a missing or unreadable path simply counts as
  // false.
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

bool directory(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_directory(p, ec);
}

}  // namespace

// Escapes only backslash and double quote, so `a"b` becomes `"a\"b"`; other characters pass
// through unchanged.
std::string quoted_path(const fsys::path& p) {
  std::string out = "\"";
  for (char ch : p.string()) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Depth counts levels of listing: with 3, the folder, its subfolders and their subfolders are
// listed, and the recursion stops at 0.
void dump_scripts_dir(std::string_view label, const fsys::path& folder, int depth) {
  if (depth <= 0 || !directory(folder)) return;
  std::error_code ec;
  // Entries are collected before any is logged, so the count can come first; a read error midway
  // logs only the failure.
  std::vector<fsys::directory_entry> entries;
  for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    log::warn(kTarget, "compute_user_start: dump[{}] read_dir({}) failed: {}", label, quoted_path(folder), ec.message());
    return;
  }
  log::warn(kTarget, "compute_user_start: dump[{}] {} → {} entries", label, quoted_path(folder), entries.size());
  for (const auto& e : entries) {
    // Links are not followed: the listing stays inside the recorded folder.
    std::error_code sec;
    const auto st = e.symlink_status(sec);
    const char* kind = fsys::is_directory(st) ? "dir" : fsys::is_regular_file(st) ? "file" : "other";
    std::uintmax_t size = fsys::is_regular_file(st) ? e.file_size(sec) : 0;
    // A failed size query yields the maximum value, which would read as a huge file; it is logged
    // as 0.
    if (sec || size == static_cast<std::uintmax_t>(-1)) size = 0;
    log::warn(kTarget, "compute_user_start: dump[{}]   {} {} ({} bytes)", label, kind, e.path().filename().string(),
              size);
    if (fsys::is_directory(st)) dump_scripts_dir(label, e.path(), depth - 1);
  }
}

Result<core::StartScriptByIdRequest, std::string> build_start_request(Compute& c) {
  auto root = c.deps.bundles.bundles_root();
  if (!root) return fail(std::string("asset-sync not initialised"));
  auto listed = c.deps.bundles.list_installed_bundles();
  if (!listed) return fail(listed.error());

  std::vector<const core::InstalledBundle*> runnable;
  for (const auto& b : *listed)
    if (b.kind == "node_script") runnable.push_back(&b);
  const core::InstalledBundle* chosen = nullptr;
  for (const auto* b : runnable)
    if (is_node_manager_id(b->bundle_id)) {
      chosen = b;
      break;
    }
  if (!chosen && !runnable.empty()) chosen = runnable.front();
  if (!chosen)
    return fail(std::string(
        "no compute bundle installed yet — wait for the operator to push one, or pair the device for the legacy "
        "node-manager"));

  auto form = records::read_asset_bundle_capabilities(chosen->capabilities_json);
  if (!form) return fail("caps deserialize: " + form.error().text());

  const std::string entry = form->entry.value_or("index.js");
  const std::string& id = chosen->bundle_id;
  const fsys::path current = *root / "scripts" / id / "content" / entry;
  const fsys::path legacy = chosen->installed_path / "content" / entry;
  const bool plain_id = bundle_id_is_plain(id);

  std::optional<fsys::path> path;
  if (plain_id) path = checked_entry(*root / "scripts" / id, entry);
  if (!path) {
    path = checked_entry(chosen->installed_path, entry);
    if (path)
      log::warn(kTarget,
                "compute_user_start: bundle '{}' resolved via legacy manifest path {} (current bundles_root path {} "
                "missing — container UUID rotated?)",
                id, quoted_path(legacy), quoted_path(current));
  }
  if (!path) {
    // An entry or id that would leave the bundle is neither probed nor listed.
    if (entry_is_safe(entry) && plain_id) {
      log::warn(kTarget,
                "compute_user_start: bundle '{}' entry resolution failed — entry_rel='{}', current_root='{}' "
                "(exists={}), legacy='{}' (exists={}), installed_path='{}' (is_dir={})",
                id, entry, quoted_path(current), regular_file(current), quoted_path(legacy), regular_file(legacy),
                quoted_path(chosen->installed_path), directory(chosen->installed_path));
      dump_scripts_dir("bundle_root", chosen->installed_path, 3);
    }
    return fail("bundle entry not found at " + quoted_path(current));
  }

  // The grants are the row's: the folder must hold that deploy.
  if (chosen->not_its_deploy)
    return fail("bundle '" + id + "' is not the deploy its row names (" + *chosen->not_its_deploy + ")");

  core::StartScriptByIdRequest req;
  req.script_id = id;
  req.script_path = path->string();
  auto caps = start_caps_text(*form);
  if (!caps) return fail(std::string("caps serialize failed"));
  req.caps_json = std::move(*caps);
  if (form->privileged.value_or(false))
    req.session_json = c.deps.session.current_session_blob();
  req.caller = "compute_user_start";
  return req;
}

}  // namespace quelvo::app::commands
