#pragma once
// The settings store: one JSON object kept in memory and written atomically
// to its file (created 0600) after every change. A change whose write fails
// is undone in memory too, so the store never holds what its file does not.

#include <quelvo/base/json.h>
#include <quelvo/base/result.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelvo::shell {

// A change the disk has no room for is undone and answered with these words.
inline constexpr std::string_view kNotSavedDiskFull = "The disk is full: the setting was not saved.";

class SettingsStore {
 public:
  // Loads `path` when it exists; a file that is not a JSON object starts the
  // store empty (and is replaced at the next save) rather than failing.
  explicit SettingsStore(std::filesystem::path path);

  std::optional<json::Value> get(std::string_view key) const;
  Result<void, std::string> set(std::string key, json::Value value);
  // Sets every key of `entries` and removes every key of `removed` in one
  // save: all of it lands, or (the save failing) none.
  Result<void, std::string> set_many(std::vector<std::pair<std::string, json::Value>> entries,
                                     const std::vector<std::string>& removed = {});
  Result<bool, std::string> remove(std::string_view key);
  std::vector<std::string> keys() const;
  std::vector<std::pair<std::string, json::Value>> entries() const;
  Result<void, std::string> clear();
  Result<void, std::string> reload();
  Result<void, std::string> save() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Result<void, std::string> save_locked() const;
  Result<void, std::string> save_or_undo(json::Value before);
  std::filesystem::path path_;
  mutable std::mutex mu_;
  json::Value data_ = json::Value::object();  // guarded by mu_
};

}  // namespace quelvo::shell
