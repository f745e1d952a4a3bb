#include "setup/instance_guard.h"

#include <gtest/gtest.h>
#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace quelvo::app::guard {
namespace {

namespace fs = std::filesystem;

// mkdtemp writes the final name into its argument, so the template has to be a writable string.
// The destructor also runs when a failed ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "guard-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A missing file reads as "<missing>", so a comparison with "" holds only for a file that exists
// and is empty.
std::string read(const fs::path& p) { return fs::exists(p) ? *quelvo::fs::read_file(p) : "<missing>"; }

// The scheme matches in any letter case and needs something after "://". A line break inside a
// link is refused, as the hand-off file keeps one link per line. A lone \x80 is not valid UTF-8
// and fails, while \xc3\xa9 is a complete two-byte character and passes.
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
  // The verdict text is compared whole here and again in the two-user engage test, so a change of
  // wording has to be made in both.
  EXPECT_EQ(first.verdict, "instance guard: machine-wide lock held at " + (dir.path / "instance.lock").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The second attempt comes from the same process and is still refused: the lock goes with the
  // open descriptor, not with the process.
  LockOutcome second = take_lock(dir.path);
  EXPECT_TRUE(second.another_instance);
  EXPECT_EQ(second.fd, -1);

  ::close(first.fd);  // the process that held it has ended; its file stays
  // instance.lock still exists at this point. Only a lock on an open descriptor counts, so the
  // file alone must not stop a launch.
  LockOutcome third = take_lock(dir.path);
  EXPECT_FALSE(third.another_instance);
  EXPECT_GE(third.fd, 0);
  ::close(third.fd);
}

// Mode 01777 lets every user create files in the folder, while the sticky bit keeps them from
// removing or renaming those of others. The variable is set only around the call, since the
// environment is shared by the whole test process.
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

// ProgramData names a regular file, under which no folder can be made, so the search has to move
// on to LOCALAPPDATA and say why.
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
  const fs::path own = dir.path / "handoff";
  ASSERT_TRUE(write_deeplink_handoff(own, {}));
  EXPECT_EQ(read(own / "pending-deeplink"), "");
  ASSERT_TRUE(write_deeplink_handoff(own, {"quelvo://one", "https://not", "quelvo://"}));
  ASSERT_TRUE(write_deeplink_handoff(own, {"quelvo://two"}));
  EXPECT_EQ(read(own / "pending-deeplink"), "quelvo://one\nquelvo://two\n");

  auto taken = take_deeplink_handoff(own);
  // The result has two layers: the outer one fails when the claim fails, the inner one is empty
  // when no file was pending.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, (std::vector<std::string>{"quelvo://one", "quelvo://two"}));
  // The claim renames the file to pending-deeplink.taken before reading it; neither name may
  // remain, or the same links could turn up again.
  EXPECT_FALSE(fs::exists(own / "pending-deeplink"));
  EXPECT_FALSE(fs::exists(own / "pending-deeplink.taken"));
  auto again = take_deeplink_handoff(own);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // nothing pending
}

TEST(Handoff, LiesInTheUsersOwnDataFolderClosedToOthersWhateverTheUmask) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
  auto own = handoff_dir();
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, dir.path / "data" / "com.quelvo.app" / "handoff");
  // With a umask of 0 nothing is masked away, so the modes checked below are exactly those the
  // writer asks for. The old mask is put back before the first assertion that could leave the
  // test.
  const mode_t mask = ::umask(0);
  auto written = write_deeplink_handoff(*own, {"quelvo://x"});
  ::umask(mask);
  ASSERT_TRUE(written) << written.error();
  for (const fs::path& p : {own->parent_path(), *own}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat((*own / "pending-deeplink").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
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
    // An empty hand-off first creates the file with the writer's own owner and mode; the stream
    // below then only replaces its content.
    ASSERT_TRUE(write_deeplink_handoff(dir.path, {}));
    std::ofstream(dir.path / "pending-deeplink") << c.file;
    auto taken = take_deeplink_handoff(dir.path);
    // The inner value must be present even when no link survives, as in the last case: a file was
    // there, so a launch was refused.
    ASSERT_TRUE(taken && *taken) << c.file;
    EXPECT_EQ(**taken, c.links) << c.file;
  }
}

TEST(Handoff, ALaunchAfterACutOneDoesNotJoinItsLink) {
  TempDir dir;
  write_deeplink_handoff(dir.path, {"quelvo://a"});
  std::ofstream(dir.path / "pending-deeplink", std::ios::app) << "quelvo://pair?code=12";
  write_deeplink_handoff(dir.path, {"quelvo://b"});
  EXPECT_EQ(read(dir.path / "pending-deeplink"), "quelvo://a\nquelvo://b\n");
  auto taken = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, (std::vector<std::string>{"quelvo://a", "quelvo://b"}));
}

TEST(Handoff, NeverWritesThroughALink) {
  TempDir dir;
  const fs::path own = dir.path / "handoff";
  std::ofstream(dir.path / "target") << "keep";
  ASSERT_TRUE(write_deeplink_handoff(own, {}));
  fs::remove(own / "pending-deeplink");
  // The link stands where the writer expects its own file, so following it would append to
  // "target".
  fs::create_symlink(dir.path / "target", own / "pending-deeplink");
  log::Capture logs;
  auto written = write_deeplink_handoff(own, {"quelvo://x"});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("instance guard: hand-off not writable: ")) << written.error();
  EXPECT_EQ(read(dir.path / "target"), "keep");
  EXPECT_TRUE(logs.contains("instance guard: hand-off not writable: "));
  // And the claim drops it rather than reading what it points at.
  auto taken = take_deeplink_handoff(own);
  ASSERT_TRUE(taken && *taken);
  // An empty list rather than no value: the launch still counts as refused, only without links.
  EXPECT_TRUE((*taken)->empty());
  EXPECT_EQ(read(dir.path / "target"), "keep");
}

// The file keeps its valid content and changes only its owner, so it is the owner check that drops
// the link. The claim must also clear the file away, so that this user's next hand-off starts
// afresh.
TEST(Handoff, AFilePlantedByAnotherUserIsDroppedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  TempDir dir;
  ASSERT_TRUE(write_deeplink_handoff(dir.path, {"quelvo://injected"}));
  ASSERT_EQ(::chown((dir.path / "pending-deeplink").c_str(), 54321, 54321), 0);
  log::Capture logs;
  auto planted = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(planted && *planted);
  EXPECT_TRUE((*planted)->empty());
  EXPECT_TRUE(logs.contains("owned by another user (uid 54321)"));
  EXPECT_FALSE(fs::exists(dir.path / "pending-deeplink.taken"));
  // This user's own links go through.
  ASSERT_TRUE(write_deeplink_handoff(dir.path, {"quelvo://mine"}));
  auto taken = take_deeplink_handoff(dir.path);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, (std::vector<std::string>{"quelvo://mine"}));
}

// Checking the file alone is not enough: whoever owns the folder can replace what is in it. The
// writer therefore refuses before it creates anything there.
TEST(Handoff, AFolderNotOfThisUsersOwnIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir dir;
  const fs::path own = dir.path / "handoff";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), 54321, 54321), 0);
  auto written = write_deeplink_handoff(own, {"quelvo://x"});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("is not a folder of this user's own"), std::string::npos) << written.error();
  EXPECT_FALSE(fs::exists(own / "pending-deeplink"));
}

// Three situations are told apart: no file does nothing, a file without links only brings the
// window forward, and a file with links also emits them. The two launches at the end arrive as one
// batch, so the emit count rises by one, not two.
TEST(Poller, EmitsFoundLinksOnceAndAlwaysBringsTheWindowForward) {
  TempDir dir;
  std::vector<std::vector<std::string>> emitted;
  int forward = 0;
  HandoffSink sink{[&](const std::vector<std::string>& l) -> Result<void, std::string> {
                     emitted.push_back(l);
                     return {};
                   },
                   [&] { ++forward; }};
  // Owned by the caller and passed by reference, so that it lasts from one poll to the next.
  bool warned = false;
  log::Capture logs;
  poll_once(dir.path, sink, warned);  // nothing pending
  EXPECT_EQ(forward, 0);

  write_deeplink_handoff(dir.path, {});
  poll_once(dir.path, sink, warned);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(forward, 1);
  // The log line gives only the number of links, since their query parts can carry pairing codes.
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
  fs::create_directories(dir.path / "pending-deeplink.taken" / "x");
  write_deeplink_handoff(dir.path, {"quelvo://a"});
  HandoffSink sink;
  // All three passes share this flag, so the first failure can silence the two that follow.
  bool warned = false;
  log::Capture logs;
  for (int i = 0; i < 3; ++i) poll_once(dir.path, sink, warned);
  auto lines = logs.messages(kTarget);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.find("could not claim the hand-off file") != std::string::npos; }),
            1);
}

// ProgramData and the data folder of one test's launches, put back after it.
struct LaunchEnv {
  // Has to stay the first member: the two paths below are initialised from it in order of
  // declaration, and it is destroyed last, after the destructor has put the variables back.
  TempDir dir;
  fs::path guard_dir = dir.path / "com.quelvo.app";
  fs::path own = dir.path / "data" / "com.quelvo.app" / "handoff";
  // An empty optional means that the variable was not set and has to be unset again, which differs
  // from one set to an empty string.
  std::pair<const char*, std::optional<std::string>> saved[2] = {{"ProgramData", {}}, {"XDG_DATA_HOME", {}}};
  LaunchEnv() {
    for (auto& [k, v] : saved) {
      if (const char* old = std::getenv(k)) v = old;
    }
    ::setenv("ProgramData", dir.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
    fs::create_directories(guard_dir);
  }
  ~LaunchEnv() {
    for (auto& [k, v] : saved) {
      if (v) ::setenv(k, v->c_str(), 1); else ::unsetenv(k);
    }
  }
};

// The parent holds the lock while the child engages, so the child is the refused launch. The
// blanks around the link are trimmed, and the program path and "--flag" are left out as no deep
// links.
TEST(Engage, ASecondLaunchHandsOverItsLinksAndExitsZero) {
  LaunchEnv env;
  LockOutcome held = take_lock(env.guard_dir);
  ASSERT_GE(held.fd, 0);
  EXPECT_EXIT(instance_guard_engage({"/usr/bin/quelvo-app-ui", "  quelvo://pair?x=1  ", "--flag"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read(env.own / "pending-deeplink"), "quelvo://pair?x=1\n");
  ::close(held.fd);
}

// A refused launch ends with 0 even when its links are lost, so the message on standard error is
// the only sign of it to the caller.
TEST(Engage, ASecondLaunchThatCannotHandOverSaysSoOnStandardError) {
  LaunchEnv env;
  // Something that is not a folder where the user's data folder should be.
  fs::create_directories(env.dir.path / "data");
  std::ofstream(env.own.parent_path()) << "x";
  LockOutcome held = take_lock(env.guard_dir);
  ASSERT_GE(held.fd, 0);
  EXPECT_EXIT(instance_guard_engage({"/usr/bin/quelvo-app-ui", "quelvo://pair?x=1"}), ::testing::ExitedWithCode(0),
              "instance guard: hand-off not writable: .*did not get this launch's deep links");
  ::close(held.fd);
}

// Exit code 7 can come only from the statement after engage. A guard that took this for a second
// launch would end with 0, and 1 means that the old links were still there.
TEST(Engage, TheFirstInstanceDropsLinksLeftBeforeItHeldTheLock) {
  LaunchEnv env;
  ASSERT_TRUE(write_deeplink_handoff(env.own, {"quelvo://meant-for-an-instance-that-is-gone"}));
  const fs::path left = env.own / "pending-deeplink";
  EXPECT_EXIT(
      {
        instance_guard_engage({"/usr/bin/quelvo-app-ui"});
        std::exit(fs::exists(left) ? 1 : 7);
      },
      ::testing::ExitedWithCode(7), "");
}

// The guard folder was made by another user, who also took every name of
// the shared folder a user's hand-off could be given, and may have closed it
// to others: this user's instance still takes the lock, and its own second
// launch's link reaches it.
TEST(Engage, AGuardFolderOfAnotherUsersHoldsTheLockAndLeavesTheHandOffAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr uid_t kOwner = 65534, kUser = 61003;
  for (mode_t mode : {01777, 0755}) {
    SCOPED_TRACE(mode);
    LaunchEnv env;
    // mkdtemp makes the folder with mode 0700, which would keep the child out of the guard folder
    // once it has given up root.
    ASSERT_EQ(::chmod(env.dir.path.c_str(), 0755), 0);
    fs::create_directories(env.dir.path / "data");
    const fs::path planted = env.guard_dir / ("handoff-" + std::to_string(kUser));
    fs::create_directories(planted);
    std::ofstream(env.guard_dir / "instance.lock") << "";
    std::ofstream(env.guard_dir / "pending-deeplink") << "";
    for (const fs::path& p : {env.guard_dir, env.guard_dir / "instance.lock", env.guard_dir / "pending-deeplink", planted}) {
      ASSERT_EQ(::chown(p.c_str(), kOwner, kOwner), 0);
    }
    ASSERT_EQ(::chmod(env.guard_dir.c_str(), mode), 0);
    // The child creates its hand-off folder below this one after the change of user, so the folder
    // must belong to that user.
    ASSERT_EQ(::chown((env.dir.path / "data").c_str(), kUser, kUser), 0);
    const std::string lock_line = "instance guard: machine-wide lock held at " + (env.guard_dir / "instance.lock").string();
    // The group is changed before the user, because after setuid the process may no longer change
    // it. The exit code names the step that failed: 2 the change of user, 3 the lock, 5 the second
    // launch, 6 the hand-off folder, 8 the link; 7 means that all went well.
    EXPECT_EXIT(
        {
          if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) std::exit(2);
          instance_guard_engage({"/usr/bin/quelvo-app-ui"});
          if (verdict() != lock_line) std::exit(3);
          pid_t second = ::fork();
          if (second == 0) {
            // Forked from the holder, this process inherits the locked descriptor, yet its own
            // attempt must be refused and end it with 0 inside the call.
            instance_guard_engage({"/usr/bin/quelvo-app-ui", "quelvo://pair?code=1"});
            ::_exit(4);  // a second launch never comes back
          }
          int status = 0;
          ::waitpid(second, &status, 0);
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(5);
          auto own = handoff_dir();
          if (!own) std::exit(6);
          auto taken = take_deeplink_handoff(*own);
          std::exit(taken && *taken && **taken == std::vector<std::string>{"quelvo://pair?code=1"} ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
  }
}

// Anyone can leave something at the lock's name in the shared folder before
// the first launch: an ordinary user's launch neither waits on it nor takes
// it for the lock, and goes on as a launch that could not take the lock.
TEST(Lock, SomethingOtherThanAFileAtTheLockIsRefusedWithoutWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr uid_t kOther = 61004, kUser = 61005;
  struct Case {
    const char* name;
    uid_t owner;
    bool fifo;  // else a folder
    const char* reason;
  } cases[] = {
      {"a FIFO of another user", kOther, true, "a FIFO stands at its name"},
      {"a FIFO of the user's own", kUser, true, "a FIFO stands at its name"},
      {"a folder of another user", kOther, false, "a folder stands at its name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path guard = dir.path / "com.quelvo.app", lock = guard / "instance.lock";
    fs::create_directories(guard);
    ASSERT_EQ(::chmod(guard.c_str(), 01777), 0);
    ASSERT_EQ(c.fifo ? ::mkfifo(lock.c_str(), 0644) : ::mkdir(lock.c_str(), 0755), 0);
    ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0);
    const std::string expected = "instance guard: could not take " + lock.string() + " (" + c.reason +
                                 ", not a regular file) — starting anyway; only the per-session single-instance "
                                 "plugin is guarding this launch";
    EXPECT_EXIT(
        {
          if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) std::exit(2);
          LockOutcome out = take_lock(guard);
          if (out.fd >= 0 || out.another_instance) std::exit(3);
          std::fprintf(stderr, "%s\n", out.verdict.c_str());
          std::exit(out.verdict == expected ? 7 : 4);
        },
        ::testing::ExitedWithCode(7), "");
  }
}

// One node per computer stays, but a launch refused because the node runs
// for another user says so, on standard error and in a notice; a launch
// refused by the user's own instance says nothing of the kind.
TEST(Engage, ALaunchRefusedByAnotherUsersInstanceSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr uid_t kHolder = 61006, kUser = 61007;
  for (bool another : {true, false}) {
    SCOPED_TRACE(another ? "another user's instance" : "the user's own instance");
    LaunchEnv env;
    ASSERT_EQ(::chmod(env.dir.path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(env.guard_dir.c_str(), 01777), 0);
    fs::create_directories(env.dir.path / "data");
    ASSERT_EQ(::chown((env.dir.path / "data").c_str(), kUser, kUser), 0);
    const uid_t holder = another ? kHolder : kUser;
    auto launch = [&] {
      int ready[2], hold[2];
      if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::exit(2);
      if (::fork() == 0) {
        // The running instance: holds the lock until the launch has ended.
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setgid(holder) != 0 || ::setuid(holder) != 0) ::_exit(2);
        LockOutcome held = take_lock(env.guard_dir);
        char ok = held.fd >= 0 ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        ::close(ready[1]);
        (void)::read(hold[0], &ok, 1);
        ::_exit(0);
      }
      ::close(ready[1]);
      ::close(hold[0]);
      char ok = 0;
      if (::read(ready[0], &ok, 1) != 1 || ok != 'y') std::exit(3);
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) std::exit(4);
      instance_guard_engage({"/usr/bin/quelvo-app-ui"}, [&](const std::string& title, const std::string& body) {
        std::fprintf(stderr, "notice: %s: %s\n", title.c_str(), body.c_str());
      });
      std::exit(5);  // a second launch never comes back
    };
    EXPECT_EXIT(
        launch(), ::testing::ExitedWithCode(0),
        another ? "instance guard: Quelvo Desktop is running for another user of this computer; only one can run on a "
                  "computer at a time.\nnotice: Quelvo Desktop is already running: Quelvo Desktop is running for "
                  "another user of this computer"
                : "^$");
  }
}

}  // namespace
}  // namespace quelvo::app::guard
