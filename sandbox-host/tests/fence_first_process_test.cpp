// The first process of a child's pid namespace is not the child: whatever it
// is, the child reaches nothing through it that its own filter and Landlock
// refuse. Run on the road this machine offers, at the kernel's Landlock and
// again with none (--landlock-version=0), where only the fence's own first
// process stands in the way.
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/fence.h>

#include "fence_test_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/keyctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quelvo::sandbox_host {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;
using test_io::lines_of;

class FenceFirstProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root = fs::temp_directory_path() / ("fence-first-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root / "install");
    fs::create_directories(root / "data");
    key = ::syscall(SYS_add_key, "user", "quelvo-fence-first", "secret", 6, KEY_SPEC_SESSION_KEYRING);
  }
  void TearDown() override {
    if (key > 0) ::syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_SESSION_KEYRING);
    fs::remove_all(root);
  }

  fs::path root;
  long key = -1;
};

using test_io::namespaces;

// The person's key, added outside, read by code the child places in its
// namespace's first process, whose memory it opens through /proc/1/mem.
TEST_F(FenceFirstProcess, LeadsNowhereOutOfTheChildsFilter) {
  ASSERT_GT(key, 0) << std::strerror(errno);
  char held[8] = {};
  ASSERT_EQ(::syscall(SYS_keyctl, KEYCTL_READ, key, held, sizeof held), 6);  // ours to read
  struct Case {
    const char* name;
    bool multi_process;
  } cases[] = {{"bundle host's profile", false}, {"render host's profile", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused = !namespaces() && (c.multi_process || landlock_version() == 0);
    const fs::path leak = root / "data" / (std::string("leak-") + (c.multi_process ? "render" : "bundle"));
    auto report = *pp::make_pipe();
    ConfinedLaunch l;
    l.exe = FENCE_PROBE;
    l.install_dir = (root / "install").string();
    l.data_dir = (root / "data").string();
    l.args = {std::to_string(report.write.get()), "firstprocess", std::to_string(key), leak.string()};
    l.inherit_handles = {report.write.get()};
    auto profile = validate_fence_paths(l, c.multi_process);
    ASSERT_TRUE(profile);
    auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
    if (refused) {  // no such start there
      EXPECT_FALSE(child);
      continue;
    }
    ASSERT_TRUE(child) << fence_error_text(child.error());
    report.write.reset();
    auto said = lines_of(report.read.get());
    ASSERT_THAT(said, Contains("done"));
    // The probe has ended: its namespace's first process ran on, if anything did.
    (void)child->process.wait();

    EXPECT_THAT(said, Contains(StartsWith("firstprocess mem errno=")));
    EXPECT_THAT(said, Not(Contains("firstprocess write ok")));
    EXPECT_THAT(said, Contains("firstprocess fd opened 0"));
    // Its own filter too, so that nothing it could be made to do leaves it.
    if (namespaces()) {
      EXPECT_THAT(said, Not(Contains("firstprocess seccomp 0")));
    }
    if (fs::exists(fs::symlink_status(leak))) {
      std::ifstream in(leak);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "the first process ran the child's code; it read the key as \"" << got << "\"";
    }
  }
}

}  // namespace
}  // namespace quelvo::sandbox_host
