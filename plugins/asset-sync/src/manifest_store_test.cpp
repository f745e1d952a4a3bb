/*
 * Runs the manifest store against real SQLite files in a temporary folder. The tests cover adding
 * the missing column, reading and writing rows, crash counts, and what is reported when a row, a
 * statement or the file itself is bad. Several open a second connection to the same file, to
 * prepare old data, damage a row or act as another writer. The last group checks that closing,
 * reopening and outside changes are never hidden by the kept listing.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/signed_payload/replay_log.h"
#include "test_support.h"

namespace quelvo::asset_sync {
namespace {

using records::BundleKind;
using records::InstalledBundle;

InstalledBundle row(std::string id, std::int64_t at) {
  InstalledBundle b;
  b.id = std::move(id);
  b.kind = BundleKind::node_script;
  b.version = "1.0.0";
  b.payload_hash = "sha256:ab";
  b.installed_path = "/data/bundles/scripts/" + b.id;
  b.envelope_nonce = "n-" + b.id;
  b.capabilities_json = "{}";
  // The non-zero fraction is there so that a test can see it dropped on storage.
  b.installed_at = {at, 500};
  return b;
}

// The ASSERT macros need a function that returns void. A failure ends only this helper, not the
// test that called it.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Reads the column list through its own connection, so it shows what is really in the file.
std::vector<std::string> columns(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('asset_manifest')", -1, &s, nullptr);
  std::vector<std::string> out;
  while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

class ManifestStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "tavro_runtime.db";
};

TEST_F(ManifestStoreTest, OldDatabaseIsMigratedOnceAndKeepsItsRows) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // This table has no override column, and its second row has a kind that the code does not
    // know.
    exec(db,
         "CREATE TABLE asset_manifest (bundle_id TEXT PRIMARY KEY, kind TEXT NOT NULL, version TEXT NOT NULL,"
         " payload_hash TEXT NOT NULL, installed_path TEXT NOT NULL, envelope_nonce TEXT NOT NULL,"
         " capabilities_json TEXT NOT NULL, installed_at INTEGER NOT NULL, auto_start INTEGER NOT NULL DEFAULT 0,"
         " schedule TEXT, serve_path TEXT, public_hostname TEXT);"
         "INSERT INTO asset_manifest VALUES ('old', 'node_script', '1', 'sha256:x', '/p', 'n', '{}', 100, 1,"
         " '0 * * * * *', NULL, NULL);"
         "INSERT INTO asset_manifest VALUES ('odd', 'future_kind', '1', 'sha256:x', '/p', 'n', '{}', 50, 0,"
         " NULL, NULL, NULL);");
    sqlite3_close(db);
  }
  const std::vector<std::string> expected = {"bundle_id",         "kind",         "version",   "payload_hash",
                                             "installed_path",    "envelope_nonce", "capabilities_json",
                                             "installed_at",      "auto_start",   "schedule",  "serve_path",
                                             "public_hostname",   "auto_start_remote_override"};
  // The first round adds the column and the second finds it there. Adding it twice would make
  // SQLite fail, so opening again proves the check.
  for (int open = 0; open < 2; ++open) {
    auto store = open_manifest_database(file);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(columns(file), expected);
    auto list = (*store)->list_installed_bundles();
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    // old has the time 100 and odd has 50, so old comes first although both rows were written by
    // hand.
    EXPECT_EQ((*list)[0].id, "old");
    EXPECT_TRUE((*list)[0].auto_start);
    EXPECT_EQ((*list)[0].schedule, "0 * * * * *");
    // Rows that were there before the column was added hold NULL in it, which reads as no
    // override.
    EXPECT_FALSE((*list)[0].auto_start_remote_override);
    EXPECT_EQ((*list)[1].kind, BundleKind::asset_bundle);  // an unknown kind
  }
}

TEST_F(ManifestStoreTest, RowsOverridesAndCrashes) {
  auto opened = open_manifest_database(file);
  ASSERT_TRUE(opened) << opened.error().text();
  ManifestStore& s = **opened;
  EXPECT_TRUE(s.list_installed_bundles()->empty());
  EXPECT_FALSE(*s.get_installed_bundle("a"));

  InstalledBundle a = row("a", 1000);
  a.schedule = "0 0 * * * *";
  a.auto_start = true;
  ASSERT_TRUE(s.upsert_installed_bundle(a));
  ASSERT_TRUE(s.upsert_installed_bundle(row("b", 2000)));
  // Written after a with the same second, so it must be listed ahead of a.
  ASSERT_TRUE(s.upsert_installed_bundle(row("c", 1000)));

  // Newest first; equal seconds list the later write first.
  std::vector<std::string> ids;
  const auto listed = s.list_installed_bundles().value();
  for (const auto& b : listed) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));

  auto got = s.get_installed_bundle("a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->installed_at, (records::Timestamp{1000, 0}));  // the fraction is dropped
  EXPECT_EQ((*got)->schedule, "0 0 * * * *");
  EXPECT_TRUE((*got)->auto_start);

  EXPECT_EQ(*s.set_autostart_remote_override("a", false), 1u);
  // An unknown id is no error, only a count of zero.
  EXPECT_EQ(*s.set_autostart_remote_override("zzz", true), 0u);
  // The comparison holds only for an override that is present and false. An absent one would not
  // equal false.
  EXPECT_EQ((*s.get_installed_bundle("a"))->auto_start_remote_override, false);
  // row leaves the override unset, and the replaced row takes that over together with the new
  // time.
  ASSERT_TRUE(s.upsert_installed_bundle(row("a", 3000)));  // replaces the row, override gone
  EXPECT_FALSE((*s.get_installed_bundle("a"))->auto_start_remote_override);
  EXPECT_EQ(s.list_installed_bundles()->size(), 3u);

  EXPECT_TRUE(*s.delete_installed_bundle("c"));
  // The second delete finds no row and reports false.
  EXPECT_FALSE(*s.delete_installed_bundle("c"));

  // The counts below rest on these three rows: a at 100 and 200, and b at 200.
  ASSERT_TRUE(s.record_bundle_crash("a", 100, 1));
  ASSERT_TRUE(s.record_bundle_crash("a", 200, std::nullopt));
  ASSERT_TRUE(s.record_bundle_crash("b", 200, -11));
  EXPECT_EQ(*s.count_recent_crashes("a", 200), 1u);  // the bound is inclusive
  EXPECT_EQ(*s.count_recent_crashes("a", 100), 2u);
  EXPECT_EQ(*s.count_recent_crashes("a", 201), 0u);
  // Rows after now move to now (only that bundle's); the ones before stay.
  EXPECT_EQ(*s.restamp_future_crashes("a", 150), 1u);
  EXPECT_EQ(*s.count_recent_crashes("a", 150), 1u);
  EXPECT_EQ(*s.count_recent_crashes("a", 151), 0u);
  EXPECT_EQ(*s.count_recent_crashes("a", 100), 2u);
  EXPECT_EQ(*s.count_recent_crashes("b", 200), 1u);
  // The moved row now equals 150 and is no longer later than it, so nothing is left to move.
  EXPECT_EQ(*s.restamp_future_crashes("a", 150), 0u);
  EXPECT_EQ(*s.clear_bundle_crashes("a"), 2u);
  EXPECT_EQ(*s.count_recent_crashes("b", 0), 1u);
  ASSERT_TRUE(s.record_bundle_crash("c", 5, 0));
  // What remains is b's crash and the new one for c, so clearing without an id removes two.
  EXPECT_EQ(*s.clear_bundle_crashes(std::nullopt), 2u);
  EXPECT_EQ(*s.count_recent_crashes("b", 0), 0u);
}

TEST_F(ManifestStoreTest, NonUtf8PathIsStoredWithReplacementCharacter) {
  auto s = open_manifest_database(file).value();
  InstalledBundle b = row("a", 1);
  // The byte 0xff never occurs in valid UTF-8. It comes back as the three bytes EF BF BD, the
  // replacement character.
  b.installed_path = std::string("/data/x\xff");
  ASSERT_TRUE(s->upsert_installed_bundle(b));
  EXPECT_EQ((*s->get_installed_bundle("a"))->installed_path.native(), "/data/x\xEF\xBF\xBD");
}

TEST_F(ManifestStoreTest, FailuresAreStoreErrorsAndTheStoreStaysUsable) {
  auto s = open_manifest_database(file).value();
  ASSERT_TRUE(s->upsert_installed_bundle(row("a", 1)));
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The column prefers integers, but SQLite keeps text that is no number as text, so the row now
    // has the wrong type.
    exec(db, "UPDATE asset_manifest SET installed_at = 'soon' WHERE bundle_id = 'a'");
    // The trigger refuses inserts of the id x only, so a later insert under another id can still
    // succeed.
    exec(db,
         "CREATE TRIGGER no_upsert BEFORE INSERT ON asset_manifest WHEN NEW.bundle_id = 'x'"
         " BEGIN SELECT RAISE(ABORT, 'upsert refused'); END;");
    sqlite3_close(db);
  }
  auto list = s->list_installed_bundles();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, InstallError::Kind::store);
  EXPECT_TRUE(list.error().text().starts_with("manifest store error: Invalid column type")) << list.error().text();

  auto up = s->upsert_installed_bundle(row("x", 1));
  ASSERT_FALSE(up);
  // The trigger's own message comes through as the error text.
  EXPECT_EQ(up.error().text(), "manifest store error: upsert refused");
  // The refused insert left the connection in working order, even with the damaged row still in
  // the table.
  EXPECT_TRUE(s->upsert_installed_bundle(row("y", 1)));
}

TEST_F(ManifestStoreTest, SharesTheFileWithTheReplayLogAndClosesForAPurge) {
  auto log = signed_payload::open_replay_log_at(file);
  ASSERT_TRUE(log);
  auto s = open_manifest_database(file).value();
  ASSERT_TRUE(s->upsert_installed_bundle(row("a", 1)));
  ManualClock clock;
  ASSERT_TRUE(signed_payload::record_nonce(**log, "n", records::Timestamp{2'000'000'000, 0}, clock));

  s->close();
  // A closed store answers with an error, not with an empty list.
  EXPECT_FALSE(s->list_installed_bundles());
  // The side file may not exist, so the result is not checked here, while the database file itself
  // must be there to remove.
  std::filesystem::remove(file.native() + "-wal");
  ASSERT_TRUE(std::filesystem::remove(dir.path() / "tavro_runtime.db"));
  ASSERT_TRUE(s->reopen());
  // Reopening an open store does nothing and succeeds.
  ASSERT_TRUE(s->reopen());
  // The file was removed, so reopen made a new one with a fresh schema and no rows.
  EXPECT_TRUE(s->list_installed_bundles()->empty());
}

TEST_F(ManifestStoreTest, AKeptListingFollowsEveryChange) {
  auto s = open_manifest_database(file).value();
  // A second store on the same file has its own connection, so its writes reach s only through the
  // file.
  auto other = open_manifest_database(file).value();
  auto ids = [&] {
    std::vector<std::string> out;
    auto rows = s->installed_bundles_unless_changed();
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
    if (rows)
      for (const auto& b : **rows) out.push_back(b.id);
    return out;
  };
  EXPECT_TRUE(ids().empty());
  ASSERT_TRUE(s->upsert_installed_bundle(row("a", 1)));
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
  // Nothing changed: the rows kept, not read again.
  auto kept = s->installed_bundles_unless_changed().value();
  // This compares the pointers, not the rows, so equality means that the very same vector was
  // returned.
  EXPECT_EQ(s->installed_bundles_unless_changed().value(), kept);
  // Another connection's writes, and this one's update of a column.
  ASSERT_TRUE(other->upsert_installed_bundle(row("b", 2)));
  // s wrote nothing itself, so only the data version can have told it about b. The row at 2 is
  // newer than the one at 1.
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(other->delete_installed_bundle("a"));
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  ASSERT_TRUE(s->set_autostart_remote_override("b", true));
  // This change was made by s itself, which the data version does not show. The connection's own
  // change count does.
  EXPECT_EQ((*s->installed_bundles_unless_changed().value())[0].auto_start_remote_override, std::optional<bool>(true));
  // Closed, nothing is answered from what was kept; reopened, the file is read again.
  s->close();
  EXPECT_FALSE(s->installed_bundles_unless_changed());
  // Written while s is closed, so s can learn of it only by listing again after the reopen.
  ASSERT_TRUE(other->upsert_installed_bundle(row("c", 3)));
  ASSERT_TRUE(s->reopen());
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b"}));
}

TEST_F(ManifestStoreTest, AFileThatIsNotADatabaseFailsToOpen) {
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fputs("this is not a database, just some text that is long enough to be a header.........", f);
  std::fclose(f);
  // SQLite reads the file only when the first statement needs it, so the failure comes from
  // setting up the schema and is passed on through open_connection.
  auto s = open_manifest_database(file);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "manifest store error: file is not a database");
}

}  // namespace
}  // namespace quelvo::asset_sync
