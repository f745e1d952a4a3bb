/*
 * Checks exit texts, the two line senders and the supervision calls against real pipes and
 * processes. The channel tests keep both pipe ends in this process, so they can read back exactly
 * what was sent, or drop the reader to force a failure. The supervision tests start small system
 * programs and follow them from running through killed to recorded.
 */
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/supervise.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace quelvo::sandbox_host {
namespace {

namespace pp = platform::process;

TEST(FenceExitText, Forms) {
  EXPECT_EQ(fmt_exit_status(ExitStatus::exit_code(0)), "exit code 0");
  // Read as signed 32 bits, 0xC0000135 is 3221225781 - 4294967296 = -1073741515.
  EXPECT_EQ(fmt_exit_status(ExitStatus::exit_code(static_cast<std::int32_t>(0xC0000135u))), "exit code -1073741515");
  EXPECT_EQ(fmt_exit_status(ExitStatus::killed_by(9)), "killed by signal 9");
  EXPECT_EQ(fmt_exit_status(ExitStatus::status_unavailable()), "exited (status unavailable)");
}

struct Channel {
  pp::Pipe pipe = *pp::make_pipe();
  StateChannel channel;
  Channel() {
    channel.launched_with_channel = true;
    channel.open = true;
    channel.write_end = std::move(pipe.write);
  }
  std::string drain() {
    // The write end is usually still open, so a blocking read would hang once the pipe is empty;
    // non-blocking, it fails and ends the loop.
    pp::set_nonblocking(pipe.read.get(), true);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe.read.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(FenceControlLine, WritesTheLineAndANewline) {
  Channel c;
  ASSERT_TRUE(send_control_line(c.channel, R"({"t":"state","v":{}})"));
  // An empty line is allowed and still sends its newline, hence the two newlines in a row below.
  ASSERT_TRUE(send_control_line(c.channel, ""));
  EXPECT_EQ(c.drain(), "{\"t\":\"state\",\"v\":{}}\n\n");
}

TEST(FenceControlLine, RefusalsWriteNothing) {
  Channel c;
  auto bad = send_control_line(c.channel, "a\nb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoError::Kind::invalid_input);
  EXPECT_EQ(bad.error().message, "a control line cannot contain a newline");
  EXPECT_EQ(c.drain(), "");
  EXPECT_TRUE(c.channel.open);

  StateChannel none;
  auto unsupported = send_control_line(none, "x");
  EXPECT_EQ(unsupported.error().kind, IoError::Kind::unsupported);
  EXPECT_EQ(unsupported.error().message, "this host was launched without a state channel");
}

TEST(FenceStateLine, AFullPipeDropsTheLineAndKeepsTheChannel) {
  ::signal(SIGPIPE, SIG_IGN);
  Channel c;
  // Without this the loop below would block in write once the pipe is full, instead of getting
  // would_block.
  pp::set_nonblocking(c.channel.write_end.get(), true);
  // With its newline each line is 201 bytes, under PIPE_BUF, so the pipe takes it whole or not at
  // all.
  const std::string line(200, 's');
  int sent = 0;
  Result<void, IoError> r;
  while ((r = send_state_line(c.channel, line))) ++sent;
  EXPECT_EQ(r.error().kind, IoError::Kind::would_block);
  EXPECT_TRUE(c.channel.open);
  // Only whole lines went in.
  std::string got = c.drain();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(sent) * (line.size() + 1));
  EXPECT_EQ(got.back(), '\n');
  // Draining made room again, so the same channel works on after a dropped line.
  ASSERT_TRUE(send_state_line(c.channel, "next"));
  EXPECT_EQ(c.drain(), "next\n");

  // With the reader gone, write fails with EPIPE. SIGPIPE is ignored above, as it would otherwise
  // end the test process.
  c.pipe.read.reset();
  auto gone = send_state_line(c.channel, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, EPIPE);
  EXPECT_FALSE(c.channel.open);
  EXPECT_EQ(send_state_line(c.channel, "x").error().message, "the host's state channel has been closed");
  // The newline check precedes the closed check, so bad input is reported as such even on a closed
  // channel.
  EXPECT_EQ(send_state_line(c.channel, "a\nb").error().kind, IoError::Kind::invalid_input);
}

TEST(FenceControlLine, AFailedWriteClosesTheChannelForGood) {
  ::signal(SIGPIPE, SIG_IGN);
  Channel c;
  c.pipe.read.reset();  // the host's end is gone
  auto first = send_control_line(c.channel, "x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, IoError::Kind::os);
  EXPECT_EQ(first.error().code, EPIPE);
  EXPECT_FALSE(c.channel.open);
  // The first failure carried the system's error; later calls stop at the closed flag and report
  // broken_pipe without writing.
  for (int i = 0; i < 2; ++i) {
    auto later = send_control_line(c.channel, "y");
    EXPECT_EQ(later.error().kind, IoError::Kind::broken_pipe);
    EXPECT_EQ(later.error().message, "the host's state channel has been closed");
  }
}

pp::Process start(std::vector<std::string> argv) {
  pp::SpawnRequest req;
  // The path is copied out before argv is moved away on the next line.
  req.exe = argv.front();
  req.argv = std::move(argv);
  return std::move(*pp::spawn(req));
}

TEST(FenceSupervise, PollKillAndRecordedExit) {
  ConfinedChild child;
  child.process = start({"/bin/sleep", "100"});
  child.pid = static_cast<std::uint32_t>(child.process.pid());
  auto host = make_launched_host(std::move(child));
  EXPECT_TRUE(host_is_running(host));
  EXPECT_FALSE(recorded_exit(host));
  {
    // The lock is released at the end of this block, because kill_host takes it itself.
    std::lock_guard lock(host.supervised->lock);
    EXPECT_TRUE(try_wait_host(host.supervised->child->process).running);
  }
  ASSERT_TRUE(kill_host(host));
  auto& process = host.supervised->child->process;
  // Waits for the kill to take effect, as SIGKILL is only sent by kill_host; try_wait_host can
  // still read the status afterwards.
  ASSERT_TRUE(process.wait());
  auto ended = try_wait_host(process);
  ASSERT_FALSE(ended.running);
  EXPECT_EQ(fmt_exit_status(ended.status), "killed by signal 9");
  record_exit(host, ended.status);
  EXPECT_FALSE(host_is_running(host));
  EXPECT_EQ(recorded_exit(host), ExitStatus::killed_by(9));
  // Killing an ended child is a success.
  EXPECT_TRUE(kill_host(host));
}

TEST(FenceSupervise, ExitCodesAndTerminatingAnEndedProcess) {
  auto process = start({"/bin/sh", "-c", "exit 7"});
  ASSERT_TRUE(process.wait());
  EXPECT_EQ(try_wait_host(process).status, ExitStatus::exit_code(7));
  // The shell was already waited for, so there is nothing left to signal, and that counts as
  // success.
  EXPECT_TRUE(terminate_process(process));
}

}  // namespace
}  // namespace quelvo::sandbox_host
