#include "quelvo/node_host/render_wire.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "quelvo/node_host/rate_limiter.h"

namespace quelvo::node_host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RenderWire, RequestLineIsCompactSortedAndUnchanged) {
  EXPECT_EQ(render_request_line("https://a.test/\"x\"", "document.title", -5, 250, true),
            R"({"block_resources":true,"script":"document.title","timeout_ms":-5,"url":"https://a.test/\"x\"","warmup_ms":250})");
}

TEST(RenderWire, RelayLimitIsTheRequestsOwnLimitsPlusTheMargin) {
  using std::chrono::milliseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t timeout_ms, warmup_ms;
    milliseconds limit;
  };
  const Case cases[] = {
      {30000, 0, milliseconds(90000)},  // navigation, extraction, margin
      {1000, 500, milliseconds(32500)},
      {0, 0, milliseconds(30000)},
      {-5, -7, milliseconds(30000)},  // the render host gives such waits no time
      {kMax, 0, milliseconds::max()},
      {kMax / 2 + 1, 0, milliseconds::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_relay_limit(c.timeout_ms, c.warmup_ms, kRenderRelayMargin), c.limit)
        << c.timeout_ms << " " << c.warmup_ms;
  }
}

std::string read_request(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The wire and the limiter are process-wide: one walk through admission,
// pairing, a refusal that sends nothing, and the render host going away.
TEST(RenderWire, AdmittedScrapesPairInOrderAndAGoneHostClosesTheWire) {
  char tmpl[] = "/tmp/quelvo-render-wire-test-XXXXXX";
  std::filesystem::path data = ::mkdtemp(tmpl);
  configure_rate_limiter(60000, 2, RateClock{1'000'000}, data);
  EXPECT_EQ(render_wire_scrape("https://a.example.com/", "s", 1, 1, false),
            R"x({"error":"ENOTIMPL: this host has no render host (the supervisor did not pass --render-pipe)","ok":false})x");
  // Started by the fence without network: its reason, as it stands, and the
  // domain's count untouched.
  ::setenv("QUELVO_FENCE_NO_NETWORK", "scraping is off on this computer: it does not let programs make user namespaces (x)", 1);
  EXPECT_EQ(render_wire_scrape("https://a.example.com/", "s", 1, 1, false),
            R"x({"error":"scraping is off on this computer: it does not let programs make user namespaces (x)","ok":false})x");
  ::unsetenv("QUELVO_FENCE_NO_NETWORK");
  // Its render host could not start: the launcher's reason, as it stands.
  ::setenv("QUELVO_RENDER_REFUSAL", "scraping is off for this bundle: its render host could not start (x)", 1);
  EXPECT_EQ(render_wire_scrape("https://a.example.com/", "s", 1, 1, false),
            R"x({"error":"scraping is off for this bundle: its render host could not start (x)","ok":false})x");
  ::unsetenv("QUELVO_RENDER_REFUSAL");
  int req[2], ans[2];
  ASSERT_EQ(::pipe(req), 0);
  ASSERT_EQ(::pipe(ans), 0);
  attach_render_wire(ans[0], req[1]);
  EXPECT_TRUE(render_wire_attached());
  std::thread host([&] {
    EXPECT_THAT(read_request(req[0]), HasSubstr(R"("url":"https://b.example.com/page")"));
    std::string reply = "{\"ok\":true,\"value\":\"<html>\"}\r\n";
    EXPECT_EQ(::write(ans[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    // The refused third scrape sends nothing: the next line is the other domain's.
    EXPECT_THAT(read_request(req[0]), HasSubstr(R"("url":"https://other.test/")"));
    ::close(ans[1]);
  });
  EXPECT_EQ(render_wire_scrape("https://b.example.com/page", "s", 1, 1, true), R"({"ok":true,"value":"<html>"})");
  EXPECT_THAT(render_wire_scrape("https://c.example.com/", "s", 1, 1, true),
              StartsWith(R"({"error":"QUELVO_RATE_LIMITED)"));
  EXPECT_EQ(render_wire_scrape("https://other.test/", "s", 1, 1, true), R"({"error":"render host closed the wire","ok":false})");
  bool was_attached = render_wire_attached();
  if (was_attached) {
    // Closes the old wire so a host thread still waiting for a line ends.
    int spare[2];
    ASSERT_EQ(::pipe(spare), 0);
    attach_render_wire(spare[0], spare[1]);
  }
  host.join();
  EXPECT_FALSE(was_attached);
  EXPECT_THAT(render_wire_scrape("https://other.test/", "s", 1, 1, true), HasSubstr("ENOTIMPL"));
  ::close(req[0]);
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace quelvo::node_host

namespace quelvo::node_host {
namespace {

// A render host that takes a request and never answers, as one stuck in a
// page would: the scrape gives up after its limit and the wire closes, so a
// late answer can never pair with a later request.
TEST(RenderWire, ARenderHostThatNeverAnswersIsTakenForDead) {
  char tmpl[] = "/tmp/quelvo-render-wire-test-XXXXXX";
  std::filesystem::path data = ::mkdtemp(tmpl);
  configure_rate_limiter(60000, 100, RateClock{1'000'000}, data);
  int req[2], ans[2];
  ASSERT_EQ(::pipe(req), 0);
  ASSERT_EQ(::pipe(ans), 0);
  attach_render_wire(ans[0], req[1], std::chrono::milliseconds(200));
  auto scrape = std::async(std::launch::async, [] { return render_wire_scrape("https://stuck.test/", "s", 100, 50, false); });
  EXPECT_THAT(read_request(req[0]), HasSubstr(R"("url":"https://stuck.test/")"));
  if (scrape.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the scrape still waits";
    ::close(ans[1]);  // lets it end
    ans[1] = -1;
  }
  EXPECT_EQ(scrape.get(), R"({"error":"render host is gone: no answer within 450ms","ok":false})");
  EXPECT_FALSE(render_wire_attached());
  char c;
  EXPECT_EQ(::read(req[0], &c, 1), 0);  // the render host sees its input end
  EXPECT_THAT(render_wire_scrape("https://stuck.test/", "s", 100, 50, false), HasSubstr("ENOTIMPL"));
  ::close(req[0]);
  if (ans[1] >= 0) ::close(ans[1]);
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace quelvo::node_host
