#pragma once
// The lines of the index journal index.jsonl: snapshots of the unit index,
// replica events and fingerprints of remembered op results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::store_holder {

enum class Temperature { hot, cold };
std::string_view temperature_name(Temperature t);

// What happened to one unit; `at` is whole seconds since 1970.
struct ReplicaEvent {
  std::uint64_t seq = 0;
  std::string kind;
  std::string cid;
  std::uint64_t bytes = 0;
  std::int64_t at = 0;
  friend bool operator==(const ReplicaEvent&, const ReplicaEvent&) = default;
};

// One held unit in the index.
struct Wpis {
  std::string cid;
  std::uint64_t bytes = 0;
  Temperature temperature = Temperature::hot;
  bool wrapped = false;
  std::uint64_t seq = 0;
  std::int64_t at = 0;
  bool corrupt = false;
  friend bool operator==(const Wpis&, const Wpis&) = default;
};

namespace linia {
struct Snap {
  std::uint64_t version = 0;
  std::uint64_t floor = 0;
  std::vector<Wpis> items;
  friend bool operator==(const Snap&, const Snap&) = default;
};
struct Ev {
  ReplicaEvent e;
  bool w = false;
  std::optional<Temperature> tp;
  std::optional<bool> wr;
  friend bool operator==(const Ev&, const Ev&) = default;
};
struct Op {
  std::string id;
  std::string h;
  std::uint64_t n = 0;
  friend bool operator==(const Op&, const Op&) = default;
};
}  // namespace linia

using Linia = std::variant<linia::Snap, linia::Ev, linia::Op>;

// Compact JSON, `t` first, members in their written order, no line feed.
std::string encode_linia(const Linia& line);
// One line without its line break; any rejection is an empty answer (the
// replay skips such lines silently).
std::optional<Linia> decode_linia(std::string_view text);

// {"at","bytes","cid","kind","seq"}: the form in op answers and event reports.
json::Value replica_event_to_value(const ReplicaEvent& e);

}  // namespace quelvo::store_holder
