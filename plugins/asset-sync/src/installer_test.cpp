#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "quelvo/base/crypto.h"
#include "quelvo/base/base64.h"
#include "quelvo/records/envelope.h"
#include "quelvo/signed_payload/verify.h"
#include "quelvo/testing/zip_writer.h"
#include "test_support.h"

// The flush or the close of one chosen path fails, the way a disk that lost
// its write-back or a network file system reports it. These stand in for the
// system's calls in this test program and pass every other call through.
namespace file_faults {
// Only fsync and close can be made to fail. fdatasync and mkdir are watched but have no value
// here, so arming fsync leaves an fdatasync of the same file alone.
enum class Call { none, fsync, close };
// Read on each fsync and close, whichever thread makes the call. The target is a plain string and
// is read only once this value matches, so it must not change while a fault is armed.
std::atomic<Call> armed{Call::none};
std::string target;  // set before arming

// Finds the descriptor's path through its link in /proc, which exists on Linux and holds the
// resolved absolute path, so the target must be in that form. readlink adds no terminating zero,
// hence the view built from n. It opens no descriptor, so asking from inside close does not lead
// back into close. A failed readlink gives -1 and counts as no match.
bool names_target(int fd) {
  char link[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target;
}
}  // namespace file_faults

namespace file_calls {
std::atomic<void (*)(int fd)> on_flush{nullptr};
std::atomic<void (*)(const char* path)> on_mkdir{nullptr};
std::atomic<void (*)(const char* from, const char* to, bool done)> on_rename{nullptr};
}  // namespace file_calls

extern "C" int rename(const char* from, const char* to) {
  static auto* real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  auto* told = file_calls::on_rename.load();
  if (told) told(from, to, false);
  const int rc = real(from, to);
  if (told && rc == 0) told(from, to, true);
  return rc;
}

// A definition in the program comes before the C library's when symbols are resolved, and
// RTLD_NEXT finds the one behind it. A call made to fail returns before the real one: nothing is
// flushed and the hook hears nothing, so a record of flushes holds only those that happened.
extern "C" int fsync(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (file_faults::armed == file_faults::Call::fsync && file_faults::names_target(fd)) {
    errno = EIO;
    return -1;
  }
  const int rc = real(fd);
  // One load serves both the test for null and the call, so a hook removed in between cannot turn
  // into a call through null.
  if (auto* told = file_calls::on_flush.load(); rc == 0 && told) told(fd);
  return rc;
}

// Reports to the same hook as fsync, since code may flush a file's data with either call and both
// count as a flush.
extern "C" int fdatasync(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  const int rc = real(fd);
  if (auto* told = file_calls::on_flush.load(); rc == 0 && told) told(fd);
  return rc;
}

// The hook runs after the folder exists, because it may stat the path to learn the inode.
extern "C" int mkdir(const char* path, mode_t mode) {
  static auto* real = reinterpret_cast<int (*)(const char*, mode_t)>(::dlsym(RTLD_NEXT, "mkdir"));
  const int rc = real(path, mode);
  if (auto* told = file_calls::on_mkdir.load(); rc == 0 && told) told(path);
  return rc;
}

// The descriptor's name has to be looked up before the real close, as its link in /proc is gone
// afterwards. The failing branch still closes, so a test with a fault leaks no descriptor.
extern "C" int close(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
  if (file_faults::armed == file_faults::Call::close && file_faults::names_target(fd)) {
    real(fd);  // the descriptor is gone either way
    errno = EIO;
    return -1;
  }
  return real(fd);
}

namespace quelvo::asset_sync {
namespace {

using records::BundleKind;
using test::slurp;
using test::write;
namespace stdfs = std::filesystem;

// Opens a second connection to the database, so a test can change the schema behind the store the
// installer already holds. A failed ASSERT leaves only this helper, not the test that called it.
void exec_sql(const stdfs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

class InstallerTest : public ::testing::Test {
 protected:
  // The replay log and the manifest store share one database file. The bundles root is only named,
  // not created: a later test relies on it being absent until an install gets far enough to make
  // it.
  void SetUp() override {
    installer.bundles_root = dir.path() / "bundles";
    installer.verification_key = bundles.key();
    installer.replay_log = signed_payload::open_replay_log_at(db_file).value();
    installer.manifest_store = open_manifest_database(db_file).value();
    installer.clock = &clock;
  }

  // A staged bundle for `id` holding index.js with `script`.
  StagedBundle staged(const std::string& id, const std::string& nonce, std::string script = "v1",
                      std::string kind = "node_script", std::string caps_extra = "") {
    // The nonce also names the folder, so bundles with different nonces never overwrite each
    // other's content. The extra capabilities are spliced into a JSON object as text and must
    // start with a comma, as in ,"auto_start":true.
    const stdfs::path content = dir.path() / "staged" / nonce / "content";
    write(content / "index.js", script);
    return bundles.staged(content, id, nonce, std::move(kind), std::move(caps_extra));
  }

  Result<records::InstalledBundle, InstallError> install(const StagedBundle& s) { return install_bundle(installer, s); }

  stdfs::path scripts() const { return installer.bundles_root / "scripts"; }

  // The order of these members matters: the database path is built from dir, and the installer,
  // which points at the clock, comes last so that it is destroyed before the clock and the folder.
  test::TempDir dir;
  stdfs::path db_file = dir.path() / "tavro_runtime.db";
  test::Bundles bundles;
  ManualClock clock{test::kNow};
  Installer installer;
};

// One backup is kept. After n1 there is none; after n2 the folder holds v2 and the backup v1;
// after n3 they hold v3 and v2, and v1 is gone.
TEST_F(InstallerTest, InstallUpgradeAndAThirdInstallReplacingTheBackup) {
  auto first = install(staged("app", "n1", "v1", "node_script", R"(,"auto_start":true,"schedule":"0 0 * * * *")"));
  ASSERT_TRUE(first) << first.error().text();
  const stdfs::path dest = scripts() / "app";
  EXPECT_EQ(first->installed_path, dest);
  EXPECT_EQ(first->envelope_nonce, "n1");
  EXPECT_TRUE(first->auto_start);
  EXPECT_EQ(first->schedule, "0 0 * * * *");
  EXPECT_EQ(first->installed_at, records::Timestamp::from_time_point(test::kNow));
  EXPECT_EQ(slurp(dest / "content" / "index.js"), "v1");
  EXPECT_FALSE(stdfs::exists(scripts() / "app.backup"));
  // The file must match the returned row byte for byte, because a rollback takes the old row from
  // the backup's manifest.json.
  EXPECT_EQ(slurp(dest / "manifest.json"), *records::write_installed_bundle(*first, 2));
  EXPECT_EQ((*installer.manifest_store->get_installed_bundle("app"))->version, "1.0.n1");

  ASSERT_TRUE(install(staged("app", "n2", "v2")));
  EXPECT_EQ(slurp(dest / "content" / "index.js"), "v2");
  EXPECT_EQ(slurp(scripts() / "app.backup" / "content" / "index.js"), "v1");

  ASSERT_TRUE(install(staged("app", "n3", "v3")));
  EXPECT_EQ(slurp(dest / "content" / "index.js"), "v3");
  EXPECT_EQ(slurp(scripts() / "app.backup" / "content" / "index.js"), "v2");
  EXPECT_EQ((*installer.manifest_store->get_installed_bundle("app"))->version, "1.0.n3");
  EXPECT_TRUE(stdfs::is_empty(installer.bundles_root / ".staging"));
}

TEST_F(InstallerTest, EnvelopeFileReadsBackToTheSignedTextWithFloatsKept) {
  // Numbers that a careless round trip changes: 5.0 may come back as 5, 1e21 may be written out in
  // digits, and 18446744073709551615 is the largest unsigned 64-bit value, which a double rounds
  // up by one. Any such change would break the signature check below.
  const std::string extra = R"(,"tuning":{"ratio":5.0,"big":1e21,"count":18446744073709551615})";
  auto r = install(staged("floaty", "nf", "x", "node_script", extra));
  ASSERT_TRUE(r) << r.error().text();
  const std::string text = slurp(scripts() / "floaty" / "envelope.json");
  EXPECT_TRUE(text.starts_with("{\n  \"kind\": \"node_script\",")) << text;
  EXPECT_NE(text.find("5.0"), std::string::npos);
  EXPECT_NE(text.find("1e21"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = records::read_signed_envelope(text);
  ASSERT_TRUE(back) << back.error().text();
  // This check is given no replay log, so the nonce already used by the install does not get in
  // its way.
  EXPECT_TRUE(signed_payload::check_envelope(*back, installer.verification_key, clock));
  // The stored capabilities are compact and their keys sorted, also inside "tuning", whatever
  // order the envelope had.
  EXPECT_EQ(r->capabilities_json,
            R"({"bundle_id":"floaty","bundle_size_max":1000000,"destination":"node",)"
            R"("tuning":{"big":1e21,"count":18446744073709551615,"ratio":5.0},"version":"1.0.nf"})");
}

TEST_F(InstallerTest, HashComparisonIgnoresCaseAndTheMissingPrefix) {
  StagedBundle upper = staged("up", "nu");
  // Skips "sha256:", which is seven characters, so that only the digits are put in upper case.
  std::string digits = upper.content_hash.substr(7);
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.content_hash = "sha256:" + digits;
  ASSERT_TRUE(install(upper));

  // The envelope without the prefix: signed that way by the backend.
  const stdfs::path content = dir.path() / "bare" / "content";
  write(content / "index.js", "bare");
  testing::EnvelopeFields f;
  f.issued_at = test::kNow;
  f.expires_at = test::kNow + std::chrono::hours(1);
  f.nonce = "nb";
  // The hash comes back as bare digits, and here it is signed like that. The row still gets the
  // prefix, as the check after the install shows, so later readers meet one form.
  f.payload_hash = hash_bundle_content(content).value();
  f.capabilities =
      json::parse(R"({"bundle_id":"bare","destination":"d","version":"1","bundle_size_max":1})").value();
  StagedBundle bare{records::read_signed_envelope(bundles.signer.envelope_json(f)).value(), content, "bare",
                    "sha256:" + f.payload_hash, std::nullopt};
  auto r = install(bare);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->payload_hash, "sha256:" + f.payload_hash);

  StagedBundle wrong = staged("w", "nw");
  // The right length but not the signed value, so the comparison itself refuses it. The "actual"
  // in the message is the staged bundle's content_hash.
  wrong.content_hash = "sha256:" + std::string(64, '0');
  auto m = install(wrong);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "payload-hash mismatch: envelope says " + wrong.envelope.payload_hash + ", actual " + wrong.content_hash);
}

TEST_F(InstallerTest, RefusalsAndTheirTexts) {
  auto llm = install(staged("cmd", "nl", "x", "llm_command"));
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.error().text(), "unsupported envelope kind for install: LlmCommand");
  // A nonce is spent with its bundle's row: a refused envelope spends none.
  EXPECT_EQ(*signed_payload::replay_log_len(*installer.replay_log), 0u);

  ASSERT_TRUE(install(staged("app", "nl")));
  EXPECT_EQ(*signed_payload::replay_log_len(*installer.replay_log), 1u);
  StagedBundle again = staged("other", "nl");
  auto replay = install(again);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().text(), "signature verification failed: replay attempt: nonce already used");

  StagedBundle laid = staged("app", "ny");
  laid.layout_error = "symlinks not allowed in bundle content: /x";
  EXPECT_EQ(install(laid).error().text(), "malformed bundle layout: symlinks not allowed in bundle content: /x");

  auto caps = install(staged("", "nc", "x", "node_script", R"(,"privileged":"yes")"));
  ASSERT_FALSE(caps);
  EXPECT_TRUE(caps.error().text().starts_with("malformed capabilities for node_script: ")) << caps.error().text();
}

TEST_F(InstallerTest, IdsThatAreNotOnePlainFolderNameAreRefused) {
  // The explicit length keeps the zero byte; without it the string would end at "a", a valid id.
  // The suffixes .backup and .broken are refused because the installer uses them beside a bundle's
  // folder: a bundle "x.backup" would land on the backup of "x".
  const std::string ids[] = {"", ".", "..", "a/b", "/", "a\\b", "C:", std::string("a\0b", 3), "x.backup",
                             "y.broken", "a..b"};
  for (const std::string& id : ids) {
    auto r = bundle_install_dir(installer.bundles_root, id, BundleKind::node_script);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "path traversal blocked for " + id);
  }
  EXPECT_EQ(*bundle_install_dir("/r", "s", BundleKind::asset_bundle), "/r/static-sites/s");
  EXPECT_EQ(*bundle_install_dir("/r", "m", BundleKind::llm_model_bundle), "/r/llm-models/m");
  EXPECT_EQ(bundle_install_dir("/r", "c", BundleKind::llm_command).error().kind,
            InstallError::Kind::unsupported_kind);

  // Through the installer: refused after verification, nothing on disk.
  auto r = install(staged("x.backup", "nx"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InstallError::Kind::path_traversal);
  EXPECT_FALSE(stdfs::exists(installer.bundles_root));

  // A single dot is allowed, and the backup's suffix is appended to the whole name. Replacing the
  // extension instead would give "a.backup", the backup of another bundle.
  ASSERT_TRUE(install(staged("a.b", "nab1", "1")));
  ASSERT_TRUE(install(staged("a.b", "nab2", "2")));
  EXPECT_EQ(slurp(scripts() / "a.b" / "content" / "index.js"), "2");
  EXPECT_EQ(slurp(scripts() / "a.b.backup" / "content" / "index.js"), "1");
}

TEST_F(InstallerTest, ContentHashVectors) {
  auto hex_of = [](std::string_view bytes) { return hex::encode(crypto::sha256(crypto::bytes_of(bytes))); };
  const stdfs::path empty = dir.path() / "empty";
  stdfs::create_directories(empty / "a" / "b");
  stdfs::create_directories(empty / "c");
  // Folders add nothing to the hash, so a tree of empty folders hashes like no bytes at all.
  EXPECT_EQ(*hash_bundle_content(empty), hex_of(""));

  const stdfs::path one = dir.path() / "one";
  write(one / "a", "");
  // Each file adds its path, its size, its bytes and a closing newline. An empty file still adds
  // its two header lines and that newline, so adding or removing one changes the hash.
  EXPECT_EQ(*hash_bundle_content(one), hex_of("path:a\nsize:0\n\n"));

  // Sorted by the relative text's bytes, nested paths with "/".
  const stdfs::path two = dir.path() / "two";
  write(two / "b", "xy");
  write(two / "a" / "z", "q");
  EXPECT_EQ(*hash_bundle_content(two), hex_of("path:a/z\nsize:1\nq\npath:b\nsize:2\nxy\n"));

  // The link points to a regular file in the same folder and is refused all the same.
  stdfs::create_symlink("b", two / "link");
  auto link = hash_bundle_content(two);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "malformed bundle layout: symlinks not allowed in bundle content: " +
                                     (two / "link").native());
  // A missing folder is an error and does not pass for an empty one.
  auto missing = hash_bundle_content(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, InstallError::Kind::layout);
}

TEST_F(InstallerTest, RollbackRestoresFolderAndRowOnce) {
  ASSERT_TRUE(install(staged("app", "r1", "v1")));
  // Having no backup is a success that holds an empty value, not an error; the star opens only the
  // outer result.
  EXPECT_FALSE(*rollback_to_backup(installer, BundleKind::node_script, "app"));  // no backup yet
  ASSERT_TRUE(installer.manifest_store->set_autostart_remote_override("app", true));
  // The backup's manifest.json is the first install's row, without an override.
  ASSERT_TRUE(install(staged("app", "r2", "v2")));
  ASSERT_TRUE(installer.manifest_store->set_autostart_remote_override("app", false));
  ASSERT_TRUE(installer.manifest_store->record_bundle_crash("app", 1, 1));
  // A crash of another bundle, to show below that the rollback clears the crashes of "app" alone.
  ASSERT_TRUE(installer.manifest_store->record_bundle_crash("other", 1, 1));

  auto r = rollback_to_backup(installer, BundleKind::node_script, "app");
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().text());
  EXPECT_EQ((*r)->envelope_nonce, "r1");
  EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "v1");
  EXPECT_FALSE(stdfs::exists(scripts() / "app.backup"));
  EXPECT_FALSE(stdfs::exists(scripts() / "app.broken"));
  auto row = *installer.manifest_store->get_installed_bundle("app");
  EXPECT_EQ(row->envelope_nonce, "r1");
  EXPECT_FALSE(row->auto_start_remote_override);
  EXPECT_EQ(*installer.manifest_store->count_recent_crashes("app", 0), 0u);
  EXPECT_EQ(*installer.manifest_store->count_recent_crashes("other", 0), 1u);

  // The first rollback moved the backup into place, so a second one finds nothing to restore.
  EXPECT_FALSE(*rollback_to_backup(installer, BundleKind::node_script, "app"));
}

TEST_F(InstallerTest, AFailedUpsertLeavesThePreviousFolderAndRowInPlace) {
  ASSERT_TRUE(install(staged("app", "t1", "v1")));
  ASSERT_TRUE(install(staged("app", "t2", "v2")));
  // SQLite fires a BEFORE INSERT trigger for an upsert too, even one that ends as an update. The
  // trigger stays for the rest of the test, so the first install of "fresh" and the rollback fail
  // at their row as well.
  exec_sql(db_file,
           "CREATE TRIGGER refuse BEFORE INSERT ON asset_manifest BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");

  auto r = install(staged("app", "t3", "v3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "manifest store error: disk on fire");
  EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "v2");
  EXPECT_EQ(slurp(scripts() / "app.backup" / "content" / "index.js"), "v1");  // the version a rollback restores
  EXPECT_EQ((*installer.manifest_store->get_installed_bundle("app"))->envelope_nonce, "t2");

  // A first install whose row fails leaves nothing installed.
  auto fresh = install(staged("fresh", "t4"));
  ASSERT_FALSE(fresh);
  EXPECT_FALSE(stdfs::exists(scripts() / "fresh"));

  // The rollback puts both folders back when its row fails.
  auto rb = rollback_to_backup(installer, BundleKind::node_script, "app");
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().kind, InstallError::Kind::store);
  EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "v2");
  EXPECT_EQ(slurp(scripts() / "app.backup" / "content" / "index.js"), "v1");
  EXPECT_FALSE(stdfs::exists(scripts() / "app.broken"));
  EXPECT_EQ((*installer.manifest_store->get_installed_bundle("app"))->envelope_nonce, "t2");
}

// Fails `call` on `path` while it lives.
struct FileFault {
  // Set the target first, then arm. The path is made canonical because /proc reports resolved
  // paths, and a temporary folder may be reached through a link. The weak form is needed as the
  // file usually does not exist yet.
  FileFault(file_faults::Call call, const stdfs::path& path) {
    file_faults::target = stdfs::weakly_canonical(path).native();
    file_faults::armed = call;
  }
  // Disarms on every way out of the scope. The target may keep its old value, since nothing reads
  // it while no call is armed.
  ~FileFault() { file_faults::armed = file_faults::Call::none; }
};

// Whatever flush or close fails on the way, the install fails, and the
// previous version keeps its folder and its row: no row names files that may
// not be on the disk.
TEST_F(InstallerTest, AFailedFlushOrCloseOfTheNewFilesFailsTheInstall) {
  using file_faults::Call;
  // The faults aim at the installer's own copy under .staging, not at the source the test wrote.
  const stdfs::path staging = installer.bundles_root / ".staging" / "app";
  const struct {
    std::string what;
    Call call;
    stdfs::path path;
  } cases[] = {
      {"the flush of a content file", Call::fsync, staging / "content" / "lib" / "util.js"},
      {"the close of a content file", Call::close, staging / "content" / "lib" / "util.js"},
      {"the flush of a content folder", Call::fsync, staging / "content" / "lib"},
      {"the flush of the staging folder", Call::fsync, staging},
      {"the flush of the folder the bundle moves into", Call::fsync, scripts()},
  };
  ASSERT_TRUE(install(staged("app", "f0", "v0")));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed install may already have spent its nonce, so each case takes a new one: f1 to f5,
    // which leaves f9 free for the last install.
    const std::string nonce = "f" + std::to_string(++n);
    const stdfs::path content = dir.path() / "staged" / nonce / "content";
    write(content / "index.js", "v" + nonce);
    write(content / "lib" / "util.js", "util " + nonce);
    const StagedBundle s = bundles.staged(content, "app", nonce);
    // Declared outside the block so that the result outlives the fault: the checks below read
    // files themselves and must run with nothing armed.
    std::optional<Result<records::InstalledBundle, InstallError>> r;
    {
      // Armed for the whole install, so a flush of the same path while the installer undoes its
      // work fails too, and the old version must still come back.
      FileFault fault(c.call, c.path);
      r = install(s);
    }
    // Also catches a path in the table that no call ever touches: the fault would not fire and the
    // install would succeed.
    ASSERT_FALSE(*r) << "installed although " << c.what << " failed";
    EXPECT_EQ(r->error().kind, InstallError::Kind::io) << r->error().text();
    EXPECT_EQ((*installer.manifest_store->get_installed_bundle("app"))->envelope_nonce, "f0");
    EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "v0");
  }
  // Nothing was left broken: the next install goes through.
  ASSERT_TRUE(install(staged("app", "f9", "v9")));
  EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "v9");
}

// The folders of the install's own tree that a killed run made: they exist,
// but their names may never have left the page cache, so the next install
// flushes the folders that hold them, or its row could name a bundle whose
// folders a power cut takes with it.
std::vector<ino_t> g_flushed;
void note_flush(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0) g_flushed.push_back(st.st_ino);
}
ino_t inode_of(const stdfs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(InstallerTest, FoldersAKilledRunMadeAreFlushedInTheirParentsByTheNextInstall) {
  for (const stdfs::path& made : {scripts(), installer.bundles_root / ".staging"}) stdfs::create_directories(made);
  const StagedBundle s = staged("app", "k1");
  g_flushed.clear();
  file_calls::on_flush = note_flush;
  auto r = install(s);
  file_calls::on_flush = nullptr;
  ASSERT_TRUE(r) << r.error().text();
  auto flushed = [](const stdfs::path& p) {
    return std::find(g_flushed.begin(), g_flushed.end(), inode_of(p)) != g_flushed.end();
  };
  EXPECT_TRUE(flushed(installer.bundles_root)) << "the bundles folder, which holds the kind's and the staging folder's names";
  EXPECT_TRUE(flushed(dir.path())) << "the folder that holds the bundles folder";
}

TEST(Extract, AFailedCloseOfAnUnpackedFileFailsTheExtraction) {
  test::TempDir dir;
  const std::string zip = testing::ZipWriter().add("index.js", "console.log(1);").finish();
  Result<void, std::string> r;
  {
    FileFault fault(file_faults::Call::close, dir.path() / "out" / "index.js");
    r = extract_bundle_zip(zip, dir.path() / "out");
  }
  ASSERT_FALSE(r) << "a file whose close failed passed as unpacked";
  // The text must mention the close, so an extraction that failed for another reason does not
  // pass.
  EXPECT_NE(r.error().find("close"), std::string::npos) << r.error();
}

TEST_F(InstallerTest, CopyTreeKeepsFoldersAndFilesAndSkipsLinks) {
  const stdfs::path from = dir.path() / "from";
  // Three mebibytes, 3145728 bytes, so a copy that stops after one small buffer shows up in the
  // size.
  write(from / "a" / "b" / "c.txt", std::string(3 << 20, 'x'));
  stdfs::create_directories(from / "empty");
  stdfs::create_symlink("a", from / "link");
  const stdfs::path to = dir.path() / "to";
  ASSERT_TRUE(copy_bundle_tree(from, to));
  EXPECT_EQ(slurp(to / "a" / "b" / "c.txt").size(), 3u << 20);
  EXPECT_TRUE(stdfs::is_directory(to / "empty"));
  // Looks at the link itself, so a copied link would be found even if it pointed nowhere. The copy
  // skips links where the content hash refuses them.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(to / "link")));
  EXPECT_FALSE(copy_bundle_tree(dir.path() / "missing", to));
}

}  // namespace
}  // namespace quelvo::asset_sync
