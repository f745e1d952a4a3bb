// The manifest store: one connection, one mutex, one statement per hold.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/records/json_io.h"

namespace quelvo::asset_sync {
namespace {

using records::BundleKind;
using records::InstalledBundle;

// Runs on every open, so each statement must do nothing when its table or index exists. The
// auto_start_remote_override column is left out on purpose: open_manifest_store adds it, so new
// and old databases end up with the same columns in the same order.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS asset_manifest ("
    " bundle_id TEXT PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " payload_hash TEXT NOT NULL,"
    " installed_path TEXT NOT NULL,"
    " envelope_nonce TEXT NOT NULL,"
    " capabilities_json TEXT NOT NULL,"
    " installed_at INTEGER NOT NULL,"
    " auto_start INTEGER NOT NULL DEFAULT 0,"
    " schedule TEXT,"
    " serve_path TEXT,"
    " public_hostname TEXT);"
    "CREATE TABLE IF NOT EXISTS bundle_crash_history ("
    " bundle_id TEXT NOT NULL,"
    " occurred_at INTEGER NOT NULL,"
    " exit_code INTEGER);"
    "CREATE INDEX IF NOT EXISTS bundle_crash_history_bundle_idx"
    " ON bundle_crash_history (bundle_id, occurred_at);";

// The order here is a contract. row_to_installed_bundle reads these columns by index from 0, and
// upsert_installed_bundle binds them from 1, so installed_at is column 7 when read and ?8 when
// written. Change all three places together.
constexpr const char* kColumns =
    "bundle_id, kind, version, payload_hash, installed_path, envelope_nonce, capabilities_json, installed_at,"
    " auto_start, schedule, serve_path, public_hostname, auto_start_remote_override";

// The message describes the connection's latest failure, so it must be fetched before any other
// call on db. SQLite leaves the handle null when it could not allocate one.
InstallError db_error(sqlite3* db) { return InstallError::store(db ? sqlite3_errmsg(db) : "out of memory"); }

// A prepared statement finalised on every path.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  // Finalising a null statement does nothing, so a Stmt whose prepare failed is fine here. Pass it
  // by reference only, since a copy would finalise the same statement twice.
  ~Stmt() { sqlite3_finalize(s); }
};

Result<void, InstallError> prepare(sqlite3* db, std::string_view sql, Stmt& st) {
  // The length is passed because a string_view need not end in a zero byte. SQLite keeps its own
  // copy of the text, so callers may pass a temporary string. Only the first statement in sql
  // would be compiled.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK)
    return fail(db_error(db));
  return {};
}

void bind_text(sqlite3_stmt* s, int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the text need not outlive this call.
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}
void bind_opt_text(sqlite3_stmt* s, int i, const std::optional<std::string>& t) {
  if (t) {
    bind_text(s, i, *t);
  } else {
    sqlite3_bind_null(s, i);
  }
}

// Runs a statement that yields no rows.
Result<void, InstallError> step_done(sqlite3* db, Stmt& st) {
  // A returned row counts as a failure too, so use this only for INSERT, UPDATE and DELETE without
  // a result.
  if (sqlite3_step(st.s) != SQLITE_DONE) return fail(db_error(db));
  return {};
}

std::string_view column_text(sqlite3_stmt* s, int i) {
  // The view points into SQLite's memory and ends with the next step or the finalise, so callers
  // must copy it first. The byte count is asked for after the text, because fetching the text may
  // convert the value. NULL gives an empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string_view();
}

// A column that must hold `type`; SQLite would convert silently, so the
// mismatch is reported here in its own words.
Result<void, InstallError> expect_type(sqlite3_stmt* s, int i, int type) {
  const int t = sqlite3_column_type(s, i);
  if (t == type) return {};
  // Indexed by SQLite's type codes, which run from 1 for integer to 5 for null. Text in
  // installed_at gives "Invalid column type Text at index: 7, name: installed_at".
  static constexpr const char* names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  return fail(InstallError::store(std::string("Invalid column type ") + names[t] + " at index: " + std::to_string(i) +
                                  ", name: " + sqlite3_column_name(s, i)));
}

// NULL becomes an empty optional, while empty text stays a present, empty string. Any other type
// is an error.
Result<std::optional<std::string>, InstallError> opt_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::optional<std::string>();
  QUELVO_TRY_VOID(expect_type(s, i, SQLITE_TEXT));
  return std::optional<std::string>(std::string(column_text(s, i)));
}

// Compares with the wire names that upsert_installed_bundle writes. Unknown text falls back to
// asset_bundle, so one such row does not make a whole listing fail.
BundleKind kind_of(std::string_view text) {
  for (BundleKind k : {BundleKind::node_script, BundleKind::asset_bundle, BundleKind::llm_command,
                       BundleKind::llm_model_bundle})
    if (records::wire_name(k) == text) return k;
  return BundleKind::asset_bundle;
}

Result<InstalledBundle, InstallError> row_to_installed_bundle(sqlite3_stmt* s) {
  InstalledBundle b;
  // All the types are checked before any value is fetched, because a fetch may convert a column
  // and its reported type would then no longer be reliable.
  for (int i : {0, 1, 2, 3, 4, 5, 6}) QUELVO_TRY_VOID(expect_type(s, i, SQLITE_TEXT));
  QUELVO_TRY_VOID(expect_type(s, 7, SQLITE_INTEGER));
  QUELVO_TRY_VOID(expect_type(s, 8, SQLITE_INTEGER));
  b.id = column_text(s, 0);
  b.kind = kind_of(column_text(s, 1));
  b.version = column_text(s, 2);
  b.payload_hash = column_text(s, 3);
  b.installed_path = std::string(column_text(s, 4));
  b.envelope_nonce = column_text(s, 5);
  b.capabilities_json = column_text(s, 6);
  const std::int64_t at = sqlite3_column_int64(s, 7);
  // RFC 3339 holds the years 0000 to 9999; anything else reads as now.
  constexpr std::int64_t kMin = -62'167'219'200, kMax = 253'402'300'799;
  // Both bounds are inclusive: kMax is the last second of the year 9999, and one second more falls
  // into the first branch. The row on disk is not changed, so such a bundle gets a new time on
  // each read.
  if (at < kMin || at > kMax) {
    b.installed_at = records::Timestamp::from_time_point(system_clock().now());
  } else {
    b.installed_at = records::Timestamp{at, 0};
  }
  b.auto_start = sqlite3_column_int64(s, 8) != 0;
  b.schedule = QUELVO_TRY(opt_text(s, 9));
  b.serve_path = QUELVO_TRY(opt_text(s, 10));
  b.public_hostname = QUELVO_TRY(opt_text(s, 11));
  // Three states are kept apart: NULL is no override, 0 is an override to false, and any other
  // integer is an override to true.
  if (sqlite3_column_type(s, 12) != SQLITE_NULL) {
    QUELVO_TRY_VOID(expect_type(s, 12, SQLITE_INTEGER));
    b.auto_start_remote_override = sqlite3_column_int64(s, 12) != 0;
  }
  return b;
}

Result<sqlite3*, InstallError> open_connection(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own, so two threads must never
  // use it at once. ManifestStore takes its mutex around each use.
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which has to be closed. The error is built
    // first because its message comes from that handle.
    InstallError e = db_error(db);
    sqlite3_close(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5000 ms when another connection holds the file's lock before reporting it busy.
  // The store's mutex is held meanwhile, so other callers of the same store wait too.
  sqlite3_busy_timeout(db, 5000);
  if (auto r = open_manifest_store(db); !r) {
    sqlite3_close(db);
    return fail(std::move(r).error());
  }
  return db;
}

}  // namespace

// Brings the schema up to date and may run on any open. The table is created if needed, then the
// override column is looked up and added only when absent, because SQLite refuses to add a column
// that exists.
Result<void, InstallError> open_manifest_store(sqlite3* db) {
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  Stmt probe;
  QUELVO_TRY_VOID(prepare(db,
                          "SELECT 1 FROM pragma_table_info('asset_manifest')"
                          " WHERE name = 'auto_start_remote_override' LIMIT 1",
                          probe));
  const int rc = sqlite3_step(probe.s);
  // A row means that the column is there. SQLITE_DONE means that it is missing, and anything else
  // is a real failure.
  if (rc == SQLITE_ROW) return {};
  if (rc != SQLITE_DONE) return fail(db_error(db));
  if (sqlite3_exec(db, "ALTER TABLE asset_manifest ADD COLUMN auto_start_remote_override INTEGER", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return fail(db_error(db));
  return {};
}

Result<std::unique_ptr<ManifestStore>, InstallError> open_manifest_database(const std::filesystem::path& file) {
  sqlite3* db = QUELVO_TRY(open_connection(file));
  return std::unique_ptr<ManifestStore>(new ManifestStore(db, file));
}

// After close the handle is null, and closing a null handle does nothing.
ManifestStore::~ManifestStore() { sqlite3_close(db_); }

// Every query method goes through here: it holds the mutex for the whole of f and refuses when the
// connection is closed. R is f's own Result type, so that refusal comes back in the form the
// caller expects. The return type is deduced, so this definition must stay above its uses.
template <class F>
auto ManifestStore::locked(F f) {
  std::lock_guard lock(mu_);
  using R = decltype(f(db_));
  if (!db_) return R(fail(InstallError::store("the database is closed")));
  return f(db_);
}

// Waits for a running call to finish, then lets go of the file. Until reopen succeeds, calls
// through locked return an error.
void ManifestStore::close() {
  std::lock_guard lock(mu_);
  sqlite3_close(db_);
  db_ = nullptr;
  ++connection_;
  kept_.reset();
}

Result<void, InstallError> ManifestStore::reopen() {
  std::lock_guard lock(mu_);
  if (db_) return {};
  // If opening fails, the function returns before the assignment: db_ stays null, the store stays
  // closed and reopen may be tried again.
  db_ = QUELVO_TRY(open_connection(file_));
  // A new connection counts its changes from zero: nothing kept from the old one holds.
  ++connection_;
  kept_.reset();
  return {};
}

namespace {

Result<void, InstallError> upsert_on(sqlite3* db, const InstalledBundle& b) {
  Stmt st;
  QUELVO_TRY_VOID(prepare(db,
                          std::string("INSERT OR REPLACE INTO asset_manifest (") + kColumns +
                              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                          st));
  bind_text(st.s, 1, b.id);
  bind_text(st.s, 2, records::wire_name(b.kind));
  bind_text(st.s, 3, b.version);
  bind_text(st.s, 4, b.payload_hash);
  const std::string path = records::utf8_lossy(b.installed_path.native());
  bind_text(st.s, 5, path);
  bind_text(st.s, 6, b.envelope_nonce);
  bind_text(st.s, 7, b.capabilities_json);
  sqlite3_bind_int64(st.s, 8, b.installed_at.seconds);  // whole seconds, the fraction dropped
  sqlite3_bind_int64(st.s, 9, b.auto_start ? 1 : 0);
  bind_opt_text(st.s, 10, b.schedule);
  bind_opt_text(st.s, 11, b.serve_path);
  bind_opt_text(st.s, 12, b.public_hostname);
  if (b.auto_start_remote_override) {
    sqlite3_bind_int64(st.s, 13, *b.auto_start_remote_override ? 1 : 0);
  } else {
    sqlite3_bind_null(st.s, 13);
  }
  return step_done(db, st);
}

Result<void, InstallError> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  return {};
}

}  // namespace

Result<void, InstallError> ManifestStore::upsert_installed_bundle(const InstalledBundle& b) {
  return locked([&](sqlite3* db) { return upsert_on(db, b); });
}

Result<void, InstallError> ManifestStore::commit_installed_bundle(const InstalledBundle& b,
                                                                  const records::Timestamp& nonce_expires_at,
                                                                  const Clock& clock) {
  return locked([&](sqlite3* db) -> Result<void, InstallError> {
    if (auto schema = signed_payload::create_replay_schema(db); !schema) return fail(InstallError::store(schema.error()));
    QUELVO_TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    auto written = [&]() -> Result<void, InstallError> {
      if (auto r = signed_payload::record_nonce_on(db, b.envelope_nonce, nonce_expires_at, clock); !r) {
        if (r.error().kind == signed_payload::EnvelopeError::Kind::replay)
          return fail(InstallError::signature(r.error().text()));
        return fail(InstallError::store(r.error().detail));
      }
      QUELVO_TRY_VOID(upsert_on(db, b));
      return exec(db, "COMMIT");
    }();
    if (!written) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return written;
  });
}

Result<bool, InstallError> ManifestStore::nonce_recorded(std::string_view nonce) {
  return locked([&](sqlite3* db) -> Result<bool, InstallError> {
    Stmt table;
    QUELVO_TRY_VOID(prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'replay_log'", table));
    const int has = sqlite3_step(table.s);
    if (has == SQLITE_DONE) return false;
    if (has != SQLITE_ROW) return fail(db_error(db));
    Stmt st;
    QUELVO_TRY_VOID(prepare(db, "SELECT 1 FROM replay_log WHERE nonce = ?1", st));
    bind_text(st.s, 1, nonce);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) return fail(db_error(db));
    return false;
  });
}

Result<std::optional<InstalledBundle>, InstallError> ManifestStore::get_installed_bundle(std::string_view id) {
  return locked([&](sqlite3* db) -> Result<std::optional<InstalledBundle>, InstallError> {
    Stmt st;
    QUELVO_TRY_VOID(prepare(db, std::string("SELECT ") + kColumns + " FROM asset_manifest WHERE bundle_id = ?1", st));
    bind_text(st.s, 1, id);
    // bundle_id is the primary key, so one step is enough. No row gives an empty optional, which
    // callers can tell from an error.
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return std::optional<InstalledBundle>();
    if (rc != SQLITE_ROW) return fail(db_error(db));
    return std::optional<InstalledBundle>(QUELVO_TRY(row_to_installed_bundle(st.s)));
  });
}

namespace {

// Newest first, with the later written row first among equal seconds. It takes no lock itself, so
// both listing methods can call it from inside locked. One row that cannot be read fails the whole
// listing.
Result<std::vector<InstalledBundle>, InstallError> list_rows(sqlite3* db) {
  Stmt st;
  QUELVO_TRY_VOID(prepare(
      db, std::string("SELECT ") + kColumns + " FROM asset_manifest ORDER BY installed_at DESC, rowid DESC", st));
  std::vector<InstalledBundle> out;
  for (;;) {
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return fail(db_error(db));
    out.push_back(QUELVO_TRY(row_to_installed_bundle(st.s)));
  }
}

// Changes whenever another connection (of this process or another) has
// committed to the file since this connection last asked; not for its own.
Result<std::int64_t, InstallError> data_version(sqlite3* db) {
  Stmt st;
  QUELVO_TRY_VOID(prepare(db, "PRAGMA data_version", st));
  if (sqlite3_step(st.s) != SQLITE_ROW) return fail(db_error(db));
  return static_cast<std::int64_t>(sqlite3_column_int64(st.s, 0));
}

}  // namespace

Result<std::vector<InstalledBundle>, InstallError> ManifestStore::list_installed_bundles() {
  return locked([&](sqlite3* db) { return list_rows(db); });
}

// Returns the kept rows while three values stay the same. connection_ catches a close and reopen,
// the change count catches this connection's writes, and data_version catches other connections'
// commits. Neither of the last two covers the other's case.
Result<std::shared_ptr<const std::vector<InstalledBundle>>, InstallError>
ManifestStore::installed_bundles_unless_changed() {
  using Rows = std::shared_ptr<const std::vector<InstalledBundle>>;
  return locked([&](sqlite3* db) -> Result<Rows, InstallError> {
    KeptListing now;
    now.connection = connection_;
    // Every row this connection inserts, replaces, updates or deletes counts
    // (crash history too: listing again then is only wasted work).
    now.own_changes = static_cast<std::int64_t>(sqlite3_total_changes64(db));
    // Must be read before the rows. If another connection commits in between, the rows are newer
    // than the number kept with them, and the next call just lists again. The other way round, old
    // rows could pass as current.
    now.data_version = QUELVO_TRY(data_version(db));
    if (kept_ && kept_->connection == now.connection && kept_->own_changes == now.own_changes &&
        kept_->data_version == now.data_version)
      return kept_->rows;
    // Dropped first, so a failed listing leaves nothing behind to be returned later.
    kept_.reset();
    // The rows are const and shared, so callers may go on reading them without the lock. A later
    // change builds a new vector instead of touching this one.
    now.rows = std::make_shared<const std::vector<InstalledBundle>>(QUELVO_TRY(list_rows(db)));
    kept_ = now;
    return now.rows;
  });
}

Result<bool, InstallError> ManifestStore::delete_installed_bundle(std::string_view id) {
  return locked([&](sqlite3* db) -> Result<bool, InstallError> {
    Stmt st;
    QUELVO_TRY_VOID(prepare(db, "DELETE FROM asset_manifest WHERE bundle_id = ?1", st));
    bind_text(st.s, 1, id);
    QUELVO_TRY_VOID(step_done(db, st));
    // The count belongs to the DELETE just run, since the lock is still held. An unknown id gives
    // false, not an error, and the crash history is left alone.
    return sqlite3_changes(db) > 0;
  });
}

Result<std::uint64_t, InstallError> ManifestStore::set_autostart_remote_override(std::string_view id,
                                                                                  std::optional<bool> value) {
  return locked([&](sqlite3* db) -> Result<std::uint64_t, InstallError> {
    Stmt st;
    // The numbers in the SQL decide the binding, not their place in the text: id is ?1 although ?2
    // comes first. An empty value writes NULL and so clears the override.
    QUELVO_TRY_VOID(prepare(db, "UPDATE asset_manifest SET auto_start_remote_override = ?2 WHERE bundle_id = ?1", st));
    bind_text(st.s, 1, id);
    if (value) {
      sqlite3_bind_int64(st.s, 2, *value ? 1 : 0);
    } else {
      sqlite3_bind_null(st.s, 2);
    }
    QUELVO_TRY_VOID(step_done(db, st));
    return static_cast<std::uint64_t>(sqlite3_changes(db));
  });
}

// The schema ties this table to no other, so a crash can be recorded for an id that has no
// manifest row. A missing exit code is stored as NULL, distinct from 0.
Result<void, InstallError> ManifestStore::record_bundle_crash(std::string_view id, std::int64_t occurred_at,
                                                              std::optional<std::int32_t> exit_code) {
  return locked([&](sqlite3* db) -> Result<void, InstallError> {
    Stmt st;
    QUELVO_TRY_VOID(prepare(
        db, "INSERT INTO bundle_crash_history (bundle_id, occurred_at, exit_code) VALUES (?1, ?2, ?3)", st));
    bind_text(st.s, 1, id);
    sqlite3_bind_int64(st.s, 2, occurred_at);
    if (exit_code) {
      sqlite3_bind_int(st.s, 3, *exit_code);
    } else {
      sqlite3_bind_null(st.s, 3);
    }
    return step_done(db, st);
  });
}

Result<std::uint32_t, InstallError> ManifestStore::count_recent_crashes(std::string_view id, std::int64_t since) {
  return locked([&](sqlite3* db) -> Result<std::uint32_t, InstallError> {
    Stmt st;
    QUELVO_TRY_VOID(prepare(
        db, "SELECT count(*) FROM bundle_crash_history WHERE bundle_id = ?1 AND occurred_at >= ?2", st));
    bind_text(st.s, 1, id);
    sqlite3_bind_int64(st.s, 2, since);
    // count(*) yields one row even when nothing matches, so any result but a row is an error.
    // There is no upper bound on the time: crashes stamped later than the present count as well.
    if (sqlite3_step(st.s) != SQLITE_ROW) return fail(db_error(db));
    return static_cast<std::uint32_t>(sqlite3_column_int64(st.s, 0));
  });
}

// Pulls crashes stamped after now back to now, since they would otherwise keep counting as recent
// for too long. With crashes at 100 and 200 and now = 150, the second moves to 150 and the result
// is 1. A repeat gives 0, as the comparison is strict.
Result<std::uint64_t, InstallError> ManifestStore::restamp_future_crashes(std::string_view id, std::int64_t now) {
  return locked([&](sqlite3* db) -> Result<std::uint64_t, InstallError> {
    Stmt st;
    QUELVO_TRY_VOID(prepare(
        db, "UPDATE bundle_crash_history SET occurred_at = ?2 WHERE bundle_id = ?1 AND occurred_at > ?2", st));
    bind_text(st.s, 1, id);
    sqlite3_bind_int64(st.s, 2, now);
    QUELVO_TRY_VOID(step_done(db, st));
    return static_cast<std::uint64_t>(sqlite3_changes(db));
  });
}

Result<std::uint64_t, InstallError> ManifestStore::clear_bundle_crashes(std::optional<std::string_view> id) {
  return locked([&](sqlite3* db) -> Result<std::uint64_t, InstallError> {
    Stmt st;
    // No id means every bundle's history, so an absent id must not be passed on as if it meant
    // nothing to clear.
    if (id) {
      QUELVO_TRY_VOID(prepare(db, "DELETE FROM bundle_crash_history WHERE bundle_id = ?1", st));
      bind_text(st.s, 1, *id);
    } else {
      QUELVO_TRY_VOID(prepare(db, "DELETE FROM bundle_crash_history", st));
    }
    QUELVO_TRY_VOID(step_done(db, st));
    return static_cast<std::uint64_t>(sqlite3_changes(db));
  });
}

}  // namespace quelvo::asset_sync
