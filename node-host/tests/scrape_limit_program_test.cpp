// The crawl budget end to end: a bundle scraping one registrable domain
// through the real host and a fake render host, under the default policy and
// a pinned clock, and the same budget after a restart.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "host_fixture.h"

namespace {

using namespace host_test;
using ::testing::HasSubstr;

constexpr std::int64_t kNow = 1'750'000'000'000;

std::string limited(std::int64_t retry_after_ms) {
  return "QUELVO_RATE_LIMITED domain=example.com limit=60/60000ms retry_after_ms=" + std::to_string(retry_after_ms) +
         " \xE2\x80\x94 refused on this device by the per-origin crawl rate limit (ADR-0003 \xC2\xA7"
         "3). This is a local policy refusal, not a network error: the request was never sent.";
}

class ScrapeLimit : public HostProgram {
 protected:
  struct Outcome {
    std::vector<std::string> answers;   // what the bundle saw, one JSON text per scrape
    std::vector<std::string> requests;  // what reached the render host
    std::string out, err;
  };

  // Runs a bundle that scrapes `count` pages of example.com one after the
  // other, with the clock pinned at `clock_ms`; the fake render host answers
  // every request line it reads.
  Outcome scrape(int count, std::int64_t clock_ms, std::vector<std::string> extra = {}) {
    fs::remove_all(root_ / "bundle");
    fs::path bundle = make_bundle("const N = " + std::to_string(count) + R"(;
      (async () => {
        for (let i = 1; i <= N; i++) {
          const r = await __quelvo.scrape('https://p' + i + '.example.com/', { timeout: 1000, warmup: 0 });
          console.log('SCRAPE ' + JSON.stringify(r));
        }
        process.exit(0);
      })();
    )",
                                  Value::object().set(
                                      "script", Value::object().set(
                                                    "scrape", Value::object()
                                                                  .set("enabled", Value::from_bool(true))
                                                                  .set("allow_outbound", Value::array().push(Value::from_string("*.example.com"))))));
    auto req = proc::make_pipe().value();
    auto ans = proc::make_pipe().value();
    auto args = run_args(bundle);
    args.insert(args.end(), {"--render-pipe-read", "3", "--render-pipe-write", "4", "--clock-ms", std::to_string(clock_ms)});
    args.insert(args.end(), extra.begin(), extra.end());
    Run run = start(args, true, false, {}, {{3, ans.read.get()}, {4, req.write.get()}});
    ans.read.reset();
    req.write.reset();
    Outcome o;
    // Ends when the host closes its end of the request pipe.
    std::thread render_host([&] {
      std::string line;
      char c;
      while (::read(req.read.get(), &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        o.requests.push_back(line);
        line.clear();
        if (!proc::write_all(ans.write.get(), "{\"ok\":true,\"value\":\"page\"}\n")) break;
      }
    });
    EXPECT_EQ(finish(run), 0) << slurp(run.err);
    render_host.join();
    o.out = slurp(run.out);
    o.err = slurp(run.err);
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SCRAPE ", 0) == 0) o.answers.push_back(line.substr(7));
    }
    return o;
  }
};

TEST_F(ScrapeLimit, SixtyFirstScrapeInTheWindowIsRefusedAndStaysRefusedAfterARestart) {
  const std::string admitted = R"({"ok":true,"value":"page"})";
  auto refused = [](std::int64_t retry) {
    return R"({"ok":false,"error":")" + limited(retry) + R"("})";
  };

  Outcome first = scrape(61, kNow);
  EXPECT_THAT(first.out, HasSubstr("BUNDLE_HOST_RATE_LIMIT max_requests=60 window_ms=60000 psl="));
  ASSERT_EQ(first.answers.size(), 61u) << first.out;
  for (int i = 0; i < 60; ++i) EXPECT_EQ(first.answers[static_cast<std::size_t>(i)], admitted) << "scrape " << i + 1;
  EXPECT_EQ(first.answers[60], refused(60000));
  // The refused scrape never reached the render host.
  ASSERT_EQ(first.requests.size(), 60u);
  EXPECT_THAT(first.requests.back(), HasSubstr("\"url\":\"https://p60.example.com/\""));
  EXPECT_EQ(slurp(data_ / "crawl-rate-limit.json"),
            R"({"buckets":{"example.com":{"start_ms":)" + std::to_string(kNow) + R"(,"count":60}}})");

  // Later runs on the same data folder: the count was kept, so the budget
  // is spent until the window that began at kNow ends.
  struct Later {
    std::int64_t clock_ms;
    std::string answer;
    std::size_t requests;
  };
  for (const Later& l : {Later{kNow, refused(60000), 0}, Later{kNow + 59'999, refused(1), 0},
                         Later{kNow + 60'000, admitted, 1}}) {
    SCOPED_TRACE(l.clock_ms - kNow);
    Outcome again = scrape(1, l.clock_ms);
    ASSERT_EQ(again.answers.size(), 1u) << again.out;
    EXPECT_EQ(again.answers[0], l.answer);
    EXPECT_EQ(again.requests.size(), l.requests);
  }
}

// A window past the signed millisecond range is kept at its end, said so,
// and the time left stays true rather than wrapping below zero.
TEST_F(ScrapeLimit, AWindowPastTheSignedRangeIsKeptAtItsEndWithALine) {
  Outcome o = scrape(2, kNow, {"--rate-limit", R"({"windowMs":18446744073709551615,"maxRequests":1})"});
  EXPECT_THAT(o.err, HasSubstr("BUNDLE_HOST_WARN --rate-limit windowMs 18446744073709551615 is past the longest window "
                               "of 9223372036854775807 ms; using that\n"));
  EXPECT_THAT(o.out, HasSubstr("BUNDLE_HOST_RATE_LIMIT max_requests=1 window_ms=9223372036854775807 psl="));
  ASSERT_EQ(o.answers.size(), 2u) << o.out;
  EXPECT_EQ(o.answers[0], R"({"ok":true,"value":"page"})");
  EXPECT_THAT(o.answers[1], HasSubstr("limit=1/9223372036854775807ms retry_after_ms=9223372036854775807 "));
}

}  // namespace
