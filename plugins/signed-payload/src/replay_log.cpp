#include "quelvo/signed_payload/replay_log.h"

#include <sqlite3.h>

namespace quelvo::signed_payload {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS replay_log ("
    " nonce TEXT PRIMARY KEY,"
    " expires_at INTEGER NOT NULL,"
    " inserted_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_replay_expires ON replay_log (expires_at);";
constexpr const char* kInsert = "INSERT INTO replay_log (nonce, expires_at, inserted_at) VALUES (?1, ?2, ?3)";
// Strictly less: expiries are stored without their fraction, so one at 10.9 s is kept as 10 and
// stays through second 10, going at second 11 when it has really passed.
constexpr const char* kDelete = "DELETE FROM replay_log WHERE expires_at < ?1";
constexpr const char* kCount = "SELECT COUNT(*) FROM replay_log";
constexpr const char* kSeen = "SELECT 1 FROM replay_log WHERE nonce = ?1";

// Unix seconds, the fraction dropped (a leap second keeps its second).
std::int64_t unix_seconds(const records::Timestamp& t) { return t.seconds; }

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Binds and steps the prepared insert; a nonce present already is Replay.
Result<void, EnvelopeError> insert_with(sqlite3* db, sqlite3_stmt* insert, std::string_view nonce,
                                        const records::Timestamp& expires_at, const Clock& clock) {
  auto failure = [db] { return EnvelopeError::replay_log_failure(sqlite3_errmsg(db)); };
  // By length: a nonce is any text, NUL characters included.
  if (sqlite3_bind_text64(insert, 1, nonce.data(), nonce.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK ||
      sqlite3_bind_int64(insert, 2, unix_seconds(expires_at)) != SQLITE_OK ||
      sqlite3_bind_int64(insert, 3, clock.unix_seconds()) != SQLITE_OK) {
    return fail(failure());
  }
  const int rc = sqlite3_step(insert);
  if (rc == SQLITE_DONE) return {};
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) return fail(EnvelopeError::replay());
  return fail(failure());
}

}  // namespace

Result<std::unique_ptr<ReplayLog>, EnvelopeError> ReplayLog::open(const std::string& database) {
  auto db = QUELVO_TRY(open_connection(database));
  return std::unique_ptr<ReplayLog>(new ReplayLog(db, database));
}

Result<sqlite3*, EnvelopeError> ReplayLog::open_connection(const std::string& database) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(database.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails. Its message has to be copied
    // before the close, which frees it; without a connection the code alone gives the text.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(EnvelopeError::replay_log_failure(std::move(text)));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (auto schema = create_replay_schema(db); !schema) {
    sqlite3_close(db);
    return fail(EnvelopeError::replay_log_failure(std::move(schema).error()));
  }
  return db;
}

void ReplayLog::close() {
  std::lock_guard lock(mu_);
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while a statement is open,
  // and the file would stay in use. Both pointers are then nulled, so a second close() or the
  // destructor does nothing more. held_ is kept.
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

Result<void, EnvelopeError> ReplayLog::reopen() {
  std::lock_guard lock(mu_);
  if (db_) return {};
  // The folder must exist again by now, as SQLite creates the file but no folders. Nonces in held_
  // are still refused after this; rows of a removed file are gone.
  db_ = QUELVO_TRY(open_connection(database_));
  return {};
}

ReplayLog::~ReplayLog() {
  // Takes no lock, so no other thread may still be using the log.
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

EnvelopeError ReplayLog::db_failure() const {
  if (!db_) return EnvelopeError::replay_log_failure("the replay log is closed while its folder is emptied");
  // Reads the connection's latest error, so call it before another statement runs on the
  // connection.
  return EnvelopeError::replay_log_failure(sqlite3_errmsg(db_));
}

Result<void, EnvelopeError> ReplayLog::record(std::string_view nonce, const records::Timestamp& expires_at,
                                              const Clock& clock) {
  std::lock_guard lock(mu_);
  // A held nonce has no row yet, so the primary key could not catch it.
  if (held_.contains(nonce)) return fail(EnvelopeError::replay());
  return insert_locked(nonce, expires_at, clock);
}

Result<bool, EnvelopeError> ReplayLog::hold_unseen(std::string_view nonce, const records::Timestamp& expires_at) {
  std::lock_guard lock(mu_);
  if (QUELVO_TRY(seen_locked(nonce))) return false;
  held_.emplace(std::string(nonce), expires_at);
  return true;
}

Result<bool, EnvelopeError> ReplayLog::seen(std::string_view nonce) {
  std::lock_guard lock(mu_);
  return seen_locked(nonce);
}

Result<bool, EnvelopeError> ReplayLog::seen_locked(std::string_view nonce) {
  if (held_.contains(nonce)) return true;
  if (!db_) return fail(db_failure());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kSeen, -1, &raw, nullptr) != SQLITE_OK) return fail(db_failure());
  Stmt stmt(raw);
  if (sqlite3_bind_text64(raw, 1, nonce.data(), nonce.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return fail(db_failure());
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return fail(db_failure());
  return false;
}

std::size_t ReplayLog::write_held(const Clock& clock) {
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    auto r = insert_locked(it->first, it->second, clock);
    // Recorded now, or already there: either way the log refuses it from here on.
    if (r || r.error().kind == EnvelopeError::Kind::replay) it = held_.erase(it);
    else break;  // still no room; the rest waits too
  }
  return held_.size();
}

Result<void, EnvelopeError> ReplayLog::insert_locked(std::string_view nonce, const records::Timestamp& expires_at,
                                                     const Clock& clock) {
  if (!db_) return fail(db_failure());
  // The insert runs on every verification: prepared once, reset after use.
  if (!insert_ && sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
    insert_ = nullptr;
    return fail(db_failure());
  }
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{insert_};
  return insert_with(db_, insert_, nonce, expires_at, clock);
}

Result<void, EnvelopeError> record_nonce_on(sqlite3* db, std::string_view nonce, const records::Timestamp& expires_at,
                                            const Clock& clock) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &raw, nullptr) != SQLITE_OK)
    return fail(EnvelopeError::replay_log_failure(sqlite3_errmsg(db)));
  Stmt stmt(raw);
  return insert_with(db, raw, nonce, expires_at, clock);
}

Result<std::uint64_t, EnvelopeError> ReplayLog::purge(const Clock& clock) {
  std::lock_guard lock(mu_);
  if (!db_) return fail(db_failure());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kDelete, -1, &raw, nullptr) != SQLITE_OK) return fail(db_failure());
  Stmt stmt(raw);
  sqlite3_bind_int64(raw, 1, clock.unix_seconds());
  if (sqlite3_step(raw) != SQLITE_DONE) return fail(db_failure());
  // Read under the same lock as the delete, since another statement on the connection would
  // replace the number. It is 0 when nothing had expired.
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

Result<std::uint64_t, EnvelopeError> ReplayLog::count() {
  std::lock_guard lock(mu_);
  if (!db_) return fail(db_failure());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kCount, -1, &raw, nullptr) != SQLITE_OK) return fail(db_failure());
  Stmt stmt(raw);
  // COUNT(*) gives one row even for an empty table, so anything but a row is a failure.
  if (sqlite3_step(raw) != SQLITE_ROW) return fail(db_failure());
  return static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
}

Result<void, std::string> create_replay_schema(sqlite3* db) {
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is allocated by SQLite and must go back through sqlite3_free, after its text is
    // copied.
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

// Each call opens a separate database: two logs from here share no nonces.
Result<std::unique_ptr<ReplayLog>, EnvelopeError> open_replay_log() { return ReplayLog::open(":memory:"); }

Result<std::unique_ptr<ReplayLog>, EnvelopeError> open_replay_log_at(const std::filesystem::path& file) {
  return ReplayLog::open(file.string());
}

Result<void, EnvelopeError> record_nonce(ReplayLog& log, std::string_view nonce, const records::Timestamp& expires_at,
                                         const Clock& clock) {
  return log.record(nonce, expires_at, clock);
}

Result<std::uint64_t, EnvelopeError> purge_expired_nonces(ReplayLog& log, const Clock& clock) { return log.purge(clock); }

Result<std::uint64_t, EnvelopeError> replay_log_len(ReplayLog& log) { return log.count(); }

}  // namespace quelvo::signed_payload
