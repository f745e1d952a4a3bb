#pragma once
// The fixture of the transfer tests: a temporary store, the stand-in gateway,
// settings whose waits are only recorded, and a unit of a few chunks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/testing/closed_port.h"
#include "quelvo/testing/storage_gateway.h"
#include "test_support.h"

namespace quelvo::store_holder::gateway_testing {

namespace fsys = std::filesystem;
using ::quelvo::testing::ClosedPort;
using ::quelvo::testing::GatewayUnit;
using ::quelvo::testing::Reply;
using ::quelvo::testing::StorageGateway;
using ::quelvo::store_holder::testing::LogLines;
using ::quelvo::store_holder::testing::TempDir;
using namespace std::chrono_literals;

// The function from `fn` points back at this object, so the log has to outlive it and must not be
// moved.
struct SleepLog {
  std::vector<std::chrono::nanoseconds> waits;
  SleepFn fn() {
    return [this](std::chrono::nanoseconds d) { waits.push_back(d); };
  }
};


// A linear congruential generator that wraps modulo 2^32. The top byte is taken because the low
// bits of such a generator repeat after short periods. The same seed gives the same bytes, and a
// shorter pattern is a prefix of a longer one.
inline std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string sha256_hex(std::string_view bytes) { return hex::encode(crypto::sha256(crypto::bytes_of(bytes))); }

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = StorageGateway::start("secret");
    ASSERT_TRUE(gw.has_value()) << gw.error();
    gw_ = std::move(*gw);
    settings_.client = http::Client(http::ClientOptions{.connect_timeout = 5s, .idle_timeout = 20s});
    settings_.sleep = sleeps_.fn();
  }

  // A unit of three and a bit chunks, so the tree has a root node.
  void serve(GatewayUnit unit = {}) {
    // An empty `bytes` stands for the fixture's own unit, so a test can set just the other fields.
    if (unit.bytes.empty()) unit.bytes = bytes_;
    gw_->put_unit(cid_text(), std::move(unit));
  }
  std::string cid_text() const { return cid_format(cid_); }
  fsys::path part() const { return dir_.path() / "tmp" / (cid_text() + ".part"); }
  fsys::path target() const { return unit_path(dir_.path(), cid_); }

  DownloadRequest request(std::optional<std::uint64_t> size) const {
    return DownloadRequest{
        .size = size, .url = gw_->base_url(), .token = "secret", .limit = 64ull << 20, .cid = cid_};
  }
  Result<std::uint64_t, TransferError> download(const DownloadRequest& r) {
    return gateway_download(settings_, r, target(), dir_.path() / "tmp", pacer_, [this] { return cancel_(); }, log_);
  }
  Result<std::uint64_t, TransferError> download() { return download(request(bytes_.size())); }
  Result<std::uint64_t, TransferError> upload(const fsys::path& file, const Cid& cid) {
    return gateway_upload(settings_, UploadTarget{gw_->base_url(), "secret", cid}, file, pacer_,
                          [this] { return cancel_(); }, log_);
  }

  // A request without a Range header gives an empty string, so positions here match those in
  // `requests()`.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : gw_->requests()) out.push_back(std::string(r.header("Range").value_or("")));
    return out;
  }

  TempDir dir_;
  std::unique_ptr<StorageGateway> gw_;
  SleepLog sleeps_;
  TransferSettings settings_;
  Pacer pacer_{std::nullopt, [](std::chrono::nanoseconds) {}};
  LogLines log_;
  std::function<bool()> cancel_ = [] { return false; };
  // Must stay above `cid_`, whose initialiser hashes these bytes.
  std::string bytes_ = pattern(3 * kChunkSize + 1234);
  Cid cid_ = testing::cid_of(bytes_);
};

}  // namespace quelvo::store_holder::gateway_testing
