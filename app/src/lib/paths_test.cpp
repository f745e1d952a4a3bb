#include "lib/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::app::paths {
namespace {

namespace fs = std::filesystem;

// The three variables the folders come from, set or unset for one test and
// put back after it.
struct Env {
  std::optional<std::string> home, data, state;
};

class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& e) {
    for (auto& [name, value] : vars_) {
      if (const char* v = std::getenv(name)) value = v;
    }
    put("HOME", e.home);
    put("XDG_DATA_HOME", e.data);
    put("XDG_STATE_HOME", e.state);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : vars_) put(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void put(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  std::pair<const char*, std::optional<std::string>> vars_[3] = {{"HOME", {}}, {"XDG_DATA_HOME", {}}, {"XDG_STATE_HOME", {}}};
};

fs::path password_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

TEST(Paths, FoldersComeFromTheVariablesThenHomeThenThePasswordEntry) {
  const fs::path pw = password_home();
  ASSERT_FALSE(pw.empty()) << "the user running the tests has no password entry";
  struct Case {
    const char* name;
    Env env;
    fs::path data, local_data, logs;
  };
  const Case cases[] = {
      {"absolute variables", {"/h", "/d", "/s"}, "/d/com.quelvo.app", "/s/com.quelvo.app/data", "/s/com.quelvo.app/logs"},
      {"HOME when the variables are unset", {"/h", {}, {}},
       "/h/.local/share/com.quelvo.app", "/h/.local/state/com.quelvo.app/data", "/h/.local/state/com.quelvo.app/logs"},
      {"a relative variable is ignored", {"/h", "rel", ""},
       "/h/.local/share/com.quelvo.app", "/h/.local/state/com.quelvo.app/data", "/h/.local/state/com.quelvo.app/logs"},
      {"the password entry without HOME", {{}, {}, {}}, pw / ".local/share/com.quelvo.app",
       pw / ".local/state/com.quelvo.app/data", pw / ".local/state/com.quelvo.app/logs"},
      {"the password entry when HOME is empty", {"", {}, "/s"}, pw / ".local/share/com.quelvo.app",
       "/s/com.quelvo.app/data", "/s/com.quelvo.app/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    EXPECT_EQ(resolve_data_dir(), c.data);
    EXPECT_EQ(resolve_local_data_dir(), c.local_data);
    EXPECT_EQ(resolve_log_dir(), c.logs);
    EXPECT_EQ(resolve_webview_dir(), c.local_data / "webview");
    EXPECT_EQ(data_dir(), c.data);
  }
}

// Runs `body` in a child whose user id has no password entry (a user
// namespace that maps a free id to ours), HOME and the variables unset;
// answers the child's exit code, or -1 when no such child can be made here.
constexpr uid_t kNoEntry = 54321;

bool enter_user_without_entry() {
  const uid_t outer = ::geteuid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const std::string map = std::to_string(kNoEntry) + " " + std::to_string(outer) + " 1\n";
  const int fd = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
  ::close(fd);
  return ok && ::getuid() == kNoEntry;
}

bool user_namespaces_work() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(enter_user_without_entry() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Paths, WithoutHomeOrPasswordEntryAFolderCannotBeResolved) {
  ASSERT_EQ(::getpwuid(kNoEntry), nullptr) << "user " << kNoEntry << " exists on this machine";
  if (!user_namespaces_work()) GTEST_SKIP() << "no user namespace can be made here";
  ScopedEnv env(Env{});
  const std::string why = "cannot be resolved: HOME is unset and user 54321 has no home folder in the password database";
  // Each answer is printed by the child and matched here: never a folder under /tmp.
  auto answer = [](const Result<fs::path, std::string>& r) {
    std::fprintf(stderr, "%s\n", r ? ("resolved " + r->string()).c_str() : r.error().c_str());
    std::fflush(stderr);
  };
  EXPECT_EXIT(
      {
        if (!enter_user_without_entry()) std::_Exit(3);
        answer(resolve_data_dir());
        answer(resolve_local_data_dir());
        answer(resolve_log_dir());
        answer(resolve_webview_dir());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^the data folder " + why + "\nthe local data folder " + why + "\nthe log folder " + why +
          "\nthe local data folder " + why + "\n$");
  // The start-up form stops the program with that text.
  EXPECT_EXIT(
      {
        if (!enter_user_without_entry()) std::_Exit(3);
        (void)data_dir();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "error while building the application: the data folder " + why);
  // An override variable still names the folder.
  ::setenv("XDG_DATA_HOME", "/d", 1);
  EXPECT_EXIT(
      {
        if (!enter_user_without_entry()) std::_Exit(3);
        answer(resolve_data_dir());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^resolved /d/com.quelvo.app\n$");
}


// With umask 002 and a group shared with another user, the files the node
// makes in its folders are group-writable; the folders themselves keep that
// user out: nothing of the node's can be read, written, replaced or added to.
TEST(Paths, TheNodesFoldersKeepAnotherUserOutWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  char tmpl[] = "/tmp/quelvo-own-folders-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  // The person's own XDG folders are open to others, as a home often is.
  fs::create_directories(root / "share");
  fs::create_directories(root / "state");
  fs::permissions(root, fs::perms(0755));
  fs::permissions(root / "share", fs::perms(0755));
  fs::permissions(root / "state", fs::perms(0775));
  ScopedEnv env(Env{root.string(), (root / "share").string(), (root / "state").string()});
  const mode_t old_mask = ::umask(002);
  // An earlier version's folders, made under that umask.
  fs::create_directories(*resolve_log_dir());
  ASSERT_TRUE(make_own_folders());
  std::vector<fs::path> files = {*resolve_data_dir() / "device_id.txt", *resolve_local_data_dir() / "store" / "index",
                                 *resolve_log_dir() / "app.log"};
  for (const auto& f : files) {
    fs::create_directories(f.parent_path());
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0) << f;
    ::close(fd);
  }
  ::umask(old_mask);
  std::vector<fs::path> folders = {*resolve_data_dir(), resolve_local_data_dir()->parent_path(),
                                   *resolve_local_data_dir(), *resolve_log_dir()};
  for (const auto& d : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  std::vector<std::string> planted;
  for (const auto& d : folders) planted.push_back((d / "planted").string());
  // The other user, in the node's group too, tries each (no allocation after the fork).
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[] = {::getgid()};
    if (::setgroups(1, groups) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(other) != 0) ::_exit(2);
    int reached = 0;
    for (const auto& f : files) {
      for (int flags : {O_RDONLY, O_WRONLY, O_WRONLY | O_APPEND}) {
        const int fd = ::open(f.c_str(), flags | O_NONBLOCK);
        if (fd >= 0) {
          ++reached;
          ::close(fd);
        }
      }
      if (::unlink(f.c_str()) == 0) ++reached;
    }
    for (const auto& d : folders) {
      const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0) {
        ++reached;
        ::close(fd);
      }
    }
    for (const auto& p : planted)
      if (::symlink("/etc/passwd", p.c_str()) == 0) ++reached;
    ::_exit(reached == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  fs::remove_all(root);
}

}  // namespace
}  // namespace quelvo::app::paths
