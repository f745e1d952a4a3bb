#pragma once
// The holder's memory of what it holds and what it has told the network: the
// unit index, the ring of replica events with their counters, and the
// remembered op results, rebuilt from index.jsonl at open and kept current by
// appending one line per change. Every function here runs under the holder's
// state lock (registry_load excepted: it runs before the holder is shared).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/clock.h"
#include "quelvo/store_holder/files.h"
#include "quelvo/store_holder/journal.h"

namespace quelvo::store_holder {

inline constexpr std::uint64_t kCompactAfterLines = 2048;
inline constexpr std::size_t kKeptEventsOnCompact = 512;
inline constexpr std::size_t kMaxEventsOnLoad = 2048;
inline constexpr std::uint64_t kOpResultBudget = 4194304;  // 4 MiB of result text

struct QueuedEvent {
  ReplicaEvent event;
  bool acknowledged = false;
};

struct RememberedOp {
  std::string id;
  std::string h;  // lower-case hex SHA-256 of the result text
  std::uint64_t n = 0;
};

struct Registry {
  std::filesystem::path index_path;
  std::filesystem::path dir;      // temporary files of the rewrites go here
  std::filesystem::path ops_dir;  // remembered results
  std::deque<QueuedEvent> events;
  std::deque<RememberedOp> ops;
  std::map<std::string, Wpis> units;  // byte-wise order of the CID text
  std::uint64_t version = 0;
  std::uint64_t floor = 0;
  std::uint64_t ops_total_bytes = 0;
  std::uint64_t ack_watermark = 0;
  std::uint64_t line_count = 0;
  // The journal ends inside a line (a crash during an append): the next
  // append ends that line first, so the fragment cannot swallow it.
  bool partial_tail = false;
  // Why the last compaction failed, cleared by one that succeeds; the append
  // that triggered it still succeeded, its line is on disk.
  std::optional<IoError> compact_error;
};

struct RegistryUsage {
  std::uint64_t hot_used_bytes = 0;
  std::uint64_t cold_used_bytes = 0;
  std::uint64_t stored_units = 0;
};

struct ManifestPage {
  std::vector<Wpis> items;
  std::optional<std::string> next;
};

struct ManifestDigest {
  std::string digest;
  std::uint64_t skipped = 0;
};

// Never fails: a missing, unreadable or non-UTF-8 journal gives an empty registry.
Registry registry_load(const std::filesystem::path& index_path, const std::filesystem::path& dir,
                       const std::filesystem::path& ops_dir);
void registry_apply_event(Registry& r, const ReplicaEvent& e, std::optional<Temperature> tp, bool wrapped);
// Writes and flushes one line; compacts past 2048 lines (see compact_error).
IoResult registry_append_line(Registry& r, const Linia& line);
IoResult registry_compact(Registry& r);
void remember_op(Registry& r, RememberedOp op);
// 64 hex digits of SHA-256(op_id) + ".json": nothing of the id itself.
std::string op_result_file_name(std::string_view op_id);
RegistryUsage registry_usage(const Registry& r);
ManifestPage registry_manifest_page(const Registry& r, const std::optional<std::string>& cursor, std::size_t page_size);
ManifestDigest registry_manifest_digest(const Registry& r);

// Pending: in the ring, not acknowledged, above the watermark.
bool is_pending(const Registry& r, const QueuedEvent& e);
std::uint64_t pending_event_count(const Registry& r);

// Numbers, applies, rings and journals one event. Steps before the append
// are not undone when the append fails; the next compaction writes the event.
Result<ReplicaEvent, IoError> record_replica_event(Registry& r, const Clock& clock, std::string_view kind,
                                                   std::string_view cid, std::uint64_t bytes, bool acknowledged,
                                                   std::optional<Temperature> temperature, bool wrapped);

// Remembered op results: the first result for an op_id stays.
IoResult record_op_result(Registry& r, std::string_view op_id, std::string_view result);
bool has_remembered_op(const Registry& r, std::string_view op_id);
// The text exactly as recorded, or none when missing or altered on disk.
std::optional<std::string> recall_op_result(const Registry& r, std::string_view op_id);

}  // namespace quelvo::store_holder
