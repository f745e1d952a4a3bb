/*
 * Runs the retrieve and inventory ops directly on a holder, without going through its routes.
 * Retrieve tests put real unit files and registry entries in place, upload to a test gateway, and
 * compare the answer with the gateway's content and the registry afterwards. Inventory tests
 * mostly write registry entries without files, since those answers come from the registry, and
 * check paging, the byte budget, the manifest and the event history.
 */
#include "quelvo/store_holder/retrieve_inventory_op.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "quelvo/store_holder/op.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/store.h"
#include "holder_gateway_fixture.h"

namespace quelvo::store_holder {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;

class Retrieve : public testing::HolderWithGateway {
 protected:
  void SetUp() override {
    HolderWithGateway::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before holder_ and gw_ are used.
    if (HasFatalFailure()) return;
    holder_->with_state([&](StoreState& s) {
      s.policy.storage_enabled = false;  // a retrieve does not need storage switched on
      s.policy.allowed_gateways = {gw_->base_url()};
    });
  }
  // Puts a unit in place as a finished store would leave it: the file at its path and a "stored"
  // event in the registry. Each call adds one event, which EventsModes relies on for its sequence
  // numbers. Returns the CID as text.
  std::string hold(const std::string& bytes) {
    const Cid c = testing::cid_of(bytes);
    const std::string text = cid_format(c);
    holder_->with_state([&](StoreState& s) {
      testing::write_file(unit_path(s.root, c), bytes);
      ASSERT_TRUE(record_replica_event(s.registry, clock_, "stored", text, bytes.size(), true, Temperature::hot, false));
    });
    return text;
  }
  // The sink is pasted in as raw JSON, so a test can pass a wrong type such as 7. Without one, the
  // op points to the test gateway, which SetUp put on the allowed list. Doubled braces are fmt
  // escapes for single ones.
  json::Value run(const std::vector<std::string>& units, std::optional<std::string> sink = std::nullopt) {
    std::string u;
    for (const auto& x : units) u += (u.empty() ? "\"" : ",\"") + x + "\"";
    const std::string s = sink.value_or(fmt::format(R"({{"url":"{}","token":"tok"}})", gw_->base_url()));
    auto op = json::parse(fmt::format(R"({{"units":[{}],"sink":{}}})", u, s));
    EXPECT_TRUE(op.has_value());
    return store_op_retrieve(*holder_, settings_, "r", *op);
  }
};

TEST_F(Retrieve, WholeOpRefusals) {
  const std::string a = hold("alpha");
  for (const std::string sink : {"7", "{}", R"({"url":5})", R"({"url":"https://elsewhere.example"})"}) {
    EXPECT_EQ(json::write_sorted(run({a}, sink)),
              R"({"detail":"zlew spoza `allowed_gateways`","error":"gateway_not_allowed","ok":false,"op_id":"r"})")
        << sink;
  }
  DeviceFacts f;
  f.network_type = "cellular";
  holder_->set_device_facts(f);
  EXPECT_EQ(run({a}).find("error")->as_string(), "mobile_data_not_allowed");
  // Back on wifi, because the mobile data check comes first and would hide the battery refusal.
  f.network_type = "wifi";
  f.on_battery = f.battery_low = true;
  holder_->set_device_facts(f);
  holder_->with_state([](StoreState& s) { s.policy.allow_storage_on_battery = false; });
  json::Value r = run({a});
  EXPECT_EQ(r.find("error")->as_string(), "battery_blocked");
  EXPECT_EQ(r.find("detail")->as_string(), "warunki urządzenia nie pozwalają na transfer");
  // The unit was held and could have been sent, so an empty request list shows that the refusals
  // came before any upload.
  EXPECT_TRUE(gw_->requests().empty());
}

// Five units take different paths: "bad" does not parse, `a` is uploaded, `gone` is registered but
// has lost its file, `marked` has its file but is flagged corrupt, and `never` is unknown to the
// registry. The last four of the missing kind must not turn `ok` false.
TEST_F(Retrieve, UploadsHeldUnitsAndReportsTheRest) {
  const std::string a = hold("alpha");
  const std::string gone = hold("gone");
  const std::string marked = hold("marked");
  holder_->with_state([&](StoreState& s) {
    fsys::remove(unit_path(s.root, cid_parse(gone).value()));
    s.registry.units.at(marked).corrupt = true;
  });
  const std::string never = cid_format(testing::cid_of("never"));
  json::Value r = run({"bad", a, gone, marked, never});
  EXPECT_TRUE(r.find("ok")->as_bool());
  EXPECT_EQ(json::write_sorted(*r.find("sent")), fmt::format(R"([{{"bytes":5,"cid":"{}"}}])", a));
  std::vector<std::string> missing;
  for (const auto& m : r.find("missing")->items()) missing.push_back(m.as_string());
  // Unparsed entries are put in the list before the loop starts, and the others follow in the
  // order of the request.
  EXPECT_THAT(missing, ElementsAre("bad", gone, marked, never));
  EXPECT_EQ(gw_->sink_bytes(a), "alpha");
  holder_->with_state([&](StoreState& s) {
    // The "missing" event also removed the registry entry, so a later retrieve would not look for
    // the file again.
    EXPECT_EQ(s.registry.units.count(gone), 0u);
    EXPECT_EQ(s.registry.events.back().event.kind, "missing");
    EXPECT_EQ(s.registry.events.back().event.bytes, 0u);
  });
  EXPECT_EQ(holder_->active_uploads.load(), 0u);
}

TEST_F(Retrieve, CancelEndsTheOpAtTheUnitInProgress) {
  std::vector<std::string> units = {hold(std::string(1000, 'a')), hold(std::string(300000, 'b'))};
  for (const char* s : {"c", "d", "e"}) units.push_back(hold(s));
  // At 2000 bytes per second the 300000-byte unit needs about 150 s, so the pacer has to sleep
  // during it.
  holder_->with_state([](StoreState& s) { s.policy.max_upload_bytes_per_second = 2000; });
  // The replaced sleep does not wait; it cancels the transfers, which places the cancellation
  // inside an upload without depending on real time.
  settings_.sleep = [this](std::chrono::nanoseconds) { holder_->cancel_transfers(); };
  json::Value r = run(units);
  ASSERT_EQ(r.find("sent")->items().size(), 1u);
  // The second unit is the one in progress. The three small ones after it were not tried, so they
  // are neither failed nor missing.
  EXPECT_EQ(json::write_sorted(*r.find("failed")), fmt::format(R"([{{"cid":"{}","reason":"cancelled"}}])", units[1]));
  EXPECT_TRUE(r.find("missing")->items().empty());
  EXPECT_FALSE(r.find("ok")->as_bool());
}

// ---------- inventory ----------

class Inventory : public Retrieve {
 protected:
  // Checks the size limit on each answer, so the tests that use this helper also cover the budget.
  json::Value run_inventory(const std::string& body, const std::string& op_id = "i") {
    auto op = json::parse(body);
    EXPECT_TRUE(op.has_value());
    json::Value a = store_op_inventory(*holder_, op_id, *op);
    EXPECT_LT(json::write_sorted(a).size(), kMaxAnswerBytes);
    return a;
  }
  // Writes entries straight into the registry, with no files and no events. The made-up names are
  // padded to four digits so that text order equals number order, and `bytes` holds the index so
  // that an item can be recognised.
  void index(int n, bool real_cids) {
    holder_->with_state([&](StoreState& s) {
      for (int i = 0; i < n; ++i) {
        std::string text = real_cids ? cid_format(testing::cid_of(std::to_string(i))) : fmt::format("u{:04}", i);
        s.registry.units[text] = Wpis{.cid = text, .bytes = static_cast<std::uint64_t>(i)};
      }
    });
  }
  // Follows next_cursor until it is null and collects the CIDs in the order received. The cap of
  // 20 pages ends the loop if the cursor stops advancing.
  std::vector<std::string> all_pages(std::size_t* pages) {
    std::vector<std::string> seen;
    std::string cursor_member;
    for (*pages = 0; *pages < 20; ++*pages) {
      json::Value a = run_inventory(R"({"mode":"page")" + cursor_member + "}");
      for (const auto& item : a.find("items")->items()) seen.push_back(item.find("cid")->as_string());
      const json::Value* next = a.find("next_cursor");
      if (next->is_null()) {
        // The break skips the loop's own increment, so the last page is counted here.
        ++*pages;
        break;
      }
      cursor_member = R"(,"cursor":")" + next->as_string() + "\"";
    }
    return seen;
  }
};

TEST_F(Inventory, ShortEntriesComeInPagesOf600) {
  index(1000, false);
  json::Value first = run_inventory(R"({"mode":"page"})");
  ASSERT_EQ(first.find("items")->items().size(), 600u);
  // The cursor names the last entry delivered, and the next page starts after it: u0599 leads to
  // u0600.
  EXPECT_EQ(first.find("next_cursor")->as_string(), "u0599");
  json::Value second = run_inventory(R"({"mode":"page","cursor":"u0599"})");
  EXPECT_EQ(second.find("items")->items().size(), 400u);
  EXPECT_TRUE(second.find("next_cursor")->is_null());
  EXPECT_EQ(json::write_sorted(second.find("items")->items()[0]), R"({"bytes":600,"cid":"u0600","temperature":"hot"})");
}

TEST_F(Inventory, PagesFittedToTheBudgetListEveryEntryOnce) {
  index(1000, true);
  std::size_t pages = 0;
  std::vector<std::string> seen = all_pages(&pages);
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1000u);
  // By count alone 1000 entries would need two pages, so a third shows that the byte budget cut
  // them.
  EXPECT_GT(pages, 2u);  // 600 full-length items do not fit one answer
  // A long op_id leaves less room, and the answer still fits.
  json::Value a = run_inventory(R"({"mode":"page"})", std::string(20000, 'o'));
  // An op_id of 20000 bytes leaves 32256 - 20000 = 12256 for the items.
  EXPECT_LT(a.find("items")->items().size(), 150u);
}

TEST_F(Inventory, FitItemsKeepsTheFirstValueAlways) {
  std::vector<json::Value> v = {json::Value::from_string(std::string(100, 'x')), json::Value::from_u64(1)};
  // The string is 102 bytes with its quotes, far over 10, yet it stays because it is first.
  auto [kept, cut] = fit_items(v, 10);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(cut);
  // The budget equals the cost exactly, 103 for the string and 2 for the digit, and an exact fit
  // is kept.
  auto [all, cut2] = fit_items(v, 102 + 1 + 2);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(cut2);
  // 32257 is one byte more than the room, the first length at which the subtraction would wrap.
  EXPECT_EQ(inventory_budget(std::string(32257, 'o')), 0u);
  EXPECT_EQ(inventory_budget("ab"), 32254u);
}

TEST_F(Inventory, Manifest) {
  index(3, true);
  holder_->with_state([](StoreState& s) { s.registry.units["not-a-cid"] = Wpis{.cid = "not-a-cid", .bytes = 1}; });
  json::Value a = run_inventory(R"({"mode":"manifest"})");
  // `units` counts the entry with the invalid CID as well; `skipped_units` tells how many of them
  // the digest leaves out.
  EXPECT_EQ(a.find("units")->as_number().as_u64(), 4u);
  EXPECT_EQ(a.find("skipped_units")->as_number().as_u64(), 1u);
  EXPECT_EQ(a.find("manifest_sha256")->as_string().size(), 64u);
  EXPECT_TRUE(log_->has("inventory: 1 wpisów bez poprawnego CID-a pominięto w manifeście"));
}

TEST_F(Inventory, EventsModes) {
  // 700 stored units give events 1 to 700, more than one answer may list.
  for (int i = 0; i < 700; ++i) hold("unit " + std::to_string(i));
  json::Value all = run_inventory(R"({"op_id":"i"})");  // no mode: events since 0
  EXPECT_EQ(all.find("inventory_version")->as_number().as_u64(), 700u);
  EXPECT_TRUE(all.find("more")->as_bool());
  EXPECT_EQ(all.find("events")->items()[0].find("seq")->as_number().as_u64(), 1u);
  EXPECT_LE(all.find("events")->items().size(), 600u);

  // The number 5 is not a mode string, so this falls back to events; nothing follows event 700.
  json::Value none = run_inventory(R"({"mode":5,"since_version":700})");
  EXPECT_TRUE(none.find("events")->items().empty());
  EXPECT_FALSE(none.find("more")->as_bool());

  json::Value top = run_inventory(R"({"mode":"events","since_version":18446744073709551615})");
  EXPECT_TRUE(top.find("events")->items().empty());
  // The largest value must not wrap around to 0, which would look like a request from below the
  // floor.
  EXPECT_EQ(top.find("truncated"), nullptr);

  holder_->with_state([](StoreState& s) { s.registry.floor = 50; });
  // 49 is the last value that loses nothing with a floor of 50, as the next event wanted is 50
  // itself; 48 would need event 49.
  EXPECT_EQ(run_inventory(R"({"since_version":49})").find("truncated"), nullptr);
  json::Value cut = run_inventory(R"({"since_version":48})");
  EXPECT_TRUE(cut.find("truncated")->as_bool());
  EXPECT_EQ(cut.find("events_floor")->as_number().as_u64(), 50u);
  EXPECT_TRUE(cut.find("events")->items().empty());

  // Mode names are compared exactly, so upper case is an unknown mode and the detail repeats it as
  // sent.
  json::Value bad = run_inventory(R"({"mode":"PAGE"})");
  EXPECT_EQ(bad.find("error")->as_string(), "unsupported_mode");
  EXPECT_EQ(bad.find("detail")->as_string(), "nieznany tryb inwentarza: PAGE");
}

}  // namespace
}  // namespace quelvo::store_holder
