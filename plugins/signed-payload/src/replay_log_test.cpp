/*
 * Exercises the replay log through its public functions: opening it in a file or in memory,
 * recording nonces, counting, pruning, closing and reopening. The file-backed tests keep their
 * database in a temporary folder of their own, and some check the stored rows over a separate
 * plain SQLite connection, so that the log does not vouch for itself. Tests that depend on time
 * pass a manual clock; the others call record_nonce without one. Throughout, two failures are kept
 * apart: a nonce already recorded answers replay, while trouble with the database answers
 * replay_log_failure.
 */
#include "quelvo/signed_payload/replay_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quelvo::signed_payload {
namespace {

using namespace std::chrono_literals;
using records::Timestamp;

// 2025-03-01T10:00:00Z
constexpr std::int64_t kNowSeconds = 1'740'823'200;

// Each test declares its TempDir before its log. Locals are destroyed in reverse order, so the log
// has closed its file before the folder is removed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "replay-log-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the mutable string rather than a
    // literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The rows as another connection sees them.
std::vector<std::pair<std::string, std::int64_t>> rows_in(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The ordering makes row positions predictable for callers: the empty nonce sorts before "n".
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT nonce, expires_at FROM replay_log ORDER BY nonce", -1, &st, nullptr),
            SQLITE_OK);
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite's text pointer is valid only until the next step, so the text is copied into a
    // std::string here.
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(ReplayLog, SecondRecordOfANonceIsAReplayAndKeepsTheFirstExpiry) {
  TempDir dir;
  const auto file = dir.path() / "tavro_runtime.db";
  ManualClock clock{Clock::WallTime(std::chrono::seconds(kNowSeconds))};
  auto log = open_replay_log_at(file).value();
  ASSERT_TRUE(record_nonce(*log, "n", Timestamp{kNowSeconds + 100, 900'000'000}, clock));
  // The later expiry offered with the repeat must not replace the first one; the stored row is
  // checked below to still hold kNowSeconds + 100.
  EXPECT_EQ(record_nonce(*log, "n", Timestamp{kNowSeconds + 999, 0}, clock).error(), EnvelopeError::replay());
  // The empty text is a nonce like any other.
  ASSERT_TRUE(record_nonce(*log, "", Timestamp{kNowSeconds, 0}, clock));
  EXPECT_EQ(record_nonce(*log, "", Timestamp{kNowSeconds, 0}, clock).error(), EnvelopeError::replay());
  EXPECT_EQ(replay_log_len(*log).value(), 2u);
  // The fraction is dropped: 10:01:40.900 is stored as the second of 10:01:40.
  const auto rows = rows_in(file);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::pair<std::string, std::int64_t>{"n", kNowSeconds + 100}));
}

TEST(ReplayLog, PruneDeletesOnlyRowsExpiredBeforeTheCurrentSecond) {
  ManualClock clock{Clock::WallTime(std::chrono::seconds(kNowSeconds) + 400ms)};
  auto log = open_replay_log().value();
  // Stored as whole seconds, this expiry is 09:59:59, before the clock's 10:00:00, so it is
  // pruned. The next row is stored as 10:00:00 and stays, although the clock already stands 400 ms
  // past it.
  ASSERT_TRUE(record_nonce(*log, "a second ago", Timestamp{kNowSeconds - 1, 999'000'000}, clock));
  ASSERT_TRUE(record_nonce(*log, "this second", Timestamp{kNowSeconds, 0}, clock));
  ASSERT_TRUE(record_nonce(*log, "later", Timestamp{kNowSeconds + 60, 0}, clock));
  EXPECT_EQ(purge_expired_nonces(*log, clock).value(), 1u);
  EXPECT_EQ(replay_log_len(*log).value(), 2u);
  // An expired row still refuses its nonce until it is pruned.
  EXPECT_EQ(record_nonce(*log, "this second", Timestamp{kNowSeconds + 5, 0}, clock).error(), EnvelopeError::replay());
}

TEST(ReplayLog, FileLogRemembersAcrossReopeningAndMemoryLogsStartEmpty) {
  TempDir dir;
  const auto file = dir.path() / "tavro_runtime.db";
  {
    // The inner scope closes the first log, so the replay found afterwards can only come from the
    // file.
    auto log = open_replay_log_at(file).value();
    ASSERT_TRUE(record_nonce(*log, "kept", Timestamp{kNowSeconds + 60, 0}));
  }
  auto reopened = open_replay_log_at(file).value();
  EXPECT_EQ(record_nonce(*reopened, "kept", Timestamp{kNowSeconds + 60, 0}).error(), EnvelopeError::replay());
  auto memory = open_replay_log().value();
  EXPECT_EQ(replay_log_len(*memory).value(), 0u);
  // The nonce the file log refuses is new to the memory log, as the two share no rows.
  EXPECT_TRUE(record_nonce(*memory, "kept", Timestamp{kNowSeconds + 60, 0}));
}

TEST(ReplayLog, ClosedAcrossAFolderRemovalItStartsAfreshAtTheSamePath) {
  TempDir dir;
  const auto folder = dir.path() / "data";
  std::filesystem::create_directories(folder);
  const auto file = folder / "tavro_runtime.db";
  auto log = open_replay_log_at(file).value();
  ASSERT_TRUE(record_nonce(*log, "old", Timestamp{kNowSeconds + 60, 0}));
  log->close();
  // Closed, nothing reaches the old file.
  EXPECT_EQ(record_nonce(*log, "lost", Timestamp{kNowSeconds + 60, 0}).error().kind,
            EnvelopeError::Kind::replay_log_failure);
  EXPECT_FALSE(replay_log_len(*log));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // With the folder emptied, reopening has to create both the file and its table again; the zero
  // count below would fail without the table.
  ASSERT_TRUE(log->reopen());
  ASSERT_TRUE(log->reopen());  // once open, a second reopen changes nothing
  EXPECT_EQ(replay_log_len(*log).value(), 0u);
  ASSERT_TRUE(record_nonce(*log, "old", Timestamp{kNowSeconds + 60, 0}));
  // SQLite can keep side files next to an open database, so the log is destroyed before the folder
  // is listed.
  log.reset();
  EXPECT_EQ(rows_in(file).size(), 1u);
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(e.path().filename(), "tavro_runtime.db") << "left beside the database: " << e.path();
}

TEST(ReplayLog, SchemaRunsAgainstAnExistingDatabaseWithoutHarm) {
  TempDir dir;
  const auto file = dir.path() / "shared.db";
  {
    auto log = open_replay_log_at(file).value();
    ASSERT_TRUE(record_nonce(*log, "x", Timestamp{kNowSeconds, 0}));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Runs the schema a second time, over a table that already holds a row. It must succeed, leave
  // the index in place and keep the row.
  EXPECT_TRUE(create_replay_schema(db));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE name = 'idx_replay_expires'", -1, &st,
                               nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(rows_in(file).size(), 1u);
}

TEST(ReplayLog, FileThatIsNotADatabaseFailsAtOpenWithTheDatabasesText) {
  TempDir dir;
  const auto file = dir.path() / "tavro_runtime.db";
  // SQLite may not look at a file's contents until it first reads from it, so this also checks
  // that opening the log reads the file instead of leaving the error to the first insert.
  std::ofstream(file) << std::string(4096, 'x');
  auto log = open_replay_log_at(file);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text(), "replay log error: file is not a database");
}

TEST(ReplayLog, OtherDatabaseFailuresAreNotReplays) {
  TempDir dir;
  const auto file = dir.path() / "tavro_runtime.db";
  auto log = open_replay_log_at(file).value();
  // The table is gone under the log's feet: the insert fails as a database
  // error, never as a replay.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE replay_log", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = record_nonce(*log, "n", Timestamp{kNowSeconds, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EnvelopeError::Kind::replay_log_failure);
  EXPECT_TRUE(r.error().text().starts_with("replay log error: ")) << r.error().text();
  sqlite3_close(other);
}

}  // namespace
}  // namespace quelvo::signed_payload
