#pragma once
// The store folder: tmp/, policy.json, index.jsonl, ops/ and two-character
// drawers of unit files; the start-up pass that reconciles them, and the
// housekeeping the ops share. Everything but store_holder_open runs under the
// holder's state lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quelvo/base/clock.h"
#include "quelvo/store_holder/cid.h"
#include "quelvo/store_holder/config.h"
#include "quelvo/store_holder/device_policy.h"
#include "quelvo/store_holder/files.h"
#include "quelvo/store_holder/registry.h"

namespace quelvo::store_holder {

inline constexpr std::uint64_t kTmpThresholdCap = 536870912;  // 512 MiB

struct StoreState {
  std::filesystem::path root;
  Registry registry;
  DevicePolicy policy;  // the applied one
};

// Sweeps tmp/, loads the policy (the default when unreadable), replays the
// journal, checks every indexed unit's size, then adopts orphans or, when an
// applied policy switched storage off, empties the store.
Result<StoreState, IoError> store_holder_open(const std::filesystem::path& root, HolderLogSink& log,
                                              const Clock& clock);

// Writes policy.json atomically; only on success does the policy apply.
IoResult write_policy(StoreState& s, const DevicePolicy& policy);
// A file already gone counts as removed.
IoResult remove_unit(StoreState& s, const Cid& cid);
// Bytes of tmp/*.part, saturating; 0 when tmp/ cannot be read.
std::uint64_t tmp_part_bytes(const std::filesystem::path& root);
inline std::uint64_t reserved_part_bytes(const std::filesystem::path& root) { return tmp_part_bytes(root); }
// Sweeps tmp/ once it holds more than twice the largest indexed unit (at most 512 MiB).
void tmp_housekeeping(StoreState& s, HolderLogSink& log);

struct WipeResult {
  std::vector<ReplicaEvent> events;  // the evicted events recorded, in removal order
  std::vector<std::string> kept;     // entries that could not be removed
};
WipeResult wipe_store(StoreState& s, HolderLogSink& log, const Clock& clock);

// Logs a failed journal compaction once (the append itself succeeded).
void report_compaction(Registry& r, HolderLogSink& log);

}  // namespace quelvo::store_holder
