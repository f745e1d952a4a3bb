/*
 * Checks the crawl rate limiter from the bottom up: how a URL becomes the domain key that requests
 * are counted under, how the counts are written as JSON and read back, and how a limiter decides
 * with them. The limiter tests share a fixture that gives a test its own folder, so a count passes
 * between limiters only through the state file there. Times are mostly passed to check() by hand,
 * which makes windows and remaining times exact. The admit() path, which takes no time and answers
 * with refusal text, is tested with a pinned clock where the text depends on the time.
 */
#include "quelvo/node_host/rate_limiter.h"

#include <gtest/gtest.h>

#include "quelvo/testing/crash_loop.h"

#include <fstream>
#include <limits>
#include <sstream>

namespace quelvo::node_host {
namespace {

namespace fs = std::filesystem;

// Runs the key lookup against a tiny list, so that the cases depend on the rules and not on real
// suffixes. With "s1.s2" listed, x.d.s1.s2 keeps one label more than the suffix and gives d.s1.s2.
// "*.w" makes b.w a suffix, so a.b.w is the key, while "!e.w" takes e.w out again and makes it a
// key itself. A host that no rule matches falls back to its last label: a.b.u gives u. Rules after
// the private marker do not count, so a.priv.s2 gives s2.
TEST(RegistrableDomain, SmallListTable) {
  const std::string list =
      "// comment\n"
      "s1.s2\n"
      "*.w\n"
      "!e.w\n"
      "\xE4\xB8\xAD\xE5\x9B\xBD\n"  // 中国, kept in its xn-- form
      "// ===BEGIN PRIVATE DOMAINS===\n"
      "priv.s2\n";
  struct Case {
    const char* url;
    const char* key;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://x.d.s1.s2/a", "d.s1.s2"},
           {"https://y.d.s1.s2", "d.s1.s2"},
           {"https://s1.s2", "s1.s2"},
           {"https://a.b.w", "a.b.w"},
           {"https://x.e.w", "e.w"},
           {"https://localhost:8080", "localhost"},
           {"https://a.b.u", "u"},
           {"https://X.D.S1.S2./", "d.s1.s2"},
           {"http://[::1]:80/", "::1"},
           {"http://10.0.0.1/", "10.0.0.1"},
           {"not a url", "?"},
           {"file:///etc/passwd", "?"},
           {"https://a.priv.s2", "s2"},
           {"https://b.\xE4\xB8\xAD\xE5\x9B\xBD/", "b.xn--fiqs8s"},
       }) {
    // Input without a usable host, such as plain text or a file URL, gets the key "?" instead of
    // an error. Case, a trailing dot and a port do not change the key, or one site could be
    // counted in several buckets.
    EXPECT_EQ(registrable_domain_with(c.url, list), c.key) << c.url;
  }
}

// co.uk has to be known as a suffix here: under uk alone, the first URL would give co.uk and put
// unrelated sites into one bucket.
TEST(RegistrableDomain, EmbeddedListKnowsCommonSuffixes) {
  EXPECT_EQ(registrable_domain("https://www.example.co.uk/x"), "example.co.uk");
  EXPECT_EQ(registrable_domain("https://a.b.example.com"), "example.com");
  EXPECT_NE(suffix_list_version(), "unknown");
}

TEST(RateState, ReadsOnlyTheStrictForm) {
  Buckets b{{"a.org", {5, 2}}, {"b.org", {-1, 0}}};
  // The comparison is on the exact text, so field order and the lack of spaces are part of the
  // form. A negative start is valid, a negative count is not, as the bad inputs below show.
  EXPECT_EQ(write_rate_state(b), R"({"buckets":{"a.org":{"start_ms":5,"count":2},"b.org":{"start_ms":-1,"count":0}}})");
  EXPECT_EQ(read_rate_state(write_rate_state(b)).value(), b);
  // A missing "buckets" member means no counts yet and is no error.
  EXPECT_TRUE(read_rate_state(R"({"other":1})").value().empty());
  // In turn: a missing count, a negative count, a domain given twice, a field given twice, text
  // after the object, and an object cut short. Duplicates are refused because the reader would
  // otherwise have to choose between two counts.
  for (std::string_view bad : {R"({"buckets":{"a":{"start_ms":1}}})", R"({"buckets":{"a":{"start_ms":1,"count":-1}}})",
                               R"({"buckets":{"a":{"start_ms":1,"count":1},"a":{"start_ms":1,"count":1}}})",
                               R"({"buckets":{"a":{"start_ms":1,"count":1,"count":2}}})", R"({"buckets":{}} x)", "{"}) {
    EXPECT_FALSE(read_rate_state(bad)) << bad;
  }
}

class Limiter : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quelvo-rate-XXXXXX";
    dir_ = fs::path(::mkdtemp(tmpl));
  }
  void TearDown() override {
    // Owner rights come back first, since remove_all cannot empty a folder that the test may not
    // write to.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  // Returns the state file as it stands on disk, or an empty string if it cannot be opened.
  std::string file() {
    std::ifstream in(dir_ / "crawl-rate-limit.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(Limiter, CountsPerDomainAndRefusesWithTheTimeLeft) {
  RateLimiter l(60000, 3, RateClock{}, dir_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.check("https://a.example.com/" + std::to_string(i), 1000 + i).kind, Admission::Kind::admitted);
  Admission refused = l.check("https://b.example.com/", 1500);
  EXPECT_EQ(refused.kind, Admission::Kind::limited);
  EXPECT_EQ(refused.domain, "example.com");
  // The window opened with the first request at 1000 and ends at 61000, so 59500 ms are left at
  // 1500.
  EXPECT_EQ(refused.retry_after_ms, 60000 + 1000 - 1500);
  // The refused request is not counted: the count stays at 3, and the start stays that of the
  // first request.
  EXPECT_EQ(file(), R"({"buckets":{"example.com":{"start_ms":1000,"count":3}}})");
  EXPECT_EQ(l.check("https://example.org/", 1500).kind, Admission::Kind::admitted);
  // 61000 is exactly start plus window, so the end of a window already belongs to the next one.
  EXPECT_EQ(l.check("https://example.com/", 61000).kind, Admission::Kind::admitted);  // a new window

  // A restarted host reads the persisted count.
  RateLimiter again(60000, 3, RateClock{}, dir_);
  // The request at 61000 was the first of this window. These two make three, and the fourth is
  // refused although this limiter itself admitted only two.
  EXPECT_EQ(again.check("https://example.com/", 61001).kind, Admission::Kind::admitted);
  EXPECT_EQ(again.check("https://example.com/", 61002).kind, Admission::Kind::admitted);
  EXPECT_EQ(again.check("https://example.com/", 61003).kind, Admission::Kind::limited);
}

TEST_F(Limiter, EdgePolicies) {
  // A maximum of 0 refuses even the first request.
  RateLimiter none(60000, 0, RateClock{}, dir_);
  EXPECT_EQ(none.check("https://example.com/", 5).kind, Admission::Kind::limited);
  // Clears whatever the first limiter may have stored, so that the file check below sees the
  // second one's work alone.
  fs::remove(dir_ / "crawl-rate-limit.json");
  RateLimiter zero_window(0, 1, RateClock{}, dir_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zero_window.check("https://example.com/", 5).kind, Admission::Kind::admitted);
  // A window of no length has ended as soon as it starts, so no bucket is kept, yet the file is
  // still written.
  EXPECT_EQ(file(), R"({"buckets":{}})");
}

// Windows up to the whole unsigned range: the time left is never negative,
// never past the longest window, and shrinks as the window runs.
TEST_F(Limiter, WindowsPastTheSignedRangeKeepATrueTimeLeft) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t window;
    std::int64_t start, now;
    std::int64_t retry_after;
  };
  // The window is cut to kMax before the elapsed time comes off. In the second row 2^64-1 minus
  // 500 would still be past kMax, but the expected value is kMax - 500. The last row starts below
  // zero: kMax - 10 minus -5 is kMax - 5 elapsed, which leaves 5.
  const Case cases[] = {
      {std::numeric_limits<std::uint64_t>::max(), 1000, 1000, kMax},
      {std::numeric_limits<std::uint64_t>::max(), 1000, 1500, kMax - 500},
      {static_cast<std::uint64_t>(kMax) + 1, 0, 7, kMax - 7},
      {static_cast<std::uint64_t>(kMax), -5, kMax - 10, 5},
  };
  for (const Case& c : cases) {
    // With a limit of 1, the count left by the previous case would refuse the first request of
    // this one.
    fs::remove(dir_ / "crawl-rate-limit.json");
    RateLimiter l(c.window, 1, RateClock{}, dir_);
    EXPECT_EQ(l.check("https://example.com/", c.start).kind, Admission::Kind::admitted);
    Admission refused = l.check("https://example.com/", c.now);
    EXPECT_EQ(refused.kind, Admission::Kind::limited) << c.window;
    EXPECT_EQ(refused.retry_after_ms, c.retry_after) << c.window << " " << c.now;
    EXPECT_NE(l.admit("https://example.com/")->find("/9223372036854775807ms "), std::string::npos);
  }
}

TEST_F(Limiter, RefusesWhenTheCountCannotBeKept) {
  RateLimiter no_dir(60000, 60, RateClock{}, std::nullopt);
  auto text = no_dir.admit("https://example.com/");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "QUELVO_RATE_LIMITER_UNAVAILABLE HOST_DATA_DIR is not set, so the counter cannot survive a restart "
            "\xE2\x80\x94 refusing rather than crawling without the only compliance mechanism ADR-0003 \xC2\xA7"
            "3 places on the device. This is a local policy refusal, not a network error: the request was never sent.");

  // The clock stands still at 42, so both calls fall on the same millisecond and the refusal
  // reports the full 60000 ms.
  RateLimiter pinned(60000, 1, RateClock{42}, dir_);
  // An empty result from admit() means admitted; text means refused.
  EXPECT_FALSE(pinned.admit("https://example.com/"));
  auto limited = pinned.admit("https://example.com/");
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->starts_with("QUELVO_RATE_LIMITED domain=example.com limit=1/60000ms retry_after_ms=60000 "))
      << *limited;
}

TEST_F(Limiter, AnAdmittedCountIsOnTheDiskWhenAnswered) {
  RateLimiter l(60000, 60, RateClock{}, dir_);
  ASSERT_EQ(l.check("https://example.com/", 10).kind, Admission::Kind::admitted);
  auto pages = testing::unsynced_pages(dir_ / "crawl-rate-limit.json");
  if (!pages) GTEST_SKIP() << "this kernel cannot tell what of a file is not yet flushed (cachestat)";
  EXPECT_EQ(*pages, 0u) << "the count sits only in the page cache: a power cut loses it";
}

TEST_F(Limiter, UnreadableStateStartsFresh) {
  // The temporary stream closes at the end of this statement, so the cut-off JSON is in the file
  // before the limiter is built.
  std::ofstream(dir_ / "crawl-rate-limit.json") << R"({"buckets":{"example.com":{"start_ms":1)";
  RateLimiter l(60000, 1, RateClock{}, dir_);
  EXPECT_EQ(l.check("https://example.com/", 10).kind, Admission::Kind::admitted);
  EXPECT_EQ(file(), R"({"buckets":{"example.com":{"start_ms":10,"count":1}}})");
}

}  // namespace
}  // namespace quelvo::node_host
