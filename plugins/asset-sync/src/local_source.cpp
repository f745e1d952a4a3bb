// The local staging folder as a bundle source.

#include <ctime>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/atomic_file.h"
#include "quelvo/bundle_spec/layout.h"
#include "quelvo/records/json_io.h"

namespace quelvo::asset_sync {
namespace {

namespace stdfs = std::filesystem;

// %Y%m%dT%H%M%S in UTC.
std::string stamp(Clock::WallTime t) {
  // to_time_t takes only the system clock's own duration, so a WallTime of any other resolution is
  // cast to it first.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  // gmtime_r fills this local struct, so concurrent callers share no static buffer. The text then
  // reads like 20250301T100000.
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

}  // namespace

// quarantine_dir_ is built from the member staging_dir_, because the parameter has been moved from
// by then. This needs staging_dir_ to be declared first in the class.
LocalBundleSource::LocalBundleSource(stdfs::path staging, Clock& clock)
    : staging_dir_(std::move(staging)), quarantine_dir_(staging_dir_ / std::string(kQuarantineDir)), clock_(clock) {}

Result<std::shared_ptr<LocalBundleSource>, InstallError> LocalBundleSource::create(stdfs::path staging_dir,
                                                                                   Clock& clock) {
  std::shared_ptr<LocalBundleSource> s(new LocalBundleSource(std::move(staging_dir), clock));
  std::error_code ec;
  // Folders that already exist are not an error, so create can run again on the same staging
  // folder.
  for (const stdfs::path& dir : {s->staging_dir_, s->quarantine_dir_}) {
    stdfs::create_directories(dir, ec);
    if (ec) return fail(InstallError::io(dir, "mkdir", ec));
  }
  return s;
}

// One lock hold both checks and claims, so two passes never hand out the
// same bundle.
bool LocalBundleSource::claim(const std::string& id) {
  std::lock_guard lock(mu_);
  // insert reports false when the id is already in the set, which means another pass holds it.
  return in_flight_.insert(id).second;
}

void LocalBundleSource::release(const std::string& id) {
  std::lock_guard lock(mu_);
  in_flight_.erase(id);
}

// Lists the folder afresh on every call and returns the first complete bundle nobody has claimed,
// or an empty optional when there is none. The name stays claimed until ack or nack releases it,
// so the caller must finish with one of them.
Result<std::optional<StagedBundle>, InstallError> LocalBundleSource::poll_pending() {
  std::error_code ec;
  stdfs::directory_iterator it(staging_dir_, ec), end;
  if (ec) return fail(InstallError::io(staging_dir_, "list", ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(InstallError::io(staging_dir_, "list", ec));
    const std::string name = it->path().filename().native();
    // A link to a folder is not a staged bundle.
    if (name.empty() || name.front() == '.') continue;
    if (it->symlink_status(ec).type() != stdfs::file_type::directory) continue;
    const stdfs::path envelope_file = it->path() / std::string(bundle_spec::kEnvelopeFile);
    const stdfs::path content = it->path() / std::string(bundle_spec::kContentDir);
    if (stdfs::symlink_status(envelope_file, ec).type() == stdfs::file_type::not_found) continue;
    if (stdfs::symlink_status(content, ec).type() != stdfs::file_type::directory) continue;
    // Claiming comes after the cheap checks, so a skipped folder is never left claimed, and before
    // the hashing, so only one pass does that work.
    if (!claim(name)) continue;

    // The lambda brings every failure back to one place, where the claim is released.
    auto claimed = [&]() -> Result<StagedBundle, InstallError> {
      auto text = fs::read_file(envelope_file);
      if (!text) return fail(InstallError::io(text.error().message, text.error().os_error));
      auto envelope = records::read_signed_envelope(*text);
      if (!envelope) return fail(InstallError::json(envelope.error().text()));
      StagedBundle b;
      b.envelope = std::move(*envelope);
      b.content_dir = content;
      b.bundle_id = name;
      auto hash = hash_bundle_content(content);
      if (hash) {
        b.content_hash = "sha256:" + *hash;
      } else if (hash.error().kind == InstallError::Kind::layout) {
        // A layout fault is not a failed poll: the bundle is handed out with layout_error set and
        // no content hash, so the caller can deal with that bundle alone.
        b.layout_error = hash.error().detail;
      } else if (hash.error().kind == InstallError::Kind::path_traversal) {
        // A bad entry fails its own bundle; the drain goes on to the next.
        b.layout_error = hash.error().text();
      } else {
        return fail(std::move(hash).error());
      }
      return b;
    }();
    if (!claimed) {
      // Without this the name would stay in in_flight_ and later polls would pass over the folder
      // silently.
      release(name);
      return fail(std::move(claimed).error());
    }
    return std::optional<StagedBundle>(std::move(*claimed));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // shows up only here.
  if (ec) return fail(InstallError::io(staging_dir_, "list", ec));
  return std::optional<StagedBundle>();
}

// A folder that is already gone counts as done. Removal comes before the release, since otherwise
// another pass could claim a folder that is being deleted.
Result<void, InstallError> LocalBundleSource::ack(std::string_view staging_id) {
  const std::string id(staging_id);
  const stdfs::path dir = staging_dir_ / id;
  std::error_code ec;
  if (stdfs::symlink_status(dir, ec).type() != stdfs::file_type::not_found) {
    stdfs::remove_all(dir, ec);
    if (ec) return fail(InstallError::io(dir, "remove", ec));
  }
  release(id);
  return {};
}

Result<void, InstallError> LocalBundleSource::nack(std::string_view staging_id, std::string_view reason) {
  const std::string id(staging_id);
  const stdfs::path dir = staging_dir_ / id;
  std::error_code ec;
  // With nothing left to move, no reason file is written and only the claim is dropped.
  if (stdfs::symlink_status(dir, ec).type() == stdfs::file_type::not_found) {
    release(id);
    return {};
  }
  const std::string name = id + "-" + stamp(clock_.now());
  const stdfs::path target = quarantine_dir_ / name;
  // The quarantine lies under the staging folder, so one rename takes the whole bundle out of the
  // listing without copying it.
  stdfs::rename(dir, target, ec);
  if (ec)
    return fail(
        InstallError::io("rename " + dir.native() + " to " + target.native() + ": " + ec.message(), ec.value()));
  // The suffix is appended to the full name, so an id with a dot stays whole: a.b gives
  // a.b-20250301T100000.reason.txt.
  const stdfs::path reason_file = quarantine_dir_ / (name + std::string(kReasonSuffix));
  if (auto w = fs::write_synced(reason_file, reason); !w)
    return fail(InstallError::io(w.error().message, w.error().os_error));
  release(id);
  return {};
}

}  // namespace quelvo::asset_sync
