/*
 * Checks the choice of the newest payload against real folders in a temporary directory, and the
 * root rules against a table of paths. The fixture gives each test a fresh root, and its helper
 * writes a version folder with a chosen licence text and modification time. Folders that must be
 * passed over mostly get later times than the good one, so a missing filter would change the
 * answer. The root checks are mostly pure path comparisons and need no fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

#include "quelvo/cuda_payload/install.h"

namespace quelvo::cuda_payload {
namespace {

namespace fs = std::filesystem;

class PayloadRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus counter keep test programs running at once, and tests within one program,
    // out of each other's folders.
    root_ = fs::temp_directory_path() / fmt::format("cuda-root-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void payload(const std::string& version, const std::string& licence, long mtime) {
    fs::create_directories(root_ / version);
    std::ofstream(root_ / version / "LICENSE") << licence;
    // The times are set last because creating LICENSE inside the folder updates the folder's own
    // modification time.
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes((root_ / version).c_str(), tv);
  }

  fs::path root_;
  static inline int counter_ = 0;
};

TEST_F(PayloadRoot, NewestCompleteFolderIsChosen) {
  payload("12.4-a", "licence", 1'000);
  // The newest folder is neither the first nor the last by name, so choosing by name would fail
  // here.
  payload("12.4-b", "licence", 3'000);
  payload("12.4-c", "licence", 2'000);
  auto found = find_cuda_payload(root_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "12.4-b");
  EXPECT_EQ(found->dir, root_ / "12.4-b");
}

TEST_F(PayloadRoot, IncompleteLinkedAndNonUnicodeFoldersArePassedOver) {
  payload("good", "licence", 1'000);
  payload("empty-licence", "", 5'000);
  fs::create_directories(root_ / "no-licence");
  ::utimes((root_ / "no-licence").c_str(), nullptr);
  // A link to a complete folder, newer than the good one.
  fs::path outside = root_.string() + "-outside";
  fs::create_directories(outside / "v");
  std::ofstream(outside / "v" / "LICENSE") << "licence";
  fs::create_directory_symlink(outside / "v", root_ / "linked");
  // The byte 0xFF never occurs in valid UTF-8, so this folder loses on its name alone despite a
  // full licence and the latest time.
  payload(std::string("bad-\xff"), "licence", 9'000);
  // Passed over for its empty LICENSE; find_cuda_payload has no rule about a leading dot.
  payload(".incoming", "", 9'000);
  auto found = find_cuda_payload(root_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "good");
  // This folder lies beside root_, not under it, so TearDown would not remove it.
  fs::remove_all(outside);
}

TEST_F(PayloadRoot, MissingRootOrNoCandidateFindsNothing) {
  // Two different paths to none: opening the absent folder reports an error, while the empty root
  // opens and yields no entries.
  EXPECT_FALSE(find_cuda_payload(root_ / "absent"));
  EXPECT_FALSE(find_cuda_payload(root_));
  // A LICENSE that is a folder is no mark.
  fs::create_directories(root_ / "v" / "LICENSE");
  EXPECT_FALSE(has_licence_file(root_, "v"));
}

TEST(CheckPayloadRoot, Cases) {
  struct Case {
    const char* name;
    fs::path root;
    std::optional<fs::path> install;
    bool ok;
  };
  const Case cases[] = {
      {"relative", "cuda-payload", fs::path("/opt/quelvo"), false},
      {"outside", "/home/u/.local/share/app/cuda-payload", fs::path("/opt/quelvo"), true},
      {"inside", "/opt/quelvo/cuda-payload", fs::path("/opt/quelvo"), false},
      {"equal", "/opt/quelvo", fs::path("/opt/quelvo"), false},
      {"sibling with a common prefix", "/opt/quelvo-data/cuda", fs::path("/opt/quelvo"), true},
      {"no install folder", "/opt/quelvo/cuda", std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_payload_root(c.root, c.install).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(check_payload_root("rel", fs::path("/opt")).error(), "cuda payload root must be absolute, got rel");
  EXPECT_EQ(check_payload_root("/opt/q/x", fs::path("/opt/q")).error(),
            "cuda payload root /opt/q/x is inside the install directory /opt/q; the payload must live in per-user "
            "data, so that nothing writes to the install directory at runtime (ADR-0006 Consequences)");
  // The running test program's own folder.
  auto here = fs::read_symlink("/proc/self/exe").parent_path();
  // Goes through the one-argument overload, which finds the install folder itself and must arrive
  // at the same directory.
  EXPECT_FALSE(check_payload_root(here / "cuda-payload"));
}

}  // namespace
}  // namespace quelvo::cuda_payload
