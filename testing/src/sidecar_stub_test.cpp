/*
 * Drives the stub over real loopback sockets and checks the exact bytes it writes, what it logs
 * and when a connection ends.
 */
#include "quelvo/testing/sidecar_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "quelvo/base/fd_lines.h"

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

// Everything the stub writes until it closes.
std::string read_to_end(int fd) {
  // Returns only once the peer closes or the read fails, so a stub that wrongly kept the
  // connection open would hang the test.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Three requests arrive in one write. The first two are answered with an empty line and an echo,
// "\none\n" and "\ntwo\n"; the third gets "bye\r" with no newline and ends the connection.
TEST(SidecarStub, KeepsTheConnectionForMoreRequestsUntilToldToClose) {
  auto stub = SidecarStub::start([](std::string_view line) {
    if (line == "last\n") return SidecarReply{.lines = {"bye\r"}, .unterminated_last = true};
    // The request line still has its newline, which is cut here because the stub adds one to each
    // reply line.
    return SidecarReply{.lines = {"", std::string(line.substr(0, line.size() - 1))}, .close = false};
  });
  ASSERT_TRUE(stub) << stub.error();
  int fd = connect_to((*stub)->port());
  ASSERT_TRUE(fdio::write_all(fd, "one\ntwo\nlast\n"));
  EXPECT_EQ(read_to_end(fd), "\none\n\ntwo\nbye\r");
  ::close(fd);
  EXPECT_EQ((*stub)->requests(), (std::vector<std::string>{"one\n", "two\n", "last\n"}));
  // A count of one shows that all three requests used the same connection.
  EXPECT_EQ((*stub)->connections(), 1u);
  EXPECT_EQ((*stub)->endpoint(), "127.0.0.1:" + std::to_string((*stub)->port()));
}

// The default reply has no lines and closes, so the client reads only the end.
TEST(SidecarStub, WithoutAHandlerClosesUnanswered) {
  auto stub = SidecarStub::start();
  ASSERT_TRUE(stub);
  int fd = connect_to((*stub)->port());
  ASSERT_TRUE(fdio::write_all(fd, "x\n"));
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
}

TEST(SidecarStub, SilentConnectionEndsWhenTheStubStops) {
  auto stub = SidecarStub::start([](std::string_view) { return SidecarReply{.silent = true}; });
  ASSERT_TRUE(stub);
  int fd = connect_to((*stub)->port());
  ASSERT_TRUE(fdio::write_all(fd, "x\n"));
  // Starts as something other than the expected empty text, so the check below proves the reader
  // really finished.
  std::string got = "unset";
  std::thread reader([&] { got = read_to_end(fd); });
  // Stopping is what ends the wait; the reader gets nothing but the end.
  while ((*stub)->requests().empty()) std::this_thread::yield();
  // Reached only after the request was logged, so the stub has read the line before it is stopped.
  stub->reset();
  // The join also makes it safe to read `got` from this thread.
  reader.join();
  EXPECT_EQ(got, "");
  ::close(fd);
}

}  // namespace
}  // namespace quelvo::testing
