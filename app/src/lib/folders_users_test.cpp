// The node's folders on a computer with a second user in the person's group,
// at umask 002: what that user can move or replace, and what the node does
// with the person's folders that are not its own. Root would pass every
// check, so the node's code runs as the person and the moves as the other
// user, both made for the test.
#include "core/autostart/fallback.h"
#include "lib/paths.h"
#include "setup/desktop_entry.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quelvo::app::paths {
namespace {

namespace fs = std::filesystem;

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A shared group, the person in it (as their primary group), a second user
// listed as its member, and a third person whose group is theirs alone.
class Users {
 public:
  Users() {
    const std::string tag = std::to_string(::getpid() % 100000);
    group_ = "qlvshare" + tag;
    names_ = {"qlvperson" + tag, "qlvother" + tag, "qlvalone" + tag};
    ok_ = run("groupadd " + group_) && run("useradd -M -N -s /usr/sbin/nologin -g " + group_ + " " + names_[0]) &&
          run("useradd -M -N -s /usr/sbin/nologin -G " + group_ + " " + names_[1]) &&
          run("useradd -M -U -s /usr/sbin/nologin " + names_[2]);
    if (ok_) {
      person = find(names_[0]);
      other = find(names_[1]);
      alone = find(names_[2]);
    }
  }
  ~Users() {
    for (const auto& n : names_) run("userdel " + n);
    run("groupdel " + group_);
  }
  bool ok() const { return ok_; }
  const std::string& group() const { return group_; }
  User person, other, alone;

 private:
  static User find(const std::string& name) {
    const passwd* pw = ::getpwnam(name.c_str());
    User u{name, pw->pw_uid, pw->pw_gid, {}};
    int n = 16;
    u.groups.resize(16);
    ::getgrouplist(name.c_str(), u.gid, u.groups.data(), &n);
    u.groups.resize(static_cast<std::size_t>(n));
    return u;
  }
  std::string group_;
  std::vector<std::string> names_;
  bool ok_ = false;
};

// Runs `fn` as `u` with HOME at `home` and no XDG variables, at umask 002;
// true when it answers true. What went wrong it says on standard error.
bool as_user(const User& u, const fs::path& home, const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(u.groups.size(), u.groups.data()) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0) ::_exit(2);
    ::umask(002);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool says(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return true;
  std::fprintf(stderr, "expected \"%s\" in: %s\n", part.c_str(), text.c_str());
  return false;
}

bool names(const std::vector<std::string>& lines, const std::string& part) {
  std::string all;
  for (const auto& l : lines) all += l + "; ";
  return says(all, part);
}

bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  return ok;
}

Result<void, std::string> register_handler() {
  return desktop::register_scheme_handler("/opt/quelvo/quelvo-app-ui", resolve_applications_dir()->parent_path(),
                                          *resolve_config_home());
}

TEST(FoldersOfTwoUsers, AnotherUserInThePersonsGroupCanMoveOrReplaceNothingOfTheNodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make and be two users";
  Users users;
  ASSERT_TRUE(users.ok()) << "useradd failed";
  char tmpl[] = "/tmp/quelvo-two-users-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::permissions(root, fs::perms(0755));
  const std::string shared = "group " + users.group() + ", which has other members, can write it";

  // ~/.local/share as a program of the person's left it at umask 002.
  const auto share_open_to_its_group = [](const fs::path& h) {
    fs::create_directories(h / ".local/share/applications");
    fs::permissions(h / ".local/share", fs::perms(0775));
    return true;
  };
  struct Case {
    const char* name;
    const User* person;
    // As the person before the start (their other programs), then as the
    // other user, then the start and its checks as the person.
    std::function<bool(const fs::path& home)> before, other_moves, start;
  };
  const Case cases[] = {
      {"a first start in an empty home makes the base folders the person's alone", &users.person,
       [](const fs::path&) { return true; }, [](const fs::path&) { return true; },
       [](const fs::path& h) {
         bool ok = check(make_own_folders().has_value(), "the start");
         ok = check(register_handler().has_value(), "the handler registered") && ok;
         for (const char* d : {".local", ".local/share", ".local/state", ".cache", ".config", ".local/share/applications",
                               ".local/share/com.quelvo.app", ".local/state/com.quelvo.app", ".cache/com.quelvo.app"})
           ok = check(mode_of(h / d) == 0700, d) && ok;
         return check(folders_open_to_others().empty(), "nothing named") && ok;
       }},
      {"the other user then moves nothing aside and plants nothing", &users.person,
       [](const fs::path&) { return make_own_folders().has_value() && register_handler().has_value(); },
       [](const fs::path& h) {
         bool moved = ::rename((h / ".local/share/com.quelvo.app").c_str(), (h / ".local/share/aside").c_str()) == 0;
         moved = ::rename((h / ".local/share/applications").c_str(), (h / ".local/share/apps-aside").c_str()) == 0 || moved;
         moved = ::mkdir((h / ".local/state/planted").c_str(), 0777) == 0 || moved;
         moved = ::mkdir((h / ".cache/planted").c_str(), 0777) == 0 || moved;
         return check(!moved, "a move of the other user's");
       },
       [](const fs::path& h) {
         return check(fs::exists(h / ".local/share/com.quelvo.app") && make_own_folders().has_value(), "the start");
       }},
      {"the person's ~/.config and ~/.config/autostart keep their modes", &users.person,
       [](const fs::path& h) {
         fs::create_directories(h / ".config/autostart");
         fs::create_directories(h / ".config/otherapp");
         fs::permissions(h / ".config", fs::perms(0700));
         fs::permissions(h / ".config/autostart", fs::perms(0750));
         std::ofstream(h / ".config/otherapp/settings.ini") << "api_key=secret\n";
         return true;
       },
       [](const fs::path&) { return true; },
       [](const fs::path& h) {
         bool ok = check(make_own_folders().has_value(), "the start");
         ok = check(register_handler().has_value(), "the handler registered") && ok;
         core::autostart::Manager autostart(core::autostart::Places{h / ".config", {}, "/opt/quelvo/quelvo-app-ui"});
         ok = check(autostart.enable().has_value(), "start at login") && ok;
         ok = check(mode_of(h / ".config") == 0700, "~/.config stays 0700") && ok;
         return check(mode_of(h / ".config/autostart") == 0750, "~/.config/autostart stays 0750") && ok;
       }},
      {"after that start the other user still reads nothing under ~/.config", &users.person,
       [](const fs::path& h) {
         fs::create_directories(h / ".config/otherapp");
         fs::permissions(h / ".config", fs::perms(0700));
         std::ofstream(h / ".config/otherapp/settings.ini") << "api_key=secret\n";
         core::autostart::Manager autostart(core::autostart::Places{h / ".config", {}, "/opt/quelvo/quelvo-app-ui"});
         return make_own_folders().has_value() && register_handler().has_value() && autostart.enable().has_value();
       },
       [](const fs::path& h) {
         return check(!std::ifstream(h / ".config/otherapp/settings.ini").is_open(), "the other program's file unread");
       },
       [](const fs::path&) { return true; }},
      {"a folder of the other user's at the node's state folder refuses the start and is named", &users.person,
       [](const fs::path& h) {
         fs::create_directories(h / ".local/state");
         fs::permissions(h / ".local/state", fs::perms(0775));
         return true;
       },
       [](const fs::path& h) {
         const fs::path planted = h / ".local/state/com.quelvo.app";
         return ::mkdir(planted.c_str(), 0777) == 0 && ::chmod(planted.c_str(), 0777) == 0;
       },
       [shared](const fs::path& h) {
         auto started = make_own_folders();
         bool ok = check(!started, "the start refused");
         ok = ok && says(started.error(), (h / ".local/state/com.quelvo.app").string() +
                                              " is not a folder of this user's own");
         return names(folders_open_to_others(), (h / ".local/state").string() + " (" + shared + ")") && ok;
       }},
      {"a link at the node's data folder refuses the start", &users.person,
       [](const fs::path& h) {
         fs::create_directories(h / ".local/share");
         fs::create_directories(h / "elsewhere");
         fs::create_directory_symlink(h / "elsewhere", h / ".local/share/com.quelvo.app");
         return true;
       },
       [](const fs::path&) { return true; },
       [](const fs::path& h) {
         auto started = make_own_folders();
         return check(!started, "the start refused") &&
                says(started.error(), (h / ".local/share/com.quelvo.app").string() + " is a link") &&
                check(mode_of(h / "elsewhere") != 0700, "the link's target untouched");
       }},
      {"an applications folder swapped for the other user's gets no handler", &users.person,
       share_open_to_its_group,
       [](const fs::path& h) {
         return ::rename((h / ".local/share/applications").c_str(), (h / ".local/share/old").c_str()) == 0 &&
                ::mkdir((h / ".local/share/applications").c_str(), 0777) == 0;
       },
       [shared](const fs::path& h) {
         auto registered = register_handler();
         bool ok = check(!registered, "the handler refused");
         ok = ok && says(registered.error(), (h / ".local/share/applications").string() +
                                                 " is not a folder of this user's own");
         ok = check(!fs::exists(h / ".local/share/applications/quelvo-app-ui.desktop"), "nothing written there") && ok;
         ok = check(make_own_folders().has_value(), "the start itself goes on") && ok;
         return names(folders_open_to_others(), (h / ".local/share").string() + " (" + shared + ")") && ok;
       }},
      {"an applications folder of the person's under a folder the group can write gets no handler", &users.person,
       share_open_to_its_group,
       [](const fs::path&) { return true; },
       [shared](const fs::path& h) {
         auto registered = register_handler();
         return check(!registered, "the handler refused") &&
                says(registered.error(), "another user of this computer can write ") &&
                says(registered.error(), (h / ".local/share").string() + " (" + shared + ")") &&
                check(!fs::exists(h / ".local/share/applications/quelvo-app-ui.desktop"), "nothing written");
       }},
      {"a group of the person's alone may write", &users.alone,
       share_open_to_its_group,
       [](const fs::path&) { return true; },
       [](const fs::path& h) {
         bool ok = check(make_own_folders().has_value(), "the start");
         ok = check(register_handler().has_value(), "the handler registered") && ok;
         ok = check(fs::exists(h / ".local/share/applications/quelvo-app-ui.desktop"), "the entry written") && ok;
         return check(folders_open_to_others().empty(), "nothing named") && ok;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = root / ("home" + std::to_string(n++));
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), c.person->uid, c.person->gid), 0);
    fs::permissions(home, fs::perms(0755));
    ASSERT_TRUE(as_user(*c.person, home, [&] { return c.before(home); }));
    EXPECT_TRUE(as_user(users.other, home, [&] { return c.other_moves(home); }));
    EXPECT_TRUE(as_user(*c.person, home, [&] { return c.start(home); }));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quelvo::app::paths
