/*
 * Exercises the registry against real files in temporary folders. Many tests write a journal by
 * hand or through the recording calls, then load it again as a restart would and compare the two
 * states. Others damage files, fill a small disk or block a path to see what survives in memory
 * and on disk. The expected numbers follow from the limits on held events, kept events and result
 * bytes, so changing a limit means working them out again.
 */
#include "quelvo/store_holder/registry.h"

#include <fmt/format.h>

#include "quelvo/testing/small_tmpfs.h"
#include "test_support.h"

namespace quelvo::store_holder {
namespace {
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// The cid repeats every seven numbers, so sequence 1 and 8 both name "bcid1". The default kind
// changes no unit, which keeps these lines to pure event traffic.
std::string ev_line(std::uint64_t seq, std::string_view kind = "verified", bool w = false) {
  return encode_linia(linia::Ev{ReplicaEvent{seq, std::string(kind), "bcid" + std::to_string(seq % 7), 1, 5}, w,
                                std::nullopt, std::nullopt});
}

Registry load(const TempDir& d) { return registry_load(d.path() / "index.jsonl", d.path(), d.path() / "ops"); }

// A last piece without a line feed is returned too, so a cut line still shows up in the count.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::string text = read_all(p), cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TEST(RegistryLoad, SnapThenEvents) {
  TempDir d;
  std::string snap = encode_linia(linia::Snap{3, 4, {Wpis{"ba", 5, Temperature::cold, true, 2, 1, false}}});
  std::string stored_again = encode_linia(linia::Ev{ReplicaEvent{4, "stored", "ba", 6, 9}, false, std::nullopt, std::nullopt});
  std::string new_unit = encode_linia(linia::Ev{ReplicaEvent{5, "stored", "bb", 1, 9}, true, std::nullopt, std::nullopt});
  std::string corrupt_absent = encode_linia(linia::Ev{ReplicaEvent{6, "corrupt", "bz", 1, 9}, false, std::nullopt, std::nullopt});
  // Mixes a CRLF ending, blank lines, a line that does not decode and a last line without its line
  // feed; the good lines around them must all count.
  write_file(d.path() / "index.jsonl",
             snap + "\n" + stored_again + "\r\n\n   \n" + "{not json\n" + new_unit + "\n" + corrupt_absent);
  Registry r = load(d);
  EXPECT_EQ(r.version, 6u);
  // The snapshot's floor stands, since events set it only while it is 0.
  EXPECT_EQ(r.floor, 4u);
  EXPECT_EQ(r.ack_watermark, 5u);
  EXPECT_EQ(r.line_count, 5u);  // blank lines are not counted, the broken one is
  ASSERT_EQ(r.events.size(), 3u);
  // The corrupt event for "bz" creates no unit, because only a known unit can be marked.
  ASSERT_EQ(r.units.size(), 2u);
  // A stored event without tp keeps the entry's temperature and wrapped flag.
  EXPECT_EQ(r.units["ba"].temperature, Temperature::cold);
  EXPECT_TRUE(r.units["ba"].wrapped);
  EXPECT_EQ(r.units["ba"].bytes, 6u);
  EXPECT_EQ(r.units["bb"].temperature, Temperature::hot);
  EXPECT_FALSE(r.units["bb"].wrapped);
  EXPECT_EQ(pending_event_count(r), 1u);  // 4 is at or below the watermark; 6 is above it
}

// One bad byte rejects the whole text, so even the valid event before it is not replayed.
TEST(RegistryLoad, InvalidUtf8GivesEmpty) {
  TempDir d;
  write_file(d.path() / "index.jsonl", ev_line(1) + "\n\xff\n");
  Registry r = load(d);
  EXPECT_EQ(r.version, 0u);
  EXPECT_EQ(r.line_count, 0u);
}

TEST(RegistryJournal, ThreeThousandLinesReplayAndCompact) {
  TempDir d;
  std::string text;
  for (std::uint64_t i = 1; i <= 3000; ++i) text += ev_line(i) + "\n";
  write_file(d.path() / "index.jsonl", text);
  Registry r = load(d);
  EXPECT_EQ(r.line_count, 3000u);
  ASSERT_EQ(r.events.size(), 2048u);
  // 3000 events less the 2048 held drops 1 to 952, leaving 953 at the front.
  EXPECT_EQ(r.events.front().event.seq, 953u);
  EXPECT_EQ(r.floor, 953u);
  // Added straight to the list, without a result file, because compaction copies only the id, hash
  // and size.
  r.ops.push_back(RememberedOp{"op-a", std::string(64, 'a'), 3});

  ManualClock clock;
  ASSERT_TRUE(record_replica_event(r, clock, "verified", "bnew", 1, true, std::nullopt, false));
  EXPECT_FALSE(r.compact_error);
  auto lines = lines_of(d.path() / "index.jsonl");
  // One snapshot, 512 kept events and one operation.
  ASSERT_EQ(lines.size(), 1u + 512u + 1u);
  EXPECT_EQ(r.line_count, 514u);
  // The kept events run from 2490 to 3001, both included, which makes 512.
  EXPECT_EQ(r.floor, 3001u - 511u);
  auto snap = std::get<linia::Snap>(decode_linia(lines[0]).value());
  EXPECT_EQ(snap.version, 3001u);
  EXPECT_EQ(snap.floor, 2490u);
  EXPECT_EQ(std::get<linia::Op>(decode_linia(lines.back()).value()).id, "op-a");

  Registry again = load(d);
  EXPECT_EQ(again.version, 3001u);
  EXPECT_EQ(again.events.size(), 512u);
  // The snapshot is built without the watermark; it comes back from the flag on the last kept
  // event.
  EXPECT_EQ(again.ack_watermark, 3001u);
}

TEST(RegistryJournal, CompactionWithEmptyRingAndStoredTemperatures) {
  TempDir d;
  Registry r = load(d);
  ManualClock clock;
  ASSERT_TRUE(record_replica_event(r, clock, "stored", "bkeep", 4, true, Temperature::cold, false));
  ASSERT_TRUE(record_replica_event(r, clock, "stored", "bgone", 4, true, Temperature::cold, false));
  ASSERT_TRUE(record_replica_event(r, clock, "evicted", "bgone", 4, true, std::nullopt, false));
  ASSERT_TRUE(registry_compact(r));
  auto lines = lines_of(d.path() / "index.jsonl");
  // The snapshot and all three events, as fewer than the kept maximum exist.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find(R"("tp":"cold","wr":false)"), std::string::npos);
  // "bgone" was evicted, so there is no unit to take a temperature from and its stored event is
  // written without one.
  EXPECT_EQ(lines[2].find("\"tp\""), std::string::npos);  // no longer indexed
  // With no event to keep, the floor has to come from the version: 3 + 1 = 4.
  r.events.clear();
  ASSERT_TRUE(registry_compact(r));
  EXPECT_EQ(r.floor, r.version + 1);
}

TEST(RegistryJournal, PartialLastLineDoesNotSwallowTheNext) {
  TempDir d;
  // A crash in the middle of an append left half a line without its line feed.
  std::string whole = ev_line(1, "verified", true);
  write_file(d.path() / "index.jsonl", whole + "\n" + whole.substr(0, 20));
  Registry r = load(d);
  EXPECT_TRUE(r.partial_tail);
  ManualClock clock;
  // The append starts with a line feed that closes the fragment. The new event gets sequence 2, as
  // the fragment never decoded and the version was still 1.
  ASSERT_TRUE(record_replica_event(r, clock, "stored", "bx", 3, true, Temperature::hot, false));
  Registry again = load(d);
  EXPECT_EQ(again.version, 2u);
  EXPECT_TRUE(again.units.contains("bx"));
}

TEST(RegistryJournal, CompactionFailureIsNotAFailedAppend) {
  TempDir d;
  Registry r = load(d);
  // One more line exceeds the limit, so the next append has to try a compaction.
  r.line_count = kCompactAfterLines;
  write_file(d.path() / "blocker", "x");
  r.dir = d.path() / "blocker" / "sub";  // the rewrite's temporary file cannot be made
  ManualClock clock;
  auto e = record_replica_event(r, clock, "stored", "bx", 3, true, Temperature::hot, false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(r.compact_error);
  // Still over the limit, so a later append would try the compaction again.
  EXPECT_EQ(r.line_count, kCompactAfterLines + 1);
  EXPECT_TRUE(load(d).units.contains("bx"));
}

// Needs a file system small enough to fill; the test is skipped where none can be made.
TEST(RegistryJournal, ALineCutShortByAFullDiskTakesNoOtherLineWithIt) {
  ::quelvo::testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const std::filesystem::path index = disk.path() / "index.jsonl";
  Registry r = registry_load(index, disk.path(), disk.path() / "ops");
  ManualClock clock;
  std::vector<std::string> acked;
  // Notes only the cids whose append succeeded, since a refused one still enters the registry in
  // memory.
  auto store = [&](std::size_t i) {
    const std::string cid = fmt::format("bunit{:04}", i);
    auto e = record_replica_event(r, clock, "stored", cid, 3, true, Temperature::hot, false);
    if (e) acked.push_back(cid);
    return e.has_value();
  };
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(store(i));
  // Something else takes the rest of the disk; the journal's last page still
  // has room, so lines go in until one reaches past it and is cut there.
  disk.fill();
  std::size_t i = 5;
  std::uintmax_t before = 0;
  for (;; ++i) {
    ASSERT_LT(i, 500u) << "the full disk never refused a line";
    before = std::filesystem::file_size(index);
    if (!store(i)) break;
  }
  // The size grew although the append was refused, which proves part of the line was written.
  ASSERT_GT(std::filesystem::file_size(index), before) << "the refused line left no fragment to show the fault";
  std::filesystem::remove(disk.path() / "filler");
  // The first append after the cut line; without a leading line feed it would join the fragment
  // and both would be lost.
  ASSERT_TRUE(store(i + 1));

  Registry again = registry_load(index, disk.path(), disk.path() / "ops");
  EXPECT_TRUE(again.units.contains(acked.back())) << "the line after the cut one is lost";
  std::vector<std::string> loaded;
  for (const auto& [cid, w] : again.units) loaded.push_back(cid);
  // Zero-padded numbers make the map's order equal to the order of storing, so the lists compare
  // directly. The refused cid must be absent.
  EXPECT_EQ(loaded, acked) << "cut line: " << fmt::format("bunit{:04}", i);
}

TEST(OpResults, FirstResultStaysAndAlteredFileIsNotServed) {
  TempDir d;
  Registry r = load(d);
  ASSERT_TRUE(record_op_result(r, "op-1", R"({"ok":true})"));
  ASSERT_TRUE(record_op_result(r, "op-1", R"({"ok":false})"));
  EXPECT_EQ(recall_op_result(r, "op-1").value(), R"({"ok":true})");
  // The repeated call left no second journal line.
  EXPECT_EQ(lines_of(d.path() / "index.jsonl").size(), 1u);
  std::string name = op_result_file_name("op-1");
  // 64 hex digits of the hash plus the five characters of ".json".
  EXPECT_EQ(name.size(), 69u);
  EXPECT_EQ(name.find("op-1"), std::string::npos);
  EXPECT_EQ(load(d).ops.size(), 1u);
  EXPECT_EQ(recall_op_result(load(d), "op-1").value(), R"({"ok":true})");
  // Same length and still valid UTF-8, so only the hash comparison can notice the change.
  write_file(d.path() / "ops" / name, R"({"ok":tru3})");
  EXPECT_FALSE(recall_op_result(r, "op-1"));
  EXPECT_FALSE(recall_op_result(r, "op-2"));
}

TEST(OpResults, BudgetDropsOldestWithItsFile) {
  TempDir d;
  Registry r = load(d);
  std::string big(32768, 'x');
  // 128 results of 32768 bytes make 4194304, exactly the budget, so nothing is dropped yet.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(record_op_result(r, "op-" + std::to_string(i), big));
  EXPECT_EQ(r.ops_total_bytes, kOpResultBudget);
  EXPECT_TRUE(recall_op_result(r, "op-0"));
  // One result more goes over the budget and pushes out op-0 alone, which frees enough.
  ASSERT_TRUE(record_op_result(r, "op-128", big));
  EXPECT_FALSE(recall_op_result(r, "op-0"));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "ops" / op_result_file_name("op-0")));
  for (int i = 1; i <= 128; ++i) EXPECT_TRUE(recall_op_result(r, "op-" + std::to_string(i))) << i;
  Registry single;
  // 5 MiB is over the whole budget, yet a lone entry is kept.
  remember_op(single, RememberedOp{"huge", "h", 5u << 20});
  EXPECT_EQ(single.ops.size(), 1u);
}

TEST(OpResults, ReplayKeepsTheLiveFileOfARepeatedId) {
  TempDir d;
  {
    Registry r = load(d);
    std::string big(32768, 'x');
    ASSERT_TRUE(record_op_result(r, "again", big));
    // Together with "again" these make 129 large results, so the last one drops "again" and
    // deletes its file.
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(record_op_result(r, "op-" + std::to_string(i), big));
    ASSERT_FALSE(has_remembered_op(r, "again"));
    // No longer remembered, so the id is accepted anew and its file is written under the same
    // name.
    ASSERT_TRUE(record_op_result(r, "again", "second answer"));
    ASSERT_EQ(recall_op_result(r, "again").value(), "second answer");
  }
  // The replay sees "again" twice; dropping the first must not delete the
  // file that the second names.
  Registry replayed = load(d);
  EXPECT_EQ(recall_op_result(replayed, "again").value(), "second answer");
  EXPECT_TRUE(std::filesystem::exists(d.path() / "ops" / op_result_file_name("again")));
}

// An op line without a hash leaves no entry, as there would be nothing to check its file against.
TEST(OpResults, EmptyHashLineIsNotRemembered) {
  TempDir d;
  write_file(d.path() / "index.jsonl", R"({"t":"op","id":"a","n":3})" "\n");
  EXPECT_TRUE(load(d).ops.empty());
}

TEST(Manifest, PagesAndDigest) {
  Registry r;
  for (int i = 0; i < 600; ++i) {
    // The cids run from "b1000" to "b1599", all the same length, so text order equals number
    // order.
    std::string cid = fmt::format("b{}", 1000 + i);
    r.units[cid] = Wpis{cid, 1, Temperature::hot, false, 1, 1, false};
  }
  auto all = registry_manifest_page(r, std::nullopt, 600);
  EXPECT_EQ(all.items.size(), 600u);
  // A page that ends exactly at the last unit is full but has no next cursor.
  EXPECT_FALSE(all.next);
  auto first = registry_manifest_page(r, std::nullopt, 10);
  ASSERT_TRUE(first.next);
  auto second = registry_manifest_page(r, first.next, 10);
  // The first page ends at "b1009", and the cursor itself is not repeated.
  EXPECT_EQ(second.items.front().cid, "b1010");
  EXPECT_TRUE(registry_manifest_page(r, std::nullopt, 0).items.empty());
  auto digest = registry_manifest_digest(r);
  // None of these made-up cids parses, so nothing is hashed and the digest is SHA-256 of no input.
  EXPECT_EQ(digest.skipped, 600u);
  EXPECT_EQ(digest.digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Registry cold;
  cold.units["a"] = Wpis{"a", UINT64_MAX, Temperature::cold, false, 1, 1, false};
  cold.units["b"] = Wpis{"b", 5, Temperature::cold, false, 1, 1, false};
  // UINT64_MAX + 5 stays at the maximum instead of wrapping to 4.
  EXPECT_EQ(registry_usage(cold).cold_used_bytes, UINT64_MAX);
}

TEST(ReplicaEvents, AcknowledgedEventEndsOlderPending) {
  TempDir d;
  write_file(d.path() / "blocker", "x");
  Registry r;
  r.index_path = d.path() / "blocker" / "index.jsonl";  // appends fail; memory still changes
  ManualClock clock(Clock::WallTime(std::chrono::seconds(59)));
  for (int i = 0; i < 9; ++i) (void)record_replica_event(r, clock, "missing", "bx", 0, false, std::nullopt, false);
  EXPECT_EQ(pending_event_count(r), 9u);
  // The call reports the failed append, yet event 10 already raised the watermark to 10 in memory,
  // which ends the nine older pending ones.
  EXPECT_FALSE(record_replica_event(r, clock, "verified", "bx", 0, true, std::nullopt, false));
  EXPECT_EQ(r.version, 10u);
  EXPECT_EQ(pending_event_count(r), 0u);
  EXPECT_EQ(r.events.back().event.at, 59);
}

}  // namespace
}  // namespace quelvo::store_holder
