#include "quelvo/store_holder/holder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "quelvo/store_holder/op.h"
#include "test_support.h"

namespace quelvo::store_holder {
namespace {
using testing::LogLines;
using testing::TempDir;

json::Value ok_answer(const std::string& op_id) {
  return json::Value::object().set("ok", json::Value::from_bool(true)).set("op_id", json::Value::from_string(op_id));
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = store_holder_config_new(dir.path() / "store");
    c.log = log;
    c.clock = &clock;
    auto h = Holder::open(std::move(c));
    ASSERT_TRUE(h) << h.error().message;
    holder = std::move(*h);
    log->clear();  // the open's own warning (no gateway list) is not what these tests read
    holder->set_route("inventory", [this](Holder&, const std::string& id, const json::Value& op) {
      ++runs;
      auto a = ok_answer(id);
      // A number in `pad` sets how many `x` the answer carries, so a test can choose its exact
      // size or make two answers differ.
      if (const auto* pad = op.find("pad"); pad != nullptr) a.set("pad", json::Value::from_string(std::string(pad->as_number().as_u64().value(), 'x')));
      return a;
    });
  }
  std::string op(std::string_view body) { return holder->op(body); }

  TempDir dir;
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  ManualClock clock;
  // Declared after `clock`, whose address the config carries, so the holder is destroyed first.
  std::unique_ptr<Holder> holder;
  int runs = 0;
};

// Members stand in key order because answers are written sorted, which makes a comparison of whole
// strings possible.
constexpr const char* kMissing =
    R"({"detail":"op bez `op_id` — nie da się zagwarantować idempotencji","error":"missing_op_id","ok":false,"op_id":""})";
constexpr const char* kBadJson = R"({"detail":"opis operacji nie jest poprawnym JSON-em","error":"bad_json","ok":false,"op_id":""})";

TEST_F(Dispatch, RefusalsBeforeAnyLock) {
  // Text that does not parse, including a complete object with something after it, is `bad_json`.
  // Valid JSON without a non-empty string id where the operation stands is `missing_op_id`.
  // Neither answer has an id to name, so `op_id` is empty in both.
  struct Case {
    const char* why;
    const char* body;
    const char* answer;
  } cases[] = {
      {"not JSON", "{", kBadJson},
      {"trailing text", R"({"op_id":"a","kind":"inventory"} x)", kBadJson},
      {"empty body", "", kBadJson},
      {"array", "[1]", kMissing},
      {"string", R"("op")", kMissing},
      {"empty object", "{}", kMissing},
      {"numeric op_id", R"({"op_id":7,"kind":"inventory"})", kMissing},
      {"empty op_id", R"({"op_id":"","kind":"inventory"})", kMissing},
      {"op_id outside the wrapped op", R"({"op_id":"a","op":{"kind":"inventory"}})", kMissing},
  };
  for (const auto& c : cases) EXPECT_EQ(op(c.body), c.answer) << c.why;
  EXPECT_EQ(runs, 0);
  // Even the start line is missing from the log, because these bodies are answered before the lock
  // is taken.
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(Dispatch, WrappedAndBareAreTheSameOp) {
  EXPECT_EQ(op(R"({"op":{"op_id":"w1","kind":"inventory"},"noise":1})"), R"({"ok":true,"op_id":"w1"})");
  // The bare form has the id of the wrapped one, so it is replayed and `runs` stays at 1.
  EXPECT_EQ(op(R"({"op_id":"w1","kind":"inventory"})"), R"({"ok":true,"op_id":"w1"})");
  EXPECT_EQ(runs, 1);
  // An `op` that is not an object leaves the body bare.
  EXPECT_EQ(op(R"({"op":"x","op_id":"w2","kind":"inventory"})"), R"({"ok":true,"op_id":"w2"})");
  EXPECT_EQ(runs, 2);
}

TEST_F(Dispatch, UnsupportedKindIsRememberedAndReplayed) {
  // No `kind` at all is treated as an unknown kind with an empty name, not as a malformed body.
  std::string first = op(R"({"op_id":"u1"})");
  EXPECT_EQ(first, R"({"detail":"nieznany rodzaj opa: ","error":"unsupported_op","ok":false,"op_id":"u1"})");
  EXPECT_TRUE(log->has("info op u1 (): start"));
  log->clear();
  // The kind differs this time, but the id alone decides on a replay, so the first answer comes
  // back with its empty name.
  EXPECT_EQ(op(R"({"op_id":"u1","kind":"teleport"})"), first);
  EXPECT_TRUE(log->has("info op u1 (teleport): powtórzenie — oddaję zapamiętany wynik"));
  EXPECT_FALSE(log->has("start"));
}

TEST_F(Dispatch, ReplayIsByteForByteAndSurvivesReopen) {
  std::string first = op(R"({"op_id":"r1","kind":"inventory","pad":3})");
  // A second run would answer with ten `x`; getting three again shows that the text was stored and
  // not rebuilt.
  EXPECT_EQ(op(R"({"op_id":"r1","kind":"inventory","pad":10})"), first);
  EXPECT_EQ(runs, 1);
  // The old holder goes before `SetUp` opens the same directory, so two never share the store.
  // `dir` stays, and the answer below has to come from disk.
  holder.reset();
  runs = 0;
  SetUp();
  EXPECT_EQ(op(R"({"op_id":"r1","kind":"inventory"})"), first);
  EXPECT_EQ(runs, 0);
}

TEST_F(Dispatch, AnswerCap) {
  // {"ok":true,"op_id":"c1","pad":"..."} is 33 bytes around the pad.
  std::string at_cap = op(R"({"op_id":"c1","kind":"inventory","pad":32735})");
  EXPECT_EQ(at_cap.size(), 32768u);
  EXPECT_EQ(at_cap.substr(0, 10), R"({"ok":true)");
  std::string over = op(R"({"op_id":"c2","kind":"inventory","pad":32736})");
  EXPECT_EQ(over, R"({"detail":"wynik przekroczył 32 KiB — proś o mniejszą stronę","error":"result_too_large","ok":false,"op_id":"c2"})");
  // Remembered, because the op's own answer had ok true.
  EXPECT_EQ(op(R"({"op_id":"c2","kind":"inventory","pad":1})"), over);
  EXPECT_EQ(runs, 2);
}

TEST_F(Dispatch, RememberRule) {
  // Builds an answer with `ok` false and one entry for each reason. A null pointer makes an entry
  // that has no `reason`.
  auto failed = [](std::vector<const char*> reasons) {
    auto a = json::Value::object().set("ok", json::Value::from_bool(false));
    auto list = json::Value::array();
    for (const char* r : reasons) list.push(r ? json::Value::object().set("reason", json::Value::from_string(r)) : json::Value::object());
    return std::move(a).set("failed", std::move(list));
  };
  // An error is remembered when a repeat would end the same way, and a transient one is not, so
  // that the same id can be tried again. In a `failed` list one transient or unexplained entry is
  // enough to prevent it, while an empty list has no such entry and is remembered.
  struct Case {
    const char* why;
    json::Value answer;
    bool remembered;
  } cases[] = {
      {"ok", json::Value::object().set("ok", json::Value::from_bool(true)), true},
      {"deterministic error", store_op_error("a", "bad_nonce", "d"), true},
      {"transient error", store_op_error("a", "io_error", "d"), false},
      {"all failures deterministic", failed({"bad_cid", "missing_size"}), true},
      {"one transient failure", failed({"bad_cid", "over_hot_limit"}), false},
      {"failure without reason", failed({"bad_cid", nullptr}), false},
      {"empty failed list", failed({}), true},
      {"nothing to judge", json::Value::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_remember(c.answer), c.remembered) << c.why;
}

TEST_F(Dispatch, FailedRecordIsLoggedAndAnswered) {
  std::filesystem::remove_all(dir.path() / "store" / "ops");
  // A plain file in place of the directory makes the write of the record fail, whatever rights the
  // test runs with.
  testing::write_file(dir.path() / "store" / "ops", "a file where ops/ should be");
  EXPECT_EQ(op(R"({"op_id":"f1","kind":"inventory"})"), R"({"ok":true,"op_id":"f1"})");
  EXPECT_TRUE(log->has("warn op f1: nie zapisałem wyniku do indeksu ("));
  op(R"({"op_id":"f1","kind":"inventory"})");
  // Nothing was remembered, in memory either, so the second call with this id executed again.
  EXPECT_EQ(runs, 2);
}

TEST_F(Dispatch, EveryExecutedOpEndsWithTmpHousekeeping) {
  // Empty index: any partial byte is past the threshold.
  testing::write_file(dir.path() / "store" / "tmp" / "left.part", "1234");
  op(R"({"op_id":"h1","kind":"inventory"})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "store" / "tmp" / "left.part"));
  EXPECT_TRUE(log->has("warn store: tmp/ ponad próg (4 B) — sprzątnięto, odzyskano 4 B"));
}

TEST_F(Dispatch, ThrowingOpIsAnAnswerNotACrash) {
  holder->set_route("verify", [](Holder&, const std::string&, const json::Value&) -> json::Value {
    // The exception leaves the registered function and has to come back as an ordinary error
    // answer to the caller.
    throw std::runtime_error("boom");
  });
  std::string a = op(R"({"op_id":"t1","kind":"verify"})");
  EXPECT_NE(a.find(R"("error":"internal_error")"), std::string::npos);
}

TEST(OpDeadline, Table) {
  // A fixed wall time, so that the absolute deadlines in the table give exact remainders.
  ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'000)));
  // Large values are points in wall time and smaller ones are durations. For `deadline_ms` the
  // border is 100000000000: one less is a duration and is cut to the cap, while the border itself
  // is a moment long past and leaves 0. For `deadline_s` the border is 100000000.
  struct Case {
    const char* op;
    // 240000 ms is both the default and the cap. An absolute 1700000005000 minus the clock's
    // 1700000000000 leaves 5000, and 1700000010 in seconds leaves 10000.
    std::int64_t remaining_ms;
  } cases[] = {
      {R"({})", 240000},
      {R"({"deadline_ms":1500})", 1500},
      {R"({"deadline_ms":99999999999})", 240000},
      {R"({"deadline_ms":100000000000})", 0},
      {R"({"deadline_ms":1700000005000})", 5000},
      {R"({"deadline_ms":0})", 0},
      {R"({"deadline_s":300})", 240000},
      {R"({"deadline_s":2})", 2000},
      {R"({"deadline_ms":-5,"deadline_s":2})", 2000},
      {R"({"deadline_ms":1.5,"deadline_s":3})", 3000},
      {R"({"deadline_ms":"7","deadline_s":4})", 4000},
      {R"({"deadline_s":1700000010})", 10000},
      {R"({"deadline_s":18446744073709551615})", 240000},
      {R"({"deadline_s":100000000})", 0},
      {R"({"deadline_s":99999999})", 240000},
  };
  // `deadline_ms` wins when it is a non-negative integer, and 0 is a real value there. A negative
  // number, a fraction or a string falls back to `deadline_s`. The largest 64-bit number of
  // seconds must end at the cap and not overflow in the conversion to milliseconds.
  for (const auto& c : cases) {
    auto v = json::parse(c.op).value();
    EXPECT_EQ(op_remaining(v, clock).count(), c.remaining_ms) << c.op;
  }
  auto v = json::parse(R"({"deadline_ms":2000})").value();
  // The deadline is placed on the monotonic clock, the one `op_cancelled` compares against.
  EXPECT_EQ(op_deadline(v, clock), clock.monotonic() + std::chrono::milliseconds(2000));
}

TEST(ParseUnits, MixedList) {
  // Both ids cover the same empty bytes; only the codec tells them apart.
  std::string good = cid_format(block_cid(Codec::raw, {}));
  std::string other = cid_format(block_cid(Codec::dag_pb, {}));
  auto v = json::parse(R"({"units":[")" + good + R"(",{"cid":")" + other +
                       R"(","bytes":10,"temperature":"cold"},{"cid":"bshort"},7]})")
               .value();
  auto r = parse_units(v);
  // The list holds a bare id, an object with details, an object with a bad id and a number. The
  // first two are taken in their order.
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(cid_format(r.units[0].cid), good);
  EXPECT_FALSE(r.units[0].bytes);
  EXPECT_FALSE(r.units[0].cold);
  EXPECT_EQ(r.units[1].bytes, 10u);
  EXPECT_TRUE(r.units[1].cold);
  // A bad id is kept as its text so that it can be reported. The number 7 has no such text and
  // leaves an empty string.
  EXPECT_EQ(r.unparsed, (std::vector<std::string>{"bshort", ""}));
  EXPECT_TRUE(parse_units(json::parse(R"({"units":{}})").value()).units.empty());
}

TEST(IntervalGate, OpensOncePerInterval) {
  ManualClock clock;
  IntervalGate gate;
  EXPECT_TRUE(gate.pass(clock, std::chrono::seconds(3600)));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(gate.pass(clock, std::chrono::seconds(3600)));
  clock.advance(std::chrono::seconds(3599));
  // 1 s + 3599 s is exactly the interval, which is enough. It also shows that the refused call in
  // between did not restart the interval, or just 3599 s would have passed.
  EXPECT_TRUE(gate.pass(clock, std::chrono::seconds(3600)));
}

TEST_F(Dispatch, CancelFlagAndPreemptionByDisablingPolicy) {
  EXPECT_FALSE(holder->op_cancelled(std::nullopt));
  EXPECT_TRUE(holder->op_cancelled(clock.monotonic()));  // a deadline of now

  // Makes sure that the store operation holds the lock before the policy is sent. Were the policy
  // to run first, its count would be back at zero and the loop below would never end.
  std::promise<void> started;
  holder->set_route("store", [&](Holder& h, const std::string& id, const json::Value&) {
    started.set_value();
    // Stands for a transfer: it ends when the cancel test turns true.
    while (!h.op_cancelled(std::nullopt)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return store_op_error(id, "cancelled", "anulowano");
  });
  holder->set_route("apply_policy", [](Holder&, const std::string& id, const json::Value&) { return ok_answer(id); });

  // Needs its own thread, because `op` does not return before the function has ended.
  auto running = std::async(std::launch::async, [&] { return op(R"({"op_id":"s1","kind":"store"})"); });
  started.get_future().wait();
  // Version 5 with storage off and a new id raises the pending count before this call waits for
  // the lock. That ends the loop above, and only then does the policy run.
  std::string disabled = op(R"({"op_id":"p1","kind":"apply_policy","policy":{"policy_version":5,"storage_enabled":false}})");
  EXPECT_EQ(running.get(), R"({"detail":"anulowano","error":"cancelled","ok":false,"op_id":"s1"})");
  EXPECT_EQ(disabled, R"({"ok":true,"op_id":"p1"})");
  EXPECT_FALSE(holder->op_cancelled(std::nullopt));  // the count went back to zero

  store_holder_cancel_transfers(*holder);
  // The cancel flag works without a waiting policy and without a deadline.
  EXPECT_TRUE(holder->op_cancelled(std::nullopt));
}

TEST_F(Dispatch, APurgeEndsTheOpInFlightAndTheNextAccountGetsAFreshStore) {
  std::promise<void> started;
  std::atomic<bool> ended{false};
  holder->set_route("store", [&](Holder& h, const std::string& id, const json::Value&) {
    started.set_value();
    while (!h.op_cancelled(std::nullopt)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = true;
    return store_op_error(id, "cancelled", "anulowano");
  });
  const std::filesystem::path root = dir.path() / "store";
  EXPECT_EQ(op(R"({"op_id":"i0","kind":"inventory"})"), R"({"ok":true,"op_id":"i0"})");
  auto running = std::async(std::launch::async, [&] { return op(R"({"op_id":"s1","kind":"store"})"); });
  started.get_future().wait();

  holder->cancel_for_purge();
  holder->close();  // returns once the op in flight has ended
  EXPECT_TRUE(ended);
  EXPECT_EQ(running.get(), R"({"detail":"anulowano","error":"cancelled","ok":false,"op_id":"s1"})");
  auto waiting = std::async(std::launch::async, [&] { return op(R"({"op_id":"i1","kind":"inventory"})"); });
  std::filesystem::remove_all(root);
  ASSERT_TRUE(holder->reopen());

  EXPECT_EQ(waiting.get(), R"({"ok":true,"op_id":"i1"})");
  EXPECT_TRUE(std::filesystem::is_directory(root / "tmp"));
  EXPECT_FALSE(holder->op_cancelled(std::nullopt));
  const int before = runs;
  EXPECT_EQ(op(R"({"op_id":"i0","kind":"inventory"})"), R"({"ok":true,"op_id":"i0"})");
  EXPECT_EQ(runs, before + 1) << "the old account's remembered result went with its folder";

  // The exit's cancel outlives any reopening.
  store_holder_cancel_transfers(*holder);
  ASSERT_TRUE(holder->reopen());
  EXPECT_TRUE(holder->op_cancelled(std::nullopt));
}

TEST_F(Dispatch, AStoreThatCannotOpenAgainKeepsItsOpsCancelledAndNoneWaits) {
  const std::filesystem::path root = dir.path() / "store";
  holder->cancel_for_purge();
  holder->close();
  std::filesystem::remove_all(root);
  std::ofstream(root) << "not a folder";
  auto waiting = std::async(std::launch::async, [&] { return op(R"({"op_id":"i1","kind":"inventory"})"); });
  EXPECT_FALSE(holder->reopen());
  EXPECT_EQ(waiting.get(), R"({"ok":true,"op_id":"i1"})");  // the route's own answer: it ran, not waited for ever
  EXPECT_TRUE(holder->op_cancelled(std::nullopt));
}

TEST(IsDisablingPolicy, Table) {
  // A policy disables only if it says so outright: `storage_enabled` must be present and false.
  // Its version must be a number above zero and not older than the applied one, so 5 against 5
  // counts and 5 against 6 does not.
  struct Case {
    const char* op;
    std::uint64_t applied;
    bool disabling;
  } cases[] = {
      {R"({"policy":{"policy_version":5,"storage_enabled":false}})", 5, true},
      {R"({"policy":{"policy_version":5,"storage_enabled":false}})", 6, false},
      {R"({"policy":{"policy_version":0,"storage_enabled":false}})", 0, false},
      {R"({"policy":{"policy_version":5}})", 0, false},
      {R"({"policy":{"policy_version":5,"storage_enabled":true}})", 0, false},
      {R"({"policy":{"policy_version":"5","storage_enabled":false}})", 0, false},
      {R"({})", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_disabling_policy(json::parse(c.op).value(), c.applied), c.disabling) << c.op;
}

TEST(HolderOpen, WarnsOnceWhenNoGatewayListIsSet) {
  const std::string warning =
      "warn store: most nie ustawił `Config::allowed_gateways` — polityka z drutu nie ma lokalnej poręczy bram (§12)";
  auto opened_with = [](std::optional<std::vector<std::string>> gateways) {
    TempDir dir;
    auto log = std::make_shared<LogLines>();
    Config c = store_holder_config_new(dir.path() / "store");
    c.log = log;
    c.allowed_gateways = std::move(gateways);
    // The holder is a temporary that is gone after this statement, before `dir` is removed. The
    // log is shared and can still be read.
    EXPECT_TRUE(Holder::open(std::move(c)));
    return log->lines();
  };
  auto without = opened_with(std::nullopt);
  // Whole lines are compared, level prefix included, so a changed wording fails here too.
  EXPECT_EQ(std::count(without.begin(), without.end(), warning), 1) << ::testing::PrintToString(without);
  // An empty list is a list: nothing is allowed, and nothing to warn of.
  for (auto list : {std::vector<std::string>{}, std::vector<std::string>{"https://gw.example"}}) {
    auto with = opened_with(list);
    EXPECT_EQ(std::count(with.begin(), with.end(), warning), 0) << ::testing::PrintToString(with);
  }
}

TEST(ConfigDefaults, FreshConfig) {
  Config c = store_holder_config_new("/s");
  EXPECT_EQ(c.root, "/s");
  EXPECT_FALSE(c.gateway_base);
  // Unset differs from empty: an unset list accepts the gateways a policy names and causes the
  // warning at open, while an empty one allows none.
  EXPECT_FALSE(c.allowed_gateways);
  EXPECT_EQ(c.initial_backoff, std::chrono::seconds(2));
  EXPECT_EQ(c.max_backoff, std::chrono::seconds(60));
  EXPECT_EQ(c.max_attempts, 8u);
  EXPECT_EQ(c.log->name(), "Silent");
  // Until the device reports its facts, the link counts as unknown and not as unmetered.
  DeviceFacts f;
  EXPECT_EQ(link_metered_text(f.link_metered), "unknown");
  EXPECT_EQ(link_metered_source_text(f.link_metered_source), "unknown");
}

}  // namespace
}  // namespace quelvo::store_holder
