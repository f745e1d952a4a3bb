/*
 * Exercises the store op against a local test gateway, mostly by calling store_op_store directly
 * and at the end through the dispatcher and the loopback relay. The fixture starts each test with
 * generous limits, ample free space and that gateway as the one allowed source, so a test changes
 * just the condition it is about. Units are served first, then run builds the op's JSON, and small
 * helpers pull the stored CIDs and the failure reasons out of the answer. Tests look into the
 * holder's registry and the gateway's request list to confirm what the answer says.
 */
#include "quelvo/store_holder/store_op.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "quelvo/store_holder/ops.h"
#include "quelvo/store_holder/declaration.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/relay.h"
#include "quelvo/store_holder/store.h"
#include "holder_gateway_fixture.h"

namespace quelvo::store_holder {
namespace {

namespace fsys = std::filesystem;
using ::quelvo::testing::GatewayUnit;

// Builds repeatable content in steps of 31 from the seed: 'a' gives the byte values 97, 128, 159
// and so on. Another seed changes the first byte, so units of equal length still get different
// CIDs.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31);
  return s;
}

class StoreOp : public testing::HolderWithGateway {
 protected:
  void SetUp() override {
    HolderWithGateway::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this check keeps the
    // rest from using a gateway or holder that was not set up.
    if (HasFatalFailure()) return;
    DevicePolicy p;
    p.storage_enabled = true;
    // 1 << 40 is 1 TiB, far above anything served here, so no size limit interferes unless a test
    // lowers it.
    p.hot_storage_limit_bytes = p.cold_storage_limit_bytes = p.total_storage_limit_bytes = 1ull << 40;
    p.min_free_bytes_headroom = 1000;
    p.allowed_gateways = {gw_->base_url()};
    set_policy(p);
    DeviceFacts f;
    f.free_bytes = 1ull << 40;
    f.network_type = "ethernet";
    holder_->set_device_facts(f);
  }
  // Changes the policy in memory only; policy.json is not written, so a reopened store would not
  // see it.
  void set_policy(const DevicePolicy& p) {
    holder_->with_state([&](StoreState& s) { s.policy = p; });
  }
  DevicePolicy policy() {
    return holder_->with_state([](StoreState& s) { return s.policy; });
  }
  // Serves `bytes` at the stand-in and answers the unit's CID text.
  std::string serve(const std::string& bytes) {
    const std::string c = cid_format(testing::cid_of(bytes));
    gw_->put_unit(c, GatewayUnit{.bytes = bytes});
    return c;
  }
  // Both arguments are JSON text. An empty sources string selects the test gateway with a token,
  // so a test that wants no sources at all has to pass "[]".
  json::Value run(const std::string& units, const std::string& sources = "") {
    const std::string src = sources.empty() ? fmt::format(R"([{{"url":"{}","token":"tok"}}])", gw_->base_url()) : sources;
    auto op = json::parse(fmt::format(R"({{"op_id":"o","kind":"store","units":{},"sources":{}}})", units, src));
    EXPECT_TRUE(op.has_value());
    return store_op_store(*holder_, settings_, "o", *op);
  }
  // The keys are written in sorted order, which lets tests compare a whole answer as one string.
  static std::string text(const json::Value& v) { return json::write_sorted(v); }
  static std::vector<std::string> reasons(const json::Value& a) {
    std::vector<std::string> out;
    for (const auto& f : a.find("failed")->items()) out.push_back(f.find("reason")->as_string());
    return out;
  }
  static std::vector<std::string> stored(const json::Value& a) {
    std::vector<std::string> out;
    for (const auto& s : a.find("stored")->items()) out.push_back(s.as_string());
    return out;
  }
  // Writes the temperature only for cold units, so hot ones rely on the parser's default.
  std::string unit(const std::string& cid, std::uint64_t bytes, bool cold = false) const {
    return fmt::format(R"({{"cid":"{}","bytes":{}{}}})", cid, bytes, cold ? R"(,"temperature":"cold")" : "");
  }
};

TEST_F(StoreOp, NoUnitsIsAnEmptySuccess) {
  EXPECT_EQ(text(run("[]")), R"({"failed":[],"ok":true,"op_id":"o","replica_events":[],"stored":[]})");
  // This op names no source either. Refusing all of zero units adds no failure, so the answer is
  // still ok.
  auto op = json::parse(R"({"op_id":"o","kind":"store"})");
  EXPECT_EQ(text(store_op_store(*holder_, settings_, "o", *op)),
            R"({"failed":[],"ok":true,"op_id":"o","replica_events":[],"stored":[]})");
}

TEST_F(StoreOp, StoresUnitsOnceAndRecordsTheirEvents) {
  const std::string hot = serve(bytes_of(300000, 'a'));
  const std::string cold = serve(bytes_of(5000, 'b'));
  // The order matters here: stored and replica_events follow the order of the units in the op,
  // which the checks below rely on.
  const std::string units = "[" + unit(hot, 300000) + "," + unit(cold, 5000, true) + "]";
  json::Value a = run(units);
  EXPECT_THAT(stored(a), ::testing::ElementsAre(hot, cold));
  // ASSERT ends the test on a wrong count, before the next line indexes the second event.
  ASSERT_EQ(a.find("replica_events")->items().size(), 2u);
  EXPECT_EQ(a.find("replica_events")->items()[1].find("kind")->as_string(), "stored");
  EXPECT_TRUE(a.find("ok")->as_bool());
  // The counter is raised and lowered around each download, so it has to be back at zero once the
  // op has answered.
  EXPECT_EQ(holder_->active_downloads.load(), 0u);
  holder_->with_state([&](StoreState& s) {
    EXPECT_EQ(s.registry.units.at(cold).temperature, Temperature::cold);
    EXPECT_EQ(s.registry.units.at(hot).bytes, 300000u);
    EXPECT_TRUE(fsys::exists(unit_path(s.root, cid_parse(hot).value())));
  });

  // Held units are listed without a download or an event, even when the
  // policy would now refuse them and their size is not given.
  DevicePolicy off = policy();
  off.storage_enabled = false;
  set_policy(off);
  // The request count is compared after the second run to show that the gateway was not contacted
  // again.
  const std::size_t before = gw_->requests().size();
  a = run("[\"" + hot + "\"," + unit(cold, 5000, true) + "]");
  EXPECT_THAT(stored(a), ::testing::ElementsAre(hot, cold));
  EXPECT_TRUE(a.find("replica_events")->items().empty());
  EXPECT_EQ(gw_->requests().size(), before);
}

TEST_F(StoreOp, AnIndexedUnitWhoseFileIsGoneIsFetchedAgain) {
  const std::string c = serve(bytes_of(1000, 'c'));
  run("[" + unit(c, 1000) + "]");
  // Only the file goes; the index entry stays. The op must notice that the file no longer opens,
  // download the unit again and record a new event.
  fsys::remove(holder_->with_state([&](StoreState& s) { return unit_path(s.root, cid_parse(c).value()); }));
  json::Value a = run("[" + unit(c, 1000) + "]");
  EXPECT_THAT(stored(a), ::testing::ElementsAre(c));
  EXPECT_EQ(a.find("replica_events")->items().size(), 1u);
}

TEST_F(StoreOp, SixtyFourMebibytesPerOp) {
  const std::string a = cid_format(testing::cid_of("a"));
  const std::string b = cid_format(testing::cid_of("b"));
  // Each half is 32 MiB, and two of them make exactly 64 MiB. The op refuses only a sum above the
  // limit, so this one passes and the extra byte in the second run does not.
  const std::uint64_t half = kStoreOpByteLimit / 2;
  // Exactly 64 MiB is taken (the units are not at the gateway, so they fail one by one).
  json::Value ok = run("[" + unit(a, half) + "," + unit(b, half) + "]");
  EXPECT_THAT(reasons(ok), ::testing::ElementsAre("source_not_found", "source_not_found"));
  // One byte more refuses the whole op, whatever else it holds.
  json::Value over = run("[\"nope\"," + unit(a, half) + "," + unit(b, half + 1) + "]");
  EXPECT_EQ(over.find("error")->as_string(), "units_exceed_op_limit");
  EXPECT_EQ(over.find("detail")->as_string(), "suma jednostek w opie przekracza 64 MiB");
}

TEST_F(StoreOp, ReasonsOfRefusal) {
  const std::string ten = serve(bytes_of(10, 't'));
  // This unit is not served, since each case that names it must be refused before a download
  // starts.
  const std::string eleven = cid_format(testing::cid_of(bytes_of(11, 'e')));
  // Hot usage 90 and cold usage 50 before every case.
  holder_->with_state([](StoreState& s) {
    // These entries have no files behind them. Usage is reckoned from the registry, so they are
    // enough to set 90 hot and 50 cold bytes.
    s.registry.units["bafkfakehot"] = Wpis{.cid = "bafkfakehot", .bytes = 90};
    s.registry.units["bafkfakecold"] = Wpis{.cid = "bafkfakecold", .bytes = 50, .temperature = Temperature::cold};
  });
  // An empty want means the op succeeds, and empty sources means the default one. With tmp/ empty,
  // 90 + 10 = 100 just meets the hot limit and 90 + 11 = 101 exceeds it; cold 50 + 11 = 61 is over
  // 55; the total 140 + 11 = 151 is over 150; and 11 bytes plus 1000 headroom need 1011 where 1010
  // are free.
  struct Case {
    std::string name;
    std::function<void(DevicePolicy&, DeviceFacts&)> change;
    std::string units;
    std::vector<std::string> want;
    std::string sources = "";
  } cases[] = {
      {"hot unit up to the hot limit", [](DevicePolicy& p, DeviceFacts&) { p.hot_storage_limit_bytes = 100; },
       "[" + unit(ten, 10) + "]", {}},
      {"one byte over the hot limit", [](DevicePolicy& p, DeviceFacts&) { p.hot_storage_limit_bytes = 100; },
       "[" + unit(eleven, 11) + "]", {"over_hot_limit"}},
      {"cold limit", [](DevicePolicy& p, DeviceFacts&) { p.cold_storage_limit_bytes = 55; },
       "[" + unit(eleven, 11, true) + "]", {"over_cold_limit"}},
      {"total limit counts hot and cold", [](DevicePolicy& p, DeviceFacts&) { p.total_storage_limit_bytes = 150; },
       "[" + unit(eleven, 11) + "]", {"over_total_limit"}},
      {"headroom", [](DevicePolicy&, DeviceFacts& f) { f.free_bytes = 1010; }, "[" + unit(eleven, 11) + "]",
       {"insufficient_headroom"}},
      {"free space unknown", [](DevicePolicy&, DeviceFacts& f) { f.free_bytes.reset(); }, "[" + unit(eleven, 11) + "]",
       {"free_space_unknown"}},
      {"storage disabled", [](DevicePolicy& p, DeviceFacts&) { p.storage_enabled = false; },
       "[" + unit(eleven, 11) + "]", {"storage_disabled"}},
      {"no size", [](DevicePolicy&, DeviceFacts&) {}, "[\"" + eleven + "\"]", {"missing_size"}},
      {"cellular keeps bad_cid", [](DevicePolicy&, DeviceFacts& f) { f.network_type = "cellular"; },
       "[\"x\"," + unit(eleven, 11) + "]", {"bad_cid", "mobile_data_not_allowed"}},
      {"cellular allowed", [](DevicePolicy& p, DeviceFacts& f) { f.network_type = "cellular"; p.allow_mobile_data = true; },
       "[" + unit(ten, 10) + "]", {}},
      {"low battery", [](DevicePolicy& p, DeviceFacts& f) { f.on_battery = f.battery_low = true; p.allow_storage_on_battery = false; },
       "[" + unit(eleven, 11) + "," + unit(ten, 10) + "]", {"battery_blocked", "battery_blocked"}},
      {"no allowed source rewrites bad_cid too", [](DevicePolicy&, DeviceFacts&) {}, "[\"x\"," + unit(eleven, 11) + "]",
       {"gateway_not_allowed", "gateway_not_allowed"}, R"([{"url":"https://elsewhere.example"},{"token":"t"}])"},
      {"no allowed source, storage off", [](DevicePolicy& p, DeviceFacts&) { p.storage_enabled = false; },
       "[\"x\"," + unit(eleven, 11) + "]", {"storage_disabled", "storage_disabled"}, "[]"},
  };
  // Each case edits copies of this policy and these facts, so no change carries over into the next
  // one.
  const DevicePolicy base_policy = policy();
  const DeviceFacts base_facts = holder_->device_facts_snapshot();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DevicePolicy p = base_policy;
    DeviceFacts f = base_facts;
    k.change(p, f);
    set_policy(p);
    holder_->set_device_facts(f);
    // A case that succeeds leaves this unit indexed. Without the erase, later cases would find it
    // held and skip their checks, and hot usage would be 100 instead of 90.
    holder_->with_state([&](StoreState& s) { s.registry.units.erase(ten); });
    json::Value a = run(k.units, k.sources);
    EXPECT_EQ(reasons(a), k.want);
    // Checks that ok agrees with the reasons: true exactly when no failure is expected.
    EXPECT_EQ(a.find("ok")->as_bool(), k.want.empty());
  }
}

TEST_F(StoreOp, OnlyTheFirstAllowedSourceIsTried) {
  const std::string c = serve(bytes_of(100, 's'));
  // The first source is not in the policy and is passed over. The second lies under the allowed
  // base URL but has no such unit, and the third could serve it but must not be asked.
  const std::string sources = fmt::format(R"([{{"url":"https://elsewhere.example"}},{{"url":"{}/missing/{{cid}}","token":"tok"}},{{"url":"{}","token":"tok"}}])",
                                          gw_->base_url(), gw_->base_url());
  json::Value a = run("[" + unit(c, 100) + "]", sources);
  EXPECT_THAT(reasons(a), ::testing::ElementsAre("source_not_found"));
  // A single request shows that neither the refused source nor the later allowed one was contacted
  // on this gateway; its target shows that {cid} was replaced by the unit's CID.
  ASSERT_EQ(gw_->requests().size(), 1u);
  EXPECT_EQ(gw_->requests()[0].target, "/missing/" + c);
}

TEST_F(StoreOp, JournalFailureRollsTheUnitBack) {
  const std::string c = serve(bytes_of(1000, 'r'));
  testing::write_file(dir_.path() / "blocker", "a file where a folder should be");
  // The journal's path now runs through a regular file, so it cannot be opened whatever rights the
  // test has. The download still succeeds, which puts the failure at the recording step.
  holder_->with_state([&](StoreState& s) { s.registry.index_path = dir_.path() / "blocker" / "index.jsonl"; });
  json::Value a = run("[" + unit(c, 1000) + "]");
  EXPECT_THAT(reasons(a), ::testing::ElementsAre("index_write_failed"));
  EXPECT_TRUE(stored(a).empty());
  EXPECT_TRUE(a.find("replica_events")->items().empty());
  holder_->with_state([&](StoreState& s) {
    // Both halves of the undo are checked: the index entry must be gone, and so must the file the
    // download had put in place.
    EXPECT_EQ(s.registry.units.count(c), 0u);
    EXPECT_FALSE(fsys::exists(unit_path(s.root, cid_parse(c).value())));
  });
  EXPECT_TRUE(log_->has("store: indeks nie przyjął " + c + " ("));
}

TEST_F(StoreOp, CancelEndsTheOpAtTheUnitInProgress) {
  std::vector<std::string> cids;
  cids.push_back(serve(bytes_of(1000, '1')));
  cids.push_back(serve(bytes_of(300000, '2')));
  for (char s : {'3', '4', '5'}) cids.push_back(serve(bytes_of(100, s)));
  // The pacer's first wait falls inside the second unit; the wait raises the cancel flag.
  DevicePolicy p = policy();
  // At 2000 bytes a second the 1000-byte unit passes without a wait, and the 300000-byte one
  // cannot.
  p.max_download_bytes_per_second = 2000;
  set_policy(p);
  // The hook returns at once instead of sleeping, so the test takes no real time and the cancel
  // comes at a fixed point of the transfer.
  settings_.sleep = [this](std::chrono::nanoseconds) { holder_->cancel_transfers(); };
  std::string units = "[";
  for (std::size_t i = 0; i < cids.size(); ++i) {
    // These sizes have to match the bytes served above: 1000, 300000 and then 100 for each of the
    // last three.
    units += (i ? "," : "") + unit(cids[i], i == 0 ? 1000 : i == 1 ? 300000 : 100);
  }
  json::Value a = run(units + "]");
  EXPECT_THAT(stored(a), ::testing::ElementsAre(cids[0]));
  // One failure for five units: the first was stored, the second cancelled, and the last three are
  // not mentioned because the loop ended.
  ASSERT_EQ(a.find("failed")->items().size(), 1u);
  EXPECT_EQ(a.find("failed")->items()[0].find("cid")->as_string(), cids[1]);
  EXPECT_EQ(reasons(a), std::vector<std::string>{"cancelled"});
}

TEST_F(StoreOp, ReachedThroughTheDispatcher) {
  // The route gets its own copy of settings_, so a change to the fixture's member after this line
  // would not reach it.
  install_holder_ops(*holder_, std::make_shared<TransferSettings>(settings_));
  const std::string c = serve(bytes_of(100, 'd'));
  const std::string body = fmt::format(R"({{"op_id":"d1","kind":"store","units":[{}],"sources":[{{"url":"{}","token":"tok"}}]}})",
                                       unit(c, 100), gw_->base_url());
  // Passes the op as text through the holder's entry point, so the kind has to be matched to the
  // installed route, which run does not test.
  auto answer = json::parse(holder_->op(body));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->find("ok")->as_bool());
  EXPECT_EQ(answer->find("stored")->items()[0].as_string(), c);
}

TEST_F(StoreOp, ThroughTheLoopbackRelay) {
  // The holder is shared with the relay, so routes are installed first.
  install_holder_ops(*holder_, std::make_shared<TransferSettings>(settings_));
  // Ownership moves out of the fixture, so holder_ is empty from here on and the test has to use
  // shared.
  std::shared_ptr<Holder> shared(std::move(holder_));
  // Atomic because the relay may call the wake function on a thread other than the test's.
  std::atomic<int> wakes{0};
  auto relay = store_loopback_listen(
      std::make_shared<StoreRelayTarget>(HolderEndpoint::for_holder(shared, [&] { ++wakes; })), "t0ken");
  ASSERT_TRUE(relay.has_value()) << relay.error();
  const std::string c = serve(bytes_of(100, 'l'));
  // The relay expects the op inside an outer object under "op", unlike the dispatcher, which takes
  // it bare.
  const std::string body = fmt::format(R"({{"op":{{"op_id":"l1","kind":"store","units":[{}],"sources":[{{"url":"{}","token":"tok"}}]}}}})",
                                       unit(c, 100), gw_->base_url());
  http::Client client;
  const std::string base = fmt::format("http://127.0.0.1:{}", (*relay)->port());
  auto answer = client.send(http::Request{.method = "POST",
                                          .url = base + "/op",
                                          .headers = {{"Authorization", "Bearer t0ken"}},
                                          .body = body});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(answer->body, ::testing::HasSubstr("\"stored\":[\"" + c + "\"]"));
  // One op must cause exactly one wake. It is counted before the declaration is requested, so that
  // request cannot affect the number.
  EXPECT_EQ(wakes.load(), 1);
  auto declaration = client.send(http::Request{.url = base + "/declaration", .headers = {{"Authorization", "Bearer t0ken"}}});
  ASSERT_TRUE(declaration.has_value());
  // The relay has to pass on the same text the holder produces directly, with the unit just stored
  // already in its index.
  EXPECT_EQ(declaration->body, holder_declaration_text(*shared));
  // The wake function refers to the local counter, so the relay is ended while that counter still
  // exists.
  relay->reset();
}

}  // namespace
}  // namespace quelvo::store_holder
