#include "loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

namespace quelvo::testing {
namespace {

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A connection that a spawned program would inherit stays open in it after
// the server closes its side, and the client never sees the end.
TEST(LoopbackListener, ConnectionsAreCloseOnExecAndPortsDiffer) {
  auto first = LoopbackListener::open();
  auto second = LoopbackListener::open();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->port(), 0);
  EXPECT_NE(first->port(), second->port());

  int client = connect_to(first->port());
  int served = first->accept();
  ASSERT_GE(served, 0);
  EXPECT_NE(::fcntl(served, F_GETFD) & FD_CLOEXEC, 0);
  ::close(served);
  ::close(client);
}

TEST(LoopbackListener, ShutDownWakesABlockedAcceptAndLaterOnes) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener) << listener.error();
  auto blocked = std::async(std::launch::async, [&] { return listener->accept(); });
  listener->shut_down();
  EXPECT_EQ(blocked.get(), -1);
  EXPECT_EQ(listener->accept(), -1);
}

TEST(LoopbackListener, AMovedListenerKeepsItsSocket) {
  auto opened = LoopbackListener::open();
  ASSERT_TRUE(opened) << opened.error();
  LoopbackListener moved(std::move(*opened));
  int client = connect_to(moved.port());
  int served = moved.accept();
  EXPECT_GE(served, 0);
  if (served >= 0) ::close(served);
  ::close(client);
}

}  // namespace
}  // namespace quelvo::testing
