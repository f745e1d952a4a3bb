#include "fence_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace quelvo::sandbox_host::detail {
namespace {

using ::testing::ElementsAre;

// The flag switches two things together: true gives 32 processes without UI restrictions, false
// gives one process with them. In spawn_confined_host the absence of UI restrictions is what gives
// the child a private display.
FenceProfile profile(bool multi_process) {
  FenceProfile p;
  p.app_container_name = "QuelvoLite.BundleHost.0123456789abcdef";
  p.exe = "/opt/quelvo/quelvo-bundle-host";
  p.args = {"--bundle", "/srv/b"};
  p.install_dir = "/srv/b";
  p.data_dir = "/var/q/data";
  // The access kind decides the mount: read_execute folders are expected as --ro-bind and the
  // modify folder as --bind, so the data folder is the one writable grant.
  p.grants = {{"/opt/quelvo", DirectoryGrant::Access::read_execute},
              {"/srv/b", DirectoryGrant::Access::read_execute},
              {"/var/q/data", DirectoryGrant::Access::modify}};
  p.active_process_limit = multi_process ? 32 : 1;
  p.ui_restrictions = !multi_process;
  return p;
}

// Mixes entries that pass with ones that must be dropped. QUELVO_LOG passes and QUELVO_FENCE_DEBUG
// does not, so the prefix alone is not enough; the HOST_ entries try to override values the fence
// sets itself, and NOEQUALS has no separator at all.
const std::vector<std::string> kParentEnv{
    "PATH=/usr/bin", "HOME=/root",       "LANG=C.UTF-8",      "LC_TIME=de_DE",        "TZ=UTC",
    "NODE_OPTIONS=--require=/x.js",      "LD_PRELOAD=/evil.so", "LD_LIBRARY_PATH=/x", "GITHUB_TOKEN=secret",
    "DISPLAY=:99",   "XAUTHORITY=/tmp/xa", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
    "QUELVO_LOG=debug", "QUELVO_FENCE_DEBUG=", "HOST_DATA_DIR=/elsewhere", "HOST_INSTALL_DIR=/elsewhere", "NOEQUALS"};

TEST(FenceEnvironment, BundleHostGetsTheAllowListAndItsFolders) {
  // ElementsAre fixes content, order and count: the kept entries stay in the parent's order, then
  // come the three folder variables taken from the profile. HOME therefore changes from /root to
  // /var/q/data.
  EXPECT_THAT(fence_environment(profile(false), kParentEnv),
              ElementsAre("PATH=/usr/bin", "LANG=C.UTF-8", "LC_TIME=de_DE", "TZ=UTC", "QUELVO_LOG=debug",
                          "HOME=/var/q/data", "HOST_DATA_DIR=/var/q/data", "HOST_INSTALL_DIR=/srv/b"));
}

// The launch's own entries: our programs' variables only, in place of the
// parent's of that name; the fence's own, the loader's and the display's never.
TEST(FenceEnvironment, TheLaunchAddsOnlyOurProgramsVariables) {
  auto p = profile(false);
  p.environment = {"QUELVO_RENDER_REFUSAL=no render host (x)", "QUELVO_LOG=info", "QUELVO_FENCE_NO_NETWORK=forged",
                   "LD_PRELOAD=/evil.so", "DISPLAY=:1", "HOME=/elsewhere", "QUELVO_NOEQUALS"};
  EXPECT_THAT(fence_environment(p, kParentEnv),
              ElementsAre("PATH=/usr/bin", "LANG=C.UTF-8", "LC_TIME=de_DE", "TZ=UTC",
                          "QUELVO_RENDER_REFUSAL=no render host (x)", "QUELVO_LOG=info", "HOME=/var/q/data",
                          "HOST_DATA_DIR=/var/q/data", "HOST_INSTALL_DIR=/srv/b"));
}

TEST(FenceEnvironment, RenderHostGetsItsOwnDisplayNeverThePersons) {
  auto env = fence_environment(profile(true), kParentEnv, "5", "/var/q/data/.Xauthority");
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:5"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "XAUTHORITY=/var/q/data/.Xauthority"), env.end());
  // Without a display argument both variables must be absent; falling back to the parent's :99
  // would point the child at the person's display.
  for (const auto& e : fence_environment(profile(true), kParentEnv)) {
    EXPECT_FALSE(e.starts_with("DISPLAY=")) << e;
    EXPECT_FALSE(e.starts_with("XAUTHORITY=")) << e;
  }
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("DBUS_"); }), 0);
  // Exactly one entry, because with a duplicate the child's lookup could find the inherited value.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("DISPLAY="); }), 1);
}

// Matches a contiguous run, so a flag must be directly followed by its values. It says nothing
// about where in the vector the run stands.
bool has_sequence(const std::vector<std::string>& argv, std::vector<std::string> seq) {
  return std::search(argv.begin(), argv.end(), seq.begin(), seq.end()) != argv.end();
}

TEST(FenceLaunchPlan, FoldersAndLayers) {
  PlanInputs in;
  in.enter_exe = "/opt/quelvo/quelvo-fence-enter";
  in.status_fd = 4;
  in.seccomp_fd = 5;
  in.parent_env = kParentEnv;
  auto plan = build_launch_plan(profile(false), in);
  const auto& a = plan.argv;
  EXPECT_EQ(a.front(), "/usr/bin/bwrap");
  for (auto seq : std::vector<std::vector<std::string>>{
           {"--unshare-user"}, {"--unshare-pid", "--as-pid-1"}, {"--unshare-net"}, {"--die-with-parent"}, {"--cap-drop", "ALL"},
           {"--hostname", "QuelvoLite.BundleHost.0123456789abcdef"}, {"--ro-bind", "/usr", "/usr"},
           {"--tmpfs", "/tmp"}, {"--ro-bind", "/srv/b", "/srv/b"}, {"--bind", "/var/q/data", "/var/q/data"},
           {"--chdir", "/var/q/data"}, {"--", "/opt/quelvo/quelvo-fence-enter", "4"}, {"--rw", "/var/q/data"},
           {"--first-process"},
           {"--seccomp", "5", "--stderr-null", "--", "/opt/quelvo/quelvo-bundle-host", "--bundle", "/srv/b"}})
    EXPECT_TRUE(has_sequence(a, seq)) << seq.front();
  // No home, no user runtime folder, no display socket.
  for (const auto& arg : a) {
    EXPECT_FALSE(arg.starts_with("/root")) << arg;
    EXPECT_FALSE(arg.starts_with("/run")) << arg;
    EXPECT_FALSE(arg.starts_with("/tmp/.X11-unix")) << arg;
  }
  EXPECT_EQ(a.back(), "/srv/b");

  // The render host: its own display's socket only, never the person's (DISPLAY=:99).
  in.display_number = "4";
  in.display_socket = "/tmp/.X11-unix/X4";
  in.display_socket_fd = 11;
  in.xauthority = "/var/q/data/.Xauthority";
  in.stderr_fd = 9;
  auto render = build_launch_plan(profile(true), in);
  // Bound from the descriptor of its socket, never by a path its server could put a link at.
  EXPECT_TRUE(has_sequence(render.argv, {"--ro-bind-fd", "11", "/tmp/.X11-unix/X4"}));
  EXPECT_TRUE(has_sequence(render.argv, {"--unix", "/tmp/.X11-unix/X4"}));
  EXPECT_TRUE(has_sequence(render.argv, {"--stderr", "9", "--"}));
  for (const auto& arg : render.argv) EXPECT_NE(arg, "/tmp/.X11-unix/X99");
}

TEST(FenceLaunchPlan, WithoutUserNamespacesOnlyTheShimRuns) {
  PlanInputs in;
  in.enter_exe = "/e";
  in.status_fd = 3;
  in.use_namespaces = false;
  auto plan = build_launch_plan(profile(false), in);
  EXPECT_EQ(plan.argv.front(), "/e");
  EXPECT_EQ(plan.namespace_flags, 0u);
  // Landlock holds the folders alone there; the cap on its version is a test's only.
  EXPECT_TRUE(has_sequence(plan.argv, {"--landlock-only"}));
  EXPECT_FALSE(has_sequence(plan.argv, {"--landlock-abi-cap"}));
  EXPECT_FALSE(has_sequence(plan.argv, {"--first-process"}));  // no pid namespace of its own there
  in.landlock_abi_cap = 4;
  EXPECT_TRUE(has_sequence(build_launch_plan(profile(false), in).argv, {"--landlock-abi-cap", "4"}));
  // Both profiles keep to their own abstract sockets there, the one with a display too.
  for (bool multi_process : {false, true})
    EXPECT_TRUE(has_sequence(build_launch_plan(profile(multi_process), in).argv, {"--own-abstract-unix"}));
}

TEST(FenceRoad, TheFirstStartsLineSaysWhatHoldsAtThisVersion) {
  struct Case {
    int version;
    bool truncation, signals;  // held by the filter
  } cases[] = {{1, true, true}, {2, true, true}, {3, false, true}, {5, false, true}, {6, false, false}, {11, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::string line = landlock_road_summary(c.version);
    EXPECT_THAT(line, ::testing::StartsWith("at this kernel's Landlock version " + std::to_string(c.version) +
                                            ", Landlock keeps them to their folders"));
    EXPECT_EQ(line.find("cutting files short by path") != std::string::npos, c.truncation);
    EXPECT_EQ(line.find("signalling other processes") != std::string::npos, c.signals);
    EXPECT_EQ(line.find("and their signals to their own") != std::string::npos, !c.signals);
    EXPECT_THAT(line, ::testing::HasSubstr("changing other processes' limits and priorities or files' modes, owners, "
                                           "times and attributes by path"));
    EXPECT_THAT(line, ::testing::EndsWith("System V IPC, the keyrings and other processes' memory"));
  }
  // Without Landlock the line is the refusal.
  NamespaceSupport refused;
  refused.cause = "the kernel setting user.max_user_namespaces is 0";
  const int had = landlock_version_cap();
  cap_landlock_version(0);
  EXPECT_THAT(fence_road_summary(refused),
              ::testing::StartsWith("bundles cannot run on this computer: it offers neither user namespaces nor "
                                    "Landlock (the kernel setting user.max_user_namespaces is 0; "));
  cap_landlock_version(had);
  NamespaceSupport offered;
  offered.offered = true;
  EXPECT_EQ(fence_road_summary(offered), "");
}

TEST(FenceCommandLine, QuotesEveryElement) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"/bin/x", "--bundle"}, R"("/bin/x" "--bundle")"},
      {{"a", ""}, R"("a" "")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(dir\)"}, R"("dir\\")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(a\b)"}, R"("a\b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_command_line(c.argv), c.line);
}

TEST(FenceDebug, FiveLines) {
  DebugFacts f;
  f.exe = "/opt/h";
  f.command_line = R"("/usr/bin/bwrap")";
  f.namespace_flags = 0x7e020000;
  f.inherit = true;
  f.env_len = 120;
  // Printed as attrs. spawn_confined_host reaches 5 with namespaces (2), the filter, Landlock and
  // limits (1 each).
  f.layers = 5;
  f.caps = 1;
  f.container = "QuelvoLite.BundleHost.0123456789abcdef";
  f.child_fds = {0, 1, 2, 7};
  // Descriptors print in hexadecimal, so 12 becomes 0xc; out and err are left unset and print as
  // /dev/null.
  f.in = 12;
  EXPECT_EQ(debug_text(f),
            "FENCE_DEBUG exe=/opt/h\n"
            "FENCE_DEBUG cmdline=\"/usr/bin/bwrap\"\n"
            "FENCE_DEBUG flags=0x7e020000 inherit=1 env_len=120 attrs=5\n"
            "FENCE_DEBUG token=restricted caps=1 container=QuelvoLite.BundleHost.0123456789abcdef\n"
            "FENCE_DEBUG fds=0,1,2,7 in=0xc out=/dev/null err=/dev/null\n");
}

// The lowest gap wins: with 5 free between 4 and 6 the answer is 5, not 7. Callers must add each
// result to the taken list before picking again, or two descriptors would get the same number.
TEST(FenceDescriptors, PickFreeSkipsTakenNumbers) {
  EXPECT_EQ(pick_free_fd({0, 1, 2}), 3);
  EXPECT_EQ(pick_free_fd({0, 1, 2, 3, 4, 6}), 5);
}

}  // namespace
}  // namespace quelvo::sandbox_host::detail
