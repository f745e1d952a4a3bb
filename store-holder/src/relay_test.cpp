/*
 * Checks a relay that puts a store holder behind HTTP requests: first its plain functions, then
 * StoreRelayTarget called directly, then a listening relay over real loopback sockets. FakeHolder
 * takes the holder's place and records the bodies that get through, so a test can tell a refusal
 * made by the relay from an answer made by the holder. In the socket tests the fixture starts a
 * relay on that fake, exchange() sends raw bytes and reads until the connection ends, and the test
 * compares the answer with what the fake recorded.
 */
#include "quelvo/store_holder/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quelvo::store_holder {
namespace {

using namespace std::chrono_literals;

// The callbacks capture `this`, so the fake must outlive the endpoints made from it. In the socket
// tests the relay answers while the test thread is blocked on a socket, so the callbacks run on
// another thread; hence the mutex and the atomics.
struct FakeHolder {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::atomic<int> wakes{0};
  std::atomic<bool> throws{false};

  std::shared_ptr<HolderEndpoint> endpoint() {
    return std::make_shared<HolderEndpoint>(
        [this](std::string_view body) {
          // exchange(false) makes the failure one-shot: the call that throws also clears the flag,
          // and the next one succeeds. The throw comes before the body is stored, so calls() does
          // not count a failed op.
          if (throws.exchange(false)) throw std::runtime_error("the holder broke");
          std::lock_guard lock(mu);
          bodies.emplace_back(body);
          return std::string(R"({"ok":true})");
        },
        [] { return std::string(R"({"version":1})"); }, [this] { ++wakes; });
  }
  std::size_t calls() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
};

TEST(RelayErrorBody, ErrorFirstCompact) {
  EXPECT_EQ(relay_error_body("body_too_large"), R"({"error":"body_too_large","ok":false})");
}

TEST(LoopbackToken, SixtyFourLowerHexDigitsFreshEachTime) {
  auto a = loopback_token();
  auto b = loopback_token();
  // Both results can be empty; the fatal assert keeps the lines below from dereferencing an empty
  // one.
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
}

// An "op" that is an object replaces the whole body as the place where `kind` is looked up, so an
// inner inventory wins over an outer store. A kind that is not a string, a body that is not an
// object and text that does not parse all mean no wake.
TEST(OpWakesPresence, KindsThatChangeWhatIsHeld) {
  struct Case {
    std::string body;
    bool wakes;
  } cases[] = {
      {R"({"kind":"store","op_id":"a"})", true},
      {R"({"op":{"kind":"delete"}})", true},
      {R"({"kind":"verify"})", true},
      {R"({"kind":"retrieve"})", true},
      {R"({"kind":"apply_policy"})", true},
      {R"({"kind":"inventory"})", false},
      {R"({"op":"x","kind":"store"})", true},  // a non-object "op" leaves the body as the op
      {R"({"op":{"kind":"inventory"},"kind":"store"})", false},
      {R"({"kind":7})", false},
      {R"({})", false},
      {R"(["store"])", false},
      {"not json", false},
  };
  for (const auto& k : cases) EXPECT_EQ(op_wakes_presence(k.body), k.wakes) << k.body;
}

TEST(StoreRelayTarget, LimitsComeBeforeTheHolder) {
  FakeHolder holder;
  StoreRelayTarget target(holder.endpoint());
  EXPECT_EQ(target.op(std::string(70000, ' ')), (RelayAnswer{413, relay_error_body("body_too_large")}));
  // 0xC3 opens a two-byte UTF-8 sequence, and the quote after it is not a continuation byte.
  EXPECT_EQ(target.op("{\"kind\":\"\xc3\"}"), (RelayAnswer{400, relay_error_body("body_not_utf8")}));
  EXPECT_EQ(holder.calls(), 0u);
  EXPECT_EQ(target.op(R"({"kind":"delete"})"), (RelayAnswer{200, R"({"ok":true})"}));
  EXPECT_EQ(target.op(R"({"kind":"inventory"})"), (RelayAnswer{200, R"({"ok":true})"}));
  // Both ops reached the holder, but of the two just the delete is a waking kind, so the count is
  // 1.
  EXPECT_EQ(holder.wakes.load(), 1);
  EXPECT_EQ(target.declaration(), (RelayAnswer{200, R"({"version":1})"}));
}

// ---------- the loopback relay over raw sockets ----------

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool answered() const { return status != 0; }
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // Can be called again by a test that needs other limits. The old relay is released before the
  // new one listens, and a failed listen leaves relay_ null.
  void start(LoopbackLimits limits) {
    relay_.reset();
    auto r = store_loopback_listen(std::make_shared<StoreRelayTarget>(holder_.endpoint()), token_, limits);
    ASSERT_TRUE(r.has_value()) << r.error();
    relay_ = std::move(*r);
  }

  // The caller owns the descriptor and has to close it. A failed connect is reported with EXPECT
  // because the fatal ASSERT macros do not compile in a function that returns a value.
  int connect_fd() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(relay_->port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{20, 0};  // a guard against a hung test, not a measurement
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Reads until the peer closes, an error or the receive timeout, so a quick result depends on the
  // relay closing after its answer. If no blank line ends the head, status stays 0 and answered()
  // is false.
  static Answer read_answer(int fd) {
    std::string all;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    Answer a;
    auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    // Keeps the CRLF of the last header, so a search for "\r\nName: value\r\n" also matches the
    // header that comes last.
    a.head = all.substr(0, end + 2);
    a.body = all.substr(end + 4);
    // "HTTP/1.1 " is nine characters long, so the status digits start at index 9: "HTTP/1.1 404"
    // gives 404.
    a.status = std::stoi(a.head.substr(9, 3));
    return a;
  }

  // Sends `raw`, closes the sending side when asked, and reads to the end.
  Answer exchange(const std::string& raw, bool close_write = true) const {
    int fd = connect_fd();
    std::string_view rest = raw;
    while (!rest.empty()) {
      // With MSG_NOSIGNAL a write to a closed connection returns an error; without it SIGPIPE
      // could end the whole test process.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the relay may answer and close before reading everything
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Half-closing tells the relay that no more bytes will come while the answer can still be
    // read. The table rows with an unfinished head or a short body depend on it.
    if (close_write) ::shutdown(fd, SHUT_WR);
    Answer a = read_answer(fd);
    ::close(fd);
    return a;
  }

  std::string auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }
  std::string post(const std::string& body) const {
    return "POST /op HTTP/1.1\r\n" + auth() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Declared before relay_ and therefore destroyed after it, because the relay's endpoint points
  // into holder_.
  FakeHolder holder_;
  std::string token_ = std::string(63, 'a') + "7";
  std::unique_ptr<LoopbackRelay> relay_;
};

// The rows also fix precedence: a bare "GET" without a token gets 400, so the head is parsed
// before the bearer is judged, and of repeated Authorization or Content-Length headers the last
// one counts.
TEST_F(LoopbackTest, StatusTable) {
  std::string wrong = token_;
  // Differs from token_ in the last of its 64 characters, so a comparison that stopped early would
  // accept it.
  wrong.back() = '8';
  struct Case {
    std::string name, raw;
    int status;
    std::string code;  // empty: the answer comes from the holder
  } cases[] = {
      {"declaration", "GET /declaration HTTP/1.1\r\n" + auth() + "\r\n", 200, ""},
      {"declaration with a query", "GET /declaration?x=1 HTTP/1.1\r\n" + auth() + "\r\n", 200, ""},
      {"no version word", "GET /declaration\r\n" + auth() + "\r\n", 200, ""},
      {"lower-case bearer", "GET /declaration HTTP/1.1\r\nauthorization: bearer " + token_ + " \r\n\r\n", 200, ""},
      {"capital BEARER", "GET /declaration HTTP/1.1\r\nAuthorization: BEARER " + token_ + "\r\n\r\n", 401,
       "unauthorized"},
      {"one wrong digit", "GET /declaration HTTP/1.1\r\nAuthorization: Bearer " + wrong + "\r\n\r\n", 401,
       "unauthorized"},
      {"no bearer", "GET /declaration HTTP/1.1\r\n\r\n", 401, "unauthorized"},
      {"two bearers, the last right", "GET /declaration HTTP/1.1\r\nAuthorization: Bearer " + wrong + "\r\n" + auth() + "\r\n",
       200, ""},
      {"two bearers, the first right",
       "GET /declaration HTTP/1.1\r\n" + auth() + "authorization: Bearer " + wrong + "\r\n\r\n", 401, "unauthorized"},
      {"malformed before unauthorized", "GET\r\n\r\n", 400, "request_malformed"},
      {"stream ends inside the head", "GET /declaration HTTP/1.1\r\n" + auth(), 400, "request_malformed"},
      {"head over the budget", "GET /declaration HTTP/1.1\r\n" + auth() + "X: " + std::string(8200, 'x') + "\r\n\r\n",
       400, "request_malformed"},
      {"lower-case method", "get /declaration HTTP/1.1\r\n" + auth() + "\r\n", 405, "method_not_allowed"},
      {"other method", "PUT /op HTTP/1.1\r\n" + auth() + "\r\n", 405, "method_not_allowed"},
      {"other GET path", "GET /op HTTP/1.1\r\n" + auth() + "\r\n", 404, "no_such_endpoint"},
      {"other POST path", "POST /declaration HTTP/1.1\r\n" + auth() + "Content-Length: 0\r\n\r\n", 404,
       "no_such_endpoint"},
      {"no length", "POST /op HTTP/1.1\r\n" + auth() + "\r\n", 411, "length_required"},
      {"last length unparsable", "POST /op HTTP/1.1\r\n" + auth() + "Content-Length: 2\r\nContent-Length: ab\r\n\r\n{}",
       411, "length_required"},
      {"length over the limit", "POST /op HTTP/1.1\r\n" + auth() + "Content-Length: 65537\r\n\r\n", 413,
       "body_too_large"},
      {"body ends early", "POST /op HTTP/1.1\r\n" + auth() + "Content-Length: 100\r\n\r\n" + std::string(50, ' '), 400,
       "body_truncated"},
      {"body not UTF-8", post("{\"kind\":\"\xff\"}"), 400, "body_not_utf8"},
      {"op", post(R"({"kind":"inventory"})"), 200, ""},
      {"length with a plus", "POST /op HTTP/1.1\r\n" + auth() + "Content-Length: +2\r\n\r\n{}", 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Answer a = exchange(k.raw);
    ASSERT_EQ(a.status, k.status);
    if (k.code.empty()) {
      EXPECT_THAT(a.body, ::testing::AnyOf(R"({"ok":true})", R"({"version":1})"));
    } else {
      EXPECT_EQ(a.body, relay_error_body(k.code));
    }
    EXPECT_THAT(a.head, ::testing::HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(a.head, ::testing::HasSubstr("\r\nCache-Control: no-store\r\n"));
    EXPECT_THAT(a.head, ::testing::HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(a.head, ::testing::HasSubstr("\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n"));
  }
  // The two calls are the rows "op" and "length with a plus". Neither wakes presence: one is an
  // inventory and the other, `{}`, has no kind.
  EXPECT_EQ(holder_.calls(), 2u);
  EXPECT_EQ(holder_.wakes.load(), 0);
}

TEST_F(LoopbackTest, BodyOfExactlyTheLimitReachesTheHolder) {
  std::string body = R"({"kind":"delete","pad":")";
  // The opening text is 24 bytes and the closing quote and brace are 2, so the pad takes the limit
  // minus 26.
  body += std::string(kRelayMaxBody - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kRelayMaxBody);
  EXPECT_EQ(exchange(post(body)).status, 200);
  // Reads the bodies directly under the lock; calls() in this scope would lock the same
  // non-recursive mutex twice.
  std::lock_guard lock(holder_.mu);
  ASSERT_EQ(holder_.bodies.size(), 1u);
  EXPECT_EQ(holder_.bodies[0], body);
  EXPECT_EQ(holder_.wakes.load(), 1);
}

TEST_F(LoopbackTest, OneRequestPerConnection) {
  const std::string one = post(R"({"kind":"store"})");
  // The client reads up to the close, so a second answer would appear at the end of a.body.
  Answer a = exchange(one + one);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");  // exactly one answer, then the end
  EXPECT_EQ(holder_.calls(), 1u);
}

// An op that throws costs its own connection, not the relay.
TEST_F(LoopbackTest, AThrowingOpEndsOnlyItsConnection) {
  const std::string one = post(R"({"kind":"store"})");
  holder_.throws = true;
  EXPECT_FALSE(exchange(one).answered());
  Answer a = exchange(one);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(holder_.calls(), 1u);
}

TEST_F(LoopbackTest, OversizedLengthIsRefusedWithoutReadingTheBody) {
  // The client keeps its sending side open and sends no body: the answer
  // still comes, so nothing waited for the 65537 bytes.
  Answer a = exchange("POST /op HTTP/1.1\r\n" + auth() + "Content-Length: 65537\r\n\r\n", false);
  EXPECT_EQ(a.status, 413);
}

TEST_F(LoopbackTest, TricklingClientIsCutOffAtTheRequestDeadline) {
  // Bytes arrive about 20 ms apart, far inside the 10 s read timeout, so of these limits it is the
  // 200 ms for the whole request that cuts the client off.
  start(LoopbackLimits{.read_timeout = 10s, .write_timeout = 10s, .request_deadline = 200ms});
  int fd = connect_fd();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // The head has no closing blank line, and its 4000 and more bytes would take over 80 s to
    // send.
    const std::string head = "GET /declaration HTTP/1.1\r\nX-Slow: " + std::string(4000, 'x');
    for (char c : head) {
      if (stop.load() || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  Answer cut = read_answer(fd);
  stop.store(true);
  // Joined before the close, so the thread cannot send on a descriptor number that has been closed
  // or reused.
  trickle.join();
  ::close(fd);
  EXPECT_FALSE(cut.answered());
  // The relay is free again for the next client.
  EXPECT_EQ(exchange("GET /declaration HTTP/1.1\r\n" + auth() + "\r\n").status, 200);
}

}  // namespace
}  // namespace quelvo::store_holder
