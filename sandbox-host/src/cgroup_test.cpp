#include "quelvo/sandbox_host/cgroup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quelvo::sandbox_host {
namespace {

namespace fs = std::filesystem;

struct FakeTree : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // The process id and test name keep parallel runs apart; a folder left under a reused id is
    // cleared before use.
    root = fs::temp_directory_path() / ("quelvo-cgroup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file was written.
  std::string read(const fs::path& rel) {
    std::ifstream in(root / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

constexpr const char* kScope = "/user.slice/user-1000.slice/user@1000.service/app.slice/app-quelvo.scope";

TEST_F(FakeTree, DetectionNamesTheSubtreeOrWhyThereIsNone) {
  put("override/cgroup.controllers", "cpuset cpu io memory pids\n");
  put("nomem/cgroup.controllers", "cpu io pids\n");
  put(std::string("mnt") + kScope + "/cgroup.controllers", "cpu memory\n");
  put("hybrid/unified/user.slice/x.service/cgroup.controllers", "");
  struct Case {
    const char* name;
    std::optional<std::string> override_dir;
    std::string self;
    std::string mount;
    // No value stands for a manager that gave no answer, which must be reported differently from a
    // plain false.
    std::optional<bool> delegates;
    std::string want_path;   // relative to root when found
    std::string want_error;  // a part of the reason otherwise
  };
  const std::string v2 = std::string("0::") + kScope + "\n";
  // An override decides alone: the first row succeeds with no cgroup line, mount or delegation
  // answer, and the "absent" row fails although its other inputs are those of the last row, which
  // succeeds.
  const Case cases[] = {
      {"the override with memory", "override", "", "", std::nullopt, "override", ""},
      {"the override without memory", "nomem", v2, "mnt", true, "", "does not offer the memory controller"},
      {"the override missing", "absent", v2, "mnt", true, "", "is not a folder"},
      {"only cgroup v1", std::nullopt, "12:memory:/user.slice\n4:pids:/user.slice\n", "mnt", true, "",
       "this process is in no cgroup v2"},
      {"no cgroup2 mount", std::nullopt, v2, "", true, "", "cgroup2 is not mounted"},
      {"the root cgroup", std::nullopt, "0::/\n", "mnt", true, "", "is not a systemd unit's"},
      {"systemd not reachable", std::nullopt, v2, "mnt", std::nullopt, "",
       "systemd could not be asked whether app-quelvo.scope is delegated"},
      {"not delegated", std::nullopt, v2, "mnt", false, "", "app-quelvo.scope is not delegated (Delegate=no)"},
      {"hybrid: memory stays with v1", std::nullopt, "7:memory:/user.slice\n0::/user.slice/x.service\n",
       "hybrid/unified", true, "", "does not offer the memory controller"},
      {"delegated with memory", std::nullopt, v2, "mnt", true, std::string("mnt") + kScope, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CgroupProbe p;
    if (c.override_dir) p.root_override = (root / *c.override_dir).string();
    p.self_cgroup = c.self;
    if (!c.mount.empty()) p.mount = root / c.mount;
    std::string asked;
    bool asked_user = false;
    p.unit_delegates = [&](const std::string& unit, bool user) {
      asked = unit;
      asked_user = user;
      return c.delegates;
    };
    auto r = find_cgroup_subtree(p);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, root / c.want_path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.want_error), std::string::npos) << r.error();
    }
    if (std::string_view(c.name) == "delegated with memory") {
      EXPECT_EQ(asked, "app-quelvo.scope");
      EXPECT_TRUE(asked_user) << "a unit under user@ is the user manager's";
    }
  }
}

TEST_F(FakeTree, PreparingMovesThisProcessIntoALeafAndEnablesMemory) {
  ASSERT_TRUE(prepare_cgroup_subtree(root));
  // The file is an ordinary one here, so the test process is not really moved.
  EXPECT_EQ(read("app/cgroup.procs"), std::to_string(::getpid()));
  EXPECT_EQ(read("cgroup.subtree_control"), "+memory");
}

TEST_F(FakeTree, ALeafHoldsItsLimitAndKillsWhatIsInside) {
  auto leaf = CgroupLeaf::create(root, "QuelvoLite.BundleHost.ab", 536'870'912);
  ASSERT_TRUE(leaf) << leaf.error();
  const fs::path dir = (*leaf)->path();
  EXPECT_EQ(dir.parent_path(), root);
  EXPECT_TRUE(dir.filename().string().starts_with("QuelvoLite.BundleHost.ab-"));
  EXPECT_EQ(read(dir.filename() / "memory.max"), "536870912");
  auto second = CgroupLeaf::create(root, "QuelvoLite.BundleHost.ab", 1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->path(), dir) << "each start has a leaf of its own";

  // Without cgroup.kill (kernels before 5.14) each listed process is killed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only waits, so a signal has to end it and the status below shows which one.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE((*leaf)->add(child));
  EXPECT_EQ(read(dir.filename() / "cgroup.procs"), std::to_string(child));
  (*leaf)->kill();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // With it, the kernel is asked to kill them all at once.
  put(dir.filename() / "cgroup.kill", "");
  (*leaf)->kill();
  EXPECT_EQ(read(dir.filename() / "cgroup.kill"), "1");
  // A fake tree's list outlives its processes: empty it before the leaf's end kills again.
  put(dir.filename() / "cgroup.procs", "");
}

// Threads are held by pids.max where the subtree offers the pids controller;
// a leaf without it says it holds none, for the start to say so.
TEST_F(FakeTree, PidsBesideMemoryWhereTheSubtreeOffersThem) {
  struct Case {
    const char* name;
    const char* controllers;  // nullptr: no list at all
    const char* want_control;
  };
  const Case cases[] = {
      {"pids offered", "cpu io memory pids\n", "+memory +pids"},
      {"memory alone", "cpu io memory\n", "+memory"},
      {"no list of controllers", nullptr, "+memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    if (c.controllers) put("cgroup.controllers", c.controllers);
    ASSERT_TRUE(prepare_cgroup_subtree(root));
    EXPECT_EQ(read("cgroup.subtree_control"), c.want_control);
  }
  // A fake leaf has no pids.max of the kernel's.
  auto leaf = CgroupLeaf::create(root, "QuelvoLite.BundleHost.ab", 1 << 20, 1024);
  ASSERT_TRUE(leaf) << leaf.error();
  EXPECT_FALSE((*leaf)->tasks_limited());
  EXPECT_FALSE(fs::exists((*leaf)->path() / "pids.max"));
}

TEST(CgroupEnforcement, AChildPastItsLeafsLimitIsKilledAndTheLeafGoes) {
  auto root = find_cgroup_subtree(system_cgroup_probe());
  if (!root) GTEST_SKIP() << "no delegated cgroup v2 subtree here: " << root.error();
  ASSERT_TRUE(prepare_cgroup_subtree(*root));
  fs::path dir;
  {
    // 32u << 20 is 33,554,432 bytes, an eighth of what the child tries to touch.
    auto leaf = CgroupLeaf::create(*root, "quelvo-test", 32u << 20);
    ASSERT_TRUE(leaf) << leaf.error();
    dir = (*leaf)->path();
    // The pipe holds the child back until it is in the leaf; memory touched earlier would be
    // charged to the cgroup it started in.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char c;
      ::close(gate[1]);
      // End of file instead of a byte means the parent gave up; the child sees it only because it
      // closed its own copy of the write end.
      if (::read(gate[0], &c, 1) != 1) ::_exit(2);
      const std::size_t n = 256u << 20;
      char* p = static_cast<char*>(std::malloc(n));
      // malloc only reserves addresses; writing one byte per 4096 makes the pages real and
      // charged. The limit equals 8,192 such pages of 65,536. If malloc fails, the child exits
      // with 0 and the SIGKILL check fails.
      for (std::size_t i = 0; p && i < n; i += 4096) p[i] = 1;
      ::_exit(0);
    }
    ::close(gate[0]);
    ASSERT_TRUE((*leaf)->add(child));
    ASSERT_EQ(::write(gate[1], "g", 1), 1);
    ::close(gate[1]);
    int status = 0;
    // Reaped before the leaf's scope ends, since the kernel refuses to remove a cgroup that still
    // holds a live process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  EXPECT_FALSE(fs::exists(dir)) << "the leaf is removed once it is empty";
}

// Where a delegated subtree offers pids: a leaf's threads stop at its
// pids.max, and the process that made them gets EAGAIN.
TEST(CgroupEnforcement, ALeafsThreadsStopAtItsTaskLimit) {
  auto root = find_cgroup_subtree(system_cgroup_probe());
  if (!root) GTEST_SKIP() << "no delegated cgroup v2 subtree here: " << root.error();
  ASSERT_TRUE(prepare_cgroup_subtree(*root));
  auto leaf = CgroupLeaf::create(*root, "quelvo-test", 64u << 20, 8);
  ASSERT_TRUE(leaf) << leaf.error();
  if (!(*leaf)->tasks_limited()) GTEST_SKIP() << "the subtree offers no pids controller";
  int gate[2], told[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(told), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (::read(gate[0], &c, 1) != 1) ::_exit(2);
    int made = 0;
    for (; made < 64; ++made) {
      pthread_t t;
      if (::pthread_create(&t, nullptr, [](void*) -> void* { for (;;) ::pause(); }, nullptr) != 0) break;
    }
    char n = static_cast<char>(made);
    (void)!::write(told[1], &n, 1);
    ::_exit(0);
  }
  ASSERT_TRUE((*leaf)->add(child));
  ASSERT_EQ(::write(gate[1], "g", 1), 1);
  char made = 0;
  ASSERT_EQ(::read(told[0], &made, 1), 1);
  EXPECT_EQ(made, 7) << "eight tasks: the process and seven threads";
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quelvo::sandbox_host
