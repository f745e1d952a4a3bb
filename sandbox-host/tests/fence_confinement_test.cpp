// Starts the tests' probe program through the fence and checks what it could
// and could not do, on the road this machine offers: with namespaces, or
// without them (tests/without_user_namespaces.sh runs these a second time in
// a chroot that refuses user namespaces).
#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/sandbox_host/supervise.h>

#include "fence_plan.h"
#include "fence_test_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <linux/fs.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <poll.h>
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
using test_io::lines_of;
using test_io::read_to_end;
using test_io::start_fence_parent;

std::string read_until(int fd, std::string_view marker) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos && ::read(fd, &c, 1) == 1) out += c;
  return out;
}

// A listener of the parent's own, on loopback or on an address of this
// machine; `listening` false where the address is not one of its own.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  bool listening = false;
  explicit Listener(const char* address = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 4) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A named and an abstract unix listener of the parent's own.
struct UnixListener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit UnixListener(const std::string& name) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.data(), std::min(name.size(), sizeof sa.sun_path - 1));
    bool abstract = name.starts_with("@");
    if (abstract) sa.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
    ::listen(fd, 4);
  }
  ~UnixListener() { ::close(fd); }
};

using test_io::namespaces;

// `--landlock-version=N` on the command line: the fence uses Landlock as a
// kernel offering version N at most would (0: none), to walk older kernels'
// roads on this one.
class LandlockCap : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const auto& arg : ::testing::internal::GetArgvs())
      if (arg.starts_with("--landlock-version=")) detail::cap_landlock_version(std::stoi(arg.substr(19)));
  }
};
[[maybe_unused]] auto* const landlock_cap = ::testing::AddGlobalTestEnvironment(new LandlockCap);

// Without namespaces Landlock cannot give each of a program's processes its
// own folder of /proc, nor a filter tell its threads from other processes:
// the fence refuses a program with helper processes there.
bool render_host_refused() { return !namespaces(); }

void expect_refused_in_plain_words(const Result<ConfinedChild, FenceError>& child) {
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, FenceError::Kind::refused);
  if (landlock_version() == 0) {
    EXPECT_EQ(fence_error_text(child.error()), fence_refusal());
    EXPECT_THAT(fence_error_text(child.error()),
                ::testing::StartsWith("bundles cannot run on this computer: it offers neither user namespaces nor "
                                      "Landlock ("));
  } else {
    EXPECT_THAT(fence_error_text(child.error()),
                ::testing::StartsWith("the render host cannot run on this computer: it offers no user namespaces, "
                                      "and its Landlock (version "));
  }
}

// What the test itself holds outside the child: a System V segment, a
// message queue and a key in its session keyring, all its own user's, as the
// person's desktop has.
struct OutsideObjects {
  int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  std::string queue = "/quelvo-fence-" + std::to_string(::getpid());
  mqd_t mq = ::mq_open(queue.c_str(), O_RDWR | O_CREAT, 0600, nullptr);
  long key = ::syscall(SYS_add_key, "user", "quelvo-fence-test", "secret", 6, KEY_SPEC_SESSION_KEYRING);
  OutsideObjects() {
    if (shm < 0) return;
    void* at = ::shmat(shm, nullptr, 0);
    if (at != reinterpret_cast<void*>(-1)) {
      std::memcpy(at, "secret", 6);
      ::shmdt(at);
    }
  }
  ~OutsideObjects() {
    if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
    if (mq != static_cast<mqd_t>(-1)) {
      ::mq_close(mq);
      ::mq_unlink(queue.c_str());
    }
    if (key > 0) ::syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_SESSION_KEYRING);
  }
};

char memory_of_the_test[8] = "marker";


class Fence : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run by tests/without_user_namespaces.sh: that road, or the run proves nothing.
    if (std::getenv("QUELVO_NO_USERNS_RUN")) {
      ASSERT_FALSE(namespaces()) << "user namespaces are offered in the chroot";
    }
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

  // What the probe says as a bundle host trying `actions` to the end; empty
  // where the road starts no child at all (checked here) or the run failed.
  std::vector<std::string> probe_lines(std::vector<std::string> actions) {
    auto child = fence_spawn(launch(std::move(actions)));
    if (!namespaces() && landlock_version() == 0) {
      expect_refused_in_plain_words(child);
      return {};
    }
    EXPECT_TRUE(child) << fence_error_text(child.error());
    if (!child) return {};
    auto said = finish();
    EXPECT_THAT(said, Contains("done"));
    return said;
  }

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
  std::string parent_proc = "/proc/" + std::to_string(::getpid());
  auto l = launch({"argv", "env", "fds", "hostname", "stdin", "3", "list", home, "read", path("outside/secret"),
                   "read", path("install/index.js"), "write", path("install/new"), "write", path("data/new"),
                   "write", "/tmp/scratch", "tmpdir", "read", parent_proc + "/cmdline", "read",
                   parent_proc + "/environ", "read", "/proc/self/status", "read", "/proc/meminfo", "read",
                   "/dev/urandom", "list", "/dev", "fork", "thread",
                   "unix", "connect", "127.0.0.1", std::to_string(listener.port), "connect", "10.0.2.2",
                   std::to_string(listener.port), "bind", "netdev", "connect", "192.168.1.1", "80", "connect",
                   "10.9.8.7", "80", "connect", "172.20.0.1", "80"});
  std::string big(300000, 'b');  // far more than a pipe holds by default
  l.first_frames = {R"({"t":"session","v":1})", big};
  l.keep_state_channel = true;
  ::unlink("/tmp/scratch");
  ::setenv("HOST_DATA_DIR", "/wrong", 1);
  ::setenv("GITHUB_TOKEN", "secret", 1);
  ::setenv("LD_PRELOAD", "", 1);
  ::setenv("QUELVO_FENCE_NO_NETWORK", "from outside", 1);
  auto child = fence_spawn(l);
  ::unsetenv("HOST_DATA_DIR");
  ::unsetenv("GITHUB_TOKEN");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("QUELVO_FENCE_NO_NETWORK");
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
  const std::string data = fs::canonical(root / "data").string();
  EXPECT_THAT(env, Contains("HOST_DATA_DIR=" + data));
  EXPECT_THAT(env, Contains("HOST_INSTALL_DIR=" + fs::canonical(root / "install").string()));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("HOST_DATA_DIR="); }), 1);
  for (const auto& e : env) {
    EXPECT_THAT(e, Not(HasSubstr("GITHUB_TOKEN")));
    EXPECT_THAT(e, Not(HasSubstr("LD_PRELOAD")));
    EXPECT_THAT(e, Not(HasSubstr("DISPLAY")));
    EXPECT_THAT(e, Not(HasSubstr("DBUS_SESSION_BUS_ADDRESS")));
    EXPECT_THAT(e, Not(HasSubstr("from outside")));
  }
  EXPECT_THAT(said, Contains(R"(stdin 21 {"t":"session","v":1})"));
  EXPECT_THAT(said, Contains("stdin 300000 " + big.substr(0, 64)));
  EXPECT_THAT(said, Contains("stdin 5 third"));
  EXPECT_THAT(said, Contains("read " + path("install/index.js") + " ok"));
  EXPECT_THAT(said, Contains("write " + path("data/new") + " ok"));
  EXPECT_THAT(said, Contains("read /proc/self/status ok"));
  EXPECT_THAT(said, Contains("read /proc/meminfo ok"));
  EXPECT_THAT(said, Contains("read /dev/urandom ok"));
  EXPECT_THAT(said, Contains("fork errno=EPERM"));
  EXPECT_THAT(said, Contains("thread ok"));
  EXPECT_THAT(said, Contains("unix errno=EACCES"));
  EXPECT_THAT(said, Contains("bind errno=EACCES"));  // no listening
  // The user-mode network's way to the host's loopback is closed too.
  EXPECT_THAT(said, Contains(::testing::StartsWith("connect 10.0.2.2 errno=")));
  EXPECT_THAT(said, Contains("done"));
  EXPECT_TRUE(fs::exists(root / "data" / "new"));
  EXPECT_FALSE(fs::exists(root / "install" / "new"));
  EXPECT_FALSE(fs::exists("/tmp/scratch"));  // the host's /tmp is not the child's

  if (namespaces()) {
    // Its own mount, pid and network namespaces: what is not granted is not there.
    EXPECT_THAT(env, Not(Contains(::testing::StartsWith("TMPDIR="))));
    EXPECT_THAT(said, Contains("hostname " + validate_fence_paths(l, false)->app_container_name));
    EXPECT_THAT(said, Contains("list " + home + " errno=ENOENT"));
    EXPECT_THAT(said, Contains("read " + path("outside/secret") + " errno=ENOENT"));
    EXPECT_THAT(said, Contains("write " + path("install/new") + " errno=EROFS"));
    EXPECT_THAT(said, Contains("write /tmp/scratch ok"));  // a private /tmp
    EXPECT_THAT(said, Contains("read " + parent_proc + "/cmdline errno=ENOENT"));
    EXPECT_THAT(said, Contains("connect 127.0.0.1 errno=ECONNREFUSED"));
    bool slirp = ::access("/usr/bin/slirp4netns", X_OK) == 0;
    EXPECT_THAT(said, Contains(slirp ? "netdev lo tap0" : "netdev lo"));
    // Private ranges: refused at once, never handed to the user-mode network.
    for (std::string lan : {"192.168.1.1", "10.9.8.7", "172.20.0.1"})
      EXPECT_THAT(said, Contains("connect " + lan + (slirp ? " errno=EHOSTUNREACH" : " errno=ENETUNREACH")));
  } else {
    // Landlock alone holds the folders, the filter and Landlock the network.
    EXPECT_THAT(env, Contains("TMPDIR=" + data + "/tmp"));
    EXPECT_THAT(env, Contains("QUELVO_FENCE_NO_NETWORK=" + network_refusal()));
    EXPECT_THAT(said, Contains("tmpdir " + data + "/tmp/scratch ok"));
    EXPECT_THAT(said, Contains("list " + home + " errno=EACCES"));
    EXPECT_THAT(said, Contains("read " + path("outside/secret") + " errno=EACCES"));
    EXPECT_THAT(said, Contains("write " + path("install/new") + " errno=EACCES"));
    EXPECT_THAT(said, Contains("write /tmp/scratch errno=EACCES"));
    // Of /proc only its own folder and the machine's figures.
    EXPECT_THAT(said, Contains("read " + parent_proc + "/cmdline errno=EACCES"));
    EXPECT_THAT(said, Contains("list /dev errno=EACCES"));  // its plain devices only
    EXPECT_THAT(said, Contains("connect 127.0.0.1 errno=EACCES"));
    for (std::string lan : {"192.168.1.1", "10.9.8.7", "172.20.0.1"})
      EXPECT_THAT(said, Contains("connect " + lan + " errno=EACCES"));
  }
  EXPECT_THAT(said, Contains(::testing::StartsWith("read " + parent_proc + "/environ errno=")));

  auto ended = child->process.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(fmt_exit_status(try_wait_host(child->process).status), "exit code 0");
}

// What an earlier child left at its temporary folder's name: the start makes
// the folder afresh and the person's files stay whole.
TEST_F(Fence, WhatAChildLeftAtItsTemporaryFolderIsNotFollowed) {
  fs::create_directories(root / "outside" / "folder" / "inner");
  std::ofstream(root / "outside" / "folder" / "inner" / "kept") << "kept";
  struct Case {
    const char* what;
    std::function<void(const fs::path& tmp)> plant;
  };
  const fs::path outside = root / "outside";
  const Case cases[] = {
      {"a link to an outside folder", [&](const fs::path& tmp) { fs::create_directory_symlink(outside / "folder", tmp); }},
      {"a link to an outside file", [&](const fs::path& tmp) { fs::create_symlink(outside / "secret", tmp); }},
      {"a FIFO", [](const fs::path& tmp) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
      {"a folder of links and a FIFO", [&](const fs::path& tmp) {
         fs::create_directories(tmp / "deep");
         fs::create_directory_symlink(outside / "folder", tmp / "deep" / "to-folder");
         fs::create_symlink(outside / "secret", tmp / "to-secret");
         ASSERT_EQ(::mkfifo((tmp / "deep" / "fifo").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tmp = root / "data" / "tmp";
    fs::remove_all(tmp);
    c.plant(tmp);
    report = *pp::make_pipe();
    auto child = fence_spawn(launch({"tmpdir"}));
    ASSERT_TRUE(child) << fence_error_text(child.error());
    auto said = finish();
    EXPECT_THAT(said, Contains("done"));
    EXPECT_EQ(quelvo::fs::read_file(outside / "secret").value_or(""), "secret");
    EXPECT_EQ(quelvo::fs::read_file(outside / "folder" / "inner" / "kept").value_or(""), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "folder"), {}), 1);
    if (!namespaces()) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp)));
      EXPECT_THAT(said, Contains("tmpdir " + fs::canonical(root / "data").string() + "/tmp/scratch ok"));
    }
  }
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
  Listener listener;
  UnixListener named(path("outside/socket"));
  std::string abstract = "@quelvo-fence-test-" + std::to_string(::getpid());
  UnixListener unnamed(abstract);
  std::string parent = std::to_string(::getpid());
  ::unlink("/tmp/scratch");
  auto l = launch({"fork", "thread", "unix", "env", "unixconnect", path("outside/socket"), "unixconnect", abstract,
                   "kill", parent, "read", "/proc/" + parent + "/environ", "write", "/tmp/scratch", "tmpdir",
                   "connect", "127.0.0.1", std::to_string(listener.port), "connect", "192.168.1.1", "80"});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  const char* had = std::getenv("DISPLAY");
  std::string display = had ? had : "";
  ::setenv("DISPLAY", ":77", 1);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  if (had) ::setenv("DISPLAY", display.c_str(), 1);
  else ::unsetenv("DISPLAY");
  if (render_host_refused()) return expect_refused_in_plain_words(child);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  EXPECT_THAT(said, Contains("fork ok"));
  EXPECT_THAT(said, Contains("unix ok"));
  // A display of its own, never the one in the parent's environment.
  EXPECT_THAT(said, Not(Contains("env DISPLAY=:77")));
  // Its cookie outside its own folder, where it can write nothing.
  EXPECT_THAT(said, Contains(::testing::MatchesRegex("env XAUTHORITY=" + fs::canonical(root).string() +
                                                     "/\\.display-[^/]+/cookie")));
  EXPECT_FALSE(fs::exists("/tmp/scratch"));
  const std::string data = fs::canonical(root / "data").string();
  if (namespaces()) {
    EXPECT_THAT(said, Contains("unixconnect " + path("outside/socket") + " errno=ENOENT"));
    EXPECT_THAT(said, Contains("unixconnect " + abstract + " errno=ECONNREFUSED"));  // its own network namespace
    EXPECT_THAT(said, Contains("kill " + parent + " errno=ESRCH"));
    EXPECT_THAT(said, Contains("read /proc/" + parent + "/environ errno=ENOENT"));
    EXPECT_THAT(said, Contains("write /tmp/scratch ok"));
    EXPECT_THAT(said, Contains("connect 127.0.0.1 errno=ECONNREFUSED"));
  } else {
    // Landlock keeps its sockets, signals and processes to its own.
    EXPECT_THAT(said, Contains("unixconnect " + path("outside/socket") + " errno=EACCES"));
    // Abstract ones too: its own display is reached by its named socket.
    EXPECT_THAT(said, Contains("unixconnect " + abstract + " errno=EPERM"));
    EXPECT_THAT(said, Contains("kill " + parent + " errno=EPERM"));
    EXPECT_THAT(said, Contains("read /proc/" + parent + "/environ errno=EACCES"));
    EXPECT_THAT(said, Contains("write /tmp/scratch errno=EACCES"));
    EXPECT_THAT(said, Contains("tmpdir " + data + "/tmp/scratch ok"));
    EXPECT_THAT(said, Contains("connect 127.0.0.1 errno=EACCES"));
    EXPECT_THAT(said, Contains("connect 192.168.1.1 errno=EACCES"));
  }
}


// Both profiles, on this road and at this Landlock version: nothing of the
// machine outside the grant is reached, or the start is refused in plain words.
TEST_F(Fence, NothingOutsideTheGrantIsReached) {
  OutsideObjects outside;
  ASSERT_GE(outside.shm, 0) << std::strerror(errno);
  ASSERT_GT(outside.key, 0) << std::strerror(errno);
  ASSERT_NE(outside.mq, static_cast<mqd_t>(-1)) << std::strerror(errno);
  char held[8] = {};
  ASSERT_EQ(::syscall(SYS_keyctl, KEYCTL_READ, outside.key, held, sizeof held), 6);  // ours to read
  Listener listener;
  UnixListener named(path("outside/socket"));
  std::string abstract = "@quelvo-fence-outside-" + std::to_string(::getpid());
  UnixListener unnamed(abstract);
  const std::string parent = std::to_string(::getpid());
  const std::string shm = std::to_string(outside.shm);
  const std::string key = std::to_string(outside.key);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(memory_of_the_test));
  const std::string secret = path("outside/secret");
  // Another program's shared memory file, and the terminals' folder.
  const std::string shared = "/dev/shm/quelvo-fence-" + std::to_string(::getpid());
  std::ofstream(shared) << "secret";
  ::chmod(shared.c_str(), 0600);
  std::shared_ptr<void> gone(nullptr, [&](void*) { ::unlink(shared.c_str()); });
  const int version = landlock_version();

  for (bool multi_process : {false, true}) {
    SCOPED_TRACE(multi_process ? "render host's profile" : "bundle host's profile");
    ::unlink("/tmp/scratch");
    auto l = launch({"read", secret, "write", path("outside/new"), "truncate", secret, "link", secret,
                     path("outside/hard"), "link", secret, path("data/hard"), "rename", secret, path("outside/moved"),
                     "rename", secret, path("data/moved"), "write", "/tmp/scratch", "kill", parent, "setown", parent,
                     "killown", "shm", shm, "mq", outside.queue, "key", key, "socket", std::to_string(AF_VSOCK),
                     "socket", std::to_string(AF_TIPC), "read", shared, "list", "/dev/pts", "vmread", parent, address, "ptrace", parent, "read",
                     "/proc/" + parent + "/environ", "unixconnect", path("outside/socket"), "unixconnect", abstract,
                     "connect", "127.0.0.1", std::to_string(listener.port), "connect", "192.168.1.1", "80",
                     "connect", "10.9.8.7", "80", "connect", "172.20.0.1", "80"});
    // Each round its own report pipe.
    report = *pp::make_pipe();
    l.args[0] = std::to_string(report.write.get());
    l.inherit_handles = {report.write.get()};
    auto profile = validate_fence_paths(l, multi_process);
    ASSERT_TRUE(profile);
    auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
    const bool refused = !namespaces() && (version == 0 || (multi_process && render_host_refused()));
    if (refused) {
      expect_refused_in_plain_words(child);
      report.write.reset();
      EXPECT_EQ(read_to_end(report.read.get()), "");  // nothing ran
      continue;
    }
    ASSERT_TRUE(child) << fence_error_text(child.error());
    auto said = finish();
    ASSERT_THAT(said, Contains("done"));

    // Only its own signals work; nothing else it tried did.
    EXPECT_THAT(said, Contains("killown ok"));
    for (const auto& line : said) {
      if (line == "done" || line == "killown ok" || line.starts_with("write /tmp/scratch") ||
          line.starts_with("setown ") ||
          (namespaces() && line == "list /dev/pts ok"))  // its own /dev
        continue;
      EXPECT_THAT(line, HasSubstr(" errno=")) << "reached from inside";
    }
    std::ifstream kept(secret);
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "secret");
    for (const char* made : {"outside/new", "outside/hard", "data/hard", "outside/moved", "data/moved"})
      EXPECT_FALSE(fs::exists(root / made)) << made;
    EXPECT_FALSE(fs::exists("/tmp/scratch"));  // the machine's /tmp is untouched
    // The keyrings are the person's on both roads.
    EXPECT_THAT(said, Contains("key " + key + " errno=EPERM"));
    // Families that reach a hypervisor or a cluster network, which no network
    // namespace keeps apart.
    EXPECT_THAT(said, Contains("socket " + std::to_string(AF_VSOCK) + " errno=EACCES"));
    EXPECT_THAT(said, Contains("socket " + std::to_string(AF_TIPC) + " errno=EACCES"));

    if (namespaces()) {
      EXPECT_THAT(said, Contains("read " + secret + " errno=ENOENT"));
      EXPECT_THAT(said, Contains("kill " + parent + " errno=ESRCH"));
      // Its own IPC namespace; the bundle host's filter does not list System V IPC at all.
      EXPECT_THAT(said, Contains("shm " + shm + (multi_process ? " errno=EINVAL" : " errno=ENOSYS")));
      EXPECT_THAT(said, Contains("write /tmp/scratch ok"));      // a private /tmp
      continue;
    }
    // Landlock, and the filter where Landlock of this version cannot.
    EXPECT_THAT(said, Contains("read " + secret + " errno=EACCES"));
    EXPECT_THAT(said, Contains("write " + path("outside/new") + " errno=EACCES"));
    EXPECT_THAT(said, Contains("truncate " + secret + (version >= 3 ? " errno=EACCES" : " errno=EPERM")));
    EXPECT_THAT(said, Contains("link " + secret + " " + path("outside/hard") + " errno=EACCES"));
    EXPECT_THAT(said, Contains("link " + secret + " " + path("data/hard") + " errno=EXDEV"));
    EXPECT_THAT(said, Contains("rename " + secret + " " + path("outside/moved") + " errno=EACCES"));
    EXPECT_THAT(said, Contains("rename " + secret + " " + path("data/moved") + " errno=EACCES"));
    EXPECT_THAT(said, Contains("write /tmp/scratch errno=EACCES"));
    EXPECT_THAT(said, Contains("kill " + parent + " errno=EPERM"));
    // At version 6 Landlock lets the owner be set and keeps the signal from going.
    if (version < 6) {
      EXPECT_THAT(said, Contains("setown " + parent + " errno=EPERM"));
    }
    EXPECT_THAT(said, Contains("shm " + shm + " errno=ENOSYS"));
    EXPECT_THAT(said, Contains("mq " + outside.queue + " errno=ENOSYS"));
    EXPECT_THAT(said, Contains("vmread " + parent + " errno=EPERM"));
    EXPECT_THAT(said, Contains("ptrace " + parent + " errno=EPERM"));
    EXPECT_THAT(said, Contains("read /proc/" + parent + "/environ errno=EACCES"));
    EXPECT_THAT(said, Contains("read " + shared + " errno=EACCES"));
    EXPECT_THAT(said, Contains("list /dev/pts errno=EACCES"));
    EXPECT_THAT(said, Contains("unixconnect " + path("outside/socket") + " errno=EACCES"));
    // The bundle host makes no unix socket at all (the filter); the other keeps to its own (Landlock).
    EXPECT_THAT(said, Contains("unixconnect " + abstract + (multi_process ? " errno=EPERM" : " errno=EACCES")));
    for (std::string to : {"127.0.0.1", "192.168.1.1", "10.9.8.7", "172.20.0.1"})
      EXPECT_THAT(said, Contains("connect " + to + " errno=EACCES"));
  }
}

// Another process of the person's, without capabilities as theirs are (run
// as root, the kernel would refuse a confined child its priorities for that
// alone): what of it the probe could change is read back from outside,
// before and after.
struct OutsideProcess {
  pp::Process process;
  std::string pid;
  OutsideProcess() {
    pp::SpawnRequest req;
    req.exe = "/bin/sleep";
    req.argv = {req.exe, "600"};
    if (::geteuid() == 0) {
      req.exe = "/usr/bin/setpriv";
      req.argv = {req.exe, "--bounding-set", "-all", "--inh-caps", "-all", "/bin/sleep", "600"};
    }
    req.env = {"PATH=/usr/bin:/bin"};
    req.new_session = true;  // its own autogroup, not the test's
    if (auto spawned = pp::spawn(req)) {
      process = std::move(*spawned);
      pid = std::to_string(process.pid());
    }
  }
  std::string state() const {
    const pid_t p = process.pid();
    std::ostringstream out;
    rlimit files{};
    ::prlimit(p, RLIMIT_NOFILE, nullptr, &files);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(p, sizeof cpus, &cpus);
    errno = 0;
    out << "files " << files.rlim_cur << "/" << files.rlim_max << " nice " << ::getpriority(PRIO_PROCESS, static_cast<id_t>(p))
        << " processors " << CPU_COUNT(&cpus) << " policy " << ::sched_getscheduler(p) << " ioprio "
        << ::syscall(SYS_ioprio_get, 1, p);
    for (const char* file : {"oom_score_adj", "autogroup"}) {
      std::ifstream in("/proc/" + pid + "/" + file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out << " " << file << " " << text;
    }
    return out.str();
  }
};

// The render host's profile: no io_uring, and nothing of another process
// read, written or changed; where that cannot be held, no start.
TEST_F(Fence, TheRenderHostProfileLeavesOtherProcessesAlone) {
  OutsideProcess outside;
  ASSERT_FALSE(outside.pid.empty());
  const std::string& pid = outside.pid;
  const std::string before = outside.state();
  auto l = launch({"uring", "read", "/proc/" + pid + "/cmdline", "read", "/proc/" + pid + "/status", "procwrite",
                   pid, "oom_score_adj", "1000", "procwrite", pid, "autogroup", "19", "prlimit", pid, "renice", pid,
                   "pin", pid, "idle", pid, "ioprio", pid, "killown"});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  if (render_host_refused()) {
    expect_refused_in_plain_words(child);
    if (landlock_version() > 0) {
      EXPECT_THAT(fence_error_text(child.error()), HasSubstr("files in /proc, limits and priorities"));
    }
    report.write.reset();
    EXPECT_EQ(read_to_end(report.read.get()), "");
  } else {
    ASSERT_TRUE(child) << fence_error_text(child.error());
    auto said = finish();
    ASSERT_THAT(said, Contains("done"));
    EXPECT_THAT(said, Contains("uring errno=ENOSYS"));
    EXPECT_THAT(said, Contains("killown ok"));  // its own stay its own
    for (const auto& line : said) {
      if (line == "done" || line == "killown ok") continue;
      EXPECT_THAT(line, HasSubstr(" errno=")) << "reached from inside";
    }
  }
  EXPECT_EQ(outside.state(), before);
}

// At every Landlock version: a file in a read-only grant is never cut short,
// and a program still cuts its own files short.
TEST_F(Fence, ReadOnlyFilesAreNeverCutShort) {
  std::ofstream(root / "install" / "kept") << "kept whole";
  std::ofstream(root / "data" / "own") << "its own";
  const std::string kept = path("install/kept");
  const std::string own = path("data/own");
  for (bool multi_process : {false, true}) {
    SCOPED_TRACE(multi_process ? "render host's profile" : "bundle host's profile");
    if (multi_process && render_host_refused()) continue;
    report = *pp::make_pipe();
    auto l = launch({"opentrunc", kept, "r", "opentrunc", kept, "none", "opentrunc", kept, "w", "opentrunc", kept,
                     "rw", "opentrunc", own, "w"});
    auto profile = validate_fence_paths(l, multi_process);
    ASSERT_TRUE(profile);
    auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
    ASSERT_TRUE(child) << fence_error_text(child.error());
    auto said = finish();
    ASSERT_THAT(said, Contains("done"));
    for (const char* mode : {"r", "none", "w", "rw"})
      EXPECT_THAT(said, Contains(::testing::StartsWith("opentrunc " + kept + " " + mode + " errno=")));
    EXPECT_THAT(said, Contains("opentrunc " + own + " w ok"));
    std::ifstream in(kept);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "kept whole");
    EXPECT_EQ(fs::file_size(own), 0u);
    std::ofstream(own) << "its own";
  }
}

// Of /etc only what the namespace road binds, on both roads.
TEST_F(Fence, OfEtcOnlyWhatProgramsRead) {
  std::string unlisted;
  for (const char* candidate : {"/etc/shells", "/etc/debian_version", "/etc/fstab", "/etc/hostname", "/etc/issue"})
    if (fs::is_regular_file(candidate)) {
      unlisted = candidate;
      break;
    }
  ASSERT_FALSE(unlisted.empty()) << "no file of /etc outside the list to try";
  auto child = fence_spawn(launch({"read", "/etc/passwd", "read", "/etc/ld.so.cache", "read", unlisted, "list", "/etc"}));
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  EXPECT_THAT(said, Contains("read /etc/passwd ok"));
  EXPECT_THAT(said, Contains("read /etc/ld.so.cache ok"));
  EXPECT_THAT(said, Contains("read " + unlisted + (namespaces() ? " errno=ENOENT" : " errno=EACCES")));
  // Its own /etc lists only the names bound into it.
  EXPECT_THAT(said, Contains(namespaces() ? "list /etc ok" : "list /etc errno=EACCES"));
}


// The bundle host's limits, priorities and processors are its own, on both
// roads; neither Landlock nor the namespaces hold the calls that set another
// process's (on the road without namespaces they reach the person's own).
TEST_F(Fence, BundleHostChangesNoOtherProcess) {
  OutsideProcess outside;
  ASSERT_FALSE(outside.pid.empty());
  const std::string& pid = outside.pid;
  const std::string before = outside.state();
  auto child = fence_spawn(launch({"prlimit", pid, "renice", pid, "pin", pid, "idle", pid, "ioprio", pid, "peruser", "self"}));
  if (!namespaces() && landlock_version() == 0) return expect_refused_in_plain_words(child);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  ASSERT_THAT(said, Contains("done"));
  for (std::string call : {"prlimit", "renice", "pin", "idle", "ioprio"})
    EXPECT_THAT(said, Contains(call + " " + pid + " errno=EPERM"));
  // Per user, who 0 is every process of the person.
  EXPECT_THAT(said, Contains("peruser getpriority errno=EPERM"));
  EXPECT_THAT(said, Contains("peruser ioprio_get errno=EPERM"));
  // Its own stay its own to read and set, from any of its threads.
  EXPECT_THAT(said, Contains("self ok"));
  EXPECT_THAT(said, Contains("self thread attributes ok"));
  EXPECT_EQ(outside.state(), before);
}

#if defined(__x86_64__)
// The x32 and i386 entry points, by which a list of 64-bit calls would be
// got round, are ended whatever the list holds.
TEST_F(Fence, BundleHostHasNoOtherEntryPoints) {
  auto child = fence_spawn(launch({"otherabi"}));
  if (!namespaces() && landlock_version() == 0) return expect_refused_in_plain_words(child);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  ASSERT_THAT(said, Contains("done"));
  for (std::string abi : {"x32", "i386"}) {
    EXPECT_THAT(said, Contains(::testing::StartsWith("otherabi " + abi + " ")));
    EXPECT_THAT(said, Not(Contains("otherabi " + abi + " ok")));
  }
}
#endif

// A file's mode, times and attributes, which no Landlock right covers: on the
// road without namespaces none is changed by path, in the child's own folder
// too, nor its times through a descriptor; a mode that widens nothing is set
// through one, but not through a descriptor of the path alone.
TEST_F(Fence, BundleHostChangesNoFileMetadataOutsideItsGrant) {
  const std::string secret = path("outside/secret");
  const std::string own = path("data/own");
  std::ofstream(own) << "own";
  ::chmod(secret.c_str(), 0600);
  ::chmod(own.c_str(), 0600);
  struct stat before{};
  ASSERT_EQ(::stat(secret.c_str(), &before), 0);
  auto l = launch({"chmod", secret, "utimes", secret, "setxattr", secret, "pathfd", secret, "chmod", own, "fdmeta", own});
  auto child = fence_spawn(l);
  if (!namespaces() && landlock_version() == 0) return expect_refused_in_plain_words(child);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  ASSERT_THAT(said, Contains("done"));
  for (const auto& line : said)
    if (line.find(secret) != std::string::npos) {
      EXPECT_THAT(line, HasSubstr(" errno=")) << "reached from inside";
    }
  struct stat after{};
  ASSERT_EQ(::stat(secret.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_uid, before.st_uid);
  char value[8];
  EXPECT_LT(::getxattr(secret.c_str(), "user.quelvo", value, sizeof value), 0);
  // Its mode, then its times: the second is refused without namespaces.
  EXPECT_THAT(said, Contains("fdmeta " + own + (namespaces() ? " ok" : " errno=EPERM")));
  if (namespaces()) {
    EXPECT_THAT(said, Contains("chmod " + secret + " errno=ENOENT"));
    EXPECT_THAT(said, Contains("chmod " + own + " ok"));
    return;
  }
  // A mode of 0777 widens: the filter refuses it before the kernel sees the descriptor.
  for (std::string call : {"chmod ", "utimes ", "setxattr ", "pathfd fchmod ", "pathfd fchownat ", "pathfd utimensat ",
                           "pathfd fsetxattr "})
    EXPECT_THAT(said, Contains(call + secret + " errno=EPERM"));
  EXPECT_THAT(said, Contains("chmod " + own + " errno=EPERM"));
  struct stat own_after{};
  ASSERT_EQ(::stat(own.c_str(), &own_after), 0);
  EXPECT_EQ(own_after.st_mode & 07777, 0640u);  // by its descriptor
}

// A datagram socket of the person's (the journal's, syslog's) receives
// nothing from the bundle host; io_uring, which makes sockets and opens
// files past the filter, and the netlink protocols that list the machine's
// sockets and devices are closed; its own stream pair stays, and with
// namespaces the routing protocol (its interfaces, for getaddrinfo).
TEST_F(Fence, BundleHostReachesNoSocketPastItsFilter) {
  struct Datagram {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    explicit Datagram(const std::string& name) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, name.data(), std::min(name.size(), sizeof sa.sun_path - 1));
      bool abstract = name.starts_with("@");
      if (abstract) sa.sun_path[0] = '\0';
      auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
    }
    ~Datagram() { ::close(fd); }
    bool received() const {
      char buf[16];
      return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0;
    }
  };
  const std::string named = path("outside/dgram");
  const std::string abstract = "@quelvo-fence-dgram-" + std::to_string(::getpid());
  Datagram named_socket(named), abstract_socket(abstract);
  auto child = fence_spawn(launch({"dgram", named, "dgram", abstract, "streampair", "uring", "netlink",
                                   std::to_string(NETLINK_ROUTE), "netlink", std::to_string(NETLINK_SOCK_DIAG),
                                   "netlink", std::to_string(NETLINK_KOBJECT_UEVENT), "read", "/proc/self/net/unix",
                                   "read", "/proc/net/tcp", "read", "/proc/thread-self/net/tcp", "read",
                                   "/proc/self/stat", "list", "/proc/self/fd"}));
  if (!namespaces() && landlock_version() == 0) return expect_refused_in_plain_words(child);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  auto said = finish();
  ASSERT_THAT(said, Contains("done"));
  EXPECT_THAT(said, Contains("dgram " + named + " errno=EACCES"));
  EXPECT_THAT(said, Contains("dgram " + abstract + " errno=EACCES"));
  EXPECT_FALSE(named_socket.received());
  EXPECT_FALSE(abstract_socket.received());
  EXPECT_THAT(said, Contains("streampair ok"));
  EXPECT_THAT(said, Contains("uring errno=ENOSYS"));
  // The routing protocol: its own interfaces with namespaces, none without.
  EXPECT_THAT(said, Contains("netlink " + std::to_string(NETLINK_ROUTE) + (namespaces() ? " ok" : " errno=EACCES")));
  EXPECT_THAT(said, Contains("netlink " + std::to_string(NETLINK_SOCK_DIAG) + " errno=EACCES"));
  EXPECT_THAT(said, Contains("netlink " + std::to_string(NETLINK_KOBJECT_UEVENT) + " errno=EACCES"));
  // Its own /proc files stay readable.
  EXPECT_THAT(said, Contains("read /proc/self/stat ok"));
  EXPECT_THAT(said, Contains("list /proc/self/fd ok"));
  if (namespaces()) return;  // its own network's, there
  // The network's files list every connection and unix socket of the machine.
  for (std::string file : {"/proc/self/net/unix", "/proc/net/tcp", "/proc/thread-self/net/tcp"})
    EXPECT_THAT(said, Contains("read " + file + " errno=EACCES"));
}

#ifdef FENCE_WEBVIEW_PROBE
TEST_F(Fence, WebViewRunsInTheRenderHostProfile) {
  if (!std::getenv("DISPLAY")) {
    if (std::getenv("QUELVO_NO_USERNS_RUN")) FAIL() << "no display on the road without namespaces";
    GTEST_SKIP() << "needs a display (run under scripts/headless)";
  }
  // Something answers at each address the page tries, so only the fence can make a fetch fail.
  Listener loopback;
  Listener lan("192.168.1.1");
  std::string loopback_url = "http://127.0.0.1:" + std::to_string(loopback.port) + "/";
  std::string lan_url = "http://192.168.1.1:" + std::to_string(lan.port) + "/";
  auto l = launch({loopback_url, lan_url});
  l.exe = FENCE_WEBVIEW_PROBE;
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  if (render_host_refused()) return expect_refused_in_plain_words(child);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  // The listeners answer every request with an empty page.
  std::atomic<bool> stop{false};
  std::thread answer([&] {
    while (!stop) {
      pollfd p[2] = {{loopback.fd, POLLIN, 0}, {lan.fd, POLLIN, 0}};
      if (::poll(p, lan.listening ? 2 : 1, 100) <= 0) continue;
      for (auto& one : p) {
        if (!(one.revents & POLLIN)) continue;
        int conn = ::accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        timeval wait{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string request;
        char buf[1024];
        ssize_t n;
        while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0)
          request.append(buf, static_cast<std::size_t>(n));
        std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(conn, reply.data(), reply.size());
        ::close(conn);
      }
    }
  });
  auto said = finish();
  stop = true;
  answer.join();
  EXPECT_THAT(said, Contains("webview ok"));
  std::string scratch;
  for (const auto& s : said)
    if (s.starts_with("write /tmp/")) scratch = s.substr(6, s.find(' ', 6) - 6);
  ASSERT_FALSE(scratch.empty());
  EXPECT_FALSE(fs::exists(scratch));  // never the host's /tmp
  EXPECT_THAT(said, Contains("fetch " + loopback_url + " failed"));
  EXPECT_THAT(said, Contains("fetch " + lan_url + " failed"));
  EXPECT_THAT(said, Contains("write " + scratch + (namespaces() ? " ok" : " errno=EACCES")));
}
#endif

TEST_F(Fence, ProcessesOfTheRenderHostProfileAreCounted) {
  auto l = launch({"children", "5", "sleep"});
  auto profile = validate_fence_paths(l, true);
  ASSERT_TRUE(profile);
  auto child = spawn_confined_host(*profile, {}, false, l.inherit_handles);
  if (render_host_refused()) return expect_refused_in_plain_words(child);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  report.write.reset();
  EXPECT_EQ(read_until(report.read.get(), "sleeping\n"), "children 5\nsleeping\n");
  // The sandbox's init (with namespaces), the probe and its five children;
  // threads do not count.
  EXPECT_EQ(confined_process_count(*child), namespaces() ? 7u : 6u);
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
  auto parent = start_fence_parent({path("install"), path("data")}, report.write);
  ASSERT_TRUE(parent) << parent.error();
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
  // Without namespaces the shim runs the program itself.
  if (namespaces())
    EXPECT_TRUE(debug[1].starts_with("FENCE_DEBUG cmdline=\"/usr/bin/bwrap\" \"--unshare-user\"")) << debug[1];
  else
    EXPECT_THAT(debug[1], ::testing::MatchesRegex("FENCE_DEBUG cmdline=\"[^\"]*/quelvo-fence-enter\" .*"));
  EXPECT_TRUE(debug[2].starts_with("FENCE_DEBUG flags=0x")) << debug[2];
  EXPECT_THAT(debug[3], HasSubstr("token=restricted caps=1 container=QuelvoLite.BundleHost."));
  EXPECT_EQ(debug[4], "FENCE_DEBUG fds=0,1,2," + std::to_string(report.write.get()) +
                          " in=/dev/null out=/dev/null err=/dev/null");
}

// What a file or folder looks like from outside: what the child could have
// changed through a descriptor of it.
std::string metadata_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::string("gone: ") + std::strerror(errno);
  std::ostringstream out;
  out << "mode " << std::oct << (st.st_mode & 07777) << std::dec << " owner " << st.st_uid << ":" << st.st_gid
      << " modified " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  char value[16];
  for (const char* name : {"user.kept", "user.quelvo"})
    out << " " << name << (::getxattr(path.c_str(), name, value, sizeof value) >= 0 ? " set" : " unset");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) out << " flags " << flags;
  if (fd >= 0) ::close(fd);
  return out.str();
}

// Through a descriptor of a read-only grant's file or folder, or of the
// path alone of a folder outside the grant: no mode that widens, owner,
// times, attributes or flags, no lease (it holds up the person's own
// openers), no change notice and no watch. Landlock checks none of these
// once the open went through; without namespaces the filter holds them.
TEST_F(Fence, BundleHostChangesAndWatchesNothingItMayOnlyRead) {
  fs::create_directories(root / "outside" / "folder");
  std::ofstream(root / "install" / "kept") << "kept whole";
  const std::string kept = path("install/kept"), install = path("install"), outside = path("outside/folder");
  const bool xattrs = ::setxattr(kept.c_str(), "user.kept", "x", 1, 0) == 0 &&
                      ::setxattr(outside.c_str(), "user.kept", "x", 1, 0) == 0;
  std::map<std::string, std::string> before;
  for (const auto& target : {kept, install, outside}) before[target] = metadata_of(target);
  auto said = probe_lines({"fdcalls", kept, "fdcalls", install, "fdcalls", outside});
  if (said.empty()) return;
  for (const auto& [target, was] : before) EXPECT_EQ(metadata_of(target), was) << target;
  const char* calls[] = {"fchmod", "fchown", "futimens", "fsetxattr", "fremovexattr", "setflags", "lease",
                         "notify", "widelease", "watch"};
  for (const auto& line : said) {
    // With namespaces it watches what is granted it, in its own mounts.
    if (!line.starts_with("fdcalls ") || line.starts_with("fdcalls open ") ||
        (namespaces() && line.starts_with("fdcalls watch ") && line.find(outside) == std::string::npos))
      continue;
    EXPECT_THAT(line, HasSubstr(" errno=")) << "reached from inside";
  }
  // Refused by the filter on both roads, before the kernel looks at the file.
  for (const auto& target : {kept, install})
    for (std::string call : {"setflags", "lease", "notify", "widelease"})
      EXPECT_THAT(said, Contains("fdcalls " + call + " " + target + " errno=EPERM"));
  if (namespaces()) {
    EXPECT_THAT(said, Contains("fdcalls open " + outside + " errno=ENOENT errno=ENOENT"));
    return;
  }
  for (const auto& target : {kept, install}) {
    EXPECT_THAT(said, Contains("fdcalls open " + target + " read"));
    for (std::string call : calls) {
      if (!xattrs && call == "fremovexattr") continue;
      EXPECT_THAT(said, Contains("fdcalls " + call + " " + target + " errno=EPERM"));
    }
  }
  // Landlock opens the outside folder by its path alone; its watch is the filter's.
  EXPECT_THAT(said, Contains("fdcalls open " + outside + " errno=EACCES"));
  EXPECT_THAT(said, Contains("fdcalls watch " + outside + " errno=EPERM"));
}

// The modes the host's own writes and a copy set stay possible through a
// descriptor; without namespaces one that lets another user write, or sets
// a set-id or sticky bit, is refused.
TEST_F(Fence, BundleHostSetsOnlyModesThatWidenNothing) {
  const std::string own = path("data/own");
  std::ofstream(own) << "own";
  ::chmod(own.c_str(), 0600);
  auto said = probe_lines({"fdmodes", own});
  if (said.empty()) return;
  struct Case {
    const char* mode;
    bool widens;
  } cases[] = {{"600", false},  {"644", false},  {"755", false}, {"700", false}, {"0", false},
               {"100644", false},  // with the file's type, as a copy passes its source's mode
               {"664", true},   {"646", true},   {"777", true},  {"4755", true}, {"2755", true}, {"1755", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    bool refused = c.widens && !namespaces();
    EXPECT_THAT(said, Contains("fdmodes " + own + " " + c.mode + (refused ? " errno=EPERM" : " ok")));
  }
  struct stat st{};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, namespaces() ? 01755u : 0644u);  // the last one it could set
}

// The device and file-system requests the host makes answer as the kernel
// would; others are refused, on both roads.
TEST_F(Fence, BundleHostMakesOnlyTheDeviceRequestsItNeeds) {
  auto said = probe_lines({"ioctls"});
  if (said.empty()) return;
  for (std::string request : {"FIONBIO", "FIONREAD", "FIONCLEX", "FIOCLEX"})
    EXPECT_THAT(said, Contains("ioctl " + request + " ok"));
  EXPECT_THAT(said, Contains("ioctl TCGETS errno=ENOTTY"));  // isatty's question, of a pipe
  // A clone for a copy stays, where the file system has it.
  EXPECT_THAT(said, Contains(::testing::StartsWith("ioctl FICLONE ")));
  EXPECT_THAT(said, Not(Contains("ioctl FICLONE errno=EPERM")));
  // Typing into a terminal, and a file's flags.
  EXPECT_THAT(said, Contains("ioctl TIOCSTI errno=EPERM"));
  EXPECT_THAT(said, Contains("ioctl FS_IOC_GETFLAGS errno=EPERM"));
}

// Without namespaces the child has no network and shares the machine's: no
// netlink socket reads its neighbours (with their hardware addresses) or
// its interfaces' counters. With them it reads its own namespace's.
TEST_F(Fence, BundleHostReadsNoNeighboursOfTheMachine) {
  auto said = probe_lines({"neigh", "netlink", std::to_string(NETLINK_ROUTE)});
  if (said.empty()) return;
  EXPECT_THAT(said, Contains(namespaces() ? "neigh ok" : "neigh errno=EACCES"));
  EXPECT_THAT(said, Contains("netlink " + std::to_string(NETLINK_ROUTE) + (namespaces() ? " ok" : " errno=EACCES")));
}

// An abstract name bound by the child would be refused to the person's own
// program that binds it next: without namespaces the child binds none.
TEST_F(Fence, BundleHostTakesNoAbstractName) {
  const std::string name = "@quelvo-fence-taken-" + std::to_string(::getpid());
  auto child = fence_spawn(launch({"abstractbind", name, "sleep"}));
  if (!namespaces() && landlock_version() == 0) return expect_refused_in_plain_words(child);
  ASSERT_TRUE(child) << fence_error_text(child.error());
  report.write.reset();
  std::string said = read_until(report.read.get(), "sleeping\n");
  // Its own network namespace's name, with them.
  EXPECT_THAT(said, HasSubstr("abstractbind " + name + (namespaces() ? " ok\n" : " errno=EACCES\n")));
  UnixListener ours(name);
  sockaddr_un bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(ours.fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_GT(len, offsetof(sockaddr_un, sun_path) + 1) << "the person's program could not bind " << name;
}

}  // namespace
}  // namespace quelvo::sandbox_host
