/*
 * Tests the declaration at three levels: the exact text for a fresh holder, the figures taken from
 * a filled state, and the accept decision as a table of cases. The first two open a holder in a
 * temporary folder. The second writes straight into the registry and the tmp folder instead of
 * running ops, and so sets the counters itself. The third calls the decision function with plain
 * policy and facts and needs no holder.
 */
#include "quelvo/store_holder/declaration.h"

#include "test_support.h"

namespace quelvo::store_holder {
namespace {
using testing::TempDir;

TEST(Declaration, DefaultFactsGiveNullsAndNoAssignments) {
  TempDir d;
  auto h = Holder::open(store_holder_config_new(d.path())).value();
  // Compares the whole text, so a new field, another key order or a change of holder version must
  // be carried over here.
  EXPECT_EQ(holder_declaration_text(*h),
            R"({"accepting_assignments":false,"applied_policy":{"cold_storage_limit_bytes":0,"hot_storage_limit_bytes":0,)"
            R"("policy_version":0,"storage_enabled":false},"background_execution_supported":false,"car_supported":false,)"
            R"("cid_supported":true,"cold_storage_supported":true,"current_usage":{"active_downloads":0,"active_uploads":0,)"
            R"("cold_used_bytes":0,"events_pending":0,"hot_used_bytes":0,"inventory_version":0,"reserved_bytes":0,)"
            R"("stored_units":0},"device_capability":{"free_bytes":null,"link_metered":"unknown",)"
            R"("link_metered_source":"unknown","max_storage_bytes":null,"network_type":"unknown","on_battery":false},)"
            R"("holder_version":"quelvo-store-holder/0.1.0","hot_storage_supported":true,"range_read_supported":true,)"
            R"("storage_backend":"filesystem","stream_upload_supported":true,"version":1})");
}

TEST(Declaration, FiguresFromState) {
  TempDir d;
  auto h = Holder::open(store_holder_config_new(d.path())).value();
  // The .part file alone counts as reserved, which gives the 4 bytes expected below. The 2 bytes
  // of the other file must not show up.
  testing::write_file(d.path() / "tmp" / "x.part", "1234");
  testing::write_file(d.path() / "tmp" / "other", "99");
  // These entries bypass record_replica_event, so nothing advances the registry version and it is
  // set by hand to match the last event.
  h->with_state([](StoreState& s) {
    s.registry.units["a"] = Wpis{"a", 10, Temperature::hot, false, 1, 1, false};
    s.registry.units["b"] = Wpis{"b", 7, Temperature::cold, false, 1, 1, false};
    for (std::uint64_t i = 1; i <= 300; ++i) s.registry.events.push_back(QueuedEvent{ReplicaEvent{i, "missing", "a", 0, 0}, false});
    s.registry.version = 300;
  });
  DeviceFacts f;
  // Tab and newline are dropped and don't count, so the 4 letters of "wifi" leave room for 28 of
  // the 40 x characters.
  f.network_type = "wi\tfi\n" + std::string(40, 'x');
  f.link_metered = LinkMetered::no;
  h->set_device_facts(f);
  auto v = store_holder_report_capabilities(*h);
  const auto& usage = *v.find("current_usage");
  EXPECT_EQ(usage.find("hot_used_bytes")->as_number().as_u64(), 10u);
  EXPECT_EQ(usage.find("cold_used_bytes")->as_number().as_u64(), 7u);
  EXPECT_EQ(usage.find("reserved_bytes")->as_number().as_u64(), 4u);
  EXPECT_EQ(usage.find("stored_units")->as_number().as_u64(), 2u);
  EXPECT_EQ(usage.find("events_pending")->as_number().as_u64(), 300u);
  EXPECT_EQ(usage.find("inventory_version")->as_number().as_u64(), 300u);
  const auto& dev = *v.find("device_capability");
  EXPECT_EQ(dev.find("network_type")->as_string(), "wifi" + std::string(28, 'x'));
  EXPECT_EQ(dev.find("link_metered")->as_string(), "false");
}

TEST(Declaration, AcceptingAssignments) {
  // The baseline passes every check, and a refusing case departs from it in what it names. The
  // cellular case also relies on allow_mobile_data being off by default.
  DevicePolicy on;
  on.storage_enabled = true;
  on.total_storage_limit_bytes = 1000;
  on.min_free_bytes_headroom = 100;
  on.allow_storage_on_battery = false;
  DeviceFacts facts;
  facts.free_bytes = 1000;
  // Takes the facts by value, so a change applies to the returned copy and the shared baseline
  // stays as it is.
  auto with = [](DeviceFacts f, auto change) {
    change(f);
    return f;
  };
  DevicePolicy off = on;
  off.storage_enabled = false;
  // The boundary rows isolate one comparison each. With 900 reserved, usage is under the limit but
  // 900 + 100 is not below the 1000 free bytes. With 500 used and 500 reserved, the headroom check
  // passes at 600, and the total of 1000 fails against the limit of 1000.
  struct Case {
    const char* why;
    DevicePolicy policy;
    DeviceFacts facts;
    std::uint64_t used, reserved;
    bool accepting;
  } cases[] = {
      {"all well", on, facts, 0, 0, true},
      {"storage disabled", off, facts, 0, 0, false},
      {"cellular without mobile data", on, with(facts, [](DeviceFacts& f) { f.network_type = "cellular"; }), 0, 0, false},
      {"Cellular is not cellular", on, with(facts, [](DeviceFacts& f) { f.network_type = "Cellular"; }), 0, 0, true},
      {"free bytes unknown", on, with(facts, [](DeviceFacts& f) { f.free_bytes.reset(); }), 0, 0, false},
      {"low battery", on, with(facts, [](DeviceFacts& f) { f.on_battery = f.battery_low = true; }), 0, 0, false},
      {"battery not low", on, with(facts, [](DeviceFacts& f) { f.on_battery = true; }), 0, 0, true},
      {"free equals reserve plus headroom", on, facts, 0, 900, false},
      {"free just above", on, facts, 0, 899, true},
      {"usage plus reserve at the limit", on, facts, 500, 500, false},
      {"usage plus reserve below", on, with(facts, [](DeviceFacts& f) { f.free_bytes = 5000; }), 500, 499, true},
  };
  for (const auto& c : cases) EXPECT_EQ(accepting_assignments(c.policy, c.facts, c.used, c.reserved), c.accepting) << c.why;
}

}  // namespace
}  // namespace quelvo::store_holder
