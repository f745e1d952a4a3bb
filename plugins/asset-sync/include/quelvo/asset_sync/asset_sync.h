#pragma once
// Bundle delivery's installed bundles: the manifest store in tavro_runtime.db,
// the installer with its staging, backup and rollback, the bundle sources and
// the drain that installs what a source hands over.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "quelvo/base/clock.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/disk_space.h"
#include "quelvo/base/result.h"
#include "quelvo/records/bundles.h"
#include "quelvo/records/envelope.h"
#include "quelvo/signed_payload/pinned_key.h"
#include "quelvo/signed_payload/replay_log.h"

struct sqlite3;

namespace quelvo::asset_sync {

// The one error of bundle delivery; text() is what events, BUNDLE_FAILED and
// the logs carry.
struct InstallError {
  enum class Kind {
    io,                     // "io error: {detail}"
    layout,                 // "malformed bundle layout: {detail}"
    json,                   // "malformed JSON: {detail}"
    signature,              // "signature verification failed: {detail}"
    payload_hash_mismatch,  // "payload-hash mismatch: envelope says {detail}, actual {actual}"
    unsupported_kind,       // "unsupported envelope kind for install: {display name of bundle_kind}"
    bad_capabilities,       // "malformed capabilities for {detail}: {actual}"
    store,                  // "manifest store error: {detail}"
    path_traversal,         // "path traversal blocked for {detail}"
    already_installed,      // "bundle already installed: {detail}"
  };
  Kind kind = Kind::io;
  std::string detail;
  std::string actual;
  records::BundleKind bundle_kind = records::BundleKind::node_script;
  int os_error = 0;  // io: the errno, 0 when unknown

  std::string text() const;

  // A full disk is said in words after the system's text.
  static InstallError io(std::string text, int os_error = 0) {
    return {Kind::io, quelvo::fs::with_disk_full(std::move(text), os_error), {}, {}, os_error};
  }
  static InstallError io(const std::filesystem::path& path, std::string_view what, const std::error_code& ec);
  static InstallError layout(std::string text) { return {Kind::layout, std::move(text), {}, {}, 0}; }
  static InstallError json(std::string text) { return {Kind::json, std::move(text), {}, {}, 0}; }
  static InstallError signature(std::string text) { return {Kind::signature, std::move(text), {}, {}, 0}; }
  static InstallError payload_hash_mismatch(std::string expected, std::string actual) {
    return {Kind::payload_hash_mismatch, std::move(expected), std::move(actual), {}, 0};
  }
  static InstallError bad_capabilities(std::string kind_name, std::string text) {
    return {Kind::bad_capabilities, std::move(kind_name), std::move(text), {}, 0};
  }
  static InstallError store(std::string sqlite_text) { return {Kind::store, std::move(sqlite_text), {}, {}, 0}; }
  static InstallError path_traversal(std::string text) { return {Kind::path_traversal, std::move(text), {}, {}, 0}; }
  static InstallError unsupported_kind(records::BundleKind k) { return {Kind::unsupported_kind, {}, {}, k, 0}; }
};

// ------------------------------------------------------------ manifest store

// The tables asset_manifest and bundle_crash_history on one connection of
// their own, each operation one statement under the store's mutex. Every
// failure is InstallError::store with SQLite's message.
class ManifestStore {
 public:
  ~ManifestStore();
  ManifestStore(const ManifestStore&) = delete;
  ManifestStore& operator=(const ManifestStore&) = delete;

  Result<void, InstallError> upsert_installed_bundle(const records::InstalledBundle& b);
  // The row and its envelope's nonce in the replay log of the same database,
  // in one transaction: a nonce is spent exactly when its bundle's row is
  // written. A nonce recorded already fails as the installer's replay refusal.
  Result<void, InstallError> commit_installed_bundle(const records::InstalledBundle& b,
                                                     const records::Timestamp& nonce_expires_at, const Clock& clock);
  // Whether commit_installed_bundle recorded `nonce` in this database.
  Result<bool, InstallError> nonce_recorded(std::string_view nonce);
  Result<std::optional<records::InstalledBundle>, InstallError> get_installed_bundle(std::string_view id);
  // Newest first; rows of the same second list the one written last first.
  Result<std::vector<records::InstalledBundle>, InstallError> list_installed_bundles();
  // The same rows, kept between calls: listed again only when the store may
  // have changed since (a write through this store, a commit to the file by
  // any other connection, a close or reopen), so a caller that asks on every
  // request pays for a listing only after an install or a removal.
  Result<std::shared_ptr<const std::vector<records::InstalledBundle>>, InstallError> installed_bundles_unless_changed();
  Result<bool, InstallError> delete_installed_bundle(std::string_view id);
  Result<std::uint64_t, InstallError> set_autostart_remote_override(std::string_view id, std::optional<bool> value);
  Result<void, InstallError> record_bundle_crash(std::string_view id, std::int64_t occurred_at,
                                                 std::optional<std::int32_t> exit_code);
  // Rows at or after `since`.
  Result<std::uint32_t, InstallError> count_recent_crashes(std::string_view id, std::int64_t since);
  // Rows stamped after `now` (recorded while the clock was ahead) are moved to
  // `now`, so they count as crashes of now for one window and then age out;
  // answers how many moved.
  Result<std::uint64_t, InstallError> restamp_future_crashes(std::string_view id, std::int64_t now);
  // One bundle's rows, or every row without an id.
  Result<std::uint64_t, InstallError> clear_bundle_crashes(std::optional<std::string_view> id);

  // For a purge of the database file: close() ends the connection (operations
  // then fail until reopen()), reopen() opens the same file again with the
  // schema. Both are no-ops when already in that state.
  void close();
  Result<void, InstallError> reopen();

 private:
  friend Result<std::unique_ptr<ManifestStore>, InstallError> open_manifest_database(
      const std::filesystem::path& file);
  ManifestStore(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
  template <class F>
  auto locked(F f);

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_; nullptr while closed
  std::filesystem::path file_;
  // What installed_bundles_unless_changed last listed, and what the store
  // looked like then; guarded by mu_.
  struct KeptListing {
    std::uint64_t connection = 0;    // connection_ then
    std::int64_t own_changes = 0;    // rows changed through this connection
    std::int64_t data_version = 0;   // commits by other connections
    std::shared_ptr<const std::vector<records::InstalledBundle>> rows;
  };
  std::uint64_t connection_ = 0;  // counts closes and reopens; guarded by mu_
  std::optional<KeptListing> kept_;
};

// Opens `file` read-write (created when missing, URI names accepted, no
// SQLite connection mutex, extended result codes, 5000 ms busy time-out) and
// applies the schema.
Result<std::unique_ptr<ManifestStore>, InstallError> open_manifest_database(const std::filesystem::path& file);
// The schema batch and the migration that adds auto_start_remote_override.
Result<void, InstallError> open_manifest_store(sqlite3* db);

// ------------------------------------------------------------------ installer

struct StagedBundle {
  records::SignedEnvelope envelope;
  std::filesystem::path content_dir;
  std::string bundle_id;     // the staging id, for the source's ack and nack
  std::string content_hash;  // "sha256:" and 64 lower-case hex digits
  std::optional<std::string> layout_error;
};

// Where staged bundles come from; each handed-out bundle is later either
// acknowledged or rejected by its staging id.
class BundleSource {
 public:
  virtual ~BundleSource() = default;
  virtual Result<std::optional<StagedBundle>, InstallError> poll_pending() = 0;
  virtual Result<void, InstallError> ack(std::string_view staging_id) = 0;
  virtual Result<void, InstallError> nack(std::string_view staging_id, std::string_view reason) = 0;
};

struct Installer {
  std::filesystem::path bundles_root;
  signed_payload::BundleVerificationKey verification_key{};
  std::shared_ptr<signed_payload::ReplayLog> replay_log;
  std::shared_ptr<ManifestStore> manifest_store;
  std::shared_ptr<BundleSource> source;
  Clock* clock = &system_clock();  // expiry checks, installed_at, retry waits
};

// Folder names under bundles_root.
inline constexpr std::string_view kStagingDir = ".staging";
inline constexpr std::string_view kBackupSuffix = ".backup";
inline constexpr std::string_view kBrokenSuffix = ".broken";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kRemovingDir = ".removing";

// Installs one staged bundle. The envelope is checked and its nonce looked
// up first, and recorded only with the row (ManifestStore::
// commit_installed_bundle), so an install cut short leaves its envelope
// installable. An envelope whose nonce is already the installed row's is
// answered with that row: it is installed.
Result<records::InstalledBundle, InstallError> install_bundle(Installer& installer, const StagedBundle& staged);
// Puts <id>.backup back in place of <id>; nothing when there is no backup.
Result<std::optional<records::InstalledBundle>, InstallError> rollback_to_backup(Installer& installer,
                                                                                 records::BundleKind kind,
                                                                                 std::string_view bundle_id);
// <bundles_root>/<kind root>/<id>; refuses ids that are not one plain folder
// name or that would collide with another bundle's backup or set-aside folder.
Result<std::filesystem::path, InstallError> bundle_install_dir(const std::filesystem::path& bundles_root,
                                                               std::string_view bundle_id, records::BundleKind kind);
// Why `folder` is not the bundle `row` names (its manifest.json or
// envelope.json missing, unreadable or another deploy's), or nothing when it is.
std::optional<std::string> installed_folder_mismatch(const std::filesystem::path& folder,
                                                     const records::InstalledBundle& row);

// At start, before any install: the row is what is installed. A folder that
// an install or rollback cut short left out of step with its row gets the
// row's version back from the backup or set-aside folder; one that cannot is
// left as it is and named in the answer with its reason (never to be run).
// Folders of a kind root that no row names (a first install cut short) and
// what undeploys cut short left aside are removed.
struct UnsettledBundle {
  std::string id;
  std::string reason;
};
std::vector<UnsettledBundle> settle_installed_folders(const std::filesystem::path& bundles_root,
                                                      ManifestStore& store);

// Removes an installed bundle: its row first, then its folder and backup,
// each set aside by one rename under <bundles_root>/.removing and removed
// from there (what a kill leaves there goes at the next start). False when
// no row names `bundle_id`.
Result<bool, InstallError> remove_installed_bundle(const std::filesystem::path& bundles_root, ManifestStore& store,
                                                   std::string_view bundle_id);

// The canonical content hash: 64 lower-case hex digits.
Result<std::string, InstallError> hash_bundle_content(const std::filesystem::path& content_dir);
// Folders and regular files of `from` recreated under `to`; nothing else.
Result<void, std::error_code> copy_bundle_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// ------------------------------------------------------------------- sources

inline constexpr std::string_view kLocalStagingDir = ".staged";
inline constexpr std::string_view kQuarantineDir = ".staged-quarantine";
inline constexpr std::string_view kReasonSuffix = ".reason.txt";

// Bundles placed by hand in a staging folder, one sub-folder each holding
// envelope.json and content/. Refused ones go to <staging>/.staged-quarantine.
class LocalBundleSource final : public BundleSource {
 public:
  // Creates both folders with their parents.
  static Result<std::shared_ptr<LocalBundleSource>, InstallError> create(std::filesystem::path staging_dir,
                                                                         Clock& clock = system_clock());

  Result<std::optional<StagedBundle>, InstallError> poll_pending() override;
  Result<void, InstallError> ack(std::string_view staging_id) override;
  Result<void, InstallError> nack(std::string_view staging_id, std::string_view reason) override;

  const std::filesystem::path& staging_dir() const { return staging_dir_; }
  const std::filesystem::path& quarantine_dir() const { return quarantine_dir_; }

 private:
  LocalBundleSource(std::filesystem::path staging, Clock& clock);
  bool claim(const std::string& id);
  void release(const std::string& id);

  std::filesystem::path staging_dir_;
  std::filesystem::path quarantine_dir_;
  Clock& clock_;
  std::mutex mu_;
  std::set<std::string, std::less<>> in_flight_;  // guarded by mu_
};

// ---------------------------------------------------------------- the drain

using InstallResult = std::variant<records::InstalledBundle, InstallError>;
using DrainOutcome = std::pair<std::string, InstallResult>;  // (staging id, result)

// Installs everything the installer's source hands over, up to three
// attempts each on transient errors (1 s, then 2 s apart on the installer's
// clock), acknowledging or rejecting each. An error of the source ends it.
Result<std::vector<DrainOutcome>, InstallError> install_with_retry(Installer& installer);

// Io (other than a full disk), Layout and Store are worth another attempt.
bool is_transient(const InstallError& e);

// ------------------------------------------------------- archive extraction

inline constexpr std::size_t kMaxZipEntries = 65'536;
inline constexpr std::uint64_t kMaxUnpackedBytes = 1'073'741'824;  // per archive, bytes actually written

// Unpacks a ZIP archive held in memory into `dest` (which exists). Names
// that could reach outside `dest` are refused; when every file lies under a
// top folder "content", that level is dropped. The error is a text that the
// caller prefixes with "unzip: "; entries written before it stay.
Result<void, std::string> extract_bundle_zip(std::string_view archive, const std::filesystem::path& dest);

// ------------------------------------------------------ schedule expressions

// A parsed schedule: seconds, minutes, hours, day of month, month, day of
// week (1 = Sunday ... 7 = Saturday) and an optional year, each the set of
// values that match. A time fires when every field matches, both day fields
// included.
struct CronSchedule {
  std::uint64_t seconds = 0, minutes = 0, hours = 0, days = 0, months = 0, weekdays = 0;  // bit n = value n
  std::vector<bool> years;  // index = year - kCronFirstYear; empty when the field is absent (every year)
  // The first matching whole second after `after`; nothing when none exists.
  std::optional<records::Timestamp> next_after(const records::Timestamp& after) const;
};
inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2099;

// Shorthands (@daily, ...) expanded; a five-field expression gets a seconds
// field in front and its day-of-week numbers moved from the common numbering
// (0 or 7 = Sunday) to this one (1 = Sunday). Never fails.
std::string expand_cron_shorthand(std::string_view expression);
// The Layout error reads "bad cron expression '<expression>': <reason>".
Result<CronSchedule, InstallError> parse_cron_schedule(std::string_view expression);
Result<std::optional<records::Timestamp>, InstallError> next_cron_fire(std::string_view expression,
                                                                       const records::Timestamp& after);

// ------------------------------------------------------------ deploy channel
//
// One authenticated websocket to the deployment backend per started source:
// it answers the backend's challenge with the device key, takes deployed
// bundles in through their encrypted links and hands them to the installer,
// passes remote lifecycle orders to the scheduling side and reports the
// install outcomes back. The worker thread is "tavro-asset-sync-ws".

// What the person sees of the channel. Two states are equal when their
// kinds are, and for `disconnected` all three fields are too.
struct WsState {
  enum class Kind { connecting, connected, disconnected, stopped };
  Kind kind = Kind::connecting;
  std::string reason;  // disconnected: always "reconnecting"
  std::uint64_t backoff_secs = 0;
  std::uint32_t reconnect_attempts = 0;

  static WsState connecting() { return {}; }
  static WsState connected() { return {Kind::connected, {}, 0, 0}; }
  static WsState stopped() { return {Kind::stopped, {}, 0, 0}; }
  static WsState disconnected(std::uint64_t backoff_secs, std::uint32_t attempts) {
    return {Kind::disconnected, "reconnecting", backoff_secs, attempts};
  }
  friend bool operator==(const WsState& a, const WsState& b);
};

// {"kind":"disconnected","reason":"reconnecting","backoff_secs":4,"reconnect_attempts":3},
// {"kind":"connected"}, ...: the payload of bundle_source_status_changed.
std::string serialize_ws_status(const WsState& state);

// A remote order for an installed bundle, from a frame whose envelope
// verified; `envelope_nonce` is that envelope's nonce (it is recorded as
// used, so the same order never arrives twice).
struct LifecycleOp {
  enum class Kind { undeploy, script_stop, script_restart, set_autostart };
  Kind kind = Kind::undeploy;
  std::string bundle_id;
  std::string script_id;
  std::string envelope_nonce;
  bool enabled = false;  // set_autostart only
  friend bool operator==(const LifecycleOp&, const LifecycleOp&) = default;
};

struct StatusReport {
  std::vector<std::string> installed_bundles;
  std::vector<std::string> running_scripts;
  std::uint32_t free_memory_mb = 0;
  std::optional<std::uint8_t> battery_pct;
  std::uint32_t free_storage_mb = 0;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// Items of the worker's command queue.
struct WsInstalled {
  std::string bundle_id;
  std::string envelope_nonce;
  friend bool operator==(const WsInstalled&, const WsInstalled&) = default;
};
struct WsFailed {
  std::string bundle_id;
  std::string envelope_nonce;
  std::string reason;
  friend bool operator==(const WsFailed&, const WsFailed&) = default;
};
struct WsShutdown {
  friend bool operator==(const WsShutdown&, const WsShutdown&) = default;
};
using WsCommand = std::variant<WsInstalled, WsFailed, WsShutdown>;

// Checks lifecycle envelopes exactly as the installer checks a bundle's:
// the pinned key, and the replay log that records each nonce once.
struct EnvelopeVerifier {
  signed_payload::BundleVerificationKey key{};
  std::shared_ptr<signed_payload::ReplayLog> replay_log;
  std::shared_ptr<Clock> clock;  // null: the system clock
};

// The channel's waits. The defaults are the channel's; tests shorten them.
struct WsTimings {
  std::chrono::milliseconds handshake_read{7'000};
  std::chrono::milliseconds pump_read{200};
  std::chrono::milliseconds silence_limit{95'000};
  std::chrono::milliseconds stop_wait{5'000};
  std::chrono::milliseconds backoff_second{1'000};  // how long one second of back-off lasts
  std::chrono::milliseconds download_connect{10'000};
  std::chrono::milliseconds download_idle{30'000};
  std::chrono::milliseconds held_nonce_retry{5'000};  // nonces the replay log could not take, tried again
};

struct WsSourceConfig {
  std::string ws_url;  // ws:// (loopback hosts only) or wss://, path ending in /node/ws
  std::filesystem::path staging_dir;  // <data>/.staged-ws
  std::vector<std::uint64_t> backoff_schedule_secs;  // empty: doubling 1, 2, 4, 8, 16, then 30 s
  std::string device_id;
  std::string device_signing_key_b64;  // the 32-byte Ed25519 seed, standard base64
  std::optional<std::string> bearer;
  std::optional<std::string> app_version;
  std::optional<std::string> app_platform;  // "linux"
  std::optional<std::string> app_semver;
  std::chrono::milliseconds status_interval{30'000};
  // Hooks run on the worker thread, never under one of its locks; keep them short.
  std::function<void(const WsState&)> on_ws_status_changed;
  std::function<StatusReport()> collect_status_report;
  std::function<void(LifecycleOp)> on_lifecycle_op;
  std::function<void()> on_ws_auth_rejected;
  // Whether a script's bundle is still installed: an undeploy seen before
  // (a kill cut its removal short) is carried out again while it is.
  std::function<bool(std::string_view script_id)> bundle_installed;
  EnvelopeVerifier envelope_verifier;
  WsTimings timings;
  // A PEM file trusted in place of the system's store for wss:// and the
  // bundle downloads (a test stand-in's CA); empty: the system's store.
  std::string ca_file;
};

namespace ws_detail {
struct Shared;
}

// The handle of one started channel, and the installer's source of deployed
// bundles. Dropping it stops the worker. A worker that stop had to leave
// behind holds its own references to everything it touches.
class WebSocketBundleSource final : public BundleSource {
 public:
  explicit WebSocketBundleSource(std::shared_ptr<ws_detail::Shared> shared);
  ~WebSocketBundleSource() override;
  WebSocketBundleSource(const WebSocketBundleSource&) = delete;
  WebSocketBundleSource& operator=(const WebSocketBundleSource&) = delete;

  // The next deployed bundle; fails with Layout "WebSocket worker exited
  // unexpectedly" once the worker has ended and nothing is left queued.
  // A bundle superseded by a later deploy of its id is dropped unanswered.
  Result<std::optional<StagedBundle>, InstallError> poll_pending() override;
  // Queue BUNDLE_INSTALLED / BUNDLE_FAILED for the bundle id, with the nonce
  // it was deployed with. Always succeed.
  Result<void, InstallError> ack(std::string_view bundle_id) override;
  Result<void, InstallError> nack(std::string_view bundle_id, std::string_view reason) override;

  ws_detail::Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<ws_detail::Shared> shared_;
};

inline constexpr std::string_view kWsStagingDir = ".staged-ws";

// Creates the staging root and starts the worker. The error is Io.
Result<std::shared_ptr<WebSocketBundleSource>, InstallError> start_ws_source(WsSourceConfig config);
// Shuts the worker down, waiting at most the stop wait (5 s) before leaving
// it behind; the state reads `stopped` afterwards. Never fails; again is harmless.
void stop_ws_source(WebSocketBundleSource& source);
WsState ws_state_snapshot(const WebSocketBundleSource& source);
std::uint32_t ws_reconnect_attempts(const WebSocketBundleSource& source);

// The device's Ed25519 key from its base64 seed: "device_signing_key_b64:
// invalid base64" or "device_signing_key_b64: expected 32-byte seed, got {}".
Result<crypto::Ed25519KeyPair, std::string> load_device_signing_key(std::string_view seed_b64);

}  // namespace quelvo::asset_sync
