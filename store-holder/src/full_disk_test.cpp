// The holder on a disk that fills up under a store op: the op answers at
// once with the unit refused, asks the gateway once, keeps no part file,
// reads the free space again, and the ops after it (a proof of a unit held
// before, the next store) are answered without waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "quelvo/store_holder/ops.h"
#include "quelvo/store_holder/store.h"
#include "quelvo/testing/small_tmpfs.h"
#include "quelvo/testing/storage_gateway.h"
#include "test_support.h"

namespace quelvo::store_holder {
namespace {

namespace fsys = std::filesystem;
using ::quelvo::testing::GatewayUnit;
using Steady = std::chrono::steady_clock;

std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31);
  return s;
}

std::size_t gets_of(const ::quelvo::testing::StorageGateway& gw, const std::string& cid) {
  std::size_t n = 0;
  for (const auto& r : gw.requests())
    if (r.method == "GET" && r.target.find(cid) != std::string::npos) ++n;
  return n;
}

TEST(HolderOnAFullDisk, AStoreThatMeetsTheFullDiskAnswersAtOnceAndNothingWaitsBehindIt) {
  ::quelvo::testing::SmallTmpfs disk(256 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();

  auto gw = ::quelvo::testing::StorageGateway::start("tok");
  ASSERT_TRUE(gw.has_value()) << gw.error();
  auto log = std::make_shared<testing::LogLines>();
  Config config = store_holder_config_new(disk.path() / "store");
  config.log = log;
  auto opened = Holder::open(config);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Holder& holder = **opened;
  // The holder's own transfer settings; only its waits are counted, not slept.
  auto settings = std::make_shared<TransferSettings>(transfer_settings_from(config));
  int waits = 0;
  settings->sleep = [&waits](std::chrono::nanoseconds) { ++waits; };
  install_holder_ops(holder, settings);
  holder.with_state([&](StoreState& s) {
    s.policy.storage_enabled = true;
    s.policy.hot_storage_limit_bytes = s.policy.cold_storage_limit_bytes = s.policy.total_storage_limit_bytes = 1ull << 40;
    s.policy.min_free_bytes_headroom = 1000;
    s.policy.allowed_gateways = {(*gw)->base_url()};
  });
  // The reading of a minute ago: plenty of room.
  DeviceFacts facts;
  facts.free_bytes = 1ull << 40;
  facts.network_type = "ethernet";
  holder.set_device_facts(facts);

  auto serve = [&](const std::string& bytes) {
    const std::string c = cid_format(testing::cid_of(bytes));
    (*gw)->put_unit(c, GatewayUnit{.bytes = bytes});
    return c;
  };
  auto store = [&](const std::string& op_id, const std::string& cid, std::size_t bytes) {
    return holder.op(fmt::format(R"({{"op_id":"{}","kind":"store","units":[{{"cid":"{}","bytes":{}}}],)"
                                 R"("sources":[{{"url":"{}","token":"tok"}}]}})",
                                 op_id, cid, bytes, (*gw)->base_url()));
  };
  const std::string small = serve(bytes_of(4096, 'a'));
  ASSERT_NE(store("s1", small, 4096).find(R"("ok":true)"), std::string::npos);

  const std::string big = serve(bytes_of(1024 * 1024, 'b'));
  const auto asked = Steady::now();
  const std::string answer = store("s2", big, 1024 * 1024);
  const auto answered = Steady::now();
  EXPECT_NE(answer.find(R"("reason":"io_error")"), std::string::npos) << answer;
  EXPECT_EQ(gets_of(**gw, big), 1u) << "a full disk is no reason to ask the gateway again";
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(log->has("the disk is full")) << "no line says why";
  for (const auto& e : fsys::directory_iterator(disk.path() / "store" / "tmp"))
    ADD_FAILURE() << "left behind: " << e.path();
  const auto free_now = holder.device_facts_snapshot().free_bytes;
  ASSERT_TRUE(free_now.has_value());
  EXPECT_LT(*free_now, 256u * 1024u) << "the free space was not read again";

  // A proof of the unit held before, and the next store, answer at once.
  const std::string proof = holder.op(
      fmt::format(R"({{"op_id":"v1","kind":"verify","nonce":"{}","units":["{}"]}})", std::string(32, '0'), small));
  EXPECT_NE(proof.find(R"("ok":true)"), std::string::npos) << proof;
  const std::string next = serve(bytes_of(512 * 1024, 'c'));
  const std::string refused = store("s3", next, 512 * 1024);
  EXPECT_NE(refused.find(R"("reason":"insufficient_headroom")"), std::string::npos) << refused;
  EXPECT_EQ(gets_of(**gw, next), 0u);

  std::cout << fmt::format("full disk: store answered in {} ms, gateway asked {} time(s), {} wait(s); answer {}\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count(),
                           gets_of(**gw, big), waits, answer);
}

}  // namespace
}  // namespace quelvo::store_holder
