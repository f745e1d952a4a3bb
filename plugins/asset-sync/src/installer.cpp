// The installer: verify, check the hash, stage, swap with a backup, record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/atomic_file.h"
#include "quelvo/base/crypto.h"
#include "quelvo/bundle_spec/layout.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/log.h"
#include "quelvo/records/dynamic.h"
#include "quelvo/records/json_io.h"
#include "quelvo/signed_payload/commands.h"
#include "quelvo/signed_payload/verify.h"

namespace quelvo::asset_sync {
namespace {

namespace stdfs = std::filesystem;
using records::BundleKind;
using records::InstalledBundle;

constexpr std::size_t kChunk = 1 << 20;
constexpr std::string_view kTarget = "asset_sync";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

stdfs::path with_suffix(const stdfs::path& dir, std::string_view suffix) {
  stdfs::path p = dir;
  p += std::string(suffix);
  return p;
}

// Removes `p` and everything below it; a missing path is not an error.
Result<void, InstallError> remove_tree(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
  if (ec) return fail(InstallError::io(p, "remove", ec));
  return {};
}

Result<void, InstallError> rename_path(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);
  if (ec)
    return fail(InstallError::io("rename " + from.native() + " to " + to.native() + ": " + ec.message(), ec.value()));
  return {};
}

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found && !ec;
}

Result<void, InstallError> write_file(const stdfs::path& p, std::string_view data) {
  auto r = fs::write_synced(p, data);
  if (!r) return fail(InstallError::io(r.error().message, r.error().os_error));
  return {};
}

std::string strip_sha_prefix(std::string_view h) {
  if (h.starts_with("sha256:")) h.remove_prefix(7);
  return std::string(h);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

Result<void, std::error_code> copy_regular_file(const stdfs::path& from, const stdfs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return fail(last_error());
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return fail(last_error());
  bool plain = false;  // copy_file_range refused: read and write instead
  for (;;) {
    if (!plain) {
      const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, kChunk * 64, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(last_error());
      plain = true;
    }
    static thread_local std::array<char, 256 * 1024> buf;
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      done += w;
    }
  }
  // On the disk before any row can name it; a failed flush or close may
  // have lost what was written.
  if (::fsync(out.fd) != 0) return fail(last_error());
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(last_error());
  }
  out.fd = -1;
  return {};
}

Result<void, std::error_code> sync_folder(const stdfs::path& dir) {
  if (auto r = fs::sync_directory(dir); !r) return fail(std::error_code(r.error().os_error, std::generic_category()));
  return {};
}

// Makes `dir` with its missing parents, and flushes the parent of each one
// made: a folder's name is on the disk before any row can name what it holds.
// From `dir` up to `base` every level's parent is flushed, made now or not:
// a run killed between a folder's making and its parent's flush left one
// that exists but whose name may still be only in the page cache.
Result<void, InstallError> make_folders_durably(const stdfs::path& dir, const stdfs::path& base) {
  std::vector<stdfs::path> levels;
  bool within = std::mismatch(base.begin(), base.end(), dir.begin(), dir.end()).first == base.end();
  for (stdfs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (!within && exists_no_follow(p)) break;
    levels.push_back(p);
    if (p == base) within = false;
  }
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(InstallError::io(dir, "mkdir", ec));
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const stdfs::path parent = it->has_parent_path() ? it->parent_path() : stdfs::path(".");
    if (auto r = sync_folder(parent); !r) return fail(InstallError::io(parent, "sync", r.error()));
  }
  return {};
}

// The installed row whose envelope this is, when there is one.
std::optional<InstalledBundle> row_of_envelope(Installer& in, const records::SignedEnvelope& envelope) {
  auto caps = signed_payload::parse_asset_bundle_capabilities(envelope);
  if (!caps) return std::nullopt;
  auto row = in.manifest_store->get_installed_bundle(caps->bundle_id);
  if (!row || !*row || (*row)->envelope_nonce != envelope.nonce || (*row)->kind != envelope.kind) return std::nullopt;
  return std::move(**row);
}

Result<stdfs::path, InstallError> kind_root(const stdfs::path& root, BundleKind kind) {
  switch (kind) {
    case BundleKind::node_script: return root / "scripts";
    case BundleKind::asset_bundle: return root / "static-sites";
    case BundleKind::llm_model_bundle: return root / "llm-models";
    case BundleKind::llm_command: break;
  }
  return fail(InstallError::unsupported_kind(kind));
}

}  // namespace

Result<stdfs::path, InstallError> bundle_install_dir(const stdfs::path& bundles_root, std::string_view id,
                                                     BundleKind kind) {
  // One plain folder name, and never one that is another bundle's backup or
  // set-aside folder. NUL would end the path early on Linux.
  const bool refused = id.empty() || id == "." || id.find_first_of(std::string_view("/\\:\0", 4)) != id.npos ||
                       id.find("..") != id.npos || id.ends_with(kBackupSuffix) || id.ends_with(kBrokenSuffix);
  if (refused) return fail(InstallError::path_traversal(std::string(id)));
  stdfs::path root = QUELVO_TRY(kind_root(bundles_root, kind));
  return root / std::string(id);
}

Result<void, std::error_code> copy_bundle_tree(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(from, ec), end;
  if (ec) return fail(ec);
  stdfs::path last_parent;
  // Every folder the copy wrote into, flushed once its files are.
  std::vector<stdfs::path> folders{to};
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ec);
    const stdfs::path rel = it->path().lexically_relative(from);
    const stdfs::path target = to / rel;
    const stdfs::file_type type = it->symlink_status(ec).type();
    if (ec) return fail(ec);
    if (type == stdfs::file_type::directory) {
      stdfs::create_directories(target, ec);
      if (ec) return fail(ec);
      folders.push_back(target);
    } else if (type == stdfs::file_type::regular) {
      // Siblings share a parent: one check per folder, not per file.
      if (target.parent_path() != last_parent) {
        stdfs::create_directories(target.parent_path(), ec);
        if (ec) return fail(ec);
        last_parent = target.parent_path();
      }
      QUELVO_TRY_VOID(copy_regular_file(it->path(), target));
    }
  }
  if (ec) return fail(ec);
  for (const stdfs::path& folder : folders) QUELVO_TRY_VOID(sync_folder(folder));
  return {};
}

Result<std::string, InstallError> hash_bundle_content(const stdfs::path& content_dir) {
  struct Entry {
    std::string rel;
    stdfs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  auto walk_failed = [&](const std::error_code& e) {
    return InstallError::layout("folder walk failed for " + content_dir.native() + ": " + e.message());
  };
  stdfs::recursive_directory_iterator it(content_dir, ec), end;
  if (ec) return fail(walk_failed(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(walk_failed(ec));
    const stdfs::file_type type = it->symlink_status(ec).type();
    if (ec) return fail(walk_failed(ec));
    if (type == stdfs::file_type::symlink)
      return fail(InstallError::layout("symlinks not allowed in bundle content: " + it->path().native()));
    if (type == stdfs::file_type::directory) continue;
    // A FIFO or socket would block the read below, and the copy skips them
    // anyway, so they are refused rather than hashed.
    if (type != stdfs::file_type::regular)
      return fail(InstallError::layout("unsupported file type in bundle content: " + it->path().native()));
    const stdfs::path rel = it->path().lexically_relative(content_dir);
    // Only a component that is exactly ".." climbs out: "..data" and "..." are names.
    bool escapes = rel.empty();
    for (const auto& part : rel)
      if (part == "..") escapes = true;
    if (escapes) return fail(InstallError::path_traversal(it->path().native()));
    std::string text = records::utf8_lossy(rel.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    entries.push_back({std::move(text), it->path()});
  }
  if (ec) return fail(walk_failed(ec));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });

  crypto::Sha256 sha;
  std::vector<std::uint8_t> buf(kChunk);
  for (const Entry& e : entries) {
    Fd fd{::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (fd.fd < 0) return fail(InstallError::io(e.path, "open", last_error()));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail(InstallError::io(e.path, "stat", last_error()));
    const std::string head = "path:" + e.rel + "\nsize:" + std::to_string(st.st_size) + "\n";
    sha.update(crypto::bytes_of(head));
    for (;;) {
      const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(InstallError::io(e.path, "read", last_error()));
      }
      sha.update({buf.data(), static_cast<std::size_t>(n)});
    }
    sha.update(crypto::bytes_of("\n"));
  }
  const crypto::Sha256Digest d = sha.finish();
  return hex::encode(d);
}

Result<InstalledBundle, InstallError> install_bundle(Installer& in, const StagedBundle& staged) {
  // 1. The source found the content unusable.
  if (staged.layout_error) return fail(InstallError::layout(*staged.layout_error));

  // 2. Verify. The nonce is only looked up here: it is recorded with the
  //    row (step 14), so an install that never reaches its row leaves the
  //    envelope installable, and a retry of the same bundle is no replay.
  const records::SignedEnvelope& envelope = staged.envelope;
  if (auto r = signed_payload::check_envelope(envelope, in.verification_key, *in.clock); !r)
    return fail(InstallError::signature(r.error().text()));
  auto seen = in.replay_log->seen(envelope.nonce);
  if (!seen) return fail(InstallError::signature(seen.error().text()));
  // Where the log is a database of its own, the rows' nonces are beside the rows.
  if (!*seen) *seen = QUELVO_TRY(in.manifest_store->nonce_recorded(envelope.nonce));
  // The envelope of the installed row, sent again (its answer was lost):
  // it is installed. Only a folder out of step with that row is laid again.
  bool again_for_its_row = false;
  if (*seen) {
    auto row = row_of_envelope(in, envelope);
    if (!row) return fail(InstallError::signature(signed_payload::EnvelopeError::replay().text()));
    if (!installed_folder_mismatch(row->installed_path, *row)) {
      log::info(kTarget, "asset-sync: '{}' is installed with this envelope already (nonce {}); answered as installed",
                row->id, envelope.nonce);
      return std::move(*row);
    }
    again_for_its_row = true;
  }

  // 3. Never installed.
  if (envelope.kind == BundleKind::llm_command) return fail(InstallError::unsupported_kind(envelope.kind));

  // 4. Hashes, without the prefix and regardless of letter case.
  const std::string expected = strip_sha_prefix(envelope.payload_hash);
  const std::string actual = strip_sha_prefix(staged.content_hash);
  if (!equal_ignoring_ascii_case(expected, actual))
    return fail(InstallError::payload_hash_mismatch(envelope.payload_hash, staged.content_hash));

  // 5. The grant.
  auto caps = signed_payload::parse_asset_bundle_capabilities(envelope);
  if (!caps)
    return fail(InstallError::bad_capabilities(std::string(records::wire_name(envelope.kind)), caps.error().text()));

  // 6. Destination.
  const stdfs::path dest = QUELVO_TRY(bundle_install_dir(in.bundles_root, caps->bundle_id, envelope.kind));

  // 7. A clean staging folder of our own.
  std::error_code ec;
  const stdfs::path staging_root = in.bundles_root / std::string(kStagingDir);
  // The first install may make the bundles root here.
  QUELVO_TRY_VOID(make_folders_durably(staging_root, in.bundles_root));
  const stdfs::path staging = staging_root / caps->bundle_id;
  if (exists_no_follow(staging)) QUELVO_TRY_VOID(remove_tree(staging));
  // On a full disk a half-made staging folder only holds the space others need.
  auto staging_failed = [&staging](InstallError e) {
    if (e.kind == InstallError::Kind::io && quelvo::fs::is_disk_full(e.os_error)) {
      std::error_code rm;
      stdfs::remove_all(staging, rm);
    }
    return fail(std::move(e));
  };
  const stdfs::path staged_content = staging / std::string(bundle_spec::kContentDir);
  stdfs::create_directories(staged_content, ec);
  if (ec) return staging_failed(InstallError::io(staged_content, "mkdir", ec));

  // 8. Content.
  if (auto r = copy_bundle_tree(staged.content_dir, staged_content); !r)
    return staging_failed(InstallError::io(staged.content_dir, "copy", r.error()));

  // 9. The record.
  InstalledBundle b;
  b.id = caps->bundle_id;
  b.kind = envelope.kind;
  b.version = caps->version;
  b.payload_hash = "sha256:" + actual;
  b.installed_path = dest;
  b.envelope_nonce = envelope.nonce;
  b.capabilities_json = records::write_dynamic(envelope.capabilities);
  b.installed_at = records::Timestamp::from_time_point(in.clock->now());
  b.auto_start = caps->auto_start.value_or(false);
  b.schedule = caps->schedule;
  b.serve_path = caps->serve_path;
  b.public_hostname = caps->public_hostname;

  // 10, 11. manifest.json and envelope.json beside the content.
  auto manifest = records::write_installed_bundle(b, 2);
  if (!manifest) return fail(InstallError::json(manifest.error()));
  if (auto r = write_file(staging / std::string(kManifestFile), *manifest); !r) return staging_failed(r.error());
  if (auto r = write_file(staging / std::string(bundle_spec::kEnvelopeFile), records::write_signed_envelope(envelope, 2));
      !r)
    return staging_failed(r.error());
  if (auto r = sync_folder(staging); !r) return staging_failed(InstallError::io(staging, "sync", r.error()));

  // 12. The kind root.
  if (auto r = make_folders_durably(dest.parent_path(), in.bundles_root); !r) return staging_failed(std::move(r).error());

  // 13. Swap, keeping the previous version as the backup. The backup before
  //     it is only held aside (as .staging/<id>.backup, a name no bundle id
  //     can have) until the row is written, so a failed row can undo all.
  const stdfs::path backup = with_suffix(dest, kBackupSuffix);
  const stdfs::path held = with_suffix(staging, kBackupSuffix);
  const bool had_previous = exists_no_follow(dest);
  bool holding = false;
  auto drop_held = [&] {
    if (holding) stdfs::remove_all(held, ec);
  };
  if (!had_previous) {
    QUELVO_TRY_VOID(rename_path(staging, dest));
  } else {
    if (exists_no_follow(backup)) {
      if (exists_no_follow(held)) QUELVO_TRY_VOID(remove_tree(held));
      QUELVO_TRY_VOID(rename_path(backup, held));
      holding = true;
    }
    if (auto r = rename_path(dest, backup); !r) {
      if (holding) stdfs::rename(held, backup, ec);
      return fail(std::move(r).error());
    }
    if (auto r = rename_path(staging, dest); !r) {
      // Best effort; the first error is the answer.
      stdfs::rename(backup, dest, ec);
      if (holding && !ec) stdfs::rename(held, backup, ec);
      return fail(std::move(r).error());
    }
  }

  // 14. The row, once the swap is on the disk too. Without it the new
  //     folder would run under the previous version's row, so the swap is
  //     undone: the new folder back to staging, the previous version and
  //     its backup back under their names.
  auto undo_swap = [&] {
    stdfs::rename(dest, staging, ec);
    if (had_previous && !ec) {
      stdfs::rename(backup, dest, ec);
      if (holding && !ec) stdfs::rename(held, backup, ec);
    }
  };
  if (auto r = sync_folder(dest.parent_path()); !r) {
    undo_swap();
    return fail(InstallError::io(dest.parent_path(), "sync", r.error()));
  }
  auto committed = again_for_its_row ? in.manifest_store->upsert_installed_bundle(b)
                                     : in.manifest_store->commit_installed_bundle(b, envelope.expires_at, *in.clock);
  if (!committed) {
    undo_swap();
    return fail(std::move(committed).error());
  }
  drop_held();
  return b;
}

Result<std::optional<InstalledBundle>, InstallError> rollback_to_backup(Installer& in, BundleKind kind,
                                                                       std::string_view bundle_id) {
  using Answer = std::optional<InstalledBundle>;
  // 1. Is there a backup?
  const stdfs::path dest = QUELVO_TRY(bundle_install_dir(in.bundles_root, bundle_id, kind));
  const stdfs::path backup = with_suffix(dest, kBackupSuffix);
  std::error_code ec;
  if (stdfs::symlink_status(backup, ec).type() != stdfs::file_type::directory) return Answer();

  // 2. Its record.
  auto text = fs::read_file(backup / std::string(kManifestFile));
  if (!text) return fail(InstallError::io(text.error().message, text.error().os_error));
  auto record = records::read_installed_bundle(*text);
  if (!record) return fail(InstallError::json(record.error().text()));

  // 3, 4. Set the current version aside.
  const stdfs::path broken = with_suffix(dest, kBrokenSuffix);
  stdfs::remove_all(broken, ec);
  if (exists_no_follow(dest)) QUELVO_TRY_VOID(rename_path(dest, broken));

  // 5. The backup takes its place.
  if (auto r = rename_path(backup, dest); !r) {
    if (exists_no_follow(broken)) stdfs::rename(broken, dest, ec);
    return fail(std::move(r).error());
  }

  // 6, 7. The row first, so a failure can still put both folders back;
  //       the renames on the disk before it.
  auto put_back = [&] {
    stdfs::rename(dest, backup, ec);
    if (!ec && exists_no_follow(broken)) stdfs::rename(broken, dest, ec);
  };
  if (auto r = sync_folder(dest.parent_path()); !r) {
    put_back();
    return fail(InstallError::io(dest.parent_path(), "sync", r.error()));
  }
  if (auto r = in.manifest_store->upsert_installed_bundle(*record); !r) {
    put_back();
    return fail(std::move(r).error());
  }
  stdfs::remove_all(broken, ec);
  QUELVO_TRY_VOID(in.manifest_store->clear_bundle_crashes(record->id));
  return Answer(std::move(*record));
}

std::optional<std::string> installed_folder_mismatch(const stdfs::path& folder, const InstalledBundle& row) {
  auto manifest_text = fs::read_file(folder / std::string(kManifestFile));
  if (!manifest_text) return "its manifest.json cannot be read: " + manifest_text.error().message;
  auto manifest = records::read_installed_bundle(*manifest_text);
  if (!manifest) return "its manifest.json does not read: " + manifest.error().text();
  if (manifest->envelope_nonce != row.envelope_nonce)
    return "its manifest.json is the deploy of nonce " + manifest->envelope_nonce + ", the row's is " +
           row.envelope_nonce;
  if (manifest->id != row.id || manifest->kind != row.kind || manifest->version != row.version ||
      manifest->payload_hash != row.payload_hash || manifest->capabilities_json != row.capabilities_json)
    return std::string("its manifest.json grants other than the row");
  auto envelope_text = fs::read_file(folder / std::string(bundle_spec::kEnvelopeFile));
  if (!envelope_text) return "its envelope.json cannot be read: " + envelope_text.error().message;
  auto envelope = records::read_signed_envelope(*envelope_text);
  if (!envelope) return "its envelope.json does not read: " + envelope.error().text();
  if (envelope->nonce != row.envelope_nonce || envelope->kind != row.kind)
    return "its envelope.json is the deploy of nonce " + envelope->nonce + ", the row's is " + row.envelope_nonce;
  return std::nullopt;
}

namespace {

bool is_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() == stdfs::file_type::directory;
}

// Takes `p` out of use in one rename, into <bundles_root>/.removing, and
// removes it there; whatever a kill leaves there goes at the next start. A
// folder on another file system (an older layout's path) is removed in place.
Result<void, InstallError> set_aside_and_remove(const stdfs::path& bundles_root, const stdfs::path& p) {
  const stdfs::path aside_root = bundles_root / std::string(kRemovingDir);
  QUELVO_TRY_VOID(make_folders_durably(aside_root, bundles_root));
  const stdfs::path aside = aside_root / p.filename();
  if (exists_no_follow(aside)) QUELVO_TRY_VOID(remove_tree(aside));
  std::error_code ec;
  stdfs::rename(p, aside, ec);
  if (ec == std::errc::cross_device_link) return remove_tree(p);
  if (ec) return fail(InstallError::io("rename " + p.native() + " to " + aside.native() + ": " + ec.message(), ec.value()));
  if (auto r = sync_folder(p.parent_path()); !r) return fail(InstallError::io(p.parent_path(), "sync", r.error()));
  return remove_tree(aside);
}

// Puts the row's version back in place from where a cut-short install (the
// backup) or rollback (the set-aside folder) left it; false when neither is it.
Result<bool, InstallError> restore_row_version(const stdfs::path& bundles_root, const stdfs::path& dest,
                                               const InstalledBundle& row) {
  const stdfs::path backup = with_suffix(dest, kBackupSuffix);
  const stdfs::path broken = with_suffix(dest, kBrokenSuffix);
  if (is_folder(backup) && !installed_folder_mismatch(backup, row)) {
    // The new version never got its row: it goes, and the backup before it,
    // held aside by that install, is the backup again.
    if (exists_no_follow(dest)) QUELVO_TRY_VOID(set_aside_and_remove(bundles_root, dest));
    QUELVO_TRY_VOID(rename_path(backup, dest));
    const stdfs::path held = with_suffix(bundles_root / std::string(kStagingDir) / row.id, kBackupSuffix);
    if (is_folder(held)) QUELVO_TRY_VOID(rename_path(held, backup));
  } else if (is_folder(broken) && !installed_folder_mismatch(broken, row)) {
    // The rollback never got its row: the version it took from the backup goes back there.
    if (exists_no_follow(dest)) {
      if (exists_no_follow(backup)) QUELVO_TRY_VOID(set_aside_and_remove(bundles_root, dest));
      else QUELVO_TRY_VOID(rename_path(dest, backup));
    }
    QUELVO_TRY_VOID(rename_path(broken, dest));
  } else {
    return false;
  }
  if (auto r = sync_folder(dest.parent_path()); !r) return fail(InstallError::io(dest.parent_path(), "sync", r.error()));
  return true;
}

}  // namespace

std::vector<UnsettledBundle> settle_installed_folders(const stdfs::path& bundles_root, ManifestStore& store) {
  std::vector<UnsettledBundle> unsettled;
  std::error_code ec;
  const stdfs::path aside_root = bundles_root / std::string(kRemovingDir);
  if (is_folder(aside_root)) {
    for (const auto& e : stdfs::directory_iterator(aside_root, ec)) {
      if (auto r = remove_tree(e.path()); !r)
        log::warn(kTarget, "asset-sync: could not remove {}, left by a removal cut short: {}", e.path().string(),
                  r.error().text());
      else
        log::info(kTarget, "asset-sync: removed {}, left by a removal cut short", e.path().string());
    }
  }
  auto rows = store.list_installed_bundles();
  if (!rows) {
    log::warn(kTarget, "asset-sync: installed folders not checked against their rows: {}", rows.error().text());
    return unsettled;
  }
  std::set<stdfs::path> named;
  for (const InstalledBundle& row : *rows) {
    auto dest = bundle_install_dir(bundles_root, row.id, row.kind);
    if (!dest) continue;
    named.insert(*dest);
    // A row of an older layout names a folder elsewhere; the sweep checks that one before it runs it.
    if (row.installed_path != *dest) continue;
    auto why = installed_folder_mismatch(*dest, row);
    if (!why) {
      // Cut short while the backup before it was held aside: it is the
      // backup again, or it goes when the install got its row.
      const stdfs::path held = with_suffix(bundles_root / std::string(kStagingDir) / row.id, kBackupSuffix);
      const stdfs::path backup = with_suffix(*dest, kBackupSuffix);
      if (is_folder(held)) {
        auto r = exists_no_follow(backup) ? remove_tree(held) : rename_path(held, backup);
        if (!r) log::warn(kTarget, "asset-sync: {} left by an install cut short: {}", held.string(), r.error().text());
      }
      continue;
    }
    auto restored = restore_row_version(bundles_root, *dest, row);
    if (restored && *restored) {
      log::warn(kTarget, "asset-sync: '{}' was cut short before its row ({}); version {} of its row is back in place",
                row.id, *why, row.version);
      continue;
    }
    std::string reason = *why;
    if (!restored) reason += "; restoring its row's version failed: " + restored.error().text();
    log::warn(kTarget, "asset-sync: '{}' does not match its installed row and will not be started: {}", row.id, reason);
    unsettled.push_back({row.id, std::move(reason)});
  }
  // What no row names: a first install cut short before its row, or the
  // backup of a bundle removed since (it would come back by a rollback).
  for (BundleKind kind : {BundleKind::node_script, BundleKind::asset_bundle, BundleKind::llm_model_bundle}) {
    const stdfs::path root = *kind_root(bundles_root, kind);
    if (!is_folder(root)) continue;
    std::vector<stdfs::path> orphans;
    for (const auto& e : stdfs::directory_iterator(root, ec)) {
      std::string name = e.path().filename().native();
      if (name.starts_with(".") || !is_folder(e.path())) continue;
      for (std::string_view suffix : {kBackupSuffix, kBrokenSuffix})
        if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
      if (!named.contains(root / name)) orphans.push_back(e.path());
    }
    for (const stdfs::path& p : orphans) {
      if (auto r = set_aside_and_remove(bundles_root, p); !r)
        log::warn(kTarget, "asset-sync: could not remove {}, which no installed row names: {}", p.string(),
                  r.error().text());
      else
        log::info(kTarget, "asset-sync: removed {}, which no installed row names", p.string());
    }
  }
  return unsettled;
}

Result<bool, InstallError> remove_installed_bundle(const stdfs::path& bundles_root, ManifestStore& store,
                                                   std::string_view bundle_id) {
  auto row = QUELVO_TRY(store.get_installed_bundle(bundle_id));
  if (!row) return false;
  // The row first: from here nothing runs it, whatever of its folder is left.
  const bool deleted = QUELVO_TRY(store.delete_installed_bundle(bundle_id));
  for (const stdfs::path& p : {row->installed_path, with_suffix(row->installed_path, kBackupSuffix)})
    if (exists_no_follow(p)) QUELVO_TRY_VOID(set_aside_and_remove(bundles_root, p));
  return deleted;
}

}  // namespace quelvo::asset_sync
