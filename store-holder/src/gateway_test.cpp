/*
 * Pins the helpers beneath the gateway transfers: how a unit's URL is built, how an origin is
 * derived and compared, how a numeric header is read, how a byte rate is paced and how a file is
 * streamed up to a limit. The pure functions go through tables of input and result. The pacer
 * cases use a manual clock and record the waits, so no real time passes. The reader cases stream
 * one small file while the test looks at a shared progress counter or flips a cancel flag between
 * calls.
 */
#include "quelvo/store_holder/gateway.h"

#include <fcntl.h>

#include <atomic>

#include "gateway_test_support.h"

namespace quelvo::store_holder {
namespace {

using gateway_testing::SleepLog;
using ::testing::ElementsAre;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// ---------- URLs and origins ----------

TEST(UnitUrl, FormsOfSourceUrl) {
  const std::string c = "bafkreiexample";
  // The unit path is added unless the URL already ends in it, and a query stays behind the id. A
  // URL that already names the unit is left alone, and a `{cid}` mark is replaced wherever it
  // stands, even in the query.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://gw.example", "https://gw.example/i/units/" + c},
      {"https://gw.example/i/units/", "https://gw.example/i/units/" + c},
      {"https://gw.example/i/units?x=1", "https://gw.example/i/units/" + c + "?x=1"},
      {"https://gw.example/i/units/" + c + "/?x=1", "https://gw.example/i/units/" + c + "/?x=1"},
      {"https://gw.example/a/{cid}/raw?{cid}", "https://gw.example/a/" + c + "/raw?" + c},
      {"https://gw.example/base/", "https://gw.example/base/i/units/" + c},
  };
  for (const auto& k : cases) EXPECT_EQ(unit_url(k.url, "/i/units/", c), k.want) << k.url;
}

TEST(GatewayOrigin, AcceptedAndRefusedUrls) {
  // Host case and the scheme's default port (443 for https, 80 for http) are dropped, so equal
  // origins are equal as text. Plain http passes in the loopback rows and is refused for a named
  // host.
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://GW.Example:443/i/units", "https://gw.example"},
      {"https://gw.example:8443/x", "https://gw.example:8443"},
      {"http://[::1]:80/x", "http://[::1]"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"https://user@gw.example/", std::nullopt},
      {"gw.example/i/units", std::nullopt},
      {"http://gw.example/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"HTTPS://gw.example/", std::nullopt},
      {"https:///path", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(gateway_origin(k.url), k.want) << k.url;
}

TEST(GatewayAllowed, MatchesByOrigin) {
  // The entry that is no URL comes first, so the match below also shows that a bad entry is passed
  // over instead of ending the search.
  const std::vector<std::string> allowed = {"not a url", "https://GW.example:443/"};
  EXPECT_TRUE(gateway_allowed("https://gw.example/i/units/x", allowed));
  EXPECT_FALSE(gateway_allowed("https://gw.example:444/", allowed));
  EXPECT_FALSE(gateway_allowed("https://other.example/", allowed));
  EXPECT_FALSE(gateway_allowed("https://gw.example/", std::vector<std::string>{}));
}

TEST(ParseHeaderU64, Forms) {
  EXPECT_EQ(parse_header_u64(" +100 "), 100u);
  EXPECT_EQ(parse_header_u64("18446744073709551615"), UINT64_MAX);
  // The long number is UINT64_MAX + 1: overflow has to give nullopt, not wrap to 0.
  for (std::string_view bad : {"", "+", "-", "-1", "12a", "18446744073709551616", "+-1"}) {
    EXPECT_EQ(parse_header_u64(bad), std::nullopt) << bad;
  }
}

// ---------- Pacer ----------

TEST(Pacer, SleepsForTheRestOfTheSecondOnceTheBudgetIsSpent) {
  ManualClock clock;
  SleepLog sleeps;
  Pacer pacer(1000, sleeps.fn(), clock);
  // 600 of the 1000 bytes fit the budget. The next 400 use it up 200 ms into the window, so the
  // wait is 1000 - 200 = 800 ms.
  clock.advance(200ms);
  pacer.pace(600);
  EXPECT_TRUE(sleeps.waits.empty());
  pacer.pace(400);
  EXPECT_THAT(sleeps.waits, ElementsAre(800ms));
  // A new window began: a window that took longer than a second costs nothing.
  clock.advance(1500ms);
  pacer.pace(1000);
  EXPECT_EQ(sleeps.waits.size(), 1u);
}

TEST(Pacer, InactiveWithoutARate) {
  ManualClock clock;
  SleepLog sleeps;
  Pacer none(std::nullopt, sleeps.fn(), clock);
  Pacer zero(0, sleeps.fn(), clock);
  // A rate of zero means no limit, the same as no rate, and not a full stop.
  none.pace(1u << 30);
  zero.pace(1u << 30);
  EXPECT_TRUE(sleeps.waits.empty());
}

// ---------- TransferReader ----------

class ReaderTest : public ::testing::Test {
 protected:
  TransferReader reader(std::uint64_t remaining, std::uint64_t skip = 0) {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ::lseek(fd, static_cast<off_t>(skip), SEEK_SET);
    // The lambda reads `cancel_` at each call, so a test can flip it after the reader was made.
    return TransferReader(fd, remaining, progress_, pacer_, [this] { return cancel_; });
  }
  void SetUp() override { testing::write_file(file_, "hello, world"); }

  TempDir dir_;
  fsys::path file_ = dir_.path() / "unit";
  std::atomic<std::uint64_t> progress_{0};
  SleepLog sleeps_;
  // Declared after `sleeps_`, because the sleep function made here points at that log.
  Pacer pacer_{std::nullopt, sleeps_.fn()};
  bool cancel_ = false;
};

TEST_F(ReaderTest, StopsAtRemainingAndCountsProgress) {
  // Skipping "hello, " (7 bytes) leaves exactly the 5 bytes of "world".
  auto r = reader(5, 7);
  std::string out;
  ASSERT_EQ(r.read_to_end(out), 5u);
  EXPECT_EQ(out, "world");
  EXPECT_EQ(progress_.load(), 5u);
  char buf[4];
  EXPECT_EQ(r.read(buf), 0u);
}

TEST_F(ReaderTest, ReadForms) {
  auto r = reader(12);
  char five[5];
  ASSERT_TRUE(r.read_exact(five).has_value());
  EXPECT_EQ(std::string_view(five, 5), "hello");
  char b[3];
  // The empty first span must not end the read with 0 bytes; the second one is still filled.
  std::span<char> bufs[] = {std::span<char>{}, std::span(b)};
  EXPECT_EQ(r.read_vectored(bufs), 3u);
  EXPECT_EQ(std::string_view(b, 3), ", w");
  std::string rest;
  EXPECT_EQ(r.read_to_string(rest), 4u);
  EXPECT_EQ(rest, "orld");
  char more[8];
  // The limit of 3 is below the 8 bytes asked for, so the exact read fails although the file holds
  // 12.
  auto short_read = reader(3).read_exact(more);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().message, "failed to fill whole buffer");
}

TEST_F(ReaderTest, CancelledReadFailsWithAnulowano) {
  auto r = reader(12);
  cancel_ = true;
  std::string out;
  auto got = r.read_to_end(out);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "anulowano");
  EXPECT_EQ(progress_.load(), 0u);
}

TEST_F(ReaderTest, ReadToStringRefusesInvalidUtf8) {
  // The byte 0xff occurs in no valid UTF-8 text. The valid "ok" before it must not reach `out`
  // either.
  testing::write_file(file_, "ok\xff");
  std::string out = "kept";
  auto r = reader(3);
  EXPECT_FALSE(r.read_to_string(out).has_value());
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace quelvo::store_holder
