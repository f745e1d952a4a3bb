// The resumable upload against the stand-in gateway.

#include "gateway_test_support.h"

namespace quelvo::store_holder {
namespace {

using namespace gateway_testing;
using ::testing::ElementsAre;

class UploadTest : public TransferFixture {};

TEST_F(UploadTest, UploadSendsTheWholeUnit) {
  const fsys::path file = dir_.path() / "u";
  testing::write_file(file, bytes_);
  ASSERT_EQ(upload(file, cid_), bytes_.size());
  EXPECT_EQ(gw_->sink_bytes(cid_text()), bytes_);
  auto reqs = gw_->requests();
  // An upload that succeeds at once needs no probe before or after it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/i/sink/" + cid_text());
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(bytes_.size()));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret");
  // A send from byte 0 carries no range, so the header marks a resumed upload.
  EXPECT_EQ(reqs[0].header("Content-Range"), std::nullopt);
}

TEST_F(UploadTest, UploadOfAnEmptyFile) {
  const fsys::path file = dir_.path() / "u";
  testing::write_file(file, "");
  const Cid empty = testing::cid_of("");
  // Zero is the success value here: the result is the unit's size, and an empty unit still needs
  // its PUT.
  ASSERT_EQ(upload(file, empty), 0u);
  auto reqs = gw_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].header("Content-Range"), std::nullopt);
}

TEST_F(UploadTest, BrokenUploadProbesAndResumes) {
  const fsys::path file = dir_.path() / "u";
  testing::write_file(file, bytes_);
  // The first PUT is cut after 400000 bytes. The three requests are then that PUT, the probe, and
  // the send that goes on from byte 400000.
  gw_->break_uploads(400000, 1);
  ASSERT_EQ(upload(file, cid_), bytes_.size());
  EXPECT_EQ(gw_->sink_bytes(cid_text()), bytes_);
  auto reqs = gw_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("Content-Range"), "bytes */" + std::to_string(bytes_.size()));
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].header("Content-Range"),
            "bytes 400000-" + std::to_string(bytes_.size() - 1) + "/" + std::to_string(bytes_.size()));
  EXPECT_EQ(reqs[2].header("Content-Length"), std::to_string(bytes_.size() - 400000));
  // The logged count is what was read from the file, here all of it, although the gateway kept
  // only 400000 bytes.
  EXPECT_TRUE(log_.has("upload: zerwane po " + std::to_string(bytes_.size()) + " B, wznawiam " + cid_text()));
  // A break after bytes went out leads straight to the probe, and a probe that confirms progress
  // needs no wait.
  EXPECT_TRUE(sleeps_.waits.empty());
}

TEST_F(UploadTest, ProbeRangeDecidesWhereTheUploadGoesOn) {
  const std::string hundred = pattern(100);
  const Cid c = testing::cid_of(hundred);
  const fsys::path file = dir_.path() / "u";
  testing::write_file(file, hundred);

  // The 500 comes after the body was read, so the upload probes instead of counting a failure. The
  // range 0-99 confirms all 100 bytes, and no third request follows.
  gw_->enqueue(Reply{.status = 500});
  gw_->enqueue(Reply{.status = 308, .headers = {{"Range", "bytes=0-99"}}});
  ASSERT_EQ(upload(file, c), 100u);
  EXPECT_EQ(gw_->requests().size(), 2u);

  gw_->enqueue(Reply{.status = 500});
  // The last held byte is 49, so the upload goes on at 50 and sends 100 - 50 = 50 bytes.
  gw_->enqueue(Reply{.status = 308, .headers = {{"Range", "bytes=0-49"}}});
  gw_->enqueue(Reply{.status = 201});
  ASSERT_EQ(upload(file, c), 100u);
  auto reqs = gw_->requests();
  // Two requests from the first upload and three from this one, which puts the resumed send at
  // index 4.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].header("Content-Range"), "bytes 50-99/100");
  EXPECT_EQ(reqs[4].header("Content-Length"), "50");
  EXPECT_EQ(reqs[4].body, hundred.substr(50));
}

TEST_F(UploadTest, OnlyA2xxCompletesAnUpload) {
  const fsys::path file = dir_.path() / "u";
  testing::write_file(file, bytes_);
  const std::string total = std::to_string(bytes_.size());
  const Reply holds_ten{.status = 308, .headers = {{"Range", "bytes=0-9"}}};
  gw_->enqueue(holds_ten);  // to the data request: "not all of it", so the upload probes
  gw_->enqueue(holds_ten);  // the probe: progress to byte 10
  // The redirect names another target. The check that all targets are the same shows that it was
  // not followed.
  gw_->enqueue(Reply{.status = 302, .headers = {{"Location", gw_->base_url() + "/i/sink/elsewhere"}}});
  gw_->enqueue(holds_ten);  // the probe after the failed attempt: no progress
  gw_->enqueue(Reply{.status = 204});
  ASSERT_EQ(upload(file, cid_), bytes_.size());
  auto reqs = gw_->requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Requests 1 and 3 are the probes. Requests 2 and 4 both start at byte 10, because the second
  // probe confirmed nothing new.
  for (std::size_t i : {1u, 3u}) EXPECT_EQ(reqs[i].header("Content-Range"), "bytes */" + total);
  for (std::size_t i : {2u, 4u}) {
    EXPECT_EQ(reqs[i].header("Content-Range"), "bytes 10-" + std::to_string(bytes_.size() - 1) + "/" + total);
  }
  for (const auto& r : reqs) EXPECT_EQ(r.target, "/i/sink/" + cid_text());
  // The first probe brought progress and costs no wait. The 302 costs 2 s, and the probe that
  // repeats byte 10 costs 4 s, since both draw on one counter.
  EXPECT_THAT(sleeps_.waits, ElementsAre(2s, 4s));
}

TEST_F(UploadTest, UploadRefusals) {
  const fsys::path file = dir_.path() / "u";
  testing::write_file(file, "abc");
  const Cid c = testing::cid_of("abc");
  struct Case {
    int status;
    TransferErrorKind want;
  } cases[] = {{401, TransferErrorKind::unauthorized},   {403, TransferErrorKind::unauthorized},
               {404, TransferErrorKind::source_not_found}, {409, TransferErrorKind::cid_mismatch},
               {422, TransferErrorKind::cid_mismatch},     {413, TransferErrorKind::oversized}};
  for (const auto& k : cases) {
    // One reply for each upload: a retry would find the queue empty and be answered by the gateway
    // itself, not by this status.
    gw_->enqueue(Reply{.status = k.status});
    EXPECT_EQ(upload(file, c), fail(TransferError{k.want})) << k.status;
  }
  EXPECT_TRUE(sleeps_.waits.empty());
}

TEST_F(UploadTest, UploadGivesUp) {
  const fsys::path file = dir_.path() / "u";
  testing::write_file(file, "");
  const Cid c = testing::cid_of("");
  settings_.max_attempts = 3;
  for (int i = 0; i < 3; ++i) gw_->enqueue(Reply{.status = 500});
  EXPECT_EQ(upload(file, c), fail(TransferError{TransferErrorKind::transient, "status 500"}));
  EXPECT_THAT(sleeps_.waits, ElementsAre(2s, 4s));

  // Probes that never confirm progress.
  testing::write_file(file, bytes_);
  sleeps_.waits.clear();
  for (int i = 0; i < 3; ++i) {
    gw_->enqueue(Reply{.status = 500});  // the data request breaks after its bytes went out
    gw_->enqueue(Reply{.status = 308});  // and the probe names no range
  }
  auto got = upload(file, cid_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (TransferError{TransferErrorKind::transient, "brama nie potwierdza postępu wysyłki"}));

  // No answer at all: the client's own description.
  settings_.max_attempts = 1;
  const ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  auto refused = gateway_upload(settings_, UploadTarget{closed.url(), "secret", cid_}, file, pacer_, [] { return false; }, log_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransferErrorKind::transient);
  EXPECT_FALSE(refused.error().text.empty());
  EXPECT_FALSE(refused.error().text.starts_with("transport: "));
}

TEST_F(UploadTest, UploadCancelledWhileSendingDoesNotRetry) {
  const fsys::path file = dir_.path() / "u";
  testing::write_file(file, bytes_);
  std::atomic<int> polls{0};
  // The first three polls say no, and the fourth and later ones say yes, so the cancel holds once
  // it has come.
  cancel_ = [&] { return ++polls > 3; };
  EXPECT_EQ(upload(file, cid_), fail(TransferError{TransferErrorKind::cancelled}));
  // A cancel must lead neither to a probe nor to a second send.
  EXPECT_LE(gw_->requests().size(), 1u);
  EXPECT_TRUE(sleeps_.waits.empty());
}

TEST_F(UploadTest, UploadOfAMissingFileIsAnIoError) {
  auto got = upload(dir_.path() / "missing", cid_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, TransferErrorKind::io_error);
  // The size is read from the file before the loop, so the failure comes before any connection.
  EXPECT_TRUE(gw_->requests().empty());
}

}  // namespace
}  // namespace quelvo::store_holder
