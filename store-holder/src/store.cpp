/*
 * Opens the holder's folder on disk, brings its index into line with the files found there, and
 * removes single units, temporary leftovers or the whole content. Opening sweeps tmp/, loads the
 * policy and the index, compares each indexed unit with its file, and then either wipes the store
 * or adopts orphans, as the policy says. Wiping and adoption find orphans with the same drawer
 * scan, which skips names the index holds, so the index has to be loaded before either runs. Both
 * work on the registry inside StoreState and change it through record_replica_event.
 */
#include "quelvo/store_holder/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/beneath.h"

namespace quelvo::store_holder {
namespace fsys = std::filesystem;

namespace {

// Unsigned addition wraps, so a sum smaller than an operand means overflow: UINT64_MAX + 1 gives
// 0, and the result is pinned to UINT64_MAX.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

struct Candidate {
  Cid cid;
  std::string name;
  fsys::path found_at;
  std::uint64_t size = 0;
  bool own_drawer = true;  // the drawer the identifier names
};

// Orphan candidates: entries of two-byte drawer folders named like an
// identifier that the index does not know.
std::vector<Candidate> drawer_scan(const StoreState& s, HolderLogSink& log) {
  std::vector<Candidate> out;
  std::error_code ec;
  // A root that cannot be listed gives an empty result, not an error; a drawer that cannot be
  // opened is skipped further down.
  fsys::directory_iterator root(s.root, ec);
  if (ec) return out;
  std::vector<fsys::path> drawers;
  for (; root != fsys::directory_iterator(); root.increment(ec)) {
    if (ec) break;
    std::string name = root->path().filename().string();
    std::error_code dec;
    if (name.size() == 2 && root->is_directory(dec)) drawers.push_back(root->path());
  }
  // Directory iteration has no defined order. Sorting the drawers, and later their entries, makes
  // the order of events and log lines repeatable.
  std::sort(drawers.begin(), drawers.end());
  for (const auto& drawer : drawers) {
    std::error_code dec;
    fsys::directory_iterator it(drawer, dec);
    if (dec) continue;
    std::vector<fsys::path> entries;
    for (; it != fsys::directory_iterator(); it.increment(dec)) {
      if (dec) break;
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    std::string drawer_text = drawer.filename().string();
    for (const auto& p : entries) {
      std::string name = p.filename().string();
      // The lookup uses the file name alone, so a second copy of an indexed unit is skipped even
      // when it lies in a foreign drawer.
      if (s.registry.units.contains(name)) continue;
      auto cid = cid_parse(name);
      if (!cid) {
        log.warn(fmt::format("store: plik `{}` w szufladzie nie jest CID-em — zostawiam", name));
        continue;
      }
      struct stat st{};
      // A failed lstat leaves the size at 0 but still lists the file. A symbolic link is measured
      // itself, not its target.
      std::uint64_t size = ::lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      out.push_back(Candidate{*cid, name, p, size, drawer_name(*cid) == drawer_text});
    }
  }
  return out;
}

// Streams a file through a verifier in 64 KiB reads.
Result<bool, IoError> verify_file(const fsys::path& path, const Cid& cid) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno, "open " + path.string()));
  UnitVerifier verifier(cid);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal can interrupt read before any byte arrives; that is no failure of the file, so the
    // read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the value from read is saved first.
      int e = errno;
      ::close(fd);
      return fail(IoError::from_errno(e, "read " + path.string()));
    }
    if (n == 0) break;
    verifier.feed(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // An error means the file could not be checked, while false means it was read to the end and
  // does not match its CID. adopt_orphans depends on the difference: it keeps the file in the
  // first case and removes it in the second.
  auto outcome = std::move(verifier).finish();
  if (!outcome) return fail(IoError::own(outcome.error()));
  return outcome->matches;
}

IoResult adopt_orphans(StoreState& s, HolderLogSink& log, const Clock& clock) {
  for (const Candidate& c : drawer_scan(s, log)) {
    if (!c.own_drawer) {
      // Adopting it would index a unit whose file is not where unit_path
      // looks: the next start would report it missing and adopt it again.
      log.warn(fmt::format("store: plik {} leży w obcej szufladzie `{}` — zostawiam", c.name,
                           c.found_at.parent_path().filename().string()));
      continue;
    }
    auto ok = verify_file(c.found_at, c.cid);
    if (!ok) {
      log.warn(fmt::format("store: nie umiem sprawdzić sieroty {} ({}) — zostawiam", c.name, ok.error().kind_words()));
      continue;
    }
    if (*ok) {
      // Recorded only after the content matched, so the index gains no entry for unchecked bytes.
      // If the event cannot be recorded, the remaining orphans are left alone and
      // store_holder_open fails with the same error.
      auto e = record_replica_event(s.registry, clock, "stored", c.name, c.size, false, Temperature::hot, false);
      if (!e) return fail(e.error());
      log.warn(fmt::format("store: adoptowano sierotę {} ({} B) — indeks nie zdążył jej zapisać", c.name, c.size));
    } else {
      std::error_code ec;
      fsys::remove(c.found_at, ec);
      log.warn(fmt::format("store: sierota {} ma niezgodny korzeń — wycofuję zapis, którego nikt nie ogłosił", c.name));
    }
  }
  return {};
}

IoResult remove_at(const fsys::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // A file that is already gone counts as removed, so repeating a removal succeeds.
    if (errno == ENOENT) return {};
    return fail(IoError::from_errno(errno, "remove " + path.string()));
  }
  (void)sync_folder(path.parent_path());
  return {};
}

std::uint64_t sweep_tmp(const StoreState& s) { return sweep_folder(s.root / "tmp", {}); }

}  // namespace

// Reports a stored compaction failure once, then clears it so that the next call does not log the
// same failure again.
void report_compaction(Registry& r, HolderLogSink& log) {
  if (!r.compact_error) return;
  log.warn(fmt::format("store: przepisanie indeksu nie powiodło się ({}) — spróbuję przy następnym zapisie",
                       r.compact_error->kind_words()));
  r.compact_error.reset();
}

Result<StoreState, IoError> store_holder_open(const fsys::path& root, HolderLogSink& log, const Clock& clock) {
  QUELVO_TRY_VOID(create_folders(root / "tmp"));
  StoreState s;
  s.root = root;
  if (std::uint64_t swept = sweep_tmp(s); swept != 0) {
    log.info(fmt::format("store: sprzątnięto tmp/, odzyskano {} B", swept));
  }
  // These defaults stay in force when policy.json cannot be read or parsed; neither case makes the
  // open fail.
  s.policy = default_device_policy();
  // Read beneath the store's folder, following no link left at its name.
  auto folder = quelvo::fs::Dir::open(root);
  if (!folder) return fail(IoError::from_errno(folder.error().os_error, "open " + root.string()));
  if (auto text = folder->read("policy.json", std::size_t{1} << 20)) {
    if (auto p = read_device_policy(*text)) s.policy = std::move(*p);
  }
  s.registry = registry_load(root / "index.jsonl", root, root / "ops");

  // The loop below walks a copy, because recording an event can change the unit map and so
  // invalidate an iterator into it.
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  entries.reserve(s.registry.units.size());
  for (const auto& [text, w] : s.registry.units) entries.emplace_back(text, w.bytes);
  for (const auto& [text, bytes] : entries) {
    auto cid = cid_parse(text);
    if (!cid) continue;
    struct stat st{};
    if (::stat(unit_path(root, *cid).c_str(), &st) != 0) {
      int e = errno;
      // Only ENOENT shows that the file is absent. After another error, such as EACCES, it may
      // still be there, so the entry is left alone.
      if (e == ENOENT) {
        log.warn(fmt::format("store: brak jednostki {} z indeksu — zgłaszam missing", text));
        QUELVO_TRY(record_replica_event(s.registry, clock, "missing", text, bytes, false, std::nullopt, false));
      } else {
        log.warn(fmt::format("store: nie umiem sprawdzić jednostki {} ({}) — zostawiam wpis bez zmian", text,
                             IoError::from_errno(e, "").kind_id()));
      }
      continue;
    }
    // Only the length is compared, so opening does not have to read the content of the indexed
    // units.
    if (static_cast<std::uint64_t>(st.st_size) != bytes) {
      log.warn(fmt::format("store: rozjazd rozmiaru jednostki {} — zgłaszam corrupt", text));
      QUELVO_TRY(record_replica_event(s.registry, clock, "corrupt", text, bytes, false, std::nullopt, false));
    }
  }

  // Storage switched off takes effect from policy version 1 upwards. With version 0 the orphans
  // are adopted even if storage_enabled is false.
  if (s.policy.policy_version >= 1 && !s.policy.storage_enabled) {
    (void)wipe_store(s, log, clock);
  } else {
    QUELVO_TRY_VOID(adopt_orphans(s, log, clock));
  }
  report_compaction(s.registry, log);
  return s;
}

IoResult write_policy(StoreState& s, const DevicePolicy& policy) {
  auto text = write_device_policy(policy);
  if (!text) return fail(IoError::own(text.error().text()));
  // The file is written before the copy in memory changes, so a failed write leaves the running
  // policy as it was.
  QUELVO_TRY_VOID(write_atomic(s.root / "policy.json", s.root / "tmp", "policy", *text));
  s.policy = policy;
  return {};
}

IoResult remove_unit(StoreState& s, const Cid& cid) { return remove_at(unit_path(s.root, cid)); }

// Adds up the files in tmp/ whose names end in .part. A folder that cannot be listed counts as 0,
// and an error midway returns the sum reached so far.
std::uint64_t tmp_part_bytes(const fsys::path& root) {
  std::error_code ec;
  fsys::directory_iterator it(root / "tmp", ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().string().ends_with(".part")) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0) total = add_sat(total, static_cast<std::uint64_t>(st.st_size));
  }
  return total;
}

void tmp_housekeeping(StoreState& s, HolderLogSink& log) {
  std::uint64_t t = tmp_part_bytes(s.root);
  if (t == 0) return;
  std::uint64_t largest = 0;
  for (const auto& [cid, w] : s.registry.units) largest = std::max(largest, w.bytes);
  // The threshold is twice the largest indexed unit, up to the cap: a largest unit of 3000 bytes
  // gives 6000 if the cap is not lower. An empty index gives 0, so a single leftover .part byte is
  // then enough for a sweep.
  std::uint64_t threshold = std::min(add_sat(largest, largest), kTmpThresholdCap);
  if (t <= threshold) return;
  if (std::uint64_t swept = sweep_tmp(s); swept != 0) {
    log.warn(fmt::format("store: tmp/ ponad próg ({} B) — sprzątnięto, odzyskano {} B", t, swept));
  }
}

WipeResult wipe_store(StoreState& s, HolderLogSink& log, const Clock& clock) {
  WipeResult out;
  // A copy is needed because each recorded eviction takes an entry out of the map. Sorting by seq
  // makes the evictions follow the order of the entries' own events.
  std::vector<Wpis> entries;
  for (const auto& [cid, w] : s.registry.units) entries.push_back(w);
  std::stable_sort(entries.begin(), entries.end(), [](const Wpis& a, const Wpis& b) { return a.seq < b.seq; });
  std::uint64_t removed_bytes = 0;
  for (const Wpis& w : entries) {
    auto cid = cid_parse(w.cid);
    if (!cid) {
      log.warn("store: wpis indeksu o nieczytelnym CID-zie — zostawiam przy opróżnianiu");
      out.kept.push_back(w.cid);
      continue;
    }
    // The file goes before its index entry. A stop between the two leaves an entry without a file,
    // which the next open reports as missing. If the removal fails, the entry stays and its CID is
    // returned in kept.
    if (auto r = remove_unit(s, *cid); !r) {
      log.warn(fmt::format("store: nie udało się usunąć {} ({}) — wpis zostaje", w.cid, r.error().kind_words()));
      out.kept.push_back(w.cid);
      continue;
    }
    removed_bytes = add_sat(removed_bytes, w.bytes);
    // The evicted event takes the entry out of the index.
    auto e = record_replica_event(s.registry, clock, "evicted", w.cid, w.bytes, false, std::nullopt, false);
    if (!e) {
      log.warn(fmt::format("store: indeks nie zapisał `evicted` dla {} ({})", w.cid, e.error().kind_words()));
    } else {
      out.events.push_back(*e);
    }
  }
  std::uint64_t orphans = 0;
  // The scan has to follow the evictions: while a unit is indexed the scan passes over its stray
  // copies, and once it is evicted they turn up here and are removed.
  for (const Candidate& c : drawer_scan(s, log)) {
    // Where it was found, not where its identifier says: a stray copy in a
    // foreign drawer must not survive storage being switched off.
    if (auto r = remove_at(c.found_at); !r) {
      log.warn(fmt::format("store: nie udało się usunąć sieroty {} ({})", c.name, r.error().kind_words()));
    } else {
      ++orphans;
      log.warn(fmt::format("store: magazyn wyłączony — usunięto sierotę {} ({} B) bez adopcji", c.name, c.size));
    }
  }
  std::uint64_t swept = sweep_tmp(s);
  // A store that stays switched off is wiped at every open, so a pass that found nothing to do
  // logs no summary.
  if (!out.events.empty() || orphans != 0 || swept != 0 || !out.kept.empty()) {
    log.warn(fmt::format(
        "store: magazyn wyłączony przez bramę — usunięto {} jednostek ({} B), {} sierot, tmp/ {} B; nieusuniętych: {}",
        out.events.size(), removed_bytes, orphans, swept, out.kept.size()));
  }
  report_compaction(s.registry, log);
  return out;
}

}  // namespace quelvo::store_holder
