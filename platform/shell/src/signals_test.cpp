// The main loop's hand-off of a logout's, a shutdown's or Ctrl-C's signal:
// each case runs in a child of its own, since a taken signal changes the
// process's dispositions and a second one ends it.
#include <gtest/gtest.h>
#include <quelvo/shell/shell.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quelvo::shell {
namespace {

struct Outcome {
  std::string said;  // what the child wrote to its pipe
  int status = 0;
};

// Runs `body` in a child that has a shell; what it writes to `out` comes back.
template <typename Body>
Outcome in_child(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto dir = std::filesystem::temp_directory_path() / ("shell-signals-" + std::to_string(::getpid()));
    auto shell = Shell::create(Shell::Options{dir, {}, "signals test"});
    if (!shell) ::_exit(90);
    auto say = [fd = fds[1]](const std::string& text) {
      std::string line = text + "\n";
      (void)!::write(fd, line.data(), line.size());
    };
    body(**shell, say);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) o.said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &o.status, 0);
  return o;
}

class TerminationSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display for GTK";
  }
};

TEST_F(TerminationSignals, EachEndsTheLoopWithTheCodeAndASecondEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto o = in_child([sig](Shell& sh, auto say) {
      sh.quit_on_termination_signals(7, say);
      ::raise(sig);  // taken by the loop once it runs
      say("run=" + std::to_string(sh.run()));
      ::raise(sig);  // the default action now: the process ends here
      say("still running");
    });
    EXPECT_NE(o.said.find(std::string("exit: SIG") + ::sigabbrev_np(sig) + " received"), std::string::npos)
        << sig << ": " << o.said;
    EXPECT_NE(o.said.find("run=7"), std::string::npos) << sig << ": " << o.said;
    EXPECT_EQ(o.said.find("still running"), std::string::npos) << sig << ": " << o.said;
    EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig) << sig << ": status " << o.status;
  }
}

TEST_F(TerminationSignals, OneIgnoredAtStartStaysIgnored) {
  auto o = in_child([](Shell& sh, auto say) {
    ::signal(SIGHUP, SIG_IGN);  // as under nohup
    sh.quit_on_termination_signals(0, say);
    ::raise(SIGHUP);
    sh.post([] { ::raise(SIGINT); });
    say("run=" + std::to_string(sh.run()));
  });
  EXPECT_NE(o.said.find("exit: SIGHUP was ignored when this program started; it stays ignored"), std::string::npos) << o.said;
  EXPECT_NE(o.said.find("exit: SIGINT received"), std::string::npos) << o.said;
  EXPECT_EQ(o.said.find("exit: SIGHUP received"), std::string::npos) << o.said;
  EXPECT_NE(o.said.find("run=0"), std::string::npos) << o.said;
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
}

}  // namespace
}  // namespace quelvo::shell
