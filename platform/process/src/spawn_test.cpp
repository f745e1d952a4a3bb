/*
 * Runs real programs through spawn and judges them by what arrives on a pipe and by their exit
 * status. The tests cover the environment, descriptor mapping, the start gate, exec errors,
 * limits, signals and the death of children with their owner. Most give the child a pipe's write
 * end, close their own copy and read to the end, so a forgotten copy shows up as a hang.
 */
#include <quelvo/platform/process/spawn.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace quelvo::platform::process {
namespace {

// Reads until end of file: everything the child (and whoever shares the
// write end) wrote.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// poll also counts a hang-up as ready, so false means neither data nor end of file has come.
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Runs `script` in /bin/sh with its output on a pipe at child fd 1.
struct Shell {
  Pipe out = *make_pipe();
  Result<Process, SysError> child;

  explicit Shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"},
                 std::vector<FdMapping> extra = {}, bool gated = false) {
    SpawnRequest req;
    req.exe = "/bin/bash";  // redirections to descriptors above 9
    req.argv = {"sh", "-c", std::move(script)};
    req.env = std::move(env);
    req.fds = std::move(extra);
    // `extra` must not map child fd 1 itself, or spawn refuses the duplicate with EINVAL.
    req.fds.push_back({1, out.write.get()});
    req.start_gated = gated;
    child = spawn(req);
    // The child has its own copy by now; keeping this one would stop output() from reaching end of
    // file.
    out.write.reset();
  }
  std::string output() { return read_to_end(out.read.get()); }
};

TEST(ProcessSpawn, ChildGetsExactlyTheGivenEnvironmentAndArguments) {
  auto out = make_pipe();
  SpawnRequest req;
  req.exe = "/usr/bin/env";
  req.env = {"B=two words", "A=1"};
  req.fds = {{1, out->write.get()}};
  auto child = spawn(req);
  ASSERT_TRUE(child) << child.error().message();
  out->write.reset();
  EXPECT_EQ(read_to_end(out->read.get()), "B=two words\nA=1\n");

  Shell sh("echo \"[$0] [$1]\"");
  ASSERT_TRUE(sh.child);
  // No words follow the script, so $0 falls back to argv[0], which is "sh", and $1 is empty.
  EXPECT_EQ(sh.output(), "[sh] []\n");
  EXPECT_EQ(sh.child->wait(), ExitStatus::exited(0));
}

TEST(ProcessSpawn, ChildSeesOnlyTheListedDescriptors) {
  auto leak = make_pipe();  // close-on-exec: must not reach the child
  auto a = make_pipe();
  auto out = make_pipe();
  ASSERT_EQ(::dup2(a->write.get(), 40), 40);
  ASSERT_EQ(::dup2(a->write.get(), 41), 41);
  // dup2 made plain numbers; these owners close them when the test ends.
  UniqueFd p40(40), p41(41);
  SpawnRequest req;
  req.exe = SPAWN_PARENT_HELPER;
  req.argv = {"helper", "fds"};
  // Crossed numbers: the child's 40 is the parent's 41 and back.
  req.fds = {{41, 40}, {40, 41}, {5, a->write.get()}, {1, out->write.get()}};
  auto child = spawn(req);
  ASSERT_TRUE(child) << child.error().message();
  out->write.reset();
  EXPECT_EQ(read_to_end(out->read.get()), "0 1 2 5 40 41 ");
}

TEST(ProcessSpawn, CrossedMappingsKeepTheirSources) {
  auto a = make_pipe();
  auto b = make_pipe();
  ASSERT_EQ(::dup2(a->write.get(), 50), 50);
  ASSERT_EQ(::dup2(b->write.get(), 51), 51);
  // Only 50 and 51 now hold the write ends in this process, and they close with the block below,
  // so the reads after it can end.
  a->write.reset();
  b->write.reset();
  {
    UniqueFd p50(50), p51(51);
    // Each pair is child number, then parent number: the child's 51 is the parent's 50, which is
    // pipe a. Placing one target straight over the other's source would send both lines to the
    // same pipe.
    Shell sh("echo to-a >&51; echo to-b >&50", {"PATH=/bin"}, {{51, 50}, {50, 51}});
    ASSERT_TRUE(sh.child);
    EXPECT_EQ(sh.child->wait(), ExitStatus::exited(0));
  }
  EXPECT_EQ(read_to_end(a->read.get()), "to-a\n");
  EXPECT_EQ(read_to_end(b->read.get()), "to-b\n");
}

TEST(ProcessSpawn, UnlistedStandardDescriptorsAreDevNull) {
  Shell sh("readlink /proc/$$/fd/0 /proc/$$/fd/2");
  ASSERT_TRUE(sh.child);
  EXPECT_EQ(sh.output(), "/dev/null\n/dev/null\n");
}

TEST(ProcessSpawn, MissingProgramIsReportedAsExecError) {
  SpawnRequest req;
  req.exe = "/nonexistent/program";
  // An ungated spawn waits for the exec to succeed or fail, so the error comes from spawn itself.
  auto child = spawn(req);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().call, "execve");
  EXPECT_EQ(child.error().code, ENOENT);
}

TEST(ProcessSpawn, BadDescriptorPlansAreRefusedBeforeForking) {
  SpawnRequest req;
  req.exe = "/bin/true";
  // Child number 3 is asked for twice.
  req.fds = {{3, 1}, {3, 2}};
  EXPECT_EQ(spawn(req).error().code, EINVAL);
  req.fds = {{3, -1}};
  EXPECT_EQ(spawn(req).error().code, EBADF);
}

TEST(ProcessSpawn, GatedChildRunsNothingBeforeRelease) {
  Shell sh("echo started", {"PATH=/bin"}, {}, /*gated=*/true);
  ASSERT_TRUE(sh.child);
  EXPECT_TRUE(sh.child->gated());
  EXPECT_FALSE(readable_now(sh.out.read.get()));
  EXPECT_FALSE(sh.child->try_wait());
  ASSERT_TRUE(sh.child->release());
  EXPECT_EQ(sh.output(), "started\n");
}

TEST(ProcessSpawn, DroppedGatedChildNeverRunsItsProgram) {
  Shell sh("echo started", {"PATH=/bin"}, {}, /*gated=*/true);
  ASSERT_TRUE(sh.child);
  // Assigning an error destroys the held Process, which kills the child while it still waits at
  // its gate.
  sh.child = fail(SysError{});  // drops the Process
  EXPECT_EQ(sh.output(), "");
}

TEST(ProcessSpawn, GatedExecFailureComesFromRelease) {
  SpawnRequest req;
  req.exe = "/nonexistent/program";
  req.start_gated = true;
  auto child = spawn(req);
  // This succeeds although the program is missing, because execve is tried only after the gate
  // opens.
  ASSERT_TRUE(child);
  auto released = child->release();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().call, "execve");
  // release has already reaped the child, so this is the stored status; 127 is what child_fail
  // exits with.
  EXPECT_EQ(child->try_wait(), ExitStatus::exited(127));
}

TEST(ProcessSpawn, ExitCodesSignalsAndPolling) {
  Shell exits("exit 3");
  ASSERT_TRUE(exits.child);
  EXPECT_EQ(exits.child->wait(), ExitStatus::exited(3));
  EXPECT_EQ(exits.child->try_wait(), ExitStatus::exited(3));  // kept after reaping
  // The exit is known, so the call fails without reaching the kernel, where the child is gone.
  EXPECT_EQ(exits.child->signal(SIGTERM).error().code, ESRCH);

  // exec puts sleep in the shell's own process, so the signal hits sleep directly.
  Shell sleeps("exec sleep 100");
  ASSERT_TRUE(sleeps.child);
  EXPECT_FALSE(sleeps.child->try_wait());
  ASSERT_TRUE(sleeps.child->signal(SIGTERM));
  EXPECT_EQ(sleeps.child->wait(), ExitStatus::signaled(SIGTERM));
}

TEST(ProcessSpawn, DroppingTheProcessKillsTheChild) {
  // Without exec, sleep could outlive the killed shell and keep the pipe open.
  Shell sh("exec sleep 100");
  ASSERT_TRUE(sh.child);
  sh.child = fail(SysError{});
  EXPECT_EQ(sh.output(), "");  // end of file: nobody holds the write end any more
}

TEST(ProcessSpawn, LimitsAndWorkingFolder) {
  SpawnRequest req;
  auto out = make_pipe();
  req.exe = "/bin/sh";
  req.argv = {"sh", "-c", "ulimit -n; pwd"};
  req.fds = {{1, out->write.get()}};
  // The limit is set before the child moves its descriptors, so 77 has to stay above the numbers
  // it moves them to.
  req.limits = {{RLIMIT_NOFILE, 77, 77}};
  req.cwd = "/usr";
  auto child = spawn(req);
  ASSERT_TRUE(child) << child.error().message();
  out->write.reset();
  EXPECT_EQ(read_to_end(out->read.get()), "77\n/usr\n");
}

TEST(ProcessSpawn, IgnoredSignalsAreDefaultAgainInTheChild) {
  ::signal(SIGPIPE, SIG_IGN);
  Shell sh("grep SigIgn /proc/$$/status");
  ASSERT_TRUE(sh.child);
  // The mask has one bit for each signal, so all zeros means none is ignored, SIGPIPE included.
  EXPECT_EQ(sh.output(), "SigIgn:\t0000000000000000\n");
}

TEST(ProcessSpawn, ChildDiesWithItsParent) {
  // A parent of our own that starts `sleep` holding the pipe, then is killed.
  auto out = make_pipe();
  SpawnRequest req;
  req.exe = SPAWN_PARENT_HELPER;
  // The helper finds the pipe at 3 and passes it on to sleep under the same number.
  req.fds = {{3, out->write.get()}};
  auto parent = spawn(req);
  ASSERT_TRUE(parent) << parent.error().message();
  out->write.reset();
  char ready = 0;
  ASSERT_EQ(::read(out->read.get(), &ready, 1), 1);  // the grandchild runs
  ASSERT_TRUE(parent->signal(SIGKILL));
  // End of file needs sleep to be dead as well as the helper; a surviving sleep would hold the
  // pipe for up to 1000 seconds.
  EXPECT_EQ(read_to_end(out->read.get()), "");
}

}  // namespace
}  // namespace quelvo::platform::process
