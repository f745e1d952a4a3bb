/*
 * Checks path validation, identity derivation and error wording against real folders on disk. The
 * fixture builds a small tree for each test and removes it afterwards, and tests start from its
 * valid launch request and spoil or respell one part of it. The identity hash and the error texts
 * need no files, so they are tested without the fixture. Messages are compared in full, so a
 * change of wording in fence_error_text must be made here too.
 */
#include <quelvo/sandbox_host/fence.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quelvo::sandbox_host {
namespace {

namespace fs = std::filesystem;

class FencePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's tree.
    root = fs::temp_directory_path() / ("fence-paths-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root / "install" / "Bundle");
    fs::create_directories(root / "data");
    fs::create_directories(root / "bin");
    // The file only has to exist: validation resolves its path and never runs it or looks at its
    // mode.
    std::ofstream(root / "bin" / "host") << "#!/bin/sh\n";
    // A second way to reach the install folder, used to show that identity follows the link's
    // target.
    fs::create_directory_symlink(root / "install" / "Bundle", root / "link");
  }
  void TearDown() override { fs::remove_all(root); }

  ConfinedLaunch launch() const {
    ConfinedLaunch l;
    l.exe = (root / "bin" / "host").string();
    l.install_dir = (root / "install" / "Bundle").string();
    l.data_dir = (root / "data").string();
    l.args = {"--bundle", "x"};
    return l;
  }
  fs::path root;
};

// Later fields are often bad too, which proves that the earlier one wins: in the first case all
// three are unusable and only data_dir is named.
TEST_F(FencePaths, RejectionsNameTheFirstBadFieldInOrder) {
  struct Case {
    std::string data, install, exe, text;
  } cases[] = {
      {"", "relative", "", "profile parameter data_dir rejected: value is empty"},
      {std::string("/a\0b", 4), "", "", "profile parameter data_dir rejected: value contains a NUL byte"},
      {"data", "", "", "profile parameter data_dir rejected: value must be an absolute path (`/…`)"},
      {"=", "", "", "profile parameter data_dir rejected: value must be an absolute path (`/…`)"},
      {"DATA", "install", "", "profile parameter install_dir rejected: value must be an absolute path (`/…`)"},
      {"DATA", "INSTALL", "", "profile parameter exe rejected: value is empty"},
      {"DATA", "/nonexistent/folder", "", "profile parameter install_dir rejected: value cannot be resolved (No such file or directory)"},
  };
  for (const auto& c : cases) {
    auto l = launch();
    // Upper-case DATA and INSTALL stand for the fixture's real folders; anything else is passed on
    // literally, so lower-case "data" is tested as a relative path.
    l.data_dir = c.data == "DATA" ? l.data_dir : c.data;
    l.install_dir = c.install == "INSTALL" ? l.install_dir : c.install;
    l.exe = c.exe;
    auto p = validate_fence_paths(l, false);
    // Must stop the test here, because the next lines read the error, which a successful result
    // does not have.
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().kind, FenceError::Kind::parameter_rejected);
    EXPECT_EQ(fence_error_text(p.error()), c.text);
  }
}

TEST_F(FencePaths, BundleHostProfile) {
  auto p = validate_fence_paths(launch(), false);
  ASSERT_TRUE(p) << fence_error_text(p.error());
  // The prefix has 22 characters and the hash is padded to 16 hex digits, which makes 38 for any
  // folder.
  EXPECT_EQ(p->app_container_name.size(), 38u);
  EXPECT_TRUE(p->app_container_name.starts_with("QuelvoLite.BundleHost."));
  // validate_fence_paths does not set the capabilities, memory limit, restricted token or
  // kill-on-close values, so these checks pin the defaults of FenceProfile.
  EXPECT_EQ(p->capabilities, std::vector<std::string>{"internet_client"});
  std::vector<DirectoryGrant> grants{{(root / "bin").string(), DirectoryGrant::Access::read_execute},
                                     {(root / "install" / "Bundle").string(), DirectoryGrant::Access::read_execute},
                                     {(root / "data").string(), DirectoryGrant::Access::modify}};
  // Vector equality also fixes the order: the executable's folder, then the install folder, then
  // the data folder.
  EXPECT_EQ(p->grants, grants);
  // 4 GiB, which does not fit in 32 bits.
  EXPECT_EQ(p->memory_limit, 4294967296ULL);
  EXPECT_EQ(p->active_process_limit, 1u);
  EXPECT_TRUE(p->ui_restrictions);
  EXPECT_TRUE(p->use_restricted_token);
  EXPECT_TRUE(p->kill_on_job_close);
  EXPECT_EQ(p->args, (std::vector<std::string>{"--bundle", "x"}));

  auto render = validate_fence_paths(launch(), true);
  ASSERT_TRUE(render);
  EXPECT_EQ(render->active_process_limit, 32u);
  EXPECT_FALSE(render->ui_restrictions);
}

TEST_F(FencePaths, ReadOnlyFoldersAreResolvedAndGrantedForReading) {
  fs::create_directories(root / "lib" / "node");
  auto l = launch();
  // The dot and the trailing slash must both vanish in the grant, which shows that it holds the
  // resolved path and not the caller's spelling.
  l.read_only_dirs = {(root / "lib" / "." / "node").string() + "/"};
  auto p = validate_fence_paths(l, false);
  ASSERT_TRUE(p) << fence_error_text(p.error());
  // The three fixed grants plus the one added here, which comes last.
  ASSERT_EQ(p->grants.size(), 4u);
  EXPECT_EQ(p->grants.back(), (DirectoryGrant{(root / "lib" / "node").string(), DirectoryGrant::Access::read_execute}));

  // The other fields are still valid, so validation gets as far as this list before it fails.
  l.read_only_dirs = {"lib"};
  EXPECT_EQ(fence_error_text(validate_fence_paths(l, false).error()),
            "profile parameter read_only_dirs rejected: value must be an absolute path (`/…`)");
  l.read_only_dirs = {(root / "missing").string()};
  EXPECT_EQ(fence_error_text(validate_fence_paths(l, false).error()),
            "profile parameter read_only_dirs rejected: value cannot be resolved (No such file or directory)");
}

TEST_F(FencePaths, IdentityFollowsTheResolvedFolder) {
  auto base = validate_fence_paths(launch(), false)->app_container_name;
  // Slashes, a dot and a link all reach the same folder; realpath reduces them to one string
  // before it is hashed.
  for (std::string spelling : {(root / "install" / "Bundle").string() + "/", (root / "install" / "Bundle").string() + "//",
                               (root / "install" / "." / "Bundle").string(), (root / "link").string()}) {
    auto l = launch();
    l.install_dir = spelling;
    EXPECT_EQ(validate_fence_paths(l, false)->app_container_name, base) << spelling;
  }
  // Case matters on Linux: another folder, another identity.
  fs::create_directories(root / "install" / "bundle");
  // The folder has to exist before this point, or resolving it would fail and there would be no
  // name to compare.
  auto l = launch();
  l.install_dir = (root / "install" / "bundle").string();
  EXPECT_NE(validate_fence_paths(l, false)->app_container_name, base);
}

TEST(FenceIdentity, IsFnv1aOfThePathBytes) {
  // FNV-1a 64 of the empty input is its offset basis; of "a" a known value.
  EXPECT_EQ(derive_app_container_name(""), "QuelvoLite.BundleHost.cbf29ce484222325");
  // One round by hand: the basis ends in byte 0x25, xor with 'a' (0x61) makes it 0x44, and
  // multiplying by the prime gives this value.
  EXPECT_EQ(derive_app_container_name("a"), "QuelvoLite.BundleHost.af63dc4c8601ec8c");
  // Called without realpath in front, so this covers the function's own removal of trailing
  // slashes.
  EXPECT_EQ(derive_app_container_name("/opt/x/"), derive_app_container_name("/opt/x"));
}

TEST(FenceErrorText, CallFailuresNameTheCallTheErrnoAndThePath) {
  // EMFILE is 24 on Linux, hence 0x18 padded to eight digits; with no path given, the " on ..."
  // part is left out.
  EXPECT_EQ(fence_error_text(FenceError::call_error("pipe2", EMFILE)), "linux fence: pipe2 failed (0x00000018 EMFILE)");
  EXPECT_EQ(fence_error_text(FenceError::call_error("execve", ENOENT, "/opt/host")),
            "linux fence: execve failed (0x00000002 ENOENT) on /opt/host");
  // As an errno, 1 would read EPERM; the program flag makes it a plain exit code.
  EXPECT_EQ(fence_error_text(FenceError::program_error("bwrap", 1)), "linux fence: bwrap failed (exit code 1)");
  FenceError missing;
  missing.kind = FenceError::Kind::executable_missing;
  missing.path = "/opt/host";
  EXPECT_EQ(fence_error_text(missing), "bundle host executable not found at /opt/host");
  FenceError spawn;
  spawn.kind = FenceError::Kind::spawn_failed;
  spawn.message = "Resource temporarily unavailable";
  EXPECT_EQ(fence_error_text(spawn), "spawning the confined host failed: Resource temporarily unavailable");
  // A refusal is shown exactly as given, without the "linux fence" prefix.
  EXPECT_EQ(fence_error_text(FenceError::refusal("bundles cannot run on this computer: x")),
            "bundles cannot run on this computer: x");
}

}  // namespace
}  // namespace quelvo::sandbox_host
