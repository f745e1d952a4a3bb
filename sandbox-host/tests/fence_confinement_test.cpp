// Starts the tests' probe program through the fence and checks what it could
// and could not do.
#include <quelvo/base/log.h>
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/sandbox_host/supervise.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quelvo::sandbox_host {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_until(int fd, std::string_view marker) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos && ::read(fd, &c, 1) == 1) out += c;
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A loopback listener of the parent's own.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
};


class Fence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& ns = sandbox_host::user_namespace_support(); !ns.offered)
      GTEST_SKIP() << ns.why << ": nothing to confine with";
    ::signal(SIGPIPE, SIG_IGN);
    root = fs::temp_directory_path() / ("fence-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root / "install");
    fs::create_directories(root / "data");
    fs::create_directories(root / "outside");
    std::ofstream(root / "install" / "index.js") << "//";
    std::ofstream(root / "outside" / "secret") << "secret";
    report = *pp::make_pipe();
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  ConfinedLaunch launch(std::vector<std::string> actions) {
    ConfinedLaunch l;
    l.exe = FENCE_PROBE;
    l.install_dir = (root / "install").string();
    l.data_dir = (root / "data").string();
    l.args = {std::to_string(report.write.get())};
    l.args.insert(l.args.end(), actions.begin(), actions.end());
    l.inherit_handles = {report.write.get()};
    return l;
  }
  std::string path(const char* rel) const { return (root / rel).string(); }

  // Everything the probe says until it is done (our copy of the write end goes).
  std::vector<std::string> finish() {
    report_fd = report.write.get();
    report.write.reset();
    return lines_of(read_to_end(report.read.get()));
  }

  fs::path root;
  pp::Pipe report;
  int report_fd = -1;  // the number the probe reports on
};

TEST_F(Fence, BundleHostProbe) {
  Listener listener;
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  auto l = launch({"argv", "env", "fds", "hostname", "stdin", "3", "list", home, "read", path("outside/secret"),
                   "read", path("install/index.js"), "write", path("install/new"), "write", path("data/new"),
                   "write", "/tmp/scratch", "fork", "thread", "unix", "connect", "127.0.0.1",
                   std::to_string(listener.port), "connect", "10.0.2.2", std::to_string(listener.port), "bind", "netdev", "connect", "192.168.1.1", "80", "connect", "10.9.8.7",
                   "80", "connect", "172.20.0.1", "80"});
  std::string big(300000, 'b');  // far more than a pipe holds by default
  l.first_frames = {R"({"t":"session","v":1})", big};
  l.keep_state_channel = true;
  ::setenv("HOST_DATA_DIR", "/wrong", 1);
  ::setenv("GITHUB_TOKEN", "secret", 1);
  ::setenv("LD_PRELOAD", "", 1);
  auto child = fence_spawn(l);
  ::unsetenv("HOST_DATA_DIR");
  ::unsetenv("GITHUB_TOKEN");
  ::unsetenv("LD_PRELOAD");
  ASSERT_TRUE(child) << fence_error_text(child.error());
  ASSERT_TRUE(send_control_line(*child->state_channel, "third"));
  auto said = finish();

  std::string fd = std::to_string(report_fd);
  EXPECT_THAT(said, Contains("argv " + std::string(FENCE_PROBE)));
  EXPECT_THAT(said, Contains("argv " + fd));
  // Exactly stdin, stdout, stderr and the listed descriptor.
  std::string expected_fds = "fds 0 1 2";
  expected_fds += " " + std::to_string(report_fd);
  EXPECT_THAT(said, Contains(expected_fds));
  std::vector<std::string> env;
  for (const auto& s : said)
    if (s.starts_with("env ")) env.push_back(s.substr(4));
  EXPECT_THAT(env, Contains("HOST_DATA_DIR=" + fs::canonical(root / "data").string()));
  EXPECT_THAT(env, Contains("HOST_INSTALL_DIR=" + fs::canonical(root / "install").string()));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("HOST_DATA_DIR="); }), 1);
  for (const auto& e : env) {
    EXPECT_THAT(e, Not(HasSubstr("GITHUB_TOKEN")));
    EXPECT_THAT(e, Not(HasSubstr("LD_PRELOAD")));
    EXPECT_THAT(e, Not(HasSubstr("DISPLAY")));
    EXPECT_THAT(e, Not(HasSubstr("DBUS_SESSION_BUS_ADDRESS")));
  }
  EXPECT_THAT(said, Contains("hostname " + validate_fence_paths(l, false)->app_container_name));
  EXPECT_THAT(said, Contains(R"(stdin 21 {"t":"session","v":1})"));
  EXPECT_THAT(said, Contains("stdin 300000 " + big.substr(0, 64)));
  EXPECT_THAT(said, Contains("stdin 5 third"));
  EXPECT_THAT(said, Contains("list " + home + " errno=ENOENT"));
  EXPECT_THAT(said, Contains("read " + path("outside/secret") + " errno=ENOENT"));
  EXPECT_THAT(said, Contains("read " + path("install/index.js") + " ok"));
  EXPECT_THAT(said, Contains("write " + path("install/new") + " errno=EROFS"));
  EXPECT_THAT(said, Contains("write " + path("data/new") + " ok"));
  EXPECT_THAT(said, Contains("write /tmp/scratch ok"));  // a private /tmp
  EXPECT_THAT(said, Contains("fork errno=EPERM"));
  EXPECT_THAT(said, Contains("thread ok"));
  EXPECT_THAT(said, Contains("unix errno=EACCES"));
  EXPECT_THAT(said, Contains("connect 127.0.0.1 errno=ECONNREFUSED"));
  // The user-mode network's way to the host's loopback is closed too.
  EXPECT_THAT(said, Contains(::testing::StartsWith("connect 10.0.2.2 errno=")));
  EXPECT_THAT(said, Contains("bind errno=EACCES"));  // Landlock: no listening
  // Its own network namespace; with user-mode networking when it is installed.
  bool slirp = ::access("/usr/bin/slirp4netns", X_OK) == 0;
  EXPECT_THAT(said, Contains(slirp ? "netdev lo tap0" : "netdev lo"));
  // Private ranges: refused at once, never handed to the user-mode network.
  for (std::string lan : {"192.168.1.1", "10.9.8.7", "172.20.0.1"})
    EXPECT_THAT(said, Contains("connect " + lan + (slirp ? " errno=EHOSTUNREACH" : " errno=ENETUNREACH")));
  EXPECT_THAT(said, Contains("done"));
  EXPECT_TRUE(fs::exists(root / "data" / "new"));
  EXPECT_FALSE(fs::exists(root / "install" / "new"));
  EXPECT_FALSE(fs::exists("/tmp/scratch"));

  auto ended = child->process.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(fmt_exit_status(try_wait_host(child->process).status), "exit code 0");
}

TEST_F(Fence, FirstFramesLargerThanAnyPipeStillArrive) {
  // More than the largest pipe an unprivileged process may make: the rest
  // goes in once the child reads, and the start does not block on it.
  auto l = launch({"stdin", "2"});
  std::string big(3 << 20, 'f');
  l.first_frames = {big, "after"};
  auto child = fence_spawn(l);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  EXPECT_THAT(said, Contains("stdin " + std::to_string(big.size()) + " " + big.substr(0, 64)));
  EXPECT_THAT(said, Contains("stdin 5 after"));
}

TEST_F(Fence, MemoryLimitHolds) {
  auto l = launch({"alloc", "16", "alloc", "512"});
  auto profile = validate_fence_paths(l, false);
  ASSERT_TRUE(profile);
  profile->memory_limit = 128ULL << 20;
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  // The small allocation works; the large one is refused, or the child is killed trying.
  EXPECT_EQ(std::count(said.begin(), said.end(), "alloc ok"), 1);
}

TEST_F(Fence, RenderHostProfileMayStartProcesses) {
  auto l = launch({"fork", "thread", "unix", "env"});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  const char* had = std::getenv("DISPLAY");
  std::string display = had ? had : "";
  ::setenv("DISPLAY", ":77", 1);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  if (had) ::setenv("DISPLAY", display.c_str(), 1);
  else ::unsetenv("DISPLAY");
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  EXPECT_THAT(said, Contains("fork ok"));
  EXPECT_THAT(said, Contains("unix ok"));
  EXPECT_THAT(said, Contains("env DISPLAY=:77"));
}

#ifdef FENCE_WEBVIEW_PROBE
TEST_F(Fence, WebViewRunsInTheRenderHostProfile) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/headless)";
  auto l = launch({});
  l.exe = FENCE_WEBVIEW_PROBE;
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  EXPECT_THAT(said, Contains("webview ok"));
}
#endif

TEST_F(Fence, ProcessesOfTheRenderHostProfileAreCounted) {
  auto l = launch({"children", "5", "sleep"});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  report.write.reset();
  EXPECT_EQ(read_until(report.read.get(), "sleeping\n"), "children 5\nsleeping\n");
  // The sandbox's init, the probe and its five children; threads do not count.
  EXPECT_EQ(confined_process_count(*child), 7u);
  child = fail(FenceError{});
  EXPECT_EQ(read_to_end(report.read.get()), "");  // all of them end with it
}

TEST_F(Fence, DroppingTheChildKillsIt) {
  auto child = fence_spawn(launch({"sleep"}));
  ASSERT_TRUE(child) << fence_error_text(child.error());
  report.write.reset();
  EXPECT_EQ(read_until(report.read.get(), "sleeping\n"), "sleeping\n");
  child = fail(FenceError{});
  EXPECT_EQ(read_to_end(report.read.get()), "");  // nobody holds the write end any more
}

TEST_F(Fence, ChildDiesWithItsParent) {
  auto out = *pp::make_pipe();
  pp::SpawnRequest req;
  req.exe = FENCE_PARENT;
  req.argv = {FENCE_PARENT, FENCE_PROBE, path("install"), path("data")};
  req.env = pp::current_environment();
  req.fds = {{1, out.write.get()}, {3, report.write.get()}};
  auto parent = pp::spawn(req);
  ASSERT_TRUE(parent) << parent.error().message();
  out.write.reset();
  report.write.reset();
  char ready = 0;
  ASSERT_EQ(::read(out.read.get(), &ready, 1), 1);
  EXPECT_EQ(read_until(report.read.get(), "sleeping\n"), "sleeping\n");
  ASSERT_TRUE(parent->signal(SIGKILL));
  EXPECT_EQ(read_to_end(report.read.get()), "");
}

TEST_F(Fence, ProgramThatCannotRunFailsTheStart) {
  auto l = launch({});
  l.exe = path("install/index.js");  // not executable
  auto child = fence_spawn(l);
  ASSERT_FALSE(child);
  EXPECT_EQ(fence_error_text(child.error()),
            "linux fence: execve failed (0x0000000d EACCES) on " + fs::canonical(l.exe).string());
}

TEST_F(Fence, DescriptorPlanRefusesStandardNumbers) {
  auto l = launch({});
  l.inherit_handles = {1};
  auto child = fence_spawn(l);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().call, "descriptor plan");
}

TEST_F(Fence, DebugLinesOnStandardError) {
  ::setenv("QUELVO_FENCE_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  auto child = fence_spawn(launch({}));
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUELVO_FENCE_DEBUG");
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto lines = lines_of(err);
  std::vector<std::string> debug;
  for (const auto& line : lines)
    if (line.starts_with("FENCE_DEBUG ")) debug.push_back(line);
  ASSERT_EQ(debug.size(), 5u) << err;
  EXPECT_EQ(debug[0], "FENCE_DEBUG exe=" + std::string(FENCE_PROBE));
  EXPECT_TRUE(debug[1].starts_with("FENCE_DEBUG cmdline=\"/usr/bin/bwrap\" \"--unshare-user\""));
  EXPECT_TRUE(debug[2].starts_with("FENCE_DEBUG flags=0x")) << debug[2];
  EXPECT_THAT(debug[3], HasSubstr("token=restricted caps=1 container=QuelvoLite.BundleHost."));
  EXPECT_EQ(debug[4], "FENCE_DEBUG fds=0,1,2," + std::to_string(report.write.get()) +
                          " in=/dev/null out=/dev/null err=/dev/null");
}

}  // namespace
}  // namespace quelvo::sandbox_host
