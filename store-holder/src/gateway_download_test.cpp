// The ranged, verified download against the stand-in gateway.

#include "gateway_test_support.h"

namespace quelvo::store_holder {
namespace {

using namespace gateway_testing;
using ::testing::ElementsAre;

class DownloadTest : public TransferFixture {};

TEST_F(DownloadTest, DownloadCommitsProvenUnit) {
  serve({.digest = "sha256=" + sha256_hex(bytes_)});
  auto got = download();
  ASSERT_TRUE(got.has_value()) << got.error().code();
  EXPECT_EQ(*got, bytes_.size());
  EXPECT_EQ(testing::read_all(target()), bytes_);
  EXPECT_FALSE(fsys::exists(part()));
  auto reqs = gw_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/i/units/" + cid_text());
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(reqs[0].header("Range"), std::nullopt);
}

TEST_F(DownloadTest, DownloadResumesAcrossCutBodiesWithoutWaiting) {
  serve();
  gw_->cut_downloads(300000, 2);
  auto got = download();
  ASSERT_TRUE(got.has_value()) << got.error().code();
  EXPECT_EQ(testing::read_all(target()), bytes_);
  EXPECT_THAT(ranges(), ElementsAre("", "bytes=300000-", "bytes=600000-"));
  EXPECT_TRUE(sleeps_.waits.empty());
}

TEST_F(DownloadTest, DownloadWithoutSizeEndsAtTheDeclaredLengthOrTheChunkedEnd) {
  for (bool chunked : {false, true}) {
    fsys::remove(target());
    serve({.chunked = chunked, .piece_size = 100000});
    auto got = download(request(std::nullopt));
    ASSERT_TRUE(got.has_value()) << got.error().code();
    EXPECT_EQ(*got, bytes_.size());
  }
}

TEST_F(DownloadTest, DownloadResumesFromAnEarlierPartFile) {
  serve();
  testing::write_file(part(), bytes_.substr(0, 500000));
  ASSERT_TRUE(download().has_value());
  EXPECT_THAT(ranges(), ElementsAre("bytes=500000-"));
  EXPECT_EQ(testing::read_all(target()), bytes_);
}

TEST_F(DownloadTest, CompletePartFileCommitsWithoutARequest) {
  serve();
  testing::write_file(part(), bytes_);
  ASSERT_EQ(download(), bytes_.size());
  EXPECT_TRUE(gw_->requests().empty());
  EXPECT_EQ(testing::read_all(target()), bytes_);
}

TEST_F(DownloadTest, PartFileLongerThanTheLimitStartsOver) {
  serve();
  testing::write_file(part(), bytes_ + "extra");
  ASSERT_TRUE(download().has_value());
  EXPECT_THAT(ranges(), ElementsAre(""));
  EXPECT_EQ(testing::read_all(target()), bytes_);
}

TEST_F(DownloadTest, IgnoredRangeEmptiesThePartFileAndStartsOver) {
  serve({.honour_range = false});
  testing::write_file(part(), bytes_.substr(0, 1000));
  ASSERT_TRUE(download().has_value());
  EXPECT_THAT(ranges(), ElementsAre("bytes=1000-", ""));
  EXPECT_TRUE(log_.has("download: brama zignorowała Range, zaczynam od zera"));
  EXPECT_TRUE(sleeps_.waits.empty());
  EXPECT_EQ(testing::read_all(target()), bytes_);
}

TEST_F(DownloadTest, RangeIgnoredOnceTheAttemptsAreUsedUp) {
  serve({.honour_range = false});
  settings_.max_attempts = 1;
  testing::write_file(part(), bytes_.substr(0, 1000));
  EXPECT_EQ(download(), fail(TransferError{TransferErrorKind::range_ignored}));
  EXPECT_EQ(fsys::file_size(part()), 0u);
}

TEST_F(DownloadTest, RedirectIsAFailedAttemptAndNeverFollowed) {
  serve();
  testing::write_file(part(), bytes_.substr(0, 1000));
  gw_->enqueue(Reply{.status = 302, .headers = {{"Location", gw_->base_url() + "/elsewhere"}}, .body = "moved"});
  ASSERT_TRUE(download().has_value());
  EXPECT_THAT(ranges(), ElementsAre("bytes=1000-", "bytes=1000-"));
  EXPECT_THAT(sleeps_.waits, ElementsAre(2s));
  EXPECT_EQ(testing::read_all(target()), bytes_);
}

TEST_F(DownloadTest, ProofFailuresRemoveThePartFile) {
  struct Case {
    std::string name;
    GatewayUnit unit;
    TransferErrorKind want;
    bool resumed = true;  // starts from a part file
  } cases[] = {
      {"wrong etag", {.etag = "\"bafkother\""}, TransferErrorKind::cid_mismatch},
      {"other bytes", {.bytes = pattern(5000, 9), .send_etag = false}, TransferErrorKind::cid_mismatch, false},
      {"wrong digest", {.digest = "sha256=" + std::string(64, '0')}, TransferErrorKind::digest_mismatch},
      {"declared length over the limit", {}, TransferErrorKind::oversized},
      {"chunked bytes over the limit", {.chunked = true, .piece_size = 65536}, TransferErrorKind::oversized},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.resumed) testing::write_file(part(), bytes_.substr(0, 10));
    serve(k.unit);
    auto r = request(std::nullopt);
    if (k.want == TransferErrorKind::oversized) r.limit = bytes_.size() - 1;
    auto got = download(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, k.want);
    EXPECT_FALSE(fsys::exists(part()));
    EXPECT_FALSE(fsys::exists(target()));
  }
  EXPECT_TRUE(log_.has("download: niezgodny CID (zamówiono " + cid_text() + ", policzono " +
                       cid_format(testing::cid_of(pattern(5000, 9))) + ")"));
}

TEST_F(DownloadTest, DigestAndEtagForms) {
  const std::string hex = sha256_hex(bytes_);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& digest : std::vector<std::string>{" sha256= " + upper + " ", "SHA256=" + std::string(64, '0'), "sha256", ""}) {
    SCOPED_TRACE(digest);
    fsys::remove(target());
    serve({.etag = cid_text(), .digest = digest});
    EXPECT_TRUE(download().has_value());
  }
}

TEST_F(DownloadTest, RefusalsEndTheDownloadAtOnce) {
  struct Case {
    int status;
    TransferErrorKind want;
  } cases[] = {{401, TransferErrorKind::unauthorized},
               {403, TransferErrorKind::unauthorized},
               {404, TransferErrorKind::source_not_found},
               {410, TransferErrorKind::source_not_found}};
  for (const auto& k : cases) {
    gw_->enqueue(Reply{.status = k.status});
    EXPECT_EQ(download(), fail(TransferError{k.want})) << k.status;
  }
  EXPECT_EQ(gw_->requests().size(), 4u);
  EXPECT_TRUE(sleeps_.waits.empty());
}

TEST_F(DownloadTest, WrongBearerIsUnauthorized) {
  serve();
  auto r = request(bytes_.size());
  r.token = "wrong";
  EXPECT_EQ(download(r), fail(TransferError{TransferErrorKind::unauthorized}));
}

TEST_F(DownloadTest, ServerErrorsBackOffThenGiveUp) {
  for (int i = 0; i < 8; ++i) gw_->enqueue(Reply{.status = 503});
  EXPECT_EQ(download(), fail(TransferError{TransferErrorKind::transient, "status 503"}));
  EXPECT_THAT(sleeps_.waits, ElementsAre(2s, 4s, 8s, 16s, 32s, 60s, 60s));
  EXPECT_EQ(gw_->requests().size(), 8u);
}

TEST_F(DownloadTest, ProgressRenewsTheAttemptBudget) {
  serve();
  settings_.max_attempts = 2;
  gw_->enqueue(Reply{.status = 500});
  gw_->cut_downloads(100000, 1);  // the next answer brings bytes, then breaks
  ASSERT_TRUE(download().has_value());
  EXPECT_THAT(sleeps_.waits, ElementsAre(2s));
}

// Every attempt at a gateway that only trickles ends below the rate floor
// (its window a second here); what it sent stays, but renews no attempt.
TEST_F(DownloadTest, AGatewayThatOnlyTricklesRunsOutOfAttemptsWithTheReason) {
  settings_.client = http::Client(http::ClientOptions{.connect_timeout = 5s, .rate_floor = {1000, 1s}});
  settings_.max_attempts = 2;
  serve(GatewayUnit{.piece_size = 1, .delay_between_pieces = 400ms});
  auto got = download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (TransferError{TransferErrorKind::transient, "read: fewer than 1000 bytes a second moved over 1 s"}));
  EXPECT_THAT(sleeps_.waits, ElementsAre(2s));
  EXPECT_EQ(gw_->requests().size(), 2u);
  EXPECT_FALSE(fsys::exists(target()));
}

TEST(Pacing, APacedTransferIsNeverHeldAboveHalfItsPace) {
  const http::RateFloor floor{1024, 60s};
  struct Case {
    std::optional<std::uint64_t> pace;
    std::uint64_t floor_rate;
  } cases[] = {{std::nullopt, 1024}, {0, 1024}, {1'000'000, 1024}, {2048, 1024}, {1000, 500}, {1, 1}};
  for (const auto& c : cases) {
    Pacer pacer(c.pace, [](std::chrono::nanoseconds) {});
    EXPECT_EQ(pacer.floor_under(floor), (http::RateFloor{c.floor_rate, 60s})) << c.pace.value_or(0);
  }
}

TEST_F(DownloadTest, NoAnswerIsATransportFailure) {
  settings_.max_attempts = 2;
  auto r = request(bytes_.size());
  const ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  r.url = closed.url();
  auto got = download(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, TransferErrorKind::transient);
  EXPECT_THAT(got.error().text, ::testing::StartsWith("transport: "));
  EXPECT_THAT(sleeps_.waits, ElementsAre(2s));
}

TEST_F(DownloadTest, BodyThatBreaksBeforeAnyByteIsAReadFailure) {
  settings_.max_attempts = 2;
  serve();
  gw_->cut_downloads(0, 2);
  auto got = download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, TransferErrorKind::transient);
  EXPECT_THAT(got.error().text, ::testing::StartsWith("read: "));
}

TEST_F(DownloadTest, RangeAcceptedWithoutBytes) {
  settings_.max_attempts = 3;
  testing::write_file(part(), bytes_.substr(0, 10));
  for (int i = 0; i < 3; ++i) gw_->enqueue(Reply{.status = 206, .headers = {{"Content-Length", "0"}}});
  EXPECT_EQ(download(),
            fail(TransferError{TransferErrorKind::transient, "brama przyjęła zakres i nie przysłała bajtów"}));
  EXPECT_EQ(fsys::file_size(part()), 10u);
}

TEST_F(DownloadTest, EmptyUnitDownloads) {
  bytes_.clear();
  cid_ = testing::cid_of(bytes_);
  gw_->put_unit(cid_text(), GatewayUnit{});
  ASSERT_EQ(download(), 0u);
  EXPECT_TRUE(fsys::exists(target()));
}

TEST_F(DownloadTest, CancelKeepsThePartFile) {
  serve({.piece_size = 65536});
  // Raised once the first bytes are on disk.
  cancel_ = [&] {
    std::error_code ec;
    return fsys::file_size(part(), ec) > 0 && !ec;
  };
  EXPECT_EQ(download(), fail(TransferError{TransferErrorKind::cancelled}));
  EXPECT_TRUE(fsys::exists(part()));
  EXPECT_GT(fsys::file_size(part()), 0u);
  EXPECT_FALSE(fsys::exists(target()));
}

TEST_F(DownloadTest, TemporaryFolderThatCannotBeMadeIsAnIoError) {
  testing::write_file(dir_.path() / "tmp", "a file where the folder goes");
  auto got = download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, TransferErrorKind::io_error);
  EXPECT_FALSE(got.error().text.empty());
}

}  // namespace
}  // namespace quelvo::store_holder
