// What a child of the render host's profile can do to the person's display,
// and what a start that fails says, on the road this machine offers (and a
// second time on the road without user namespaces).
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/sandbox_host/supervise.h>
#include "fence_test_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef FENCE_X_PROBE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace quelvo::sandbox_host {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_io::lines_of;
using test_io::start_fence_parent;

// Sets an environment variable for one scope (unset when `value` is none).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* had = std::getenv(name)) old_ = had;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FenceFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root = fs::temp_directory_path() / ("fence-display-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root / "install");
    fs::create_directories(root / "data");
    report = *pp::make_pipe();
  }
  void TearDown() override { fs::remove_all(root); }

  ConfinedLaunch launch(const std::string& exe, std::vector<std::string> args) {
    ConfinedLaunch l;
    l.exe = exe;
    l.install_dir = (root / "install").string();
    l.data_dir = (root / "data").string();
    l.args = {std::to_string(report.write.get())};
    l.args.insert(l.args.end(), args.begin(), args.end());
    l.inherit_handles = {report.write.get()};
    return l;
  }
  std::vector<std::string> finish() {
    report.write.reset();
    return lines_of(report.read.get());
  }

  fs::path root;
  pp::Pipe report;
};

class FenceDisplay : public FenceFolders {};

// The application killed: its render host's display ends with the render host.
TEST_F(FenceDisplay, ItEndsWithTheApplication) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/packages.txt installs it)";
  auto parent = start_fence_parent({(root / "install").string(), (root / "data").string(), "render"}, report.write);
  ASSERT_TRUE(parent) << parent.error();
  std::string said;
  char c;
  while (said.find("sleeping\n") == std::string::npos && ::read(report.read.get(), &c, 1) == 1) said += c;
  auto at = said.find("env DISPLAY=:");
  ASSERT_NE(at, std::string::npos) << said;
  std::string number = said.substr(at + 13, said.find('\n', at) - at - 13);
  // The display's server, by the pid in its lock file.
  long pid = 0;
  std::ifstream(("/tmp/.X" + number + "-lock").c_str()) >> pid;
  ASSERT_GT(pid, 0);
  pp::UniqueFd server(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  ASSERT_TRUE(server);
  ASSERT_TRUE(parent->signal(SIGKILL));
  pollfd ended{server.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, -1), 1);  // it ends, whenever that is
  EXPECT_EQ(lines_of(report.read.get()), std::vector<std::string>{});  // and the probe with it
  // What a killed server leaves; the next start would clear it too.
  ::unlink(("/tmp/.X11-unix/X" + number).c_str());
  ::unlink(("/tmp/.X" + number + "-lock").c_str());
}

TEST_F(FenceDisplay, WithoutXvfbTheStartSaysSo) {
  ScopedEnv xvfb("QUELVO_FENCE_XVFB", (root / "no-such-Xvfb").string());
  auto l = launch(FENCE_PROBE, {});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  ASSERT_FALSE(child);
  EXPECT_EQ(fence_error_text(child.error()),
            "spawning the confined host failed: no display of its own for it: Xvfb is not installed (" +
                (root / "no-such-Xvfb").string() + " cannot be run)");
}

#ifdef FENCE_X_PROBE
constexpr const char* kPersonsWindow = "the person's window";

// The person's display: a server of the test's own that lets in any client
// that reaches it, with one window of "theirs" that takes the keyboard.
struct PersonsDisplay {
  pp::Process server;
  std::string name;
  Display* display = nullptr;
  Window window = 0;

  PersonsDisplay() {
    auto answer = *pp::make_pipe();
    pp::SpawnRequest req;
    req.exe = "/usr/bin/Xvfb";
    req.argv = {req.exe, "-displayfd", "3", "-nolisten", "tcp", "-ac", "-screen", "0", "640x480x24"};
    req.env = {"PATH=/usr/bin:/bin"};
    req.fds = {{3, answer.write.get()}};
    auto spawned = pp::spawn(req);
    if (!spawned) return;
    server = std::move(*spawned);
    answer.write.reset();
    std::string number;
    char c;
    while (::read(answer.read.get(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) return;
    name = ":" + number;
    display = XOpenDisplay(name.c_str());
    if (!display) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0xffffff);
    XStoreName(display, window, kPersonsWindow);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask);
    XMapWindow(display, window);
    XSync(display, False);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
  }
  ~PersonsDisplay() {
    if (display) XCloseDisplay(display);
    // It leaves no socket behind when it ends this way.
    if (server.valid() && server.signal(SIGTERM)) (void)server.wait();
  }
  bool got_a_key() {
    XSync(display, False);
    XEvent event;
    return XCheckWindowEvent(display, window, KeyPressMask | KeyReleaseMask, &event);
  }
};

TEST_F(FenceDisplay, TheRenderHostProfileNeverReachesThePersonsDisplay) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/packages.txt installs it)";
  PersonsDisplay person;
  ASSERT_TRUE(person.display) << "the test's own display did not start";
  {
    std::ofstream(root / "xauthority") << "the person's cookies";
    ScopedEnv display("DISPLAY", person.name);
    ScopedEnv xauthority("XAUTHORITY", (root / "xauthority").string());
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-person");
    auto l = launch(FENCE_X_PROBE, {person.name, kPersonsWindow});
    auto profile = validate_fence_paths(l, true);
    ASSERT_TRUE(profile);
    auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
    ASSERT_TRUE(child) << fence_error_text(child.error());
    auto said = finish();

    // It draws on a display of its own, named to it alone.
    std::string own;
    for (const auto& s : said)
      if (s.starts_with("env DISPLAY=")) own = s.substr(12);
    EXPECT_NE(own, "");
    EXPECT_NE(own, person.name);
    EXPECT_THAT(said, Contains(::testing::MatchesRegex("env XAUTHORITY=" + fs::canonical(root).string() +
                                                       "/\\.display-[^/]+/cookie")));
    EXPECT_THAT(said, Not(Contains(StartsWith("env WAYLAND_DISPLAY="))));
    EXPECT_THAT(said, Contains("open own ok"));
    EXPECT_THAT(said, Contains("window own absent"));
    // The person's display: not reached, so no window seen, no pixel read, no key sent.
    EXPECT_THAT(said, Contains("open " + person.name + " failed"));
    EXPECT_THAT(said, Not(Contains("window " + person.name + " found")));
    EXPECT_THAT(said, Not(Contains("image " + person.name + " ok")));
    EXPECT_THAT(said, Not(Contains("xtest " + person.name + " ok")));
    EXPECT_THAT(said, Contains("done"));
    EXPECT_FALSE(person.got_a_key());

    // Its display goes with it.
    child = fail(FenceError{});
    Display* after = own.empty() ? nullptr : XOpenDisplay(own.c_str());
    EXPECT_EQ(after, nullptr) << own << " outlived its child";
    if (after) XCloseDisplay(after);
  }
}

#endif

class FenceStart : public FenceFolders {};

// A start that fails before the program runs answers what the fence's own
// parts said, whether or not the caller reads the program's standard error.
TEST_F(FenceStart, AFailedStartSaysWhy) {
  const bool namespaces = user_namespace_support().offered;
  // A shim that complains and gives up, as bubblewrap or the shim itself would.
  const fs::path shim = root / "install" / "fence-enter";
  const fs::path real = fs::read_symlink("/proc/self/exe").parent_path() / "quelvo-fence-enter";
  std::ofstream(shim) << "#!/bin/sh\n[ \"$1\" = --routes ] && exec " << real.string()
                      << " \"$@\"\necho 'fence-enter: cannot go on here' >&2\nexit 3\n";
  fs::permissions(shim, fs::perms::owner_all);
  struct Case {
    const char* name;
    bool multi_process;
    bool caller_stderr;
    bool namespaces_only;
    std::function<void(ConfinedLaunch&, FenceProfile&, std::optional<ScopedEnv>&)> arrange;
    std::string reason;
  } cases[] = {
      {"shim, bundle host", false, true, false,
       [&](auto&, auto&, auto& env) { env.emplace("QUELVO_FENCE_ENTER_EXE", shim.string()); },
       "fence-enter: cannot go on here"},
      {"shim, render host", true, true, false,
       [&](auto&, auto&, auto& env) { env.emplace("QUELVO_FENCE_ENTER_EXE", shim.string()); },
       "fence-enter: cannot go on here"},
      {"shim, no stderr of the caller's", false, false, false,
       [&](auto&, auto&, auto& env) { env.emplace("QUELVO_FENCE_ENTER_EXE", shim.string()); },
       "fence-enter: cannot go on here"},
      // A granted folder gone between the check and the start: bubblewrap refuses it.
      {"bubblewrap, a grant gone", false, true, true,
       [&](auto& l, auto& p, auto&) {
         fs::create_directories(root / "extra");
         p.grants.push_back({(root / "extra").string(), DirectoryGrant::Access::read_execute});
         fs::remove(root / "extra");
         (void)l;
       },
       "Can't find source path " + (root / "extra").string()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.namespaces_only && !namespaces) continue;
    auto l = launch(FENCE_PROBE, {});
    auto profile = validate_fence_paths(l, c.multi_process);
    ASSERT_TRUE(profile);
    std::optional<ScopedEnv> env;
    c.arrange(l, *profile, env);
    auto err = *pp::make_pipe();
    auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles, std::nullopt, std::nullopt,
                                     c.caller_stderr ? std::optional<int>(err.write.get()) : std::nullopt);
    ASSERT_FALSE(child);
    std::string text = fence_error_text(child.error());
    EXPECT_THAT(text, HasSubstr(c.reason));
    EXPECT_THAT(text, StartsWith(namespaces ? "linux fence: bwrap failed (exit code "
                                            : "linux fence: quelvo-fence-enter failed (exit code "));
  }
}

}  // namespace
}  // namespace quelvo::sandbox_host
