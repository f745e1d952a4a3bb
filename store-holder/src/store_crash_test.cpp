// The holder's index journal on a disk that fills up, with the holder killed
// at random moments: every unit whose stored event it acknowledged is in the
// index the next start reads, and a refused event is an error value that
// leaves the journal readable.
#include <gtest/gtest.h>

#include <iostream>

#include "quelvo/base/atomic_file.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/store.h"
#include "quelvo/testing/crash_expect.h"
#include "quelvo/testing/small_tmpfs.h"
#include "test_support.h"

namespace quelvo::store_holder {
namespace {

namespace fsys = std::filesystem;

std::string unit_bytes(int round, std::uint64_t i) { return "unit " + std::to_string(round) + "-" + std::to_string(i); }

TEST(CrashConsistency, HolderIndexOnAFullDisk) {
  ::quelvo::testing::SmallTmpfs disk(256 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const fsys::path root = disk.path() / "store";
  ManualClock clock;
  std::uint64_t refused = 0;
  std::vector<std::string> kept;

  auto report = ::quelvo::testing::crash_loop(
      "holder index on a full disk",
      ::quelvo::testing::CrashOptions{::quelvo::testing::crash_rounds(), std::chrono::microseconds(100'000), 0},
      [&](int round, ::quelvo::testing::Acks& acks) {
        Silent quiet;
        auto s = store_holder_open(root, quiet, clock);
        if (!s) acks.fault("open: " + s.error().message);
        acks.ready();
        std::vector<std::string> known = kept;  // units indexed by earlier rounds
        for (std::uint64_t i = 0;; ++i) {
          if (i == 10) disk.fill();  // something else takes the rest of the disk
          if (i < 10) {
            // A new unit and its stored event.
            const std::string bytes = unit_bytes(round, i);
            const Cid c = testing::cid_of(bytes);
            std::error_code ec;
            fsys::create_directories(unit_path(root, c).parent_path(), ec);
            if (ec || !quelvo::fs::write_synced(unit_path(root, c), bytes)) {
              acks.ack("refused");
              continue;
            }
            auto r = record_replica_event(s->registry, clock, "stored", cid_format(c), bytes.size(), true,
                                          Temperature::hot, false);
            if (!r) {
              acks.ack("refused");
              continue;
            }
            known.push_back(cid_format(c));
            acks.ack("stored " + cid_format(c) + " " + std::to_string(r->seq));
          } else if (!known.empty()) {
            // On the full disk: proofs of what is held, each a journal line.
            const std::string& c = known[i % known.size()];
            auto r = record_replica_event(s->registry, clock, "verified", c, 0, true, std::nullopt, false);
            acks.ack(r ? "verified " + c + " " + std::to_string(r->seq) : std::string("refused"));
          }
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        ::quelvo::testing::CrashVerdict v;
        std::uint64_t seq = 0;
        for (const auto& a : acked) {
          if (a == "refused") {
            ++refused;
            continue;
          }
          const auto first = a.find(' '), second = a.rfind(' ');
          if (a.starts_with("stored ")) kept.push_back(a.substr(first + 1, second - first - 1));
          seq = std::max<std::uint64_t>(seq, std::stoull(a.substr(second + 1)));
        }
        Silent quiet;
        auto s = store_holder_open(root, quiet, clock);
        if (!s) {
          v.unreadable = true;
          v.detail = "the store does not open: " + s.error().message;
          return v;
        }
        for (const auto& c : kept) {
          if (!s->registry.units.contains(c)) {
            ++v.lost;
            v.detail = c + " is no longer indexed";
          }
        }
        if (s->registry.version < seq) {
          ++v.lost;
          v.detail += " the journal ends at " + std::to_string(s->registry.version) + ", event " + std::to_string(seq) +
                      " was acknowledged";
        }
        return v;
      });
  std::cout << "holder index on a full disk: " << refused << " writes refused for want of space\n";
  ::quelvo::testing::expect_clean(report);
  EXPECT_GT(refused, 0u) << "the disk never filled";
}

}  // namespace
}  // namespace quelvo::store_holder
