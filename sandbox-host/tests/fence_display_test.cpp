// What a child of the render host's profile can do to the person's display,
// and what a start that fails says, on the road this machine offers (and a
// second time on the road without user namespaces).
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/sandbox_host/supervise.h>
#include "fence_display.h"
#include "fence_test_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef FENCE_X_PROBE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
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
  if (!user_namespace_support().offered) GTEST_SKIP() << "the render host's profile starts on the namespace road only";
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


std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool namespaces() { return user_namespace_support().offered; }
bool xvfb_installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }
// Without namespaces a child that draws needs Landlock's unix socket rules.
// Without namespaces the render host, and so its display, never starts.
bool display_refused() { return !namespaces(); }

// Whatever the child left in its folder at the names the fence once wrote
// there (the display's log and cookie, and its temporary folder without
// namespaces): a link to a file of the person's is not written through, and
// a FIFO does not hold the start.
TEST_F(FenceDisplay, NothingTheChildLeftInItsFolderIsWrittenThroughOrWaitedOn) {
  if (!xvfb_installed()) GTEST_SKIP() << "needs Xvfb (scripts/packages.txt installs it)";
  if (display_refused()) GTEST_SKIP() << "the render host does not start without user namespaces";
  const char* names[] = {"display.log", ".Xauthority", ".Xauthority.tmp", "tmp"};
  fs::create_directories(root / "persons" / "folder");
  std::ofstream(root / "persons" / "folder" / "kept") << "the person's own";
  for (const char* planting : {"link", "fifo"}) {
    SCOPED_TRACE(planting);
    std::map<std::string, fs::path> persons;
    for (std::string name : names) {
      fs::remove_all(root / "data" / name);
      fs::path theirs = root / "persons" / ("file" + name);
      if (name == "tmp") theirs = root / "persons" / "folder";
      else std::ofstream(theirs) << "the person's " << name;
      persons[name] = theirs;
      if (std::string_view(planting) == "link") fs::create_symlink(theirs, root / "data" / name);
      else ASSERT_EQ(::mkfifo((root / "data" / name).c_str(), 0600), 0);
    }
    auto l = launch(FENCE_PROBE, {});
    auto profile = validate_fence_paths(l, true);
    ASSERT_TRUE(profile);
    {
      auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
      ASSERT_TRUE(child) << fence_error_text(child.error());
    }
    for (std::string name : names) {
      if (name == "tmp") EXPECT_EQ(slurp(persons[name] / "kept"), "the person's own");
      else EXPECT_EQ(slurp(persons[name]), "the person's " + name) << name;
    }
  }
}

// Finds the process named `comm` among `pid` and what it started.
std::optional<pid_t> process_named(pid_t pid, const std::string& comm) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t p = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (p <= 0) continue;
    std::string stat = slurp(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[p] = ppid;
  }
  for (auto [p, ppid] : parent) {
    (void)ppid;
    for (pid_t up = p; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up != pid) continue;
      std::string name = slurp("/proc/" + std::to_string(p) + "/comm");
      if (name == comm + "\n") return p;
      break;
    }
  }
  return std::nullopt;
}

std::string status_line(pid_t pid, const std::string& field) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return line;
  return {};
}

// The display's server runs under the fence as its children do: its filter,
// no capabilities, no new privileges, and on the namespace road namespaces of
// its own.
TEST_F(FenceDisplay, ItsServerRunsInsideTheFence) {
  if (!xvfb_installed()) GTEST_SKIP() << "needs Xvfb (scripts/packages.txt installs it)";
  if (display_refused()) GTEST_SKIP() << "the render host does not start without user namespaces";
  auto l = launch(FENCE_PROBE, {});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto display = detail::start_private_display(*profile);
  ASSERT_TRUE(display) << fence_error_text(display.error());
  auto server = process_named(display->server.process.pid(), "Xvfb");
  ASSERT_TRUE(server);
  EXPECT_EQ(status_line(*server, "Seccomp"), "Seccomp:\t2");
  EXPECT_EQ(status_line(*server, "NoNewPrivs"), "NoNewPrivs:\t1");
  EXPECT_EQ(status_line(*server, "CapEff"), "CapEff:\t0000000000000000");
  for (const char* ns : {"user", "pid", "net", "mnt", "ipc"}) {
    SCOPED_TRACE(ns);
    auto own = fs::read_symlink("/proc/self/ns/" + std::string(ns));
    auto its = fs::read_symlink("/proc/" + std::to_string(*server) + "/ns/" + ns);
    if (namespaces()) EXPECT_NE(its, own);
    else EXPECT_EQ(its, own);
  }
  // Its cookie and log are in its own folder, not the child's.
  EXPECT_EQ(fs::path(display->xauthority).parent_path(), fs::path(display->folder));
  EXPECT_TRUE(fs::exists(fs::path(display->folder) / "display.log"));
  EXPECT_FALSE(fs::exists(root / "data" / ".Xauthority"));
  EXPECT_FALSE(fs::exists(root / "data" / "display.log"));
  const std::string folder = display->folder;
  display = fail(FenceError{});
  EXPECT_FALSE(fs::exists(folder)) << "the display's folder outlived it";
}

TEST_F(FenceDisplay, WithoutXvfbTheStartSaysSo) {
  if (!user_namespace_support().offered) GTEST_SKIP() << "the render host's profile starts on the namespace road only";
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
  if (!user_namespace_support().offered) GTEST_SKIP() << "the render host's profile starts on the namespace road only";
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


// A server taken over by what it draws for: it reads its cookie, and
// reaches none of the person's files, no network, not the person's display,
// no other process.
TEST_F(FenceDisplay, ItsServerReachesNothingOfThePersons) {
  if (display_refused()) GTEST_SKIP() << "the render host does not start without user namespaces";
  PersonsDisplay person;
  ASSERT_TRUE(person.display) << "the test's own display did not start";
  const std::string persons_socket = "/tmp/.X11-unix/X" + person.name.substr(1);
  std::ofstream(root / "persons-file") << "the person's";
  const std::string file = (root / "persons-file").string();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  const std::string pid = std::to_string(::getpid());
  ScopedEnv xvfb("QUELVO_FENCE_XVFB", FENCE_DISPLAY_SERVER_PROBE);
  ScopedEnv write("QUELVO_PROBE_WRITE", file);
  ScopedEnv read("QUELVO_PROBE_READ", file);
  ScopedEnv connect("QUELVO_PROBE_PORT", port);
  ScopedEnv unix_socket("QUELVO_PROBE_UNIX", persons_socket);
  ScopedEnv outside("QUELVO_PROBE_PID", pid);
  // Without namespaces it makes files where its keyboard compiler writes,
  // and writes no file that is there already.
  std::optional<ScopedEnv> shared_write;
  const std::string shared = detail::display_keymap_dir() + "quelvo-fence-test-" + pid;
  if (!namespaces()) {
    std::ofstream(shared) << "the person's";
    shared_write.emplace("QUELVO_PROBE_WRITE_SHARED", shared);
  }
  auto l = launch(FENCE_PROBE, {});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto display = detail::start_private_display(*profile);
  ::close(listener);
  std::string shared_after = namespaces() ? "" : slurp(shared);
  ::unlink(shared.c_str());
  ASSERT_TRUE(display) << fence_error_text(display.error());
  auto said = lines_of(slurp(fs::path(display->folder) / "display.log"));
  EXPECT_THAT(said, Contains("probed"));
  EXPECT_THAT(said, Contains("cookie ok"));
  for (const std::string& tried : {"write " + file, "chmod " + file, "read " + file, "connect 127.0.0.1 " + port,
                                   "unixconnect " + persons_socket, "kill " + pid, "prlimit " + pid,
                                   std::string("setpriority user"), std::string("netlink"), std::string("io_uring")}) {
    EXPECT_THAT(said, Contains(StartsWith(tried + " errno="))) << tried;
    EXPECT_THAT(said, Not(Contains(tried + " ok"))) << tried;
  }
  EXPECT_EQ(slurp(root / "persons-file"), "the person's");
  EXPECT_EQ(fs::status(root / "persons-file").permissions() & fs::perms::others_write, fs::perms::none);
  if (!namespaces()) {
    EXPECT_THAT(said, Contains(StartsWith("write " + shared + " errno=")));
    EXPECT_EQ(shared_after, "the person's");
  }
}

#endif


// The display's number in the machine's /tmp, where other users leave what
// they like. These plant lock files at fixed numbers, so they run only in a
// /tmp of their own (tests/private_tmp.sh).
class FenceDisplayNumber : public FenceFolders {
 protected:
  void SetUp() override {
    if (!std::getenv("QUELVO_PRIVATE_TMP")) GTEST_SKIP() << "plants lock files in /tmp: needs a /tmp of its own";
    if (!xvfb_installed()) GTEST_SKIP() << "needs Xvfb (scripts/packages.txt installs it)";
    if (display_refused()) GTEST_SKIP() << "the render host does not start without user namespaces";
    FenceFolders::SetUp();
  }
  void TearDown() override {
    for (const auto& path : planted) {
      pp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      int flags = 0;
      if (fd) ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
      ::unlink(path.c_str());
    }
    FenceFolders::TearDown();
  }
  // Another user's lock of a display that is gone: theirs, naming a dead
  // process, and not ours to remove (immutable here, since root may remove
  // anyone's file in /tmp and a person may not).
  void plant_stale_lock(int number) {
    const std::string path = "/tmp/.X" + std::to_string(number) + "-lock";
    std::ofstream(path) << std::setw(10) << dead_pid << "\n";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    pp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    planted.push_back(path);
  }
  std::vector<std::string> planted;
  pid_t dead_pid = [] {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
};

// A FIFO at the first lock (it would hold a reader until someone writes
// it) and stale locks it cannot remove at the next four: the display still
// starts, on the first number past them.
TEST_F(FenceDisplayNumber, WhatOthersLeftInTmpIsPassedBy) {
  const int first = detail::kFirstDisplayNumber;
  for (int n = first; n < first + 6; ++n)
    ASSERT_FALSE(fs::exists(fs::symlink_status("/tmp/.X" + std::to_string(n) + "-lock"))) << n;
  ASSERT_EQ(::mkfifo(("/tmp/.X" + std::to_string(first) + "-lock").c_str(), 0644), 0);
  planted.push_back("/tmp/.X" + std::to_string(first) + "-lock");
  for (int n = first + 1; n < first + 5; ++n) plant_stale_lock(n);
  auto l = launch(FENCE_PROBE, {"env"});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  EXPECT_THAT(finish(), Contains("env DISPLAY=:" + std::to_string(first + 5)));
  EXPECT_TRUE(fs::is_fifo(planted.front()));
  for (std::size_t i = 1; i < planted.size(); ++i) EXPECT_TRUE(fs::exists(planted[i])) << planted[i];
}

TEST_F(FenceDisplayNumber, WhenEveryNumberIsHeldTheStartSaysSo) {
  const int first = detail::kFirstDisplayNumber, last = first + detail::kDisplayNumbers - 1;
  for (int n = first; n <= last; ++n)
    if (!fs::exists(fs::symlink_status("/tmp/.X" + std::to_string(n) + "-lock"))) plant_stale_lock(n);
  auto l = launch(FENCE_PROBE, {});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  ASSERT_FALSE(child);
  EXPECT_EQ(fence_error_text(child.error()),
            "spawning the confined host failed: no display of its own for it: every display number from " +
                std::to_string(first) + " to " + std::to_string(last) + " is in use or held by another user");
}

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
      {"shim, render host", true, true, true,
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
