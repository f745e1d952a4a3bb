// What the models folder holds and what a run would still fetch. Unreadable
// parts count as empty; only reclaim_dir changes anything.
#include <sys/stat.h>

#include <map>
#include <system_error>

#include "commands/model_weights.h"
#include "lib/shell_state.h"
#include "quelvo/base/utf8.h"

namespace quelvo::app::commands {

namespace stdfs = std::filesystem;
using model_fetch::ModelFetchError;

std::uint64_t dir_size(const stdfs::path& dir) {
  std::uint64_t total = 0;
  state::dir_size_bytes(dir, total);
  return total;
}

std::uint64_t models_bytes_on_disk(const stdfs::path& models_dir) { return dir_size(models_dir); }

// A failed stat, which is the normal case when nothing was fetched yet, gives 0 and so means a
// download from the first byte.
std::uint64_t model_partial_len(const stdfs::path& models_dir, const model_fetch::ModelEntry& entry) {
  struct stat st {};
  if (::stat(model_fetch::model_partial_path(models_dir, entry).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

records::DownloadPlan model_plan(const stdfs::path& models_dir, const model_fetch::ModelManifest& manifest) {
  std::vector<records::PlanItem> items;
  for (const auto& e : manifest.models) {
    records::PlanItem item;
    item.model_id = e.model_id;
    item.label = e.label.value_or(e.model_id);
    item.repo = e.repo;
    item.size_bytes = e.size_bytes;
    item.installed = model_fetch::model_file_installed(models_dir, e);
    // Capped at the entry's size so that an overlong partial file can't claim more than the model
    // needs. With 120 of 300 bytes present, 120 are resumable and 180 remain; an installed model
    // reports 0 even if a partial file lies beside it.
    item.resumable_bytes = item.installed ? 0 : std::min(model_partial_len(models_dir, e), e.size_bytes);
    items.push_back(std::move(item));
  }
  return records::make_download_plan(std::move(items), dir_size(models_dir));
}

std::vector<records::ModelUsage> model_usage(const stdfs::path& models_dir) {
  std::map<std::string, records::ModelUsage> found;
  std::error_code ec;
  stdfs::directory_iterator it(models_dir, ec);
  // A folder that doesn't exist yet also ends here, as an empty list.
  if (ec) return {};
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Partial downloads live in this folder, so it isn't a model; its bytes still count in the
    // size of the whole models folder.
    if (name == ".incoming") continue;
    std::error_code sec;
    if (!stdfs::is_directory(it->path(), sec)) continue;  // links followed
    records::ModelUsage u;
    u.model_id = utf8::lossy(name);
    stdfs::directory_iterator revs(it->path(), sec);
    if (!sec) {
      for (; revs != stdfs::directory_iterator(); revs.increment(sec)) {
        if (sec) break;
        std::error_code rec;
        if (stdfs::is_directory(revs->path(), rec)) u.revisions.push_back(utf8::lossy(revs->path().filename().string()));
      }
    }
    // Directory order is unspecified, so sorting keeps the answer stable.
    std::sort(u.revisions.begin(), u.revisions.end());
    u.size_bytes = dir_size(it->path());
    // The map orders the result by model id. Should two folder names become the same id after the
    // lossy conversion, the later one replaces the earlier.
    found[u.model_id] = std::move(u);
  }
  std::vector<records::ModelUsage> out;
  for (auto& [_, u] : found) out.push_back(std::move(u));
  return out;
}

Result<std::uint64_t, ModelFetchError> reclaim_dir(const stdfs::path& dir) {
  // Measured first, because after the removal there is nothing left to count.
  const std::uint64_t bytes = dir_size(dir);
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link is removed too instead of
  // blocking the folder's creation.
  if (stdfs::exists(stdfs::symlink_status(dir, ec))) {
    stdfs::remove_all(dir, ec);
    if (ec) return fail(ModelFetchError::io(dir.string() + ": " + ec.message()));
  }
  stdfs::create_directories(dir, ec);
  if (ec) return fail(ModelFetchError::io(dir.string() + ": " + ec.message()));
  return bytes;
}

}  // namespace quelvo::app::commands
