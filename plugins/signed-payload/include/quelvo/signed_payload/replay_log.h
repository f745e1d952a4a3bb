#pragma once
// The log of used envelope nonces with their expiry: the table replay_log in
// an SQLite database, either the shared file tavro_runtime.db or a fresh
// in-memory database for a single re-verification.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quelvo/base/clock.h"
#include "quelvo/base/result.h"
#include "quelvo/records/time.h"
#include "quelvo/signed_payload/envelope_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quelvo::signed_payload {

// One connection, opened read-write (created when missing), URI names
// accepted, SQLite's connection mutex off, extended result codes on and a
// 5000 ms busy timeout. Its own mutex serialises every statement on it.
class ReplayLog {
 public:
  // `database` is a path or ":memory:"; the schema is created on open, so a
  // file that is not an SQLite database fails here.
  static Result<std::unique_ptr<ReplayLog>, EnvelopeError> open(const std::string& database);
  ~ReplayLog();
  ReplayLog(const ReplayLog&) = delete;
  ReplayLog& operator=(const ReplayLog&) = delete;

  // Each takes the mutex for its one statement; see the free functions below.
  Result<void, EnvelopeError> record(std::string_view nonce, const records::Timestamp& expires_at, const Clock& clock);
  Result<std::uint64_t, EnvelopeError> purge(const Clock& clock);
  Result<std::uint64_t, EnvelopeError> count();

  // For orders that must be carried out while the log cannot be written (a
  // full disk): hold_unseen() reads whether `nonce` is recorded or held and,
  // when it is neither, keeps it in memory (true), refused by record() like
  // a recorded one, until write_held() gets it into the database; false when
  // it was seen. write_held() answers how many are still held.
  Result<bool, EnvelopeError> hold_unseen(std::string_view nonce, const records::Timestamp& expires_at);
  std::size_t write_held(const Clock& clock);
  // Whether `nonce` is recorded or held; records nothing.
  Result<bool, EnvelopeError> seen(std::string_view nonce);

  // Around removing the folder that holds the database: close() ends the
  // connection (every later statement fails as ReplayLogFailure, so nothing
  // writes into the removed file or leaves a journal beside its successor);
  // reopen() opens a new connection at the same path and makes the schema
  // again. reopen() on an open log does nothing.
  void close();
  Result<void, EnvelopeError> reopen();

 private:
  ReplayLog(sqlite3* db, std::string database) : db_(db), database_(std::move(database)) {}
  static Result<sqlite3*, EnvelopeError> open_connection(const std::string& database);
  EnvelopeError db_failure() const;

  std::mutex mu_;
  sqlite3* db_;                    // guarded by mu_; null while closed
  std::string database_;
  sqlite3_stmt* insert_ = nullptr;  // guarded by mu_; prepared on first use
  std::map<std::string, records::Timestamp, std::less<>> held_;  // guarded by mu_

  Result<void, EnvelopeError> insert_locked(std::string_view nonce, const records::Timestamp& expires_at,
                                            const Clock& clock);
  Result<bool, EnvelopeError> seen_locked(std::string_view nonce);
};

// The database file name of the shared log in the application data folder.
inline constexpr std::string_view kReplayDatabaseName = "tavro_runtime.db";

// Runs the schema batch (table, then index idx_replay_expires, both IF NOT
// EXISTS) on `db`. The error is the database's own text.
Result<void, std::string> create_replay_schema(sqlite3* db);

// A new, empty log in memory, never pruned, gone with its owner.
Result<std::unique_ptr<ReplayLog>, EnvelopeError> open_replay_log();
// The log in a database file, created when missing.
Result<std::unique_ptr<ReplayLog>, EnvelopeError> open_replay_log_at(const std::filesystem::path& file);

// The same insert on another connection to the database that holds the
// log, so that a caller can record a nonce in one transaction with a write
// of its own (the installer records a bundle's nonce with its row).
Result<void, EnvelopeError> record_nonce_on(sqlite3* db, std::string_view nonce, const records::Timestamp& expires_at,
                                            const Clock& clock);

// Inserts (nonce, expiry in Unix seconds, now in Unix seconds). A nonce that
// is present already, whatever its expiry or age, is Replay; any other
// database failure is ReplayLogFailure and nothing is recorded.
Result<void, EnvelopeError> record_nonce(ReplayLog& log, std::string_view nonce, const records::Timestamp& expires_at,
                                         const Clock& clock = system_clock());
// Deletes rows whose expiry is before the current second; answers how many.
Result<std::uint64_t, EnvelopeError> purge_expired_nonces(ReplayLog& log, const Clock& clock = system_clock());
// Every row, expired ones not yet pruned included.
Result<std::uint64_t, EnvelopeError> replay_log_len(ReplayLog& log);

}  // namespace quelvo::signed_payload
