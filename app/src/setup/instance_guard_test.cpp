#include "setup/instance_guard.h"

#include <gtest/gtest.h>
#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quelvo::app::guard {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "guard-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) { return fs::exists(p) ? *quelvo::fs::read_file(p) : "<missing>"; }

TEST(DeepLink, AcceptsOnlyTheSchemeWithSomethingAfterIt) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"quelvo://pair?code=1", true}, {"QUELVO://pair", true}, {"QueLvo://x", true},  {"quelvo://", false},
      {"quelvo:/x", false},           {"quelvox://x", false},  {"quelvo://a\nb", false}, {"quelvo://a\r", false},
      {"quelvo://\x80x", false},       {"quelvo://\xc3\xa9", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_deep_link(c.text), c.ok) << c.text;
}

TEST(Lock, OneHolderAtATimeAndAStaleFileDoesNotBlock) {
  TempDir dir;
  LockOutcome first = take_lock(dir.path);
  ASSERT_GE(first.fd, 0);
  EXPECT_EQ(first.verdict, "instance guard: machine-wide lock held at " + (dir.path / "instance.lock").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  LockOutcome second = take_lock(dir.path);
  EXPECT_TRUE(second.another_instance);
  EXPECT_EQ(second.fd, -1);

  ::close(first.fd);  // the process that held it has ended; its file stays
  LockOutcome third = take_lock(dir.path);
  EXPECT_FALSE(third.another_instance);
  EXPECT_GE(third.fd, 0);
  ::close(third.fd);
}

TEST(Lock, TheGuardFolderIsSharedWithEveryUser) {
  TempDir dir;
  ::setenv("ProgramData", (dir.path / "pd").c_str(), 1);
  auto got = machine_wide_dir();
  ::unsetenv("ProgramData");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir.path / "pd" / "com.quelvo.app");
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(Lock, AnUnusableVariableIsSkippedWithAWarning) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  ::setenv("ProgramData", (dir.path / "file").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "lad").c_str(), 1);
  log::Capture logs;
  auto got = machine_wide_dir();
  ::unsetenv("ProgramData");
  ::unsetenv("LOCALAPPDATA");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir.path / "lad" / "com.quelvo.app");
  EXPECT_TRUE(logs.contains("instance guard: %ProgramData% is not usable for the lock ("));
}

TEST(Handoff, AccumulatesLaunchesAndKeepsOnlyDeepLinks) {
  TempDir dir;
  const fs::path own = handoff_dir(dir.path);
  EXPECT_EQ(own, dir.path / ("handoff-" + std::to_string(::geteuid())));
  write_deeplink_handoff(dir.path, {});
  EXPECT_EQ(read(own / "pending-deeplink"), "");
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the user's own folder";
  write_deeplink_handoff(dir.path, {"quelvo://one", "https://not", "quelvo://"});
  write_deeplink_handoff(dir.path, {"quelvo://two"});
  EXPECT_EQ(read(own / "pending-deeplink"), "quelvo://one\nquelvo://two\n");

  auto taken = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, (std::vector<std::string>{"quelvo://one", "quelvo://two"}));
  EXPECT_FALSE(fs::exists(own / "pending-deeplink"));
  EXPECT_FALSE(fs::exists(own / "pending-deeplink.taken"));
  auto again = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // nothing pending
}

TEST(Handoff, ReadsCrLfBlankLinesAndJunkAndDropsACutLastLine) {
  struct Case {
    std::string file;
    std::vector<std::string> links;
  } cases[] = {
      {"quelvo://a\r\n\r\n  quelvo://b  \njunk\nquelvo://c\n", {"quelvo://a", "quelvo://b", "quelvo://c"}},
      // A launch ended in the middle of its write: the link it was writing is cut.
      {"quelvo://a\nquelvo://pair?code=12", {"quelvo://a"}},
      {"quelvo://pair?co", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_deeplink_handoff(dir.path, {});
    std::ofstream(handoff_dir(dir.path) / "pending-deeplink") << c.file;
    auto taken = take_deeplink_handoff(dir.path);
    ASSERT_TRUE(taken && *taken) << c.file;
    EXPECT_EQ(**taken, c.links) << c.file;
  }
}

TEST(Handoff, ALaunchAfterACutOneDoesNotJoinItsLink) {
  TempDir dir;
  write_deeplink_handoff(dir.path, {"quelvo://a"});
  std::ofstream(handoff_dir(dir.path) / "pending-deeplink", std::ios::app) << "quelvo://pair?code=12";
  write_deeplink_handoff(dir.path, {"quelvo://b"});
  EXPECT_EQ(read(handoff_dir(dir.path) / "pending-deeplink"), "quelvo://a\nquelvo://b\n");
  auto taken = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, (std::vector<std::string>{"quelvo://a", "quelvo://b"}));
}

TEST(Handoff, NeverWritesThroughALink) {
  TempDir dir;
  std::ofstream(dir.path / "target") << "keep";
  write_deeplink_handoff(dir.path, {});
  fs::remove(handoff_dir(dir.path) / "pending-deeplink");
  fs::create_symlink(dir.path / "target", handoff_dir(dir.path) / "pending-deeplink");
  log::Capture logs;
  write_deeplink_handoff(dir.path, {"quelvo://x"});
  EXPECT_EQ(read(dir.path / "target"), "keep");
  EXPECT_TRUE(logs.contains("instance guard: hand-off not writable: "));
  // And the claim drops it rather than reading what it points at.
  auto taken = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(taken && *taken);
  EXPECT_TRUE((*taken)->empty());
  EXPECT_EQ(read(dir.path / "target"), "keep");
}

TEST(Handoff, AnotherUsersLinksNeitherArriveNorBlock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  TempDir dir;
  // Another user's launch left its links in the shared folder's old place
  // and in a folder of its own.
  const fs::path theirs = dir.path / "handoff-54321";
  fs::create_directories(theirs);
  for (const fs::path& f : {dir.path / "pending-deeplink", theirs / "pending-deeplink"}) {
    std::ofstream(f) << "quelvo://injected\n";
    ASSERT_EQ(::chown(f.c_str(), 54321, 54321), 0);
  }
  ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
  // A file planted in this user's folder is dropped unread.
  write_deeplink_handoff(dir.path, {});
  ASSERT_EQ(::chown((handoff_dir(dir.path) / "pending-deeplink").c_str(), 54321, 54321), 0);
  log::Capture logs;
  auto planted = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(planted && *planted);
  EXPECT_TRUE((*planted)->empty());
  EXPECT_TRUE(logs.contains("owned by another user (uid 54321)"));
  EXPECT_FALSE(fs::exists(handoff_dir(dir.path) / "pending-deeplink.taken"));
  // This user's own links go through.
  write_deeplink_handoff(dir.path, {"quelvo://mine"});
  auto taken = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, (std::vector<std::string>{"quelvo://mine"}));
  EXPECT_EQ(read(theirs / "pending-deeplink"), "quelvo://injected\n");
}

TEST(Poller, EmitsFoundLinksOnceAndAlwaysBringsTheWindowForward) {
  TempDir dir;
  std::vector<std::vector<std::string>> emitted;
  int forward = 0;
  HandoffSink sink{[&](const std::vector<std::string>& l) -> Result<void, std::string> {
                     emitted.push_back(l);
                     return {};
                   },
                   [&] { ++forward; }};
  bool warned = false;
  log::Capture logs;
  poll_once(dir.path, sink, warned);  // nothing pending
  EXPECT_EQ(forward, 0);

  write_deeplink_handoff(dir.path, {});
  poll_once(dir.path, sink, warned);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(forward, 1);
  EXPECT_TRUE(logs.contains("a second instance was refused on this machine; 0 deep link(s) handed off (URLs redacted)"));

  write_deeplink_handoff(dir.path, {"quelvo://a"});
  write_deeplink_handoff(dir.path, {"quelvo://b"});
  poll_once(dir.path, sink, warned);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], (std::vector<std::string>{"quelvo://a", "quelvo://b"}));
  EXPECT_EQ(forward, 2);
}

TEST(Poller, AFailedClaimIsLoggedOncePerRun) {
  TempDir dir;
  // A non-empty folder in the claim's place makes every rename fail.
  fs::create_directories(handoff_dir(dir.path) / "pending-deeplink.taken" / "x");
  write_deeplink_handoff(dir.path, {"quelvo://a"});
  HandoffSink sink;
  bool warned = false;
  log::Capture logs;
  for (int i = 0; i < 3; ++i) poll_once(dir.path, sink, warned);
  auto lines = logs.messages(kTarget);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.find("could not claim the hand-off file") != std::string::npos; }),
            1);
}

TEST(Engage, ASecondLaunchHandsOverItsLinksAndExitsZero) {
  TempDir dir;
  ::setenv("ProgramData", dir.path.c_str(), 1);
  auto guard_dir = dir.path / "com.quelvo.app";
  fs::create_directories(guard_dir);
  LockOutcome held = take_lock(guard_dir);
  ASSERT_GE(held.fd, 0);
  EXPECT_EXIT(instance_guard_engage({"/usr/bin/quelvo-app-ui", "  quelvo://pair?x=1  ", "--flag"}), ::testing::ExitedWithCode(0), "");
  ::unsetenv("ProgramData");
  EXPECT_EQ(read(handoff_dir(guard_dir) / "pending-deeplink"), "quelvo://pair?x=1\n");
  ::close(held.fd);
}

TEST(Engage, TheFirstInstanceDropsLinksLeftBeforeItHeldTheLock) {
  TempDir dir;
  ::setenv("ProgramData", dir.path.c_str(), 1);
  auto guard_dir = dir.path / "com.quelvo.app";
  fs::create_directories(guard_dir);
  write_deeplink_handoff(guard_dir, {"quelvo://meant-for-an-instance-that-is-gone"});
  EXPECT_EXIT(
      {
        instance_guard_engage({"/usr/bin/quelvo-app-ui"});
        std::exit(fs::exists(handoff_dir(guard_dir) / "pending-deeplink") ? 1 : 7);
      },
      ::testing::ExitedWithCode(7), "");
  ::unsetenv("ProgramData");
}

}  // namespace
}  // namespace quelvo::app::guard
