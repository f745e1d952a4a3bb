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
#include <set>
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
std::optional<pid_t> process_named(pid_t pid, const std::string& comm);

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
  // The display's server, among what the parent started (its lock, if any, is its own /tmp's).
  auto pid = process_named(parent->pid(), "Xvfb");
  ASSERT_TRUE(pid);
  pp::UniqueFd server(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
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

using test_io::namespaces;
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
    TearDownPlanted();
    if (lent_socket_folder) {
      ::chown("/tmp/.X11-unix", lent_socket_folder->st_uid, lent_socket_folder->st_gid);
      ::chmod("/tmp/.X11-unix", lent_socket_folder->st_mode & 07777);
    } else {
      ::rmdir("/tmp/.X11-unix");
    }
    FenceFolders::TearDown();
  }
  std::optional<struct stat> lent_socket_folder;
  void TearDownPlanted() {
    for (const auto& path : planted) {
      pp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      int flags = 0;
      if (fd) ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
      ::unlink(path.c_str());
    }
    planted.clear();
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

// What other users left in the machine's /tmp holds nothing back: the
// display's lock, socket and network are its own, so its number is chosen
// there, the first one every time, and nothing planted is touched.
TEST_F(FenceDisplayNumber, WhatOthersLeftInTmpHoldsNothingBack) {
  const int first = detail::kFirstDisplayNumber, last = first + detail::kDisplayNumbers - 1;
  const std::string own_socket = "/tmp/.X11-unix/X" + std::to_string(first);
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      // A FIFO at the first lock (it would hold a reader until someone
      // writes it) and stale locks at the next four.
      {"a FIFO and stale locks",
       [&] {
         ASSERT_EQ(::mkfifo(("/tmp/.X" + std::to_string(first) + "-lock").c_str(), 0644), 0);
         planted.push_back("/tmp/.X" + std::to_string(first) + "-lock");
         for (int n = first + 1; n < first + 5; ++n) plant_stale_lock(n);
       }},
      {"every number's lock",
       [&] {
         for (int n = first; n <= last; ++n) plant_stale_lock(n);
       }},
      // Another user's socket folder, made first, that anyone may write in
      // (this run's own display's, if it has one, lent for it).
      {"another user's socket folder",
       [&] {
         struct stat had{};
         if (::lstat("/tmp/.X11-unix", &had) == 0) lent_socket_folder = had;
         else ASSERT_EQ(::mkdir("/tmp/.X11-unix", 0777), 0);
         ASSERT_EQ(::chmod("/tmp/.X11-unix", 0777), 0);
         ASSERT_EQ(::chown("/tmp/.X11-unix", 65534, 65534), 0);
       }},
  };
  auto socket_folder = [] {
    struct stat st{};
    return ::lstat("/tmp/.X11-unix", &st) == 0 ? std::optional<std::pair<mode_t, uid_t>>({st.st_mode, st.st_uid})
                                                : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const auto folder_before = socket_folder();
    std::map<std::string, fs::file_status> before;
    for (const auto& path : planted) before[path] = fs::symlink_status(path);
    report = *pp::make_pipe();
    auto l = launch(FENCE_PROBE, {"env", "unixconnect", own_socket});
    auto profile = validate_fence_paths(l, true);
    ASSERT_TRUE(profile);
    {
      auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
      ASSERT_TRUE(child) << fence_error_text(child.error());
      auto said = finish();
      EXPECT_THAT(said, Contains("env DISPLAY=:" + std::to_string(first)));
      EXPECT_THAT(said, Contains("unixconnect " + own_socket + " ok"));  // its own display, reached
    }
    for (const auto& [path, status] : before) {
      EXPECT_EQ(fs::symlink_status(path).type(), status.type()) << path;
    }
    EXPECT_EQ(socket_folder(), folder_before) << "the machine's socket folder was made or changed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(own_socket)));
    TearDownPlanted();
  }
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

// A server taken over before its child starts could leave a link where its
// socket goes: bound by its path, the link's target, any file of the
// person's, would reach the child. The start is refused instead.
TEST_F(FenceDisplay, ALinkInPlaceOfItsSocketReachesNothing) {
  std::ofstream(root / "persons-file") << "the person's";
  ScopedEnv xvfb("QUELVO_FENCE_XVFB", FENCE_DISPLAY_SERVER_PROBE);
  ScopedEnv plant("QUELVO_PROBE_PLANT_LINK", (root / "persons-file").string());
  auto l = launch(FENCE_PROBE, {"displayfile"});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  auto said = finish();
  EXPECT_THAT(said, Not(Contains(HasSubstr("the person's"))));
  ASSERT_FALSE(child) << "started with a link for its display's socket";
  if (display_refused()) return;  // the render host does not start without user namespaces
  EXPECT_THAT(fence_error_text(child.error()),
              ::testing::MatchesRegex("spawning the confined host failed: no display of its own for it: what its "
                                      "server made at .*/\\.display-[^/]+/X11-unix/X[0-9]+ is not a socket"));
  EXPECT_EQ(slurp(root / "persons-file"), "the person's");
}

// The folders of displays whose application was killed go at the next
// start; a running display's stays, and what else bears their name beside
// the data folders (a link, a FIFO) is neither followed nor waited on.
TEST_F(FenceDisplay, FoldersOfKilledDisplaysGoAtTheNextStart) {
  if (!xvfb_installed()) GTEST_SKIP() << "needs Xvfb (scripts/packages.txt installs it)";
  if (display_refused()) {  // the render host does not start without user namespaces
    auto l = launch(FENCE_PROBE, {});
    auto profile = validate_fence_paths(l, true);
    ASSERT_TRUE(profile);
    EXPECT_FALSE(spawn_confined_host(*profile, {}, false, l.inherit_handles));
    return;
  }
  auto displays = [&] {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(root))
      if (e.path().filename().string().starts_with(".display-")) found.insert(e.path().filename().string());
    return found;
  };
  fs::create_directories(root / "persons");
  std::ofstream(root / "persons" / "kept") << "the person's";
  fs::create_symlink(root / "persons", root / ".display-link");
  ASSERT_EQ(::mkfifo((root / ".display-fifo").c_str(), 0600), 0);
  // One of an older start, without its file, and one with a FIFO for it.
  fs::create_directories(root / ".display-older");
  std::ofstream(root / ".display-older" / "cookie") << "old";
  fs::create_directories(root / ".display-fifoed");
  ASSERT_EQ(::mkfifo((root / ".display-fifoed" / "running").c_str(), 0600), 0);

  // A display that runs, in this process.
  auto l = launch(FENCE_PROBE, {});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto running = detail::start_private_display(*profile);
  ASSERT_TRUE(running) << fence_error_text(running.error());
  const std::string live = fs::path(running->folder).filename().string();

  // A render host whose application is killed (SIGKILL) while it runs.
  const auto before_kill = displays();
  auto parent = start_fence_parent({(root / "install").string(), (root / "data").string(), "render"}, report.write);
  ASSERT_TRUE(parent) << parent.error();
  std::string said;
  char c;
  while (said.find("sleeping\n") == std::string::npos && ::read(report.read.get(), &c, 1) == 1) said += c;
  ASSERT_THAT(said, HasSubstr("sleeping"));
  ASSERT_TRUE(parent->signal(SIGKILL));
  (void)parent->wait();
  std::set<std::string> killed;
  for (const auto& name : displays())
    if (!before_kill.count(name)) killed.insert(name);
  ASSERT_EQ(killed.size(), 1u) << "the killed display left no folder, or more than one";

  // The next start.
  report = *pp::make_pipe();
  l = launch(FENCE_PROBE, {});
  {
    auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
    ASSERT_TRUE(child) << fence_error_text(child.error());
    auto now = displays();
    EXPECT_FALSE(now.count(*killed.begin())) << "a killed display's folder stayed";
    EXPECT_FALSE(now.count(".display-older"));
    EXPECT_FALSE(now.count(".display-fifoed"));
    EXPECT_TRUE(now.count(live)) << "a running display's folder went";
    EXPECT_TRUE(fs::is_symlink(root / ".display-link"));
    EXPECT_TRUE(fs::is_fifo(root / ".display-fifo"));
    EXPECT_EQ(slurp(root / "persons" / "kept"), "the person's");
  }
  EXPECT_EQ(displays(), (std::set<std::string>{".display-fifo", ".display-link", live}));
}

}  // namespace
}  // namespace quelvo::sandbox_host
