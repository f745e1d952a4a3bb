#pragma once
// The grant of a script bundle: what its run may use. Carried as the `script`
// member of an asset bundle's capabilities; turned back into a JSON object
// when a bundle host is started.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::records {

struct RuntimeCaps {
  std::optional<std::uint64_t> max_runtime_seconds;
  std::optional<std::uint64_t> max_memory_mb;
  friend bool operator==(const RuntimeCaps&, const RuntimeCaps&) = default;
};

struct FsCaps {
  std::vector<std::string> allow_read;
  std::vector<std::string> allow_write;
  friend bool operator==(const FsCaps&, const FsCaps&) = default;
};

struct NetCaps {
  std::vector<std::string> allow_outbound;
  friend bool operator==(const NetCaps&, const NetCaps&) = default;
};

struct LlmCaps {
  std::optional<bool> enabled;  // unset is not false
  bool generate = false;
  bool load_models = false;
  std::vector<std::string> allowed_models;
  bool auto_load = false;
  std::optional<bool> embed;
  std::optional<bool> rerank;
  friend bool operator==(const LlmCaps&, const LlmCaps&) = default;
};

struct ScrapeCaps {
  bool enabled = false;
  std::vector<std::string> allow_outbound;
  friend bool operator==(const ScrapeCaps&, const ScrapeCaps&) = default;
};

struct SignCaps {
  bool enabled = false;
  friend bool operator==(const SignCaps&, const SignCaps&) = default;
};

struct PauseCaps {
  bool enabled = false;
  friend bool operator==(const PauseCaps&, const PauseCaps&) = default;
};

// Every member defaulted or optional: an empty object is a valid grant.
struct Capabilities {
  RuntimeCaps runtime;
  FsCaps fs;
  NetCaps net;
  bool allow_native_modules = false;
  bool allow_child_process = false;
  std::optional<LlmCaps> llm;
  std::optional<ScrapeCaps> scrape;
  std::optional<SignCaps> sign;
  std::optional<PauseCaps> pause;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Every reader takes each record, at every level, as an object or as an
// array of its member values in declared order.

// The grant from any JSON value; for a member of a larger record (the
// asset-bundle record's `script`).
Result<Capabilities, json::Error> read_capabilities(const json::Value& v, const json::Context& cx);
// From JSON text: one grant with only white space around it; errors end with
// the line and column.
Result<Capabilities, json::Error> read_capabilities(std::string_view text);
// From an already parsed value: errors without position, and extra array
// elements an invalid length.
Result<Capabilities, json::Error> parse_capabilities(const json::Value& v);

// The grant as a JSON object with sorted members, every block written out:
// limits as numbers or null, lists as arrays (empty included), both flags,
// and `llm`, `scrape`, `sign`, `pause` only when present (inside `llm`,
// `enabled`, `embed` and `rerank` only when set). Always an object, so
// callers can add `privileged`.
json::Value capabilities_to_json_value(const Capabilities& caps);

}  // namespace quelvo::records
