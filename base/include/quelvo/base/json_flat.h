#pragma once
// A quick look at the commonest small JSON text, a one-level object of plain
// members, without building a tree: for readers on a hot path that need only
// a few top-level members. Anything else answers none and goes to
// json::parse, which alone says whether a text is JSON.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace quelvo::json {

enum class FlatKind { null, boolean, integer, string };

struct FlatMember {
  std::string_view key;
  // The string's bytes (between the quotes), or the literal's or integer's text.
  std::string_view text;
  FlatKind kind = FlatKind::null;
};

struct FlatObject {
  static constexpr std::size_t kMaxMembers = 8;
  FlatObject() {}  // user-provided: no zeroing of the unused slots
  std::size_t size = 0;
  const FlatMember& operator[](std::size_t i) const { return slots_[i].member; }
  // The last member named `key` (a repeated key: the later wins, as parse
  // reads it); nullptr when there is none.
  const FlatMember* find(std::string_view key) const;
  // A new member at the end; the caller checks size < kMaxMembers.
  FlatMember& add() { return *std::construct_at(&slots_[size++].member); }

 private:
  // Left unset until used: a small text pays only for the members it has.
  union Slot {
    Slot() {}
    FlatMember member;
  };
  std::array<Slot, kMaxMembers> slots_;
};

// `text` as a FlatObject when it is an object (white space allowed around and
// inside) of at most kMaxMembers members whose keys and string values are
// printable ASCII without escapes, and whose other values are true, false,
// null or an integer of at most 15 digits. None otherwise: not an answer on
// whether the text is JSON.
std::optional<FlatObject> read_flat_object(std::string_view text);

}  // namespace quelvo::json
