#include "quelvo/base/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace quelvo::fs {
namespace {

// A unique folder for one test, deleted with its contents when the test ends, also when an ASSERT
// returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's in place, so it needs this writable copy of the
    // pattern.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelvo-atomic-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporary) {
  TempDir dir;
  auto file = dir.path() / "state.json";
  ASSERT_TRUE(write_atomic(file, "first"));
  ASSERT_TRUE(write_atomic(file, "second"));
  EXPECT_EQ(read_file(file).value(), "second");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state.json.tmp"));
  // Counting the entries also catches a leftover under some other name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, HonoursTempPathAndModeDespiteUmask) {
  TempDir dir;
  auto file = dir.path() / "compute_user_intent";
  // The umask belongs to the whole process, so it is put back before the first ASSERT can leave
  // the test.
  mode_t old = ::umask(0);
  auto r = write_atomic(file, "1", {.temp_path = dir.path() / "compute_user_intent.tmp", .mode = 0600});
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureNamesThePathAndKeepsTheOldFile) {
  TempDir dir;
  auto file = dir.path() / "kept";
  ASSERT_TRUE(write_atomic(file, "old"));
  // With no parent folder, the unlink's ENOENT is passed over and the open of the temporary fails
  // with ENOENT, so the error carries the temporary's path, which contains the folder's name.
  auto r = write_atomic(dir.path() / "missing-folder" / "x", "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing-folder"), std::string::npos);
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_EQ(read_file(file).value(), "old");
}

// A link or a second link left at the temporary's name: the person's file
// it leads to keeps its bytes and its mode.
TEST(AtomicFile, WhatIsLeftAtTheTemporarysNameIsNotWrittenThrough) {
  TempDir dir;
  auto person = dir.path() / "bashrc";
  ASSERT_TRUE(write_atomic(person, "person's own"));
  ::chmod(person.c_str(), 0644);
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    auto file = dir.path() / ".Xauthority";
    std::filesystem::remove(file.string() + ".tmp");
    if (hard) std::filesystem::create_hard_link(person, file.string() + ".tmp");
    else std::filesystem::create_symlink(person, file.string() + ".tmp");
    // Writing through either link would turn bashrc into "cookie" with mode 0600; unlinking drops
    // just the name.
    ASSERT_TRUE(write_atomic(file, "cookie", {.temp_path = std::nullopt, .mode = 0600}));
    EXPECT_EQ(read_file(file).value(), "cookie");
    EXPECT_EQ(read_file(person).value(), "person's own");
    struct stat st {};
    ASSERT_EQ(::stat(person.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(AtomicFile, ReadRefusesOversizedFile) {
  TempDir dir;
  auto file = dir.path() / "big";
  ASSERT_TRUE(write_atomic(file, std::string(100, 'x')));
  EXPECT_TRUE(read_file(file, 100));
  // One byte under the file's size is the smallest step that must be refused.
  auto r = read_file(file, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, EFBIG);
}

TEST(AtomicFile, EnsureDirectorySetsExactMode) {
  TempDir dir;
  auto sub = dir.path() / "a" / "b";
  ASSERT_TRUE(ensure_directory(sub, 0755));
  // The folder exists by now, so this call shows that an existing mode is changed.
  ASSERT_TRUE(ensure_directory(sub, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Folders that exist are shared with other programs and keep their modes;
// what is made is the user's alone whatever the umask; a folder of one's
// own is never reached through a link.
TEST(AtomicFile, FoldersThatExistKeepTheirModesAndNewOnesAreTheUsersAlone) {
  TempDir dir;
  const auto& d = dir.path();
  std::filesystem::create_directories(d / "config");
  ::chmod((d / "config").c_str(), 0755);
  std::filesystem::create_directories(d / "elsewhere");
  ::chmod((d / "elsewhere").c_str(), 0755);
  std::filesystem::create_directory_symlink(d / "elsewhere", d / "linked");
  const mode_t was = ::umask(002);
  auto shared = make_missing_folders(d / "config" / "autostart");
  auto deep = make_missing_folders(d / "config" / "a" / "b", 0755);
  auto own = ensure_directory(d / "config", 0700);
  auto own_new = ensure_directory(d / "state" / "app" / "logs", 0700);
  auto linked = ensure_directory(d / "linked", 0700);
  ::umask(was);
  ASSERT_TRUE(shared && deep && own && own_new);
  struct Want {
    const char* path;
    mode_t mode;
  } wants[] = {{"config/autostart", 0700}, {"config/a", 0700},    {"config/a/b", 0755},     {"config", 0700},
               {"state", 0700},            {"state/app", 0700},   {"state/app/logs", 0700}, {"elsewhere", 0755}};
  for (const auto& w : wants) EXPECT_EQ(mode_of(d / w.path), w.mode) << w.path;
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, (d / "linked").string() + " is a link, not a folder of this user's own");
}

// A writer killed at arbitrary moments must leave the old or the new content.
TEST(AtomicFile, KilledWriterNeverLeavesPartialContent) {
  TempDir dir;
  auto file = dir.path() / "state";
  // Each version is one repeated letter, so a cut or mixed file equals neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(write_atomic(file, a));
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops until SIGKILL and so never returns into the test runner. A temporary it
      // leaves behind is unlinked by the next round's first write.
      for (int i = 0;; ++i) (void)write_atomic(file, i % 2 ? a : b);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Data already written outlives a killed process, so this checks the order of write and
    // rename, not the flushes.
    auto content = read_file(file);
    ASSERT_TRUE(content);
    EXPECT_TRUE(*content == a || *content == b) << "round " << round << ": size " << content->size();
  }
}

}  // namespace
}  // namespace quelvo::fs
