#pragma once
// The bundle session the web interface hands over after sign-in: the raw
// blob (persisted in bundle_session.json), the tombstoned workers whose blobs
// are refused (bundle_session_tombstones.json), and the host extras laid over
// the blob (device snapshot, model list, the holder's port and token). Every
// reader gets the effective blob; every change is announced to the page as
// `bundle_session_updated`. A worker change, or a blob that rescues a bearer
// about to expire, restarts the running node-manager bundles.

#include <quelvo/base/clock.h>
#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/store_holder/config.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::commands {

inline constexpr std::string_view kBundleSessionTarget = "quelvo_app_ui_lib::commands::bundle_session";
inline constexpr std::string_view kSessionUpdatedEvent = "bundle_session_updated";
inline constexpr std::size_t kMaxTombstones = 32;

// Three fields, each behind a lock of its own; an operation takes one of
// them at a time and never holds one across a wait.
class BundleSessionState {
 public:
  std::optional<std::string> blob() const;
  void set_blob(std::optional<std::string> blob);
  std::vector<std::string> tombstones() const;
  void set_tombstones(std::vector<std::string> list);
  json::Value extras() const;  // an object

  // Appends the ids not yet listed (empty ones skipped), keeps the newest 32;
  // answers the ids added.
  std::vector<std::string> add_tombstones(const std::vector<std::string>& ids);
  // Removes every entry equal to a given id; answers the ids that removed one.
  std::vector<std::string> remove_tombstones(const std::vector<std::string>& ids);
  // Lays `fields` (an object) into the extras, a later value replacing an earlier one.
  void merge_extras(const json::Value& fields);

  // Taken by set and clear around their store and file change, so the file
  // always ends holding what `blob` holds.
  std::mutex& persist_lock() { return persist_mu_; }
  // Taken by the two tombstone commands around their change and file write.
  std::mutex& tombstone_command_lock() { return tombstone_cmd_mu_; }

 private:
  mutable std::shared_mutex blob_mu_;
  std::optional<std::string> blob_;  // guarded by blob_mu_
  mutable std::shared_mutex tombstones_mu_;
  std::vector<std::string> tombstones_;  // guarded by tombstones_mu_
  mutable std::shared_mutex extras_mu_;
  json::Value extras_ = json::Value::object();  // guarded by extras_mu_
  std::mutex persist_mu_;
  std::mutex tombstone_cmd_mu_;
};

// Files of the data folder.
std::filesystem::path bundle_session_path();
std::filesystem::path bundle_session_tombstones_path();

// Writes `text` to the sibling whose extension is "tmp", then renames it
// over `path`; the folders are made (the last one 0700) and the file is 0600:
// the blob holds a bearer.
Result<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// The effective blob: the raw text itself without extras or when it is not a
// JSON object; else the object with the extras laid over it, written compact
// with its keys sorted.
std::string merge_session_extras(const std::string& raw, const json::Value& extras);

// Readers of a blob text; a text that is not a JSON object answers none.
std::optional<std::string> session_worker_id(std::string_view blob);     // trimmed, non-empty
std::optional<std::string> session_access_token(std::string_view blob);  // trimmed, non-empty
std::string session_source(std::string_view blob);                       // verbatim, else "unknown"
// The first 8 characters of `id`.
std::string short_worker_id(std::string_view id);
// short_worker_id of the blob's worker, or "none".
std::string worker_id_or_none(const std::optional<std::string>& blob);

// A bearer's `exp` claim: at least three segments, the second decoded as
// lenient URL-safe base64, `exp` a non-negative integer of 64 bits.
std::optional<std::uint64_t> session_exp(std::string_view token);

// Operations for other subsystems; each answers as "signed out" without the state.
std::optional<std::string> current_session_blob(App& app);
std::optional<std::string> raw_session_blob(App& app);
void store_session_blob(App& app, std::optional<std::string> blob);
json::Value session_extras(App& app);
void set_session_extras(App& app, const json::Value& fields);
bool set_extra_if_changed(App& app, const std::string& key, const json::Value& value);
// The effective blob's bearer and its worker id as stored (untrimmed; an
// empty text counts); none without a bearer.
std::optional<store_holder::SessionTokens> session_tokens(App& app);
std::optional<std::string> effective_session_access_token(App& app);

// The cleared-bearer slot: the bearer of the blob cleared last, usable while
// under 60 whole seconds old on `clock`'s monotonic time.
void remember_cleared_session(const Clock& clock, std::string bearer);
std::optional<std::string> recently_cleared_session(const Clock& clock);

// The boot step: loads the tombstones and the blob; a second call does nothing.
void rehydrate_bundle_session(App& app);

// The refusal text when the blob's worker is tombstoned, else none.
std::optional<std::string> reject_tombstoned_blob(const std::vector<std::string>& tombstones, std::string_view blob,
                                                  std::string_view source, std::string_view held_worker);

// Commands.
Result<void, std::string> bundle_session_set(App& app, const std::string& session_json);
void bundle_session_clear(App& app);
bool bundle_session_has(App& app);
Result<std::vector<std::string>, std::string> bundle_session_tombstone_worker(App& app,
                                                                              const std::optional<std::string>& worker_id);
Result<std::vector<std::string>, std::string> bundle_session_untombstone_worker(App& app, const std::string& worker_id);

// The five commands.
void bind_bundle_session(Dispatcher& d);

}  // namespace quelvo::app::commands
