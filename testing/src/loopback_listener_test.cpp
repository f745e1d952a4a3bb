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

int connect_to(std::uint16_t port, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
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

// Another address (127.0.0.2 stands in for one a namespace holds): bound
// there only; a text that is no address is refused by name.
TEST(LoopbackListener, ListensOnTheAddressItIsGiven) {
  auto other = LoopbackListener::open(0, "127.0.0.2");
  ASSERT_TRUE(other) << other.error();
  int client = connect_to(other->port(), "127.0.0.2");
  int served = other->accept();
  EXPECT_GE(served, 0);
  if (served >= 0) ::close(served);
  ::close(client);
  int elsewhere = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(other->port());
  EXPECT_NE(::connect(elsewhere, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(elsewhere);

  auto wrong = LoopbackListener::open(0, "203.0.113");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "not an IPv4 address: 203.0.113");
}

}  // namespace
}  // namespace quelvo::testing
