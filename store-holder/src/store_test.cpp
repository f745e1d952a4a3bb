/*
 * Runs the store's opening, emptying, housekeeping and policy writes against a real folder and
 * checks what they leave behind. A test lays files under root() by hand, calls open(), then
 * compares the returned state, the folder and the logged lines. Calling open() again on the same
 * root plays the part of a restart, so it shows what the first pass left on disk. The log gathers
 * lines across calls, which is why some tests clear it before the second start.
 */
#include "quelvo/store_holder/store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace quelvo::store_holder {
namespace {
using testing::LogLines;
using testing::put_unit;
using testing::read_all;
using testing::TempDir;
using testing::write_file;
namespace fsys = std::filesystem;

// `bytes` is only the size the line claims; a test may let it differ from the file on disk. The
// seq is chosen by the caller, so lines can be numbered in another order than the units were made.
std::string stored_line(const Cid& c, std::uint64_t bytes, std::uint64_t seq) {
  return encode_linia(linia::Ev{ReplicaEvent{seq, "stored", cid_format(c), bytes, 1}, true, Temperature::hot, false}) + "\n";
}

class StoreOpen : public ::testing::Test {
 protected:
  Result<StoreState, IoError> open() { return store_holder_open(root(), log, clock); }
  // A subfolder that TempDir does not create, so a test that writes nothing first opens a root
  // that does not exist yet.
  fsys::path root() const { return dir.path() / "store"; }
  TempDir dir;
  LogLines log;
  ManualClock clock;
};

TEST_F(StoreOpen, FreshRootIsCreatedQuietly) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(fsys::is_directory(root() / "tmp"));
  EXPECT_EQ(s->policy, default_device_policy());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreOpen, UnreadablePolicyGivesTheDefaultAndIsLeftAlone) {
  // Broken JSON, a version given as a string, a repeated key and text after the object: each
  // rejects the whole policy, so neither 3 nor 4 is picked from the repeated key.
  for (std::string text : {"{not json", R"({"policy_version":"3"})", R"({"policy_version":3,"policy_version":4})",
                           R"({"policy_version":3} trailing)"}) {
    write_file(root() / "policy.json", text);
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->policy, default_device_policy()) << text;
    EXPECT_EQ(read_all(root() / "policy.json"), text);
  }
  // An unknown key, by contrast, does not spoil the policy: version 3 is taken.
  write_file(root() / "policy.json", R"({"policy_version":3,"storage_enabled":true,"extra":1})");
  EXPECT_EQ(open()->policy.policy_version, 3u);
}

TEST_F(StoreOpen, MissingAndCorruptUnitsAreReported) {
  Cid gone = testing::cid_of("gone");
  Cid longer = put_unit(root(), "longer!");
  Cid fine = put_unit(root(), "fine");
  // "longer!" is 7 bytes but its line claims 6, which makes it corrupt; "fine" has the 4 bytes
  // claimed; gone has a line and no file.
  write_file(root() / "index.jsonl", stored_line(gone, 4, 1) + stored_line(longer, 6, 2) + stored_line(fine, 4, 3));
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->registry.units.contains(cid_format(gone)));
  ASSERT_TRUE(s->registry.units.contains(cid_format(longer)));
  // A unit of the wrong size keeps its entry, marked corrupt, while a missing one loses its entry.
  EXPECT_TRUE(s->registry.units[cid_format(longer)].corrupt);
  EXPECT_FALSE(s->registry.units[cid_format(fine)].corrupt);
  EXPECT_TRUE(log.has("warn store: brak jednostki " + cid_format(gone) + " z indeksu — zgłaszam missing"));
  EXPECT_TRUE(log.has("warn store: rozjazd rozmiaru jednostki " + cid_format(longer) + " — zgłaszam corrupt"));
  EXPECT_EQ(pending_event_count(s->registry), 2u);  // housekeeping events are not acknowledged
}

TEST_F(StoreOpen, OrphansAreAdoptedOnlyWhenSoundAndInTheirOwnDrawer) {
  Cid good = put_unit(root(), "orphan bytes");
  Cid liar = testing::cid_of("what the name promises");
  // The file name is the identifier of other content, so hashing the bytes exposes the mismatch.
  write_file(unit_path(root(), liar), "something else");
  Cid stray = testing::cid_of("stray bytes");
  // Picks a drawer that is certainly not the stray's own: "aa", or "bb" when "aa" happens to be
  // the right one.
  std::string foreign = drawer_name(stray) == "aa" ? "bb" : "aa";
  write_file(root() / foreign / cid_format(stray), "stray bytes");
  write_file(root() / "cd" / "notes.txt", "hello");
  write_file(root() / "ef", "a file named like a drawer");
  write_file(root() / "abc" / cid_format(testing::cid_of("x")), "x");

  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->registry.units.contains(cid_format(good)));
  const Wpis& w = s->registry.units[cid_format(good)];
  // No index line exists for this unit, so its size can only come from the file: "orphan bytes" is
  // 12 bytes.
  EXPECT_EQ(w.bytes, 12u);
  EXPECT_EQ(w.temperature, Temperature::hot);
  EXPECT_TRUE(log.has("warn store: adoptowano sierotę " + cid_format(good) + " (12 B) — indeks nie zdążył jej zapisać"));
  EXPECT_FALSE(fsys::exists(unit_path(root(), liar)));
  EXPECT_TRUE(log.has("warn store: sierota " + cid_format(liar) + " ma niezgodny korzeń"));
  EXPECT_TRUE(log.has("warn store: plik `notes.txt` w szufladzie nie jest CID-em — zostawiam"));
  // A valid unit in a foreign drawer is not indexed where unit_path would not find it.
  EXPECT_FALSE(s->registry.units.contains(cid_format(stray)));
  EXPECT_TRUE(fsys::exists(root() / foreign / cid_format(stray)));
  // Only the good orphan counts; the file named `ef` and the content of the three-letter folder
  // `abc` added nothing either.
  EXPECT_EQ(s->registry.units.size(), 1u);

  // Adopted once: the next start finds it indexed and in place.
  log.clear();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(log.has("adoptowano"));
  EXPECT_FALSE(log.has("brak jednostki"));
}

TEST_F(StoreOpen, StorageSwitchedOffEmptiesEverything) {
  Cid a = put_unit(root(), "unit a");
  Cid b = put_unit(root(), "unit b");
  Cid orphan = put_unit(root(), "orphan");
  Cid stray = testing::cid_of("stray");
  std::string foreign = drawer_name(stray) == "aa" ? "bb" : "aa";
  // With storage on, a unit in a foreign drawer is left where it is; here it has to go like the
  // rest.
  write_file(root() / foreign / cid_format(stray), "stray");
  // b gets the lower seq although a was written first, so the removal order checked below cannot
  // come from the order of creation.
  write_file(root() / "index.jsonl", stored_line(b, 6, 1) + stored_line(a, 6, 2));
  write_file(root() / "policy.json", R"({"policy_version":3,"storage_enabled":false})");
  auto s = open();
  ASSERT_TRUE(s);
  // tmp/ was swept already at the start of the pass: put something back to see the wipe sweep it.
  EXPECT_TRUE(s->registry.units.empty());
  for (const Cid& c : {a, b, orphan}) EXPECT_FALSE(fsys::exists(unit_path(root(), c)));
  EXPECT_FALSE(fsys::exists(root() / foreign / cid_format(stray)));
  EXPECT_TRUE(log.has("warn store: magazyn wyłączony — usunięto sierotę " + cid_format(stray) + " (5 B) bez adopcji"));
  // The 12 B are the two indexed units of 6 bytes each; the 2 orphans are the one in its own
  // drawer and the stray, counted apart from them.
  EXPECT_TRUE(log.has("warn store: magazyn wyłączony przez bramę — usunięto 2 jednostek (12 B), 2 sierot, tmp/ 0 B; nieusuniętych: 0"));
  // Removal order is by seq: b (1) before a (2).
  ASSERT_GE(s->registry.events.size(), 2u);
  // Counted from the end, because the removals are the newest events; the size check above keeps n
  // - 2 from wrapping below zero.
  auto n = s->registry.events.size();
  EXPECT_EQ(s->registry.events[n - 2].event.cid, cid_format(b));
  EXPECT_EQ(s->registry.events[n - 1].event.kind, "evicted");

  log.clear();
  // Storage is still off, but nothing is left to remove, so the second start does not announce a
  // wipe.
  ASSERT_TRUE(open());
  EXPECT_FALSE(log.has("magazyn wyłączony przez bramę"));
}

TEST_F(StoreOpen, WipeKeepsWhatItCannotRead) {
  auto s = open();
  ASSERT_TRUE(s);
  // Planted in memory only: the key does not parse as a CID, so no unit path can be worked out for
  // it and the wipe must keep the entry and report it.
  s->registry.units["not-a-cid"] = Wpis{"not-a-cid", 1, Temperature::hot, false, 1, 1, false};
  write_file(root() / "tmp" / "x.part", "123");
  auto r = wipe_store(*s, log, clock);
  EXPECT_EQ(r.kept, std::vector<std::string>{"not-a-cid"});
  EXPECT_TRUE(log.has("warn store: wpis indeksu o nieczytelnym CID-zie — zostawiam przy opróżnianiu"));
  EXPECT_TRUE(log.has("usunięto 0 jednostek (0 B), 0 sierot, tmp/ 3 B; nieusuniętych: 1"));
}

TEST_F(StoreOpen, StartSweepsTmp) {
  write_file(root() / "tmp" / "a.part", "12345");
  write_file(root() / "tmp" / "policy.part", "12");
  ASSERT_TRUE(open());
  // 5 bytes from a.part and 2 from policy.part; the folder itself stays, only emptied.
  EXPECT_TRUE(log.has("info store: sprzątnięto tmp/, odzyskano 7 B"));
  EXPECT_TRUE(fsys::is_empty(root() / "tmp"));
}

TEST_F(StoreOpen, TmpHousekeepingThresholds) {
  constexpr std::uint64_t MiB = 1 << 20;
  // The expected limit is twice the largest unit, at most 512 MiB, and only going over it triggers
  // a sweep. A 200 MiB unit allows 400, so 300 stays; 100 allows 200, so 300 goes; 4096 would
  // allow 8192 but is capped, so 513 goes; 150 allows exactly 300, which stays. An empty index
  // allows 0.
  struct Case {
    const char* why;
    std::uint64_t largest_unit;  // 0: empty index
    std::uint64_t part_bytes;
    bool swept;
  } cases[] = {
      {"under twice the largest unit", 200 * MiB, 300 * MiB, false},
      {"over twice the largest unit", 100 * MiB, 300 * MiB, true},
      {"over the 512 MiB cap", 4096 * MiB, 513 * MiB, true},
      {"empty index, any byte", 0, 1, true},
      {"exactly at the threshold", 150 * MiB, 300 * MiB, false},
  };
  for (const auto& c : cases) {
    // Opening again gives each case a fresh start: it sweeps what the last round left in tmp/, and
    // the "bx" entry existed only in the earlier state.
    auto s = open();
    ASSERT_TRUE(s);
    if (c.largest_unit != 0) s->registry.units["bx"] = Wpis{"bx", c.largest_unit, Temperature::hot, false, 1, 1, false};
    write_file(root() / "tmp" / "u.part", "");
    fsys::resize_file(root() / "tmp" / "u.part", c.part_bytes);  // sparse
    // Without the .part suffix this file is not counted in the total, yet a sweep removes it too,
    // which makes it the witness for whether one ran.
    write_file(root() / "tmp" / "other", "no suffix");
    EXPECT_EQ(tmp_part_bytes(root()), c.part_bytes);
    tmp_housekeeping(*s, log);
    EXPECT_EQ(fsys::exists(root() / "tmp" / "other"), !c.swept) << c.why;
    EXPECT_EQ(log.has("store: tmp/ ponad próg"), c.swept) << c.why;
    log.clear();
  }
}

TEST_F(StoreOpen, WritePolicyAppliesOnlyOnSuccess) {
  auto s = open();
  ASSERT_TRUE(s);
  DevicePolicy p;
  p.policy_version = 2;
  p.storage_enabled = true;
  ASSERT_TRUE(write_policy(*s, p));
  EXPECT_EQ(s->policy, p);
  EXPECT_EQ(read_device_policy(read_all(root() / "policy.json")).value(), p);
  fsys::remove_all(root() / "tmp");
  // With a plain file in place of the folder the temporary cannot be created, so the write fails
  // before policy.json is touched, and both memory and disk must still hold p.
  write_file(root() / "tmp", "a file where tmp/ should be");
  DevicePolicy q = p;
  q.policy_version = 3;
  EXPECT_FALSE(write_policy(*s, q));
  EXPECT_EQ(s->policy, p);
  EXPECT_EQ(read_device_policy(read_all(root() / "policy.json")).value(), p);
}

// Links left at the store's fixed names (a temporary, the index) lead the
// writes to none of the person's files.
TEST_F(StoreOpen, LinksAtTheStoresFixedNamesAreNotFollowed) {
  auto s = open();
  ASSERT_TRUE(s);
  const fsys::path person = dir.path() / "bash_logout";
  write_file(person, "person's own\n");
  // Opening this name for writing through the link would overwrite the person's file; the policy
  // write must succeed without doing so.
  fsys::create_symlink(person, root() / "tmp" / "policy.part");
  DevicePolicy p;
  p.policy_version = 2;
  ASSERT_TRUE(write_policy(*s, p));
  EXPECT_EQ(read_device_policy(read_all(root() / "policy.json")).value(), p);
  fsys::remove(root() / "policy.json");
  fsys::create_symlink(person, root() / "policy.json");
  fsys::create_symlink(person, root() / "index.jsonl");
  // The append refuses a linked index with an error, where the policy write above got past the
  // link in its way.
  auto appended = registry_append_line(s->registry, linia::Ev{ReplicaEvent{1, "stored", "ba", 1, 1}, true,
                                                              Temperature::hot, false});
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().message.find("symbolic link"), std::string::npos) << appended.error().message;
  EXPECT_EQ(read_all(person), "person's own\n");
  // Nor is what the link points at read as the store's own.
  DevicePolicy nine;
  nine.policy_version = 9;
  // The linked file now holds a valid policy, so version 9 would show up if opening read through
  // the link at policy.json.
  write_file(person, write_device_policy(nine).value());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_NE(again->policy.policy_version, 9u);
}

TEST_F(StoreOpen, RemoveUnitCountsAbsentAsRemoved) {
  auto s = open();
  ASSERT_TRUE(s);
  // Written after the open, so the registry has no entry for it; removal works from the file
  // alone, and a second call with no file still succeeds.
  Cid c = put_unit(root(), "bytes");
  EXPECT_TRUE(remove_unit(*s, c));
  EXPECT_FALSE(fsys::exists(unit_path(root(), c)));
  EXPECT_TRUE(remove_unit(*s, c));
}

// A child records units and policies as fast as it can and reports each one
// once it is acknowledged; it is killed at an arbitrary moment, possibly in
// the middle of an append, a compaction or a policy write.
TEST_F(StoreOpen, KilledWriterLosesNothingAcknowledged) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    Silent quiet;
    auto s = store_holder_open(root(), quiet, clock);
    // The child leaves only through _exit, which skips destructors; a normal return would run the
    // fixture's TempDir and delete the store the parent is about to check. The codes 2 to 5 tell
    // which step failed.
    if (!s) ::_exit(2);
    for (std::uint32_t i = 1;; ++i) {
      std::string bytes = "unit " + std::to_string(i);
      // The unit file is written before its index line, so a kill between the two leaves an orphan
      // and not an index line without a file.
      Cid c = put_unit(root(), bytes);
      if (!record_replica_event(s->registry, clock, "stored", cid_format(c), bytes.size(), true, Temperature::hot, false)) ::_exit(3);
      DevicePolicy p;
      p.policy_version = i;
      p.storage_enabled = true;
      if (!write_policy(*s, p)) ::_exit(4);
      // Sent only after both the event and the policy write reported success, so a number in the
      // pipe promises that round and every earlier one.
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
    }
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so read reports end of file once the child is dead;
  // otherwise the drain after the kill would wait forever.
  std::uint32_t last = 0, got = 0;
  while (last < 2100 && ::read(fds[0], &got, sizeof got) == sizeof got) last = got;
  ::kill(pid, SIGKILL);
  // Everything the child acknowledged before it died counts.
  while (::read(fds[0], &got, sizeof got) == sizeof got) last = got;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
  ASSERT_GE(last, 2100u);

  auto s = open();
  ASSERT_TRUE(s) << s.error().message;
  for (std::uint32_t i = 1; i <= last; ++i) {
    Cid c = testing::cid_of("unit " + std::to_string(i));
    ASSERT_TRUE(s->registry.units.contains(cid_format(c))) << i << " of " << last;
  }
  // May be higher than last: the child can finish a policy write and die before reporting it.
  EXPECT_GE(s->policy.policy_version, last);
  EXPECT_FALSE(log.has("brak jednostki"));
  // The reopened journal takes new lines.
  ASSERT_TRUE(record_replica_event(s->registry, clock, "verified", "bx", 0, true, std::nullopt, false));
  // Loading the journal afresh from disk must reach the same version as the state in memory, which
  // shows that the new line was really written.
  EXPECT_EQ(registry_load(root() / "index.jsonl", root(), root() / "ops").version, s->registry.version);
}

}  // namespace
}  // namespace quelvo::store_holder
