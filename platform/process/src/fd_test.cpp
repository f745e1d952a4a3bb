/*
 * Checks the descriptor helpers against real kernel pipes: ownership, close-on-exec, growth, and
 * the error a write gives once the reader is gone.
 */
#include <quelvo/platform/process/fd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace quelvo::platform::process {
namespace {

TEST(ProcessFd, PipesAreCloseOnExecAndOwned) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  EXPECT_TRUE(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe->write.get(), F_GETFD) & FD_CLOEXEC);
  int raw = pipe->read.get();
  pipe->read.reset();
  // F_GETFD fails on a closed number, which shows that reset really closed it.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(ProcessFd, GrowPipeHoldsALargeWriteWithoutAReader) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto cap = grow_pipe(pipe->write.get(), 300000);
  ASSERT_TRUE(cap) << cap.error().message();
  ASSERT_GE(*cap, 300000u);
  // Without this, a pipe that is too small would hang the test; now write_all fails with EAGAIN.
  set_nonblocking(pipe->write.get(), true);
  EXPECT_TRUE(write_all(pipe->write.get(), std::string(300000, 'x')));
  // Never shrinks.
  EXPECT_EQ(*grow_pipe(pipe->write.get(), 10), *cap);
}

TEST(ProcessFd, WriteToAClosedReaderIsAnError) {
  ::signal(SIGPIPE, SIG_IGN);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  pipe->read.reset();
  auto written = write_all(pipe->write.get(), "line\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().call, "write");
  EXPECT_EQ(written.error().code, EPIPE);
  EXPECT_NE(written.error().message().find("Broken pipe"), std::string::npos);
}

}  // namespace
}  // namespace quelvo::platform::process
