/*
 * Keeps a JSON object of settings in memory and writes changes through to one file. A change locks
 * the mutex, copies the old object, edits data_ and ends in save_or_undo, which puts the copy back
 * if the write fails, so memory and file do not drift apart. Reads take the same mutex and return
 * copies, which stay valid after it is released. save_or_undo and save_locked take no lock
 * themselves and must be called with it held.
 */
#include "quelvo/shell/store.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>

#include <algorithm>

namespace quelvo::shell {

namespace {
// A missing or unreadable file gives an empty object without a log entry; text that does not
// parse, or parses to something like a list, gives one with a warning.
json::Value load_object(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return json::Value::object();
  auto text = fs::read_file(path);
  if (!text) return json::Value::object();
  auto v = json::parse(*text);
  if (!v || !v->is_object()) {
    log::warn("quelvo::shell::store", "settings store {} is not a JSON object; starting empty", path.string());
    return json::Value::object();
  }
  v->drop_repeats();
  return std::move(*v);
}
}  // namespace

SettingsStore::SettingsStore(std::filesystem::path path) : path_(std::move(path)), data_(load_object(path_)) {}

std::optional<json::Value> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  if (const json::Value* v = data_.find(key)) return *v;
  return std::nullopt;
}

Result<void, std::string> SettingsStore::set(std::string key, json::Value value) {
  std::vector<std::pair<std::string, json::Value>> one;
  one.emplace_back(std::move(key), std::move(value));
  // The lock is left to set_many, so none is taken here.
  return set_many(std::move(one));
}

Result<void, std::string> SettingsStore::set_many(std::vector<std::pair<std::string, json::Value>> entries,
                                                  const std::vector<std::string>& removed) {
  std::lock_guard lock(mu_);
  json::Value before = data_;
  for (auto& [key, value] : entries) data_.set(std::move(key), std::move(value));
  // Removals come after the entries, so a key in both ends up gone: setting "a" to 1 with "a" in
  // removed leaves no "a". Both steps share one save.
  if (!removed.empty())
    std::erase_if(data_.members(), [&](const json::Member& m) { return std::ranges::find(removed, m.key) != removed.end(); });
  return save_or_undo(std::move(before));
}

Result<bool, std::string> SettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  json::Value old = data_;
  auto& m = data_.members();
  auto before = m.size();
  std::erase_if(m, [&](const json::Member& x) { return x.key == key; });
  // Nothing changed, so the file is not written and false comes back as a success.
  if (m.size() == before) return false;
  QUELVO_TRY_VOID(save_or_undo(std::move(old)));
  return true;
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& m : data_.members()) out.push_back(m.key);
  return out;
}

std::vector<std::pair<std::string, json::Value>> SettingsStore::entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& m : data_.members()) out.emplace_back(m.key, m.value);
  return out;
}

Result<void, std::string> SettingsStore::clear() {
  std::lock_guard lock(mu_);
  json::Value before = std::exchange(data_, json::Value::object());
  return save_or_undo(std::move(before));
}

Result<void, std::string> SettingsStore::reload() {
  std::lock_guard lock(mu_);
  // Replaces memory without saving, so a missing file leaves the store empty and the call still
  // succeeds.
  data_ = load_object(path_);
  return {};
}

Result<void, std::string> SettingsStore::save() const {
  std::lock_guard lock(mu_);
  return save_locked();
}

Result<void, std::string> SettingsStore::save_or_undo(json::Value before) {
  auto saved = save_locked();
  if (!saved) data_ = std::move(before);  // what is kept is what the file holds
  return saved;
}

Result<void, std::string> SettingsStore::save_locked() const {
  auto failed = [this](const fs::FileError& e) -> Result<void, std::string> {
    // A full disk is told apart so that callers can compare against one fixed text; the detailed
    // message then goes to the log only.
    if (!fs::is_disk_full(e.os_error)) return fail(e.message);
    log::warn("quelvo::shell::store", "settings store {} not written, {}: {}", path_.string(), fs::kDiskFullText, e.message);
    return fail(std::string(kNotSavedDiskFull));
  };
  // The folder may not exist before the first save. Modes 0700 and 0600 keep the folder and the
  // file to the owner.
  auto dir = fs::ensure_directory(path_.parent_path(), 0700);
  if (!dir) return failed(dir.error());
  fs::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = fs::write_atomic(path_, json::write(data_), options);
  if (!written) return failed(written.error());
  return {};
}

}  // namespace quelvo::shell
