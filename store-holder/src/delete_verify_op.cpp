/*
 * Carries out the delete and verify ops on stored units and registers them as routes on the
 * holder. Both turn the request into CIDs with parse_units, handle the units one at a time and
 * collect result lists and replica events for the reply. Delete removes the file before the
 * registry entry, within one with_state call per unit. Verify copies what it needs from the entry,
 * reads the file outside with_state, and goes back in to record what it found. Text that doesn't
 * parse as a unit is reported as not found or missing and does not fail the op.
 */
#include "quelvo/store_holder/delete_verify_op.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/store_holder/op.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/store.h"

namespace quelvo::store_holder {
namespace {

json::Value events_value(const std::vector<ReplicaEvent>& events) {
  json::Value a = json::Value::array();
  for (const auto& e : events) a.push(replica_event_to_value(e));
  return a;
}

// The URL alphabet has - and _ where standard base64 has + and /, so those two give -1 like any
// other foreign character.
int base64url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Accepts 32 hex digits or 22 base64url digits, with or without padding. Anything else gives
// nullopt.
std::optional<std::array<std::uint8_t, 16>> parse_nonce(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  // Hex has to be tried first: 32 hex digits are valid base64url digits too, but would decode to
  // 24 bytes and be refused. Text that isn't 16 bytes of hex falls through to base64url.
  if (text.size() % 2 == 0) {
    if (auto bytes = hex::decode(text); bytes && bytes->size() == 16) {
      std::copy(bytes->begin(), bytes->end(), out.begin());
      return out;
    }
  }
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int d = base64url_digit(c);
    if (d < 0) return std::nullopt;
    // Old bits shift out at the top of the unsigned accumulator. At most 13 bits are pending at a
    // time, so nothing still needed is lost.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // 22 digits carry 132 bits, which make 16 bytes, and the 4 bits left over are dropped without a
  // check. 21 digits give 15 bytes and 23 give 17.
  if (bytes.size() != 16) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A CID listed twice ends up in both lists: the first pass deletes it, and the second no longer
// finds an entry. The reply's ok is true even when nothing was deleted.
json::Value store_op_delete(Holder& holder, const std::string& op_id, const json::Value& op) {
  ParsedUnits parsed = parse_units(op);
  std::vector<std::string> deleted;
  std::vector<std::string> not_found = parsed.unparsed;
  std::vector<ReplicaEvent> events;
  for (const OpUnit& unit : parsed.units) {
    const std::string text = cid_format(unit.cid);
    holder.with_state([&](StoreState& s) {
      auto it = s.registry.units.find(text);
      // A file may lie in its drawer without an entry. It is removed too, but the unit still
      // counts as not found and there is no event, since the registry never listed it.
      if (it == s.registry.units.end()) {
        (void)remove_unit(s, unit.cid);
        not_found.push_back(text);
        return;
      }
      // On failure the entry stays, so the registry keeps listing a unit whose file may still take
      // up space, and a later delete can try again.
      if (auto removed = remove_unit(s, unit.cid); !removed) {
        holder.log().warn(fmt::format("delete: nie udało się usunąć {} ({})", text, removed.error().kind_words()));
        not_found.push_back(text);
        return;
      }
      // Copied before the erase, which invalidates the iterator, because the event still needs the
      // size.
      const std::uint64_t bytes = it->second.bytes;
      s.registry.units.erase(it);
      if (auto e = record_replica_event(s.registry, holder.clock(), "evicted", text, bytes, true, std::nullopt, false)) {
        events.push_back(*e);
      }
      deleted.push_back(text);
    });
  }
  return json::Value::object()
      .set("deleted", json::Value::from_strings(deleted))
      .set("not_found", json::Value::from_strings(not_found))
      .set("ok", json::Value::from_bool(true))
      .set("op_id", json::Value::from_string(op_id))
      .set("replica_events", events_value(events));
}

// Answers with a digest per intact unit, taken over the nonce followed by the content. A digest
// kept from an earlier request is no use for a new nonce, so the bytes have to be read again.
json::Value store_op_verify(Holder& holder, const std::string& op_id, const json::Value& op) {
  const json::Value* nonce_value = op.find("nonce");
  std::optional<std::array<std::uint8_t, 16>> nonce;
  if (nonce_value != nullptr && nonce_value->is_string()) nonce = parse_nonce(nonce_value->as_string());
  // Returns before any unit is looked at, so a bad nonce leaves no events and no changes behind.
  if (!nonce) return store_op_error(op_id, "bad_nonce", "pole `nonce` musi być 16 bajtami w hex albo base64url");

  ParsedUnits parsed = parse_units(op);
  std::vector<std::string> missing = parsed.unparsed;
  std::vector<std::string> corrupt;
  std::vector<std::string> failed;
  std::vector<ReplicaEvent> events;
  // Keyed by CID, so a unit listed twice has one digest although it is read twice and yields two
  // events.
  json::Value digests = json::Value::object();
  std::vector<char> buffer(65536);

  for (const OpUnit& unit : parsed.units) {
    const std::string text = cid_format(unit.cid);
    struct Entry {
      std::uint64_t bytes = 0;
      bool corrupt = false;
      std::filesystem::path path;
    };
    // Copies the size, flag and path out, so the file can be read without staying inside
    // with_state. The entry may change in the meantime.
    std::optional<Entry> entry = holder.with_state([&](StoreState& s) -> std::optional<Entry> {
      auto it = s.registry.units.find(text);
      if (it == s.registry.units.end()) return std::nullopt;
      return Entry{it->second.bytes, it->second.corrupt, unit_path(s.root, unit.cid)};
    });
    if (!entry) {
      missing.push_back(text);
      continue;
    }
    // A unit already marked corrupt is reported in both lists without being opened, and no new
    // event is recorded.
    if (entry->corrupt) {
      corrupt.push_back(text);
      missing.push_back(text);
      continue;
    }
    auto record = [&](std::string_view kind) {
      return holder.with_state([&](StoreState& s) {
        return record_replica_event(s.registry, holder.clock(), kind, text, entry->bytes, true, std::nullopt, false);
      });
    };

    crypto::Sha256 challenge;
    // The nonce must go in before the content. The verifier is fed the content alone, because the
    // CID doesn't cover the nonce.
    challenge.update(*nonce);
    UnitVerifier verifier(unit.cid);
    int error = 0;
    int fd = ::open(entry->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
    } else {
      for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = errno;
          break;
        }
        if (n == 0) break;
        std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                            static_cast<std::size_t>(n));
        challenge.update(piece);
        verifier.feed(piece);
      }
      ::close(fd);
    }
    // ENOENT alone counts as missing. The event is recorded in the registry but not put in the
    // reply, unlike the verified and corrupt ones.
    if (error == ENOENT) {
      (void)record("missing");
      missing.push_back(text);
      continue;
    }
    // Other errors say nothing about the content, so the registry is left alone and the unit is
    // listed as failed.
    if (error != 0) {
      failed.push_back(text);
      continue;
    }
    auto outcome = std::move(verifier).finish();
    // The digest is handed out only when the content matches the CID. A mismatch or a failed
    // finish counts as corrupt, and the unit is listed as missing too, as it can't be used.
    if (outcome && outcome->matches) {
      digests.set(text, json::Value::from_string(hex::encode(challenge.finish())));
      if (auto e = record("verified")) events.push_back(*e);
    } else {
      if (auto e = record("corrupt")) events.push_back(*e);
      corrupt.push_back(text);
      missing.push_back(text);
    }
  }

  json::Value failures = json::Value::array();
  for (const auto& c : failed) {
    failures.push(json::Value::object()
                      .set("cid", json::Value::from_string(c))
                      .set("reason", json::Value::from_string("io_error")));
  }
  // Only read errors make ok false. Missing and corrupt units are regular answers and leave it
  // true.
  return json::Value::object()
      .set("corrupt", json::Value::from_strings(corrupt))
      .set("digests", std::move(digests))
      .set("failed", std::move(failures))
      .set("missing", json::Value::from_strings(missing))
      .set("ok", json::Value::from_bool(failed.empty()))
      .set("op_id", json::Value::from_string(op_id))
      .set("replica_events", events_value(events));
}

void install_delete_verify_ops(Holder& holder) {
  holder.set_route("delete", [](Holder& h, const std::string& op_id, const json::Value& op) {
    return store_op_delete(h, op_id, op);
  });
  holder.set_route("verify", [](Holder& h, const std::string& op_id, const json::Value& op) {
    return store_op_verify(h, op_id, op);
  });
}

}  // namespace quelvo::store_holder
