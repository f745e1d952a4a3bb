#include "quelvo/base/websocket.h"

#include <gtest/gtest.h>

#include "quelvo/testing/deploy_channel.h"

namespace quelvo::websocket {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<testing::DeployChannel> peer() {
  return testing::DeployChannel::start(std::vector<std::uint8_t>(32, 0), "id").value();
}

TEST(WebSocketUrl, PlainWsOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool ok;
    ErrorKind kind = ErrorKind::bad_url;
  };
  // The near misses matter: [::2] is one off the loopback address and localhost.example merely
  // begins with localhost, so a loose match would let them through. Rows that fail without naming
  // a kind expect bad_url.
  const Case cases[] = {
      {"ws://127.0.0.1:1/x", true},      {"ws://127.9.8.7/x", true},
      {"ws://[::1]:1/x", true},          {"ws://localhost/x", true},
      {"wss://192.0.2.1/x", true},       {"ws://192.0.2.1/x", false, ErrorKind::insecure},
      {"ws://[::2]/x", false, ErrorKind::insecure}, {"ws://localhost.example/x", false, ErrorKind::insecure},
      {"http://127.0.0.1/x", false},     {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_url(c.url);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
  EXPECT_EQ(check_url("ws://192.0.2.1/x").error().message, kInsecureWsText);
}

TEST(WebSocketConnection, AReadThatTimesOutLosesNothing) {
  auto server = peer();
  server->enqueue({101, {}, [](testing::ChannelPeer& p) {
                     p.stay_silent(300ms);
                     p.send_text(std::string(100'000, 'a') + "end");
                     p.close();
                     p.serve_until_closed();
                   }});
  auto c = Connection::connect(server->ws_url(), {}).value();
  int timeouts = 0;
  for (;;) {
    auto m = c->read(20ms);
    if (!m) {
      // An error other than a timeout ends the test here; otherwise the loop would spin on it.
      // With 300 ms of silence and 20 ms reads, up to about 15 timeouts come before the text.
      ASSERT_EQ(m.error().kind, ErrorKind::timeout) << m.error().message;
      ++timeouts;
      continue;
    }
    ASSERT_EQ(m->kind, MessageKind::text);
    EXPECT_EQ(m->payload.size(), 100'003u);
    EXPECT_TRUE(m->payload.ends_with("end"));
    break;
  }
  EXPECT_GT(timeouts, 0);
  // The peer's close is reported, then the connection reads as closed.
  auto close = c->read(5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, MessageKind::close);
  auto after = c->read(5s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::closed);
}

TEST(WebSocketConnection, FollowsAtMostTheRedirectsAllowed) {
  // Three redirects lead to the queued 101; a fourth exceeds the limit, so in that run the 101
  // stays unused.
  for (int redirects : {3, 4}) {
    SCOPED_TRACE(redirects);
    auto server = peer();
    for (int i = 0; i < redirects; ++i) server->enqueue({308, "/node/ws?hop=" + std::to_string(i), {}});
    server->enqueue({101, {}, [](testing::ChannelPeer& p) { p.serve_until_closed(); }});
    auto c = Connection::connect(server->ws_url(), {});
    if (redirects == 3) {
      EXPECT_TRUE(c) << c.error().message;
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message, "too many redirects");
    }
  }
}

// A location is a reference resolved against the address that sent it, then
// checked as any address the channel dials.
TEST(WebSocketConnection, RelativeRedirectsResolveAgainstTheAddressThatSentThem) {
  struct Case {
    const char* location;
    std::string target;  // where the second upgrade went; empty: refused
    ErrorKind kind = ErrorKind::connect;
  };
  auto server = peer();
  const std::string port = std::to_string(server->port());
  const Case cases[] = {
      {"next", "/dir/next"},
      {"../up/ws", "/up/ws"},
      {"./ws?hop=1", "/dir/ws?hop=1"},
      {"?hop=2", "/dir/ws?hop=2"},
      {"/from-root", "/from-root"},
      {"//127.0.0.1:" "PORT/other-host-form", "/other-host-form"},
      {"ws://127.0.0.1:PORT/absolute", "/absolute"},
      {"//192.0.2.1/x", "", ErrorKind::insecure},
      {"http://127.0.0.1:PORT/x", "", ErrorKind::connect},
  };
  for (const auto& c : cases) {
    std::string location = c.location;
    if (auto at = location.find("PORT"); at != std::string::npos) location.replace(at, 4, port);
    SCOPED_TRACE(location);
    const std::size_t before = server->upgrades().size();
    server->enqueue({307, location, {}});
    if (!c.target.empty()) server->enqueue({101, {}, [](testing::ChannelPeer& p) { p.serve_until_closed(); }});
    auto conn = Connection::connect("ws://127.0.0.1:" + port + "/dir/ws", {});
    if (c.target.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().kind, c.kind) << conn.error().message;
      EXPECT_EQ(server->upgrades().size(), before + 1);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message;
    const auto ups = server->upgrades();
    ASSERT_EQ(ups.size(), before + 2);
    EXPECT_EQ(ups.back().target, c.target);
  }
}

TEST(WebSocketConnection, ARefusedUpgradeNamesItsStatus) {
  auto server = peer();
  server->enqueue({403, {}, {}});
  server->enqueue({302, {}, {}});  // a redirect without a location
  auto refused = Connection::connect(server->ws_url(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HTTP error: 403 Forbidden");
  EXPECT_EQ(refused.error().status, 403);
  auto nowhere = Connection::connect(server->ws_url(), {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "redirect without a usable location");
}

}  // namespace
}  // namespace quelvo::websocket
