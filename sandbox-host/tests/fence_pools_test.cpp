// What a confined child may hold of the person's per-user pools (threads and
// processes, inotify instances and watches), and the network helper's own
// confinement. Run as root and, by tests/ordinary_user.sh, as an ordinary
// user: root's threads are counted against no limit, and root's helpers may
// do what a person's may not.
#include <quelvo/base/atomic_file.h>
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/sandbox_host/supervise.h>

#include "fence_limits.h"
#include "fence_network.h"
#include "fence_test_io.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quelvo::sandbox_host {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test_io::namespaces;

std::string file_text(const fs::path& p) { return quelvo::fs::read_file(p).value_or(""); }

// The line of `text` that starts with `key`, without it.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) {
      auto value = line.substr(key.size());
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  return {};
}

// The threads now running under this process's real user, all of its processes'.
long threads_of_this_user() {
  long total = 0;
  const std::string uid = std::to_string(::getuid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = file_text(entry.path() / "status");
    if (field(status, "Uid:").substr(0, field(status, "Uid:").find('\t')) != uid) continue;
    total += std::atol(field(status, "Threads:").c_str());
  }
  return total;
}

class FencePools : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root = fs::temp_directory_path() / ("fence-pools-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root / "install");
    fs::create_directories(root / "data");
    std::ofstream(root / "install" / "index.js") << "//";
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  ConfinedLaunch launch(const std::vector<std::string>& actions) {
    report = *pp::make_pipe();
    ConfinedLaunch l;
    l.exe = FENCE_PROBE;
    l.install_dir = (root / "install").string();
    l.data_dir = (root / "data").string();
    l.args = {std::to_string(report.write.get())};
    l.args.insert(l.args.end(), actions.begin(), actions.end());
    l.inherit_handles = {report.write.get()};
    l.keep_state_channel = true;
    return l;
  }
  // The probe's lines up to and including the first that starts with `marker`.
  std::vector<std::string> said_until(const std::string& marker) {
    std::vector<std::string> lines;
    std::string line;
    char c;
    while (::read(report.read.get(), &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      lines.push_back(line);
      if (line.starts_with(marker)) break;
      line.clear();
    }
    return lines;
  }

  fs::path root;
  pp::Pipe report;
};

// What the person does while the child holds all it can: each must still work.
struct PersonsTries {
  bool forked = false;
  bool threaded = false;
  bool watched = false;
};
PersonsTries persons_tries(const fs::path& folder) {
  PersonsTries tried;
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) tried.forked = ::waitpid(pid, nullptr, 0) == pid;
  pthread_t t;
  if (::pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    ::pthread_join(t, nullptr);
    tried.threaded = true;
  }
  int fd = ::inotify_init1(IN_CLOEXEC);
  tried.watched = fd >= 0 && ::inotify_add_watch(fd, folder.c_str(), IN_CREATE) >= 0;
  if (fd >= 0) ::close(fd);
  return tried;
}

// Both profiles: the child makes all the threads it can, and on the
// namespace road all the inotify instances and watches it can; the person's
// own fork, thread and watch still work meanwhile. Where inotify is refused
// (the road without namespaces) the threads alone are tried.
TEST_F(FencePools, ThePersonKeepsTheirPoolsWhileTheChildHoldsAllItCan) {
  // Root's threads are counted against no limit: only an ordinary user shows
  // the process pool (tests/ordinary_user.sh runs this so).
  const bool counted = ::geteuid() != 0;
  rlimit had{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &had), 0);
  if (counted) {
    // A small pool, as a person's limit of a few hundred is; the hard limit stays.
    rlimit small = had;
    small.rlim_cur = static_cast<rlim_t>(threads_of_this_user() + 300);
    if (had.rlim_max != RLIM_INFINITY) small.rlim_cur = std::min(small.rlim_cur, had.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &small), 0);
  }
  std::shared_ptr<void> restore(nullptr, [&](void*) { ::setrlimit(RLIMIT_NPROC, &had); });
  rlimit in_force{};
  ::getrlimit(RLIMIT_NPROC, &in_force);

  const long most = 1 << 20;
  for (bool multi_process : {false, true}) {
    SCOPED_TRACE(multi_process ? "render host's profile" : "bundle host's profile");
    if (multi_process && !namespaces()) continue;  // no render host starts there
    std::vector<std::string> actions;
    if (counted) actions.insert(actions.end(), {"threads", std::to_string(most)});
    if (namespaces()) actions.insert(actions.end(), {"inotify", std::to_string(most)});
    actions.insert(actions.end(), {"hostname", "stdin", "1"});
    auto l = launch(actions);
    auto profile = validate_fence_paths(l, multi_process);
    ASSERT_TRUE(profile);
    auto child = spawn_confined_host(*profile, {}, true, l.inherit_handles);
    ASSERT_TRUE(child) << fence_error_text(child.error());
    report.write.reset();
    auto said = said_until("hostname ");  // all it could make is made, and held
    ASSERT_THAT(said, Contains(StartsWith("hostname ")));

    PersonsTries tried = persons_tries(root);
    EXPECT_TRUE(tried.forked) << "the person's fork failed while the child held its threads";
    EXPECT_TRUE(tried.threaded) << "the person's thread failed while the child held its threads";
    EXPECT_TRUE(tried.watched) << "the person's inotify failed while the child held its instances and watches";

    if (counted) {
      // Stopped by its own limit, a margin below the person's.
      auto bound = detail::child_process_limit(in_force.rlim_cur);
      ASSERT_TRUE(bound);
      EXPECT_THAT(said, Contains(::testing::AllOf(StartsWith("threads "), HasSubstr(" errno=EAGAIN"))));
      for (const auto& line : said) {
        if (line.starts_with("threads ")) {
          EXPECT_LT(std::atol(line.c_str() + 8), static_cast<long>(*bound));
        }
      }
    }
    if (namespaces()) {
      // Stopped by its user namespace's own bounds, a share of the machine's.
      auto instances = detail::pool_bound(file_text("/proc/sys/fs/inotify/max_user_instances"));
      auto watches = detail::pool_bound(file_text("/proc/sys/fs/inotify/max_user_watches"));
      ASSERT_TRUE(instances && watches);
      for (const auto& line : said) {
        if (line.starts_with("inotify instances ")) {
          EXPECT_THAT(line, HasSubstr(" errno=EMFILE"));
          EXPECT_LE(std::atol(line.c_str() + 18), *instances) << line;
        }
        if (line.starts_with("inotify watches ")) {
          EXPECT_THAT(line, HasSubstr(" errno=ENOSPC"));
          EXPECT_LE(std::atol(line.c_str() + 16), *watches) << line;
        }
      }
      EXPECT_THAT(said, Contains(StartsWith("inotify watches ")));
    }
    ASSERT_TRUE(send_control_line(*child->state_channel, "go"));
    auto rest = said_until("done");
    EXPECT_THAT(rest, Contains("done"));
    ASSERT_TRUE(child->process.wait());
  }
}

// The network helper runs confined (its own system-call filter, and a mount
// namespace of its own that shows none of the person's files or sockets), and the child
// still reaches a server through it: one on a test address of this test's
// own network namespace (tests/own_network.sh).
TEST_F(FencePools, TheNetworkHelperIsConfinedAndTheChildReachesTheInternet) {
  const char* address = std::getenv("QUELVO_SCRAPE_ADDRESS");
  if (!namespaces()) GTEST_SKIP() << "no user namespaces here: a child has no network on this road";
  if (!address) GTEST_SKIP() << "not run in a network namespace of its own (tests/own_network.sh)";
  ASSERT_EQ(::access("/usr/bin/slirp4netns", X_OK), 0) << "slirp4netns is not installed";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, address, &sa.sin_addr), 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  std::shared_ptr<void> closed(nullptr, [&](void*) { ::close(listener); });

  auto child = fence_spawn(launch({"connect", address, std::to_string(ntohs(sa.sin_port)), "stdin", "1"}));
  ASSERT_TRUE(child) << fence_error_text(child.error());
  report.write.reset();
  auto said = said_until("connect ");
  EXPECT_THAT(said, Contains("connect " + std::string(address) + " ok"));

  ASSERT_EQ(child->companions.size(), 1u) << "no network helper runs beside the child";
  const std::string helper = "/proc/" + std::to_string(child->companions.front().pid());
  const std::string status = file_text(helper + "/status");
  EXPECT_EQ(field(status, "Seccomp:"), "2");
  EXPECT_EQ(field(status, "NoNewPrivs:"), "1");
  // Its own mount namespace: its root is an empty one of its own, with only
  // /etc and /run of the machine's (for its name servers).
  struct stat own{}, its{};
  ASSERT_EQ(::stat("/proc/self/ns/mnt", &own), 0);
  ASSERT_EQ(::stat((helper + "/ns/mnt").c_str(), &its), 0);
  EXPECT_NE(own.st_ino, its.st_ino);
  std::istringstream mounts(file_text(helper + "/mountinfo"));
  int lines = 0;
  for (std::string line; std::getline(mounts, line); ++lines) {
    std::istringstream f(line);
    std::string id, parent, dev, from, at;
    f >> id >> parent >> dev >> from >> at;
    EXPECT_TRUE(at == "/" || at.starts_with("/etc") || at.starts_with("/run")) << line;
    if (at == "/") {
      EXPECT_THAT(line, HasSubstr(" - tmpfs ")) << line;
    }
  }
  EXPECT_GT(lines, 0);
  std::error_code ec;
  ASSERT_TRUE(fs::exists(helper + "/root/etc/resolv.conf", ec)) << "its root is not ours to look into";
  EXPECT_FALSE(fs::exists(helper + "/root" + root.string(), ec)) << "the helper sees the person's folders";
  // Of /run only the way to the name servers' file: none of the person's
  // sockets (session bus, keyring, display) under /run/user or elsewhere.
  const std::string resolv = fs::canonical("/etc/resolv.conf").parent_path().string();
  for (auto it = fs::recursive_directory_iterator(helper + "/root/run", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string seen = it->path().string().substr(helper.size() + 5);
    EXPECT_TRUE(resolv.starts_with(seen) || seen.starts_with(resolv + "/")) << seen;
    if (seen.starts_with(resolv)) it.disable_recursion_pending();
  }
  EXPECT_FALSE(ec) << ec.message();

  ASSERT_TRUE(send_control_line(*child->state_channel, "go"));
  EXPECT_THAT(said_until("done"), Contains("done"));
}

TEST(FenceProcessLimit, AMarginBelowThePersonsOwn) {
  struct Case {
    rlim_t own;
    std::optional<rlim_t> child;
  };
  const Case cases[] = {
      {400, 300},               // a quarter of theirs
      {200, 136},               // never less than 64
      {64, 1},                  // nothing left for a child: it fails first
      {96332, 72249},
      {RLIM_INFINITY, std::nullopt},  // no per-user pool to use up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    EXPECT_EQ(detail::child_process_limit(c.own), c.child);
  }
}

TEST(FencePoolBound, AShareOfTheMachinesPerUserLimit) {
  EXPECT_EQ(detail::pool_bound("128\n"), 16);
  EXPECT_EQ(detail::pool_bound("1048576"), 131072);
  EXPECT_EQ(detail::pool_bound("3"), 1);  // one, never none
  EXPECT_EQ(detail::pool_bound(""), std::nullopt);
  EXPECT_EQ(detail::pool_bound("0"), std::nullopt);
}

// The helper's own /run: of the machine's (here a tmpfs of the test's own,
// in a mount namespace of its own) only the folder it is told to keep.
TEST(FenceEnterPrivateRun, KeepsOfRunOnlyTheFoldersNamed) {
  if (::geteuid() != 0 || !namespaces()) GTEST_SKIP() << "needs root and user namespaces to make its own /run";
  const std::string script = fmt::format(
      "unshare -m --propagation private sh -c '"
      "mount -t tmpfs t /run && mkdir -p /run/kept/inner /run/user/4242 && "
      "echo \"nameserver 192.0.2.53\" > /run/kept/inner/resolv.conf && touch /run/user/4242/bus && "
      "unshare -U -r sleep 600 & pid=$!; "
      "while [ \"$(cat /proc/$pid/comm)\" != sleep ]; do sleep 0.01; done; "
      "{} --in-userns 3 --private-run --keep-run /run/kept/inner -- /bin/sh -c \"find /run; cat /run/kept/inner/resolv.conf\" "
      "3</proc/$pid/ns/user; echo \"exit $?\"; kill $pid' 2>&1",
      FENCE_ENTER);
  FILE* out = ::popen(script.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) {
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  ::pclose(out);
  EXPECT_EQ(lines, (std::vector<std::string>{"/run", "/run/kept", "/run/kept/inner", "/run/kept/inner/resolv.conf",
                                             "nameserver 192.0.2.53", "exit 0"}));
}

TEST(FenceResolverSight, WhatTheHelpersSandboxKeepsOrWhyItsLookupsGoUnanswered) {
  struct Case {
    Result<std::vector<std::string>, std::string> way;
    std::vector<std::string> keep;
    const char* unseen;  // empty: its lookups are answered
  };
  const Case cases[] = {
      {std::vector<std::string>{"/etc/resolv.conf"}, {}, ""},
      {std::vector<std::string>{"/etc/resolv.conf", "/run/systemd/resolve/stub-resolv.conf"},
       {"/run/systemd/resolve"}, ""},
      {std::vector<std::string>{"/etc/resolv.conf", "/etc/resolvconf/run/resolv.conf", "/run/resolvconf/resolv.conf"},
       {"/run/resolvconf"}, ""},
      {std::vector<std::string>{"/etc/resolv.conf", "/run/a/link", "/run/b/resolv.conf", "/run/a/resolv.conf"},
       {"/run/a", "/run/b"}, ""},
      {std::vector<std::string>{"/etc/resolv.conf", "/var/lib/resolv/resolv.conf"}, {},
       "the way to the name servers' file passes /var/lib/resolv/resolv.conf, outside /etc and /run"},
      {std::vector<std::string>{"/etc/resolv.conf", "/usr/lib/link", "/run/r/resolv.conf"}, {},
       "the way to the name servers' file passes /usr/lib/link, outside /etc and /run"},
      {std::vector<std::string>{"/etc/resolv.conf", "/run/resolv.conf"}, {},
       "the way to the name servers' file passes /run/resolv.conf, in /run itself, which the sandbox keeps out of "
       "sight"},
      {fail(std::string("/etc/resolv.conf: No such file or directory")), {},
       "the name servers' file cannot be read (/etc/resolv.conf: No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way ? c.way->back() : c.way.error());
    const auto sight = detail::resolver_sight(c.way);
    EXPECT_EQ(sight.keep, c.keep);
    EXPECT_EQ(sight.unseen.value_or(""), c.unseen);
  }
}

TEST(FenceResolverWay, EachLinksPlaceThenTheFile) {
  const fs::path root = fs::canonical(fs::temp_directory_path()) / ("fence-resolver-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "etc");
  fs::create_directories(root / "run");
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere" / "resolv.conf") << "nameserver 192.0.2.53\n";
  fs::create_directory_symlink(root / "elsewhere", root / "run" / "r");  // a folder that is a link
  fs::create_symlink("../run/r/resolv.conf", root / "etc" / "resolv.conf");
  fs::create_symlink(root / "etc" / "missing", root / "etc" / "dangling");
  fs::create_symlink("loop-b", root / "etc" / "loop-a");
  fs::create_symlink("loop-a", root / "etc" / "loop-b");
  fs::create_symlink(root / "run", root / "etc" / "a-folder");

  auto way = detail::resolver_way((root / "etc" / "resolv.conf").string());
  ASSERT_TRUE(way) << way.error();
  EXPECT_EQ(*way, (std::vector<std::string>{(root / "etc" / "resolv.conf").string(),
                                            (root / "elsewhere" / "resolv.conf").string()}));
  auto plain = detail::resolver_way((root / "elsewhere" / "resolv.conf").string());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, std::vector<std::string>{(root / "elsewhere" / "resolv.conf").string()});

  const struct {
    const char* name;
    const char* error;
  } broken[] = {
      {"dangling", "missing: No such file or directory"},
      {"loop-a", "loop-a: too many levels of links"},
      {"a-folder", "run: not a file"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    auto got = detail::resolver_way((root / "etc" / b.name).string());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), ::testing::EndsWith(b.error));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quelvo::sandbox_host
