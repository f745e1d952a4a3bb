/*
 * Runs the policy op against a real holder on a temporary folder and checks the answer, the policy
 * then in force, the index and the log. Most tests place index entries directly and without files,
 * which works because a missing file counts as removed; the sizes can then be hundreds of MiB at
 * no cost. The op function is called directly, so routing is not exercised. A test that needs
 * another gateway guard reopens the holder on the same folder, where the policy applied before is
 * still stored.
 */
#include "quelvo/store_holder/apply_policy_op.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quelvo/store_holder/op.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/store.h"
#include "test_support.h"

namespace quelvo::store_holder {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;
using testing::LogLines;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

class ApplyPolicy : public ::testing::Test {
 protected:
  void SetUp() override { open(std::nullopt); }
  // The old holder is released before the new one opens the same folder. The clock is a manual one
  // and the log is kept in memory, so tests can read back what was logged.
  void open(std::optional<std::vector<std::string>> guard) {
    holder_.reset();
    Config c = store_holder_config_new(dir_.path() / "store");
    c.log = log_;
    c.clock = &clock_;
    c.allowed_gateways = std::move(guard);
    auto h = Holder::open(std::move(c));
    ASSERT_TRUE(h.has_value()) << h.error().message;
    holder_ = std::move(*h);
  }
  // Takes the members of the policy object without its braces, so a test spells out just the
  // fields it is about.
  json::Value apply(const std::string& policy_members) {
    auto op = json::parse(R"({"op_id":"p","kind":"apply_policy","policy":{)" + policy_members + "}}");
    EXPECT_TRUE(op.has_value()) << policy_members;
    return store_op_apply_policy(*holder_, "p", *op);
  }
  // An empty result means the op succeeded, which is why tests compare with "" to assert
  // acceptance.
  static std::string error(const json::Value& a) {
    const json::Value* e = a.find("error");
    return e ? e->as_string() + ": " + a.find("detail")->as_string() : "";
  }
  // The key must be present in the answer, since the lookup is dereferenced unchecked; use it on
  // answers that succeeded.
  static std::vector<std::string> list(const json::Value& a, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : a.find(key)->items()) out.push_back(v.as_string());
    return out;
  }
  // An index entry (its file may be absent: a gone file counts as removed).
  std::string entry(const std::string& seed, std::uint64_t bytes, Temperature t, std::uint64_t seq) {
    // The entry bypasses the journal and records no event. `seq` is chosen by the test because it
    // decides the order of eviction.
    const std::string text = cid_format(testing::cid_of(seed));
    holder_->with_state([&](StoreState& s) {
      s.registry.units[text] = Wpis{.cid = text, .bytes = bytes, .temperature = t, .seq = seq};
    });
    return text;
  }
  DevicePolicy applied() {
    return holder_->with_state([](StoreState& s) { return s.policy; });
  }
  // Starts from the current facts so that the others keep their values; `nullopt` takes the
  // ceiling away.
  void ceiling(std::optional<std::uint64_t> bytes) {
    DeviceFacts f = holder_->device_facts_snapshot();
    f.max_storage_bytes = bytes;
    holder_->set_device_facts(f);
  }

  // Members are destroyed in reverse order, so the holder goes before the folder and before the
  // clock it points to.
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::unique_ptr<Holder> holder_;
};

// The cases follow the order of the checks: a missing policy, a flag that is not an explicit bool,
// a field of the wrong type, then the version.
TEST_F(ApplyPolicy, ChecksBeforeAnythingChanges) {
  const std::string explicit_flag =
      "bad_policy: brak jawnego `storage_enabled` typu bool — wyłączenie magazynu kasuje dane, więc musi przyjść wprost "
      "z drutu";
  const std::string wrong_type = "bad_policy: polityka ma pole o niewłaściwym typie";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"op_id":"p"})", "missing_policy: op `apply_policy` bez pola `policy`"},
      {R"({"policy":{"policy_version":2}})", explicit_flag},
      {R"({"policy":null})", explicit_flag},
      {R"({"policy":"on"})", explicit_flag},
      {R"({"policy":{"policy_version":2,"storage_enabled":"true"}})", explicit_flag},
      {R"({"policy":{"policy_version":2,"storage_enabled":1}})", explicit_flag},
      {R"({"policy":{"policy_version":2,"storage_enabled":true,"hot_storage_limit_bytes":1.5}})", wrong_type},
      {R"({"policy":{"policy_version":2,"storage_enabled":true,"hot_storage_limit_bytes":-1}})", wrong_type},
      {R"({"policy":{"storage_enabled":true}})", "bad_policy_version: `policy_version` musi być ≥ 1"},
      {R"({"policy":{"policy_version":0,"storage_enabled":true}})", "bad_policy_version: `policy_version` musi być ≥ 1"},
  };
  for (const auto& k : cases) {
    auto op = json::parse(k.body);
    EXPECT_EQ(error(store_op_apply_policy(*holder_, "p", *op)), k.want) << k.body;
  }
  // After the whole series of refusals the policy is still the default one.
  EXPECT_EQ(applied(), DevicePolicy{});

  // The unknown member `x` is ignored. Version 5 then makes 4 stale, while a second 5 is accepted
  // and replaces the limit of 10 with 11.
  EXPECT_EQ(error(apply(R"("policy_version":5,"storage_enabled":true,"total_storage_limit_bytes":10,"x":1)")), "");
  EXPECT_EQ(error(apply(R"("policy_version":4,"storage_enabled":true)")),
            "stale_policy_version: `policy_version` 4 niższa niż zastosowana 5 — starej polityki nie cofamy");
  EXPECT_EQ(error(apply(R"("policy_version":5,"storage_enabled":true,"total_storage_limit_bytes":11)")), "");
  EXPECT_EQ(applied().total_storage_limit_bytes, 11u);
}

// The hot limit of 5 GiB lies under the 10 GiB ceiling, so it is kept and not named among the
// clamped fields. The headroom goes up from 0 to 1 GiB.
TEST_F(ApplyPolicy, ClampsToTheDevice) {
  ceiling(10 * kGiB);
  json::Value a = apply(fmt::format(
      R"("policy_version":1,"storage_enabled":true,"total_storage_limit_bytes":{},"hot_storage_limit_bytes":{},"cold_storage_limit_bytes":{},"min_free_bytes_headroom":0)",
      20 * kGiB, 5 * kGiB, 12 * kGiB));
  EXPECT_THAT(list(a, "clamped"),
              ElementsAre("total_storage_limit_bytes", "cold_storage_limit_bytes", "min_free_bytes_headroom"));
  EXPECT_EQ(json::write_sorted(*a.find("applied_policy")),
            fmt::format(R"({{"cold_storage_limit_bytes":{},"hot_storage_limit_bytes":{},"min_free_bytes_headroom":{},"policy_version":1,"storage_enabled":true,"total_storage_limit_bytes":{}}})",
                        10 * kGiB, 5 * kGiB, kGiB, 10 * kGiB));
  // The holder must have stored the clamped value too, not merely reported it.
  EXPECT_EQ(applied().cold_storage_limit_bytes, 10 * kGiB);
  EXPECT_TRUE(log_->has(
      R"(apply_policy: zaciśnięte pola ["total_storage_limit_bytes", "cold_storage_limit_bytes", "min_free_bytes_headroom"])"));
}

// The first refusal comes from a total of 0, the second from hot and cold both left at 0 although
// the total is 5. Switching storage off needs no capacity, and without a ceiling the zeros pass.
TEST_F(ApplyPolicy, ZeroCapacityUnderACeilingIsRefusedOnlyWithStorageOn) {
  ceiling(10 * kGiB);
  const std::string refused = "bad_policy: sufit urządzenia zostawia zerową pojemność przy `storage_enabled:true`";
  EXPECT_EQ(error(apply(R"("policy_version":1,"storage_enabled":true,"total_storage_limit_bytes":0,"hot_storage_limit_bytes":5)")), refused);
  EXPECT_EQ(error(apply(R"("policy_version":1,"storage_enabled":true,"total_storage_limit_bytes":5)")), refused);
  EXPECT_EQ(error(apply(R"("policy_version":1,"storage_enabled":false)")), "");
  ceiling(std::nullopt);
  EXPECT_EQ(error(apply(R"("policy_version":2,"storage_enabled":true)")), "");
}

// Case, the default port and the path do not count in the comparison, but a gateway without a
// scheme has no matching origin. The unreadable guard entry neither fails the op nor admits
// anything.
TEST_F(ApplyPolicy, GatewaysOutsideTheLocalGuardAreRejected) {
  open(std::vector<std::string>{"https://gw.example", "not a url"});
  json::Value a = apply(
      R"("policy_version":1,"storage_enabled":true,"allowed_gateways":["https://GW.example:443/i/units","https://other.example","gw.example"])");
  EXPECT_THAT(list(a, "rejected_gateways"), ElementsAre("https://other.example", "gw.example"));
  EXPECT_THAT(list(a, "clamped"), ElementsAre("allowed_gateways"));
  EXPECT_THAT(applied().allowed_gateways, ElementsAre("https://GW.example:443/i/units"));
  EXPECT_TRUE(log_->has("apply_policy: policy_gateway_rejected — brama https://other.example spoza lokalnej poręczy"));

  // An empty guard rejects all gateways, whereas no guard lets even "anything" through. Version 1
  // can be reused after each reopening because an equal version is accepted.
  open(std::vector<std::string>{});
  EXPECT_THAT(list(apply(R"("policy_version":1,"storage_enabled":true,"allowed_gateways":["https://gw.example"])"),
                   "rejected_gateways"),
              ElementsAre("https://gw.example"));
  open(std::nullopt);
  apply(R"("policy_version":1,"storage_enabled":true,"allowed_gateways":["anything"])");
  EXPECT_THAT(applied().allowed_gateways, ElementsAre("anything"));
}

// Cold units add up to 600 MiB, so a limit of exactly 600 evicts nothing. At 250, `seq` 5 leaves
// 300 and `seq` 7 leaves 200, which fits, so `seq` 9 stays: age decides, not size.
TEST_F(ApplyPolicy, EvictsOldestColdUnitsUntilTheLimitHolds) {
  const std::string big = entry("big", 300 * kMiB, Temperature::cold, 5);
  const std::string mid = entry("mid", 200 * kMiB, Temperature::cold, 9);
  const std::string small = entry("small", 100 * kMiB, Temperature::cold, 7);
  const std::string hot = entry("hot", 900 * kMiB, Temperature::hot, 1);
  json::Value keep = apply(fmt::format(R"("policy_version":1,"storage_enabled":true,"cold_storage_limit_bytes":{})", 600 * kMiB));
  EXPECT_TRUE(list(keep, "evicted").empty());

  json::Value a = apply(fmt::format(
      R"("policy_version":1,"storage_enabled":true,"cold_storage_limit_bytes":{},"hot_storage_limit_bytes":1)",
      250 * kMiB));
  EXPECT_THAT(list(a, "evicted"), ElementsAre(big, small));
  ASSERT_EQ(a.find("replica_events")->items().size(), 2u);
  EXPECT_EQ(a.find("replica_events")->items()[0].find("kind")->as_string(), "evicted");
  // The hot unit has the lowest `seq` of all and is far over its limit of 1 byte, yet it is listed
  // and not evicted.
  EXPECT_THAT(list(a, "hot_over_limit"), ElementsAre(hot));
  EXPECT_EQ(json::write_sorted(*a.find("current_usage")),
            fmt::format(R"({{"cold_used_bytes":{},"hot_used_bytes":{},"stored_units":2}})", 200 * kMiB, 900 * kMiB));
  (void)mid;
}

TEST_F(ApplyPolicy, AColdUnitThatCannotBeDeletedIsPassedOver) {
  const std::string stuck = entry("stuck", 300, Temperature::cold, 1);
  const std::string next = entry("next", 300, Temperature::cold, 2);
  holder_->with_state([&](StoreState& s) {
    // A folder with something in it stands where the unit file would be, so removing it fails.
    fsys::create_directories(unit_path(s.root, cid_parse(stuck).value()) / "x");
  });
  // The usage starts at 600 and stays there when the first unit fails; evicting the second brings
  // it to 300, which meets the limit.
  json::Value a = apply(R"("policy_version":1,"storage_enabled":true,"cold_storage_limit_bytes":300)");
  EXPECT_THAT(list(a, "evicted"), ElementsAre(next));
  EXPECT_EQ(a.find("current_usage")->find("stored_units")->as_number().as_u64(), 1u);
}

// One unit has a real file and the other is an index entry alone. Both must be reported as
// evicted, and the real file must be gone from disk.
TEST_F(ApplyPolicy, SwitchingStorageOffEmptiesTheStore) {
  const std::string a1 = cid_format(testing::put_unit(dir_.path() / "store", "one"));
  holder_->with_state([&](StoreState& s) {
    ASSERT_TRUE(record_replica_event(s.registry, clock_, "stored", a1, 3, true, Temperature::hot, false));
  });
  entry("two", 10, Temperature::cold, 3);
  json::Value a = apply(R"("policy_version":1,"storage_enabled":false)");
  EXPECT_EQ(list(a, "evicted").size(), 2u);
  EXPECT_EQ(a.find("replica_events")->items().size(), 2u);
  EXPECT_EQ(a.find("current_usage")->find("stored_units")->as_number().as_u64(), 0u);
  EXPECT_FALSE(fsys::exists(unit_path(dir_.path() / "store", cid_parse(a1).value())));
}

// An identifier of 59 characters costs 62 in the hot list, so 66 of them take 4092 and the list
// stops there. The zero limits are accepted because no ceiling is set.
TEST_F(ApplyPolicy, AnswerListsStayWithinTheirBudgets) {
  for (int i = 0; i < 100; ++i) entry("hot" + std::to_string(i), 1, Temperature::hot, 1);
  for (int i = 0; i < 400; ++i) entry("cold" + std::to_string(i), 1, Temperature::cold, 2);
  json::Value a = apply(R"("policy_version":1,"storage_enabled":true,"hot_storage_limit_bytes":0,"cold_storage_limit_bytes":0,"total_storage_limit_bytes":1)");
  EXPECT_EQ(list(a, "hot_over_limit").size(), 66u);
  const std::size_t listed = list(a, "evicted").size();
  EXPECT_GT(listed, 0u);
  EXPECT_LT(listed, 400u);
  // Both lists are cut at the same eviction, so their lengths agree.
  EXPECT_EQ(a.find("replica_events")->items().size(), listed);
  EXPECT_EQ(a.find("current_usage")->find("cold_used_bytes")->as_number().as_u64(), 0u);  // all evicted all the same
  EXPECT_LT(json::write_sorted(a).size(), kMaxAnswerBytes);
}

TEST_F(ApplyPolicy, FailedWriteLeavesThePreviousPolicy) {
  apply(R"("policy_version":1,"storage_enabled":true,"total_storage_limit_bytes":7)");
  const std::string cold = entry("cold", 10, Temperature::cold, 1);
  // With a plain file in place of tmp/ the policy write cannot succeed, which forces the failure.
  fsys::remove_all(dir_.path() / "store" / "tmp");
  testing::write_file(dir_.path() / "store" / "tmp", "a file where the folder goes");
  // This policy would empty the store if applied, so the surviving entry shows that the write
  // comes before the wipe. Only the start of the message is matched, as the rest depends on the
  // I/O error.
  json::Value a = apply(R"("policy_version":2,"storage_enabled":false)");
  EXPECT_THAT(error(a), ::testing::StartsWith("policy_write_failed: zapis polityki: "));
  EXPECT_EQ(applied().total_storage_limit_bytes, 7u);
  holder_->with_state([&](StoreState& s) { EXPECT_EQ(s.registry.units.count(cold), 1u); });
}

}  // namespace
}  // namespace quelvo::store_holder
