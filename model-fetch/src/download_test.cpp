#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "quelvo/base/log.h"
#include "quelvo/model_fetch/model_fetch.h"
#include "quelvo/testing/model_hub.h"
#include "quelvo/testing/model_manifest.h"
#include "quelvo/testing/small_tmpfs.h"

namespace quelvo::model_fetch {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using K = ModelFetchError::Kind;

const char kRev[] = "0123456789abcdef0123456789abcdef01234567";
const char kRepo[] = "quelvo-test/tiny";

// Every wait is recorded and passes at once (the manual clock moves itself).
class RecordingClock final : public Clock {
 public:
  WallTime now() const override { return inner_.now(); }
  MonoTime monotonic() const override { return inner_.monotonic(); }
  // Recorded before it is passed on, so a test sees the requested length. This path is taken when
  // the downloader has no wake signal, the one below when it has.
  void sleep_for(Duration d) override {
    record(d);
    inner_.sleep_for(d);
  }
  bool wait(Signal& s, Duration d) override {
    record(d);
    return inner_.wait(s, d);
  }
  // Returns a copy made under the lock, so the caller can compare it freely.
  std::vector<std::chrono::seconds> waits() const {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  // Cuts to whole seconds, which lets tests compare against plain lists such as 2s, 4s.
  void record(Duration d) {
    std::lock_guard l(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
  }
  ManualClock inner_;
  mutable std::mutex mu_;
  std::vector<std::chrono::seconds> waits_;
};

// Byte i is (31 * i + 7) mod 251, so the text begins 7, 38, 69 and i = 8 gives 255 mod 251 = 4.
// The pattern repeats after 251 bytes, which matches no power-of-two block, so a block written at
// the wrong offset shows up in the comparison.
std::string content_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 251);
  return s;
}

// A file that cannot be opened reads as an empty string, so comparing with the content also fails
// for a missing file.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Downloads : public ::testing::Test {
 public:
  void SetUp() override {
    auto hub = testing::ModelHub::start();
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
    // The process id and test name keep test programs running side by side out of each other's
    // folders.
    dir_ = stdfs::temp_directory_path() / ("models-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    content_ = content_of(300'000);
    hub_->add_file(kRepo, kRev, "tiny.gguf", content_);
    // Length and digest come from the content itself, so a test that wants a mismatch changes
    // entry_ afterwards.
    entry_ = ModelEntry{"tiny", kRepo, kRev, "tiny.gguf", testing::sha256_hex(content_), content_.size(), {}};
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  ModelDownloader downloader() {
    ModelHubClient hub = model_http_client(hub_->endpoint() + "///");
    EXPECT_EQ(hub.agent.options().rate_floor, http::kDownloadRateFloor);
    // The same agent with the floor's window at a second, so a trickle ends in seconds.
    http::ClientOptions o = hub.agent.options();
    o.rate_floor = {1000, 1s};
    hub.agent = http::Client(o);
    ModelDownloader d = model_downloader_new(std::move(hub), dir_);
    d.clock = clock_.get();
    d.wake = wake_;
    return d;
  }
  Result<stdfs::path, ModelFetchError> run() {
    return model_download(downloader(), entry_, [this](std::uint64_t a, std::uint64_t b) {
      progress_.emplace_back(a, b);
    }, [this] { return cancel_.load(); });
  }
  std::string dl_path() const { return testing::ModelHub::download_path(kRepo, kRev, "tiny.gguf"); }
  void write_partial(std::string_view bytes) {
    auto p = model_partial_path(dir_, entry_);
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  Reply redirect_to(const std::string& location) {
    Reply r{302};
    r.headers.push_back({"Location", location});
    return r;
  }

  std::unique_ptr<testing::ModelHub> hub_;
  stdfs::path dir_;
  std::string content_;
  ModelEntry entry_;
  std::unique_ptr<RecordingClock> clock_ = std::make_unique<RecordingClock>();
  std::shared_ptr<Signal> wake_ = std::make_shared<Signal>();
  // Atomic because the cancel test sets it from a second thread while the download reads it.
  std::atomic<bool> cancel_{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(Downloads, FreshDownloadInstallsAndReportsProgress) {
  auto p = run();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, dir_ / "tiny" / kRev / "tiny.gguf");
  EXPECT_EQ(read_all(*p), content_);
  EXPECT_FALSE(stdfs::exists(dir_ / ".incoming" / "tiny"));
  // At least three reports: 0 before the request, one or more while bytes arrive, and the full
  // size after the install.
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_EQ(progress_.front(), std::make_pair(std::uint64_t{0}, entry_.size_bytes));
  EXPECT_EQ(progress_.back(), std::make_pair(entry_.size_bytes, entry_.size_bytes));
  EXPECT_TRUE(clock_->waits().empty());
  // The trailing slashes of the base are gone from the resolve address.
  ASSERT_EQ(hub_->resolve_hits().size(), 1u);
  EXPECT_EQ(hub_->resolve_hits()[0].path, std::string("/") + kRepo + "/resolve/" + kRev + "/tiny.gguf");
  // With nothing present the request carries no Range header.
  EXPECT_FALSE(hub_->download_hits()[0].range);

  // Installed: answered at once, no request, a set cancel ignored.
  progress_.clear();
  cancel_ = true;
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{entry_.size_bytes, entry_.size_bytes}}));
  EXPECT_EQ(hub_->resolve_hits().size(), 1u);
}

TEST_F(Downloads, PartialResumesWithRangeAndTheDigestCoversBothRuns) {
  // Two fifths of 300000 is 120000, so the run must report 120000 first and ask for
  // "bytes=120000-".
  const std::size_t forty = content_.size() * 2 / 5;
  write_partial(std::string_view(content_).substr(0, forty));
  entry_.sha256 = testing::sha256_hex(content_);
  // The manifest's digest may be in capitals since the downloader lowers it before comparing.
  for (char& c : entry_.sha256) c = static_cast<char>(std::toupper(c));  // capitals match too
  auto p = run();
  ASSERT_TRUE(p) << p.error().text();
  // Success also shows that the planted bytes were hashed: a digest over the second part alone
  // would not match.
  EXPECT_EQ(read_all(*p), content_);
  EXPECT_EQ(progress_.front().first, forty);
  ASSERT_EQ(hub_->download_hits().size(), 1u);
  EXPECT_EQ(hub_->download_hits()[0].range, "bytes=" + std::to_string(forty) + "-");
}

TEST_F(Downloads, CompletePartialIsInstalledWithoutARequestAndAnOverlongOneStartsOver) {
  // The partial already has the full length, so the loop ends before its first resolve and only
  // the digest check and install remain.
  write_partial(content_);
  ASSERT_TRUE(run());
  EXPECT_TRUE(hub_->resolve_hits().empty());

  // Without this the next run would find the installed file and return before looking at the
  // partial.
  stdfs::remove_all(dir_ / "tiny");
  // 300005 bytes against 300000 cannot be a beginning of the file, so it is emptied and the whole
  // file requested without a Range.
  write_partial(content_ + "extra");
  ASSERT_TRUE(run());
  ASSERT_EQ(hub_->download_hits().size(), 1u);
  EXPECT_FALSE(hub_->download_hits()[0].range);
}

TEST_F(Downloads, ServerIgnoringRangeEmptiesThePartialAndRetriesAtOnce) {
  write_partial(std::string_view(content_).substr(0, 1000));
  // A 200 in answer to a request from byte 1000 means the Range was ignored.
  Reply whole{200};
  whole.body = content_;
  hub_->enqueue_download(whole);
  auto p = run();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(read_all(*p), content_);
  auto hits = hub_->download_hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].range, "bytes=1000-");
  EXPECT_FALSE(hits[1].range);
  // This restart bypasses the retry step, so no wait is recorded.
  EXPECT_TRUE(clock_->waits().empty());
}

TEST_F(Downloads, RetriedFailuresWaitAsTheirKindAsks) {
  struct Case {
    const char* name;
    std::function<void(testing::ModelHub&, Downloads&)> script;
    std::vector<std::chrono::seconds> waits;
  };
  const std::vector<Case> cases = {
      {"oversized body", [](testing::ModelHub& h, Downloads& t) {
         Reply r{200};
         r.body = t.content_ + "x";
         h.enqueue_download(r);
       }, {2s}},
      {"302 without location", [](testing::ModelHub& h, Downloads&) { h.enqueue_resolve(Reply{302}); }, {2s}},
      {"429 with t=17", [](testing::ModelHub& h, Downloads&) {
         Reply r{429};
         r.headers.push_back({"ratelimit", "\"api\";r=0;t=17"});
         h.enqueue_resolve(r);
       }, {18s}},
      {"429 without the header", [](testing::ModelHub& h, Downloads&) { h.enqueue_resolve(Reply{429}); }, {301s}},
      {"503 then 408", [](testing::ModelHub& h, Downloads&) {
         h.enqueue_resolve(Reply{503});
         h.enqueue_resolve(Reply{408});
       }, {2s, 4s}},
      {"a redirect from the download address", [](testing::ModelHub& h, Downloads& t) {
         h.enqueue_download(t.redirect_to(h.download_url(kRepo, kRev, "tiny.gguf")));
       }, {2s}},
      {"403 from the download address re-resolves at once", [](testing::ModelHub& h, Downloads&) {
         h.enqueue_download(Reply{403});
       }, {}},
      {"a download that trickles a byte every half second", [](testing::ModelHub& h, Downloads& t) {
         Reply r{200};
         r.body = t.content_;
         r.piece_size = 1;
         r.delay_between_pieces = 500ms;
         h.enqueue_download(r);
       }, {2s}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.script(*hub_, *this);
    auto p = run();
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_EQ(read_all(*p), content_) << c.name;
    EXPECT_EQ(clock_->waits(), c.waits) << c.name;
    TearDown();
    clock_ = std::make_unique<RecordingClock>();
  }
}

TEST_F(Downloads, FinalFailuresAndTheirTexts) {
  struct Case {
    const char* name;
    Reply resolve;
    K kind;
    std::string text;
  };
  Reply gated{401};
  gated.headers.push_back({"x-error-code", "GatedRepo"});
  Reply other_code{401};
  other_code.headers.push_back({"x-error-code", "RepoNotFound"});
  Reply linked{302};
  // Nothing is expected to answer at this address. The linked size of 12 against 300000 ends the
  // run before it would be fetched.
  linked.headers.push_back({"Location", "http://127.0.0.1:1/x"});
  linked.headers.push_back({"x-linked-size", "12"});
  const std::string where = std::string(kRepo) + "@" + kRev + "/tiny.gguf";
  const std::vector<Case> cases = {
      {"gated", gated, K::repository_gated, "repository is gated: quelvo-test/tiny"},
      {"401 with another code", other_code, K::repository_gone,
       "repository gone or private: quelvo-test/tiny (401, no x-error-code)"},
      {"401 without a code", Reply{401}, K::repository_gone,
       "repository gone or private: quelvo-test/tiny (401, no x-error-code)"},
      {"404", Reply{404}, K::file_not_found, "file not found at pinned revision: " + where},
      {"x-linked-size mismatch", linked, K::manifest,
       "manifest: " + where + " is 12 bytes upstream but the signed manifest says 300000"},
  };
  // The cases share one hub. That works because a final failure uses exactly one queued reply; a
  // retry would fall through to the real file and succeed.
  for (const Case& c : cases) {
    hub_->enqueue_resolve(c.resolve);
    auto p = run();
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().kind, c.kind) << c.name;
    EXPECT_EQ(p.error().text(), c.text) << c.name;
    EXPECT_FALSE(p.error().retryable()) << c.name;
  }
  EXPECT_TRUE(hub_->download_hits().empty());
  // Together with the empty download list this shows that none of these kinds went through a wait.
  EXPECT_TRUE(clock_->waits().empty());
}

TEST_F(Downloads, EightForbiddenAnswersEndWithoutAWait) {
  // Each 403 is retried with no wait but still counted, so the eighth reaches the limit and its
  // error is returned.
  for (int i = 0; i < 8; ++i) hub_->enqueue_resolve(Reply{403});
  auto p = run();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "signature_expired");
  EXPECT_EQ(p.error().text(), "signed CDN URL expired (403) \u2014 re-resolve required");
  EXPECT_EQ(hub_->resolve_hits().size(), 8u);
  EXPECT_TRUE(clock_->waits().empty());
}

TEST_F(Downloads, AttemptThatWritesBytesResetsCounterAndBackoff) {
  // Five failures bring the count to 5 and the waits to 2, 4, 8, 16 and 32 s.
  for (int i = 0; i < 5; ++i) hub_->enqueue_resolve(Reply{503});
  // Replies leave the queue in order, so the sixth resolve needs a good answer of its own to reach
  // the download before the next 503.
  hub_->enqueue_resolve(redirect_to(hub_->download_url(kRepo, kRev, "tiny.gguf")));
  hub_->enqueue_resolve(Reply{503});
  Reply cut{200};
  cut.body = content_;
  // The stream breaks after 100000 bytes. Those bytes reset the count and backoff, so the
  // following 503 waits 2 s rather than 60, and the last request starts at byte 100000.
  cut.cut_after = 100'000;
  hub_->enqueue_download(cut);
  auto p = run();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(read_all(*p), content_);
  EXPECT_EQ(clock_->waits(), (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 2s}));
  EXPECT_EQ(hub_->download_hits().back().range, "bytes=100000-");
}

// Each attempt of a host that only trickles ends below the rate floor; the
// bytes it brought stay, but no such attempt renews the budget.
TEST_F(Downloads, AHostThatOnlyTricklesRunsOutOfAttemptsWithTheReason) {
  hub_->set_hook([this](const testing::HubHit& hit, bool resolve_port) -> std::optional<Reply> {
    if (resolve_port) return std::nullopt;
    const std::size_t from = hit.range ? std::stoul(hit.range->substr(6)) : 0;  // "bytes=N-"
    Reply r{hit.range ? 206 : 200};
    r.body = content_.substr(from);
    if (hit.range)
      r.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", from, content_.size() - 1, content_.size())});
    r.piece_size = 1;
    r.delay_between_pieces = 400ms;
    return r;
  });
  ModelDownloader d = downloader();
  d.max_attempts = 2;
  auto p = model_download(d, entry_, [](std::uint64_t, std::uint64_t) {}, [] { return false; });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, K::transient);
  EXPECT_EQ(p.error().text(), "transient network failure: read: fewer than 1000 bytes a second moved over 1 s");
  EXPECT_EQ(clock_->waits(), (std::vector<std::chrono::seconds>{2s}));
  EXPECT_GT(stdfs::file_size(model_partial_path(dir_, entry_)), 0u) << "what arrived is kept for the next run";
}

TEST_F(Downloads, AttemptsRunOutAfterEightWithTheCappedBackoff) {
  for (int i = 0; i < 8; ++i) hub_->enqueue_resolve(Reply{500});
  auto p = run();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "transient network failure: HTTP 500");
  // Eight failures give seven waits. The sixth would be 64 s and is held at the cap of 60.
  EXPECT_EQ(clock_->waits(), (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST_F(Downloads, HashMismatchDeletesThePartial) {
  // A well-formed digest that does not belong to the content.
  entry_.sha256 = std::string(64, 'a');
  auto p = run();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, K::hash_mismatch);
  EXPECT_EQ(p.error().text(), "sha256 mismatch: manifest said " + std::string(64, 'a') + ", bytes hashed to " +
                                  testing::sha256_hex(content_));
  EXPECT_FALSE(stdfs::exists(model_partial_path(dir_, entry_)));
  // One download only: a mismatch is final and is not fetched again in the same run.
  EXPECT_EQ(hub_->download_hits().size(), 1u);
}

TEST_F(Downloads, RelativeLocationAndRepoWithASpace) {
  hub_->add_file("quelvo test/tiny x", kRev, "tiny.gguf", content_);
  entry_.repo = "quelvo test/tiny x";
  // The resolve path has four folders above the file name, and the five steps up stop at the root,
  // as URL resolution requires. The result is /dl/ and the rest, with the space kept intact
  // through encoding and decoding.
  hub_->enqueue_resolve(redirect_to("../../../../../dl/quelvo test/tiny x/" + std::string(kRev) + "/tiny.gguf"));
  auto p = run();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(read_all(*p), content_);
  auto hits = hub_->resolve_hits();
  ASSERT_EQ(hits.size(), 2u);  // the resolve, then the download on the same port
  EXPECT_EQ(hits[1].path, "/dl/quelvo test/tiny x/" + std::string(kRev) + "/tiny.gguf");
  EXPECT_TRUE(hub_->download_hits().empty());
}

TEST_F(Downloads, InstallingRemovesOtherRevisionsAndPartialsButNotPlainFiles) {
  stdfs::create_directories(dir_ / "tiny" / "old-revision");
  std::ofstream(dir_ / "tiny" / "old-revision" / "tiny.gguf") << "old";
  std::ofstream(dir_ / "tiny" / "notes.txt") << "keep";
  // Lies beside the models folder, not in it, so that following the link during cleanup would
  // destroy something outside.
  stdfs::path elsewhere = dir_.string() + "-elsewhere";
  stdfs::create_directories(elsewhere);
  std::ofstream(elsewhere / "big") << "keep";
  stdfs::create_directory_symlink(elsewhere, dir_ / "tiny" / "linked");
  stdfs::create_directories(dir_ / ".incoming" / "tiny" / "old-revision");
  ASSERT_TRUE(run());
  EXPECT_FALSE(stdfs::exists(dir_ / "tiny" / "old-revision"));
  EXPECT_TRUE(stdfs::exists(dir_ / "tiny" / "notes.txt"));
  // The cleanup judges the link itself and not its target, so the file behind it stays.
  EXPECT_TRUE(stdfs::exists(elsewhere / "big"));
  EXPECT_FALSE(stdfs::exists(dir_ / ".incoming" / "tiny"));
  // TearDown removes only dir_, so this folder has to be cleared here.
  stdfs::remove_all(elsewhere);
}

TEST_F(Downloads, CancelEndsAWaitAtOnceAndKeepsThePartial) {
  write_partial(std::string_view(content_).substr(0, 500));
  hub_->enqueue_resolve(Reply{429});  // a 301 s wait
  // The recording clock would let the 301 s pass at once; a real one is needed to show that the
  // cancel cuts the wait short.
  SystemClock real;
  ModelDownloader d = downloader();
  d.clock = &real;
  std::thread canceller([&] {
    while (hub_->resolve_hits().empty()) std::this_thread::sleep_for(5ms);
    // The flag is set before the signal. A wait woken first would see no cancel and go back to
    // waiting.
    cancel_ = true;
    wake_->notify();
  });
  auto p = model_download(d, entry_, {}, [this] { return cancel_.load(); });
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "cancelled");
  // Cancelling leaves the 500 bytes in place for a later run to resume from.
  EXPECT_EQ(read_all(model_partial_path(dir_, entry_)).size(), 500u);
}

TEST(HubStatuses, ResolveAndFetchByStatus) {
  auto hub = testing::ModelHub::start();
  ASSERT_TRUE(hub);
  auto client = model_http_client((*hub)->endpoint());
  struct Case {
    int status;
    const char* code;
    std::string text;
  };
  const std::string resolve_addr = (*hub)->endpoint() + "/o/n/resolve/" + kRev + "/f";
  // These call hub_resolve once without the retry loop, so each queued status gives exactly one
  // error to check.
  const std::vector<Case> resolve_cases = {
      {204, "unexpected_status", "unexpected status 204 from " + resolve_addr},
      {304, "transient", "transient network failure: 304 from " + resolve_addr + " without Location"},
      {418, "unexpected_status", std::string("unexpected status 418 from o/n@") + kRev + "/f"},
      {502, "transient", "transient network failure: HTTP 502"},
      {408, "transient", "transient network failure: HTTP 408"},
  };
  for (const Case& c : resolve_cases) {
    (*hub)->enqueue_resolve(Reply{c.status});
    auto r = hub_resolve(client, "o/n", kRev, "f");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().code(), c.code) << c.status;
    EXPECT_EQ(r.error().text(), c.text) << c.status;
  }
  // A direct 200: the resolve address is the file's, its size from the header.
  Reply direct{200};
  // The header's value, read as 42 despite the plus sign, is what is reported, not the 1000 bytes
  // of the body.
  direct.headers.push_back({"x-linked-size", "+42"});
  direct.body = std::string(1000, 'x');
  (*hub)->enqueue_resolve(direct);
  auto r = hub_resolve(client, "o/n", kRev, "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, resolve_addr);
  EXPECT_EQ(r->upstream_size, 42u);

  const std::string url = (*hub)->download_url("o/n", kRev, "f");
  const std::vector<std::pair<int, std::string>> fetch_cases = {
      {403, "signed CDN URL expired (403) \u2014 re-resolve required"},
      {500, "transient network failure: HTTP 500 from CDN"},
      {404, "unexpected status 404 from cdn"},
      {307, "unexpected status 307 from cdn"},
      {200, "server ignored Range (200, not 206) \u2014 restarting from zero"},
  };
  for (const auto& [status, text] : fetch_cases) {
    (*hub)->enqueue_download(Reply{status});
    // Asks from byte 10, which is why a 200 counts as an ignored Range here; on a fresh download,
    // from byte 0, a 200 is accepted.
    auto s = hub_fetch_range(client, url, 10);
    ASSERT_FALSE(s) << status;
    EXPECT_EQ(s.error().text(), text) << status;
  }
}

TEST(RateLimit, ResetSeconds) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t want;
  };
  // A value that parses gives one second more, so 17 becomes 18. A missing or unreadable one gives
  // 301, including "t = 5" with a space before the equals sign. The largest 64-bit number stays as
  // it is instead of wrapping to 0, and one above it no longer parses.
  const Case cases[] = {
      {std::nullopt, 301},
      {"\"api\";r=0;t=17", 18},
      {" t= 5 ", 6},
      {"t = 5", 301},
      {"t=+9", 10},
      {"r=0;t=abc", 301},
      {"r=0", 301},
      {"t=18446744073709551615", 18446744073709551615ull},
      {"t=18446744073709551616", 301},
  };
  for (const Case& c : cases) EXPECT_EQ(ratelimit_reset_secs(c.header), c.want) << (c.header ? *c.header : "none");
}

TEST(RateLimit, AHugeWaitIsClampedNotWrapped) {
  RecordingClock clock;
  ModelDownloader d = model_downloader_new(model_http_client("http://127.0.0.1:1"), "/nonexistent");
  d.clock = &clock;
  std::uint32_t attempt = 0;
  auto backoff = d.initial_backoff;
  // The wait is capped twice: first to what fits in milliseconds, then to what the clock's
  // duration holds.
  ASSERT_TRUE(download_retry_step(d, ModelFetchError::rate_limited(18446744073709551615ull), attempt, backoff));
  ASSERT_EQ(clock.waits().size(), 1u);
  // A wrapped value would come out negative or small; the bound of a billion seconds, over 31
  // years, tells it apart from a clamped one.
  EXPECT_GT(clock.waits()[0], std::chrono::seconds(1'000'000'000));
}

TEST(HubEndpoint, MirrorOrBuiltIn) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string base;   // empty: the built-in hub
    const char* logged;
  };
  // The built-in address is taken from the client itself, so the table need not repeat it.
  const std::string builtin = model_hub_client_new().base;
  const Case cases[] = {
      {nullptr, "", nullptr},
      {"https://mirror.example//", "https://mirror.example", "model weights: using mirror https://mirror.example"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", "model weights: using mirror http://127.0.0.1:9"},
      {"HTTPS://mirror.example", "",
       "QUELVO_MODEL_ENDPOINT=HTTPS://mirror.example is not an http(s) URL; falling back to the Hub"},
      {"ftp://x", "", "QUELVO_MODEL_ENDPOINT=ftp://x is not an http(s) URL; falling back to the Hub"},
      {"   ", "", nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a line logged by an earlier one is not counted.
    log::Capture capture;
    if (c.value) {
      ::setenv("QUELVO_MODEL_ENDPOINT", c.value, 1);
    } else {
      ::unsetenv("QUELVO_MODEL_ENDPOINT");
    }
    auto client = model_hub_endpoint();
    EXPECT_EQ(client.base, c.base.empty() ? builtin : c.base) << (c.value ? c.value : "unset");
    auto lines = capture.messages("quelvo_app_ui_lib::commands::model_weights");
    if (c.logged) {
      // Compares the whole list: exactly one line, whether the mirror is used or refused.
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    } else {
      // An unset or blank variable falls back to the built-in hub without a message.
      EXPECT_TRUE(lines.empty());
    }
  }
  ::unsetenv("QUELVO_MODEL_ENDPOINT");
  EXPECT_TRUE(builtin.starts_with("https://"));
}

}  // namespace
}  // namespace quelvo::model_fetch

namespace quelvo::model_fetch {
namespace {

// A models folder on a small disk: a file that cannot fit is refused before
// the hub is asked; a disk that fills during the download stops it at once,
// without a retry, and both say the disk is full.
TEST_F(Downloads, AFullDiskStopsTheDownloadAndSaysSo) {
  struct Case {
    const char* name;
    std::uint64_t disk_bytes;
    bool fill_during;
    std::size_t downloads;
  };
  // 256 KiB is 262144 bytes, less than the 300000 needed, so the room check refuses before any
  // request. 1 MiB passes that check and is filled only once the download runs, which allows one
  // request.
  for (const Case& c : {Case{"too big for the disk", 256 * 1024, false, 0}, Case{"filled meanwhile", 1024 * 1024, true, 1}}) {
    SCOPED_TRACE(c.name);
    testing::SmallTmpfs disk(c.disk_bytes);
    // Where such a disk cannot be set up the test is skipped rather than failed.
    if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
    auto hub = testing::ModelHub::start();
    ASSERT_TRUE(hub) << hub.error();
    (*hub)->add_file(kRepo, kRev, "tiny.gguf", content_);
    ModelDownloader d = model_downloader_new(model_http_client((*hub)->endpoint()), disk.path() / "models");
    auto clock = std::make_unique<RecordingClock>();
    d.clock = clock.get();
    bool filled = false;
    auto r = model_download(d, entry_, [&](std::uint64_t present, std::uint64_t) {
      // The first report comes with 0 bytes, before the request. Waiting for a later one puts the
      // shortage in the middle of the stream, past the room check.
      if (c.fill_during && present > 0 && !filled) {
        filled = true;
        disk.fill();
      }
    }, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::io);
    EXPECT_NE(r.error().text().find("the disk is full"), std::string::npos) << r.error().text();
    EXPECT_EQ((*hub)->download_hits().size(), c.downloads);
    EXPECT_TRUE(clock->waits().empty()) << "a full disk is no reason to wait and ask again";
    EXPECT_FALSE(model_file_installed(d.models_dir, entry_));
    std::printf("full disk (%s): %s; %zu download request(s), %zu wait(s)\n", c.name, r.error().text().c_str(),
                (*hub)->download_hits().size(), clock->waits().size());
  }
}

}  // namespace
}  // namespace quelvo::model_fetch
