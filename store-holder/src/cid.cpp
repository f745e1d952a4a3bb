/*
 * Converts unit identifiers between text, bytes and file paths, and computes the identifier of a
 * byte stream. The stream is cut into chunks, each hashed as a raw leaf, and full groups of links
 * are folded into parent nodes while data still arrives, so memory holds links and not content.
 * Feeding comes first and finishing last: finishing consumes the tree and folds what is left into
 * one root. The verifier passes the same bytes to a tree and to a plain SHA-256, then compares the
 * root with the expected identifier.
 */
#include "quelvo/store_holder/cid.h"

#include <fmt/format.h>

#include "sha256.h"

namespace quelvo::store_holder {
namespace {

// A character's position is its 5-bit value; `cid_parse` computes the same mapping by arithmetic,
// so the two must change together.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kMaxLevels = 16;

CidError err(CidErrorKind k, std::uint64_t v = 0) { return CidError{k, v}; }

// Unsigned LEB128, at most 10 bytes, minimally encoded.
Result<std::uint64_t, CidError> read_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (pos >= in.size()) return fail(err(CidErrorKind::malformed));
    std::uint8_t b = in[pos++];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero last byte adds nothing, so 0x80 0x00 would be a second spelling of 0 and is
      // refused; a lone 0x00 is valid.
      if (i > 0 && b == 0) return fail(err(CidErrorKind::malformed));
      return value;
    }
  }
  return fail(err(CidErrorKind::malformed));
}

// The cast keeps the low 7 bits plus the continuation bit: 300 becomes 0xAC 0x02.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Must agree with `put_varint`, because `encode_node` writes a link's length before the link
// itself.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// Version 1, the codec, SHA2-256 and a digest length of 32. These values are below 0x80, so each
// is a one-byte varint and the header has a fixed size of 4.
std::array<std::uint8_t, 36> Cid::bytes() const {
  std::array<std::uint8_t, 36> out{};
  out[0] = 0x01;
  out[1] = static_cast<std::uint8_t>(codec);
  out[2] = 0x12;
  out[3] = 0x20;
  std::copy(digest.begin(), digest.end(), out.begin() + 4);
  return out;
}

std::string CidError::text() const {
  switch (kind) {
    case CidErrorKind::unsupported_prefix: return "unsupported multibase prefix";
    case CidErrorKind::base36_unsupported: return "base36 identifiers are not supported";
    case CidErrorKind::v0_unsupported: return "version-0 identifiers are not supported";
    case CidErrorKind::bad_base32: return "invalid base32";
    case CidErrorKind::malformed: return "malformed identifier";
    case CidErrorKind::bad_version: return fmt::format("unsupported identifier version {}", value);
    case CidErrorKind::bad_codec: return fmt::format("unsupported codec 0x{:x}", value);
    case CidErrorKind::bad_hash: return fmt::format("unsupported hash function 0x{:x}", value);
  }
  return "invalid identifier";
}

Result<Cid, CidError> cid_from_bytes(std::span<const std::uint8_t> in) {
  // A version-0 identifier is a bare hash with no version in front. Without this test its first
  // byte would be reported as version 18.
  if (in.size() == 34 && in[0] == 0x12 && in[1] == 0x20) return fail(err(CidErrorKind::v0_unsupported));
  std::size_t pos = 0;
  auto version = QUELVO_TRY(read_varint(in, pos));
  if (version != 1) return fail(err(CidErrorKind::bad_version, version));
  auto codec = QUELVO_TRY(read_varint(in, pos));
  if (codec != 0x55 && codec != 0x70) return fail(err(CidErrorKind::bad_codec, codec));
  auto hash = QUELVO_TRY(read_varint(in, pos));
  if (hash != 0x12) return fail(err(CidErrorKind::bad_hash, hash));
  auto length = QUELVO_TRY(read_varint(in, pos));
  // Exactly 32 bytes must remain, so both a short digest and trailing bytes are refused.
  if (length != 32 || in.size() - pos != 32) return fail(err(CidErrorKind::malformed));
  Cid cid;
  cid.codec = static_cast<Codec>(codec);
  std::copy(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end(), cid.digest.begin());
  return cid;
}

Result<Cid, CidError> cid_parse(std::string_view text) {
  if (text.empty()) return fail(err(CidErrorKind::unsupported_prefix));
  // Version-0 text is base58 and 46 characters long; other text starting with Q is just an unknown
  // prefix.
  if (text[0] == 'Q') {
    return fail(err(text.size() == 46 ? CidErrorKind::v0_unsupported : CidErrorKind::unsupported_prefix));
  }
  if (text[0] == 'k') return fail(err(CidErrorKind::base36_unsupported));
  if (text[0] != 'b') return fail(err(CidErrorKind::unsupported_prefix));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text.substr(1)) {
    std::uint32_t v;
    if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<std::uint32_t>(c - '2' + 26);
    } else {
      return fail(err(CidErrorKind::bad_base32));
    }
    // Fewer than 8 bits are left over after each character, so the accumulator cannot overflow
    // however long the text is.
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The leftover must be under one character and all zero, or several texts would name the same
  // bytes. The 58 characters after the prefix carry 290 bits: 36 bytes and 2 zero bits.
  if (bits > 4 || acc != 0) return fail(err(CidErrorKind::bad_base32));
  return cid_from_bytes(bytes);
}

std::string cid_format(const Cid& cid) {
  auto bytes = cid.bytes();
  std::string out;
  out.reserve(kCidTextLength);
  out.push_back('b');
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
    acc &= (1u << bits) - 1;
  }
  // 36 bytes are 288 bits: 57 full characters and 3 bits, padded with 2 zeros for the last. With
  // the prefix that makes 59.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

// The last two characters hold the final 8 bits of the digest, giving up to 256 drawers, while the
// first characters come from the shared header. `unit_path` takes the same cut and must match.
std::string drawer_name(const Cid& cid) { return cid_format(cid).substr(kCidTextLength - 2); }

std::filesystem::path unit_path(const std::filesystem::path& root, const Cid& cid) {
  std::string text = cid_format(cid);
  return root / text.substr(kCidTextLength - 2) / text;
}

Cid block_cid(Codec codec, std::span<const std::uint8_t> bytes) {
  Cid cid;
  cid.codec = codec;
  cid.digest = detail::sha256(bytes);
  return cid;
}

// The bytes are hashed into the parent's identifier, so field order is fixed: links first, then
// the data with the total size and one size per link. Changing it would change the identifiers of
// stored content.
std::vector<std::uint8_t> encode_node(std::span<const UnitLink> links) {
  std::uint64_t total = 0;
  for (const UnitLink& l : links) total += l.filesize;
  std::vector<std::uint8_t> data{0x08, 0x02, 0x18};
  put_varint(data, total);
  for (const UnitLink& l : links) {
    data.push_back(0x20);
    put_varint(data, l.filesize);
  }
  std::vector<std::uint8_t> node;
  node.reserve(links.size() * 48 + data.size() + 8);
  for (const UnitLink& l : links) {
    // 2 + 36 bytes of identifier, 2 of empty name, 1 + varint of tsize.
    std::size_t link_len = 2 + 36 + 2 + 1 + varint_size(l.tsize);
    node.push_back(0x12);
    put_varint(node, link_len);
    node.push_back(0x0A);
    node.push_back(0x24);
    auto b = l.cid.bytes();
    node.insert(node.end(), b.begin(), b.end());
    node.push_back(0x12);
    node.push_back(0x00);
    node.push_back(0x18);
    put_varint(node, l.tsize);
  }
  node.push_back(0x0A);
  put_varint(node, data.size());
  node.insert(node.end(), data.begin(), data.end());
  return node;
}

UnitTree::UnitTree(std::size_t chunk_size)
    : chunk_size_(chunk_size == 0 ? kChunkSize : chunk_size), pending_(std::make_unique<detail::Sha256Stream>()) {}
// Defined here, where the hash stream is a complete type that `unique_ptr` can destroy.
UnitTree::~UnitTree() = default;
UnitTree::UnitTree(UnitTree&&) noexcept = default;
UnitTree& UnitTree::operator=(UnitTree&&) noexcept = default;

// A raw leaf has no wrapping, so its encoded size equals its content size.
void UnitTree::emit_leaf(const Cid& cid, std::uint64_t length) {
  ++leaves_;
  push(0, UnitLink{length, length, cid});
}

UnitLink UnitTree::build_node(std::vector<UnitLink>& links) {
  std::vector<std::uint8_t> node = encode_node(links);
  UnitLink out;
  out.cid = block_cid(Codec::dag_pb, node);
  // `tsize` counts the encoded node and everything below it, whereas `filesize` counts content
  // alone.
  out.tsize = node.size();
  for (const UnitLink& l : links) {
    out.filesize += l.filesize;
    out.tsize += l.tsize;
  }
  links.clear();
  return out;
}

void UnitTree::push(std::size_t level, UnitLink link) {
  if (level >= levels_.size()) {
    levels_.emplace_back();
    levels_.back().reserve(kLinksPerNode);
  }
  levels_[level].push_back(link);
  // A full level folds at once and carries one link upward, like a digit in a counter, so a level
  // holds fewer than `kLinksPerNode` links between calls.
  if (levels_[level].size() == kLinksPerNode) {
    UnitLink up = build_node(levels_[level]);
    push(level + 1, up);
  }
}

// Chunk borders depend on the position in the stream, not on how calls split it. With chunks of 4,
// feeding 3 bytes and then 6 completes one leaf, hashes the next directly and leaves 1 byte
// pending.
void UnitTree::feed(std::span<const std::uint8_t> in) {
  bytes_fed_ += in.size();
  while (!in.empty()) {
    if (pending_len_ == 0 && in.size() >= chunk_size_) {
      emit_leaf(block_cid(Codec::raw, in.first(chunk_size_)), chunk_size_);
      in = in.subspan(chunk_size_);
      continue;
    }
    std::size_t take = std::min(in.size(), chunk_size_ - pending_len_);
    pending_->update(in.first(take));
    pending_len_ += take;
    in = in.subspan(take);
    if (pending_len_ == chunk_size_) {
      emit_leaf(Cid{Codec::raw, pending_->finish()}, chunk_size_);
      pending_len_ = 0;
    }
  }
}

Result<Cid, std::string> UnitTree::finish() && {
  // An empty stream still gets one leaf of length 0, but a stream ending on a chunk border gets no
  // extra one.
  if (pending_len_ != 0 || leaves_ == 0) {
    emit_leaf(Cid{Codec::raw, pending_->finish()}, pending_len_);
    pending_len_ = 0;
  }
  for (std::size_t i = 0; i < kMaxLevels; ++i) {
    if (i >= levels_.size()) break;
    bool above_empty = true;
    for (std::size_t j = i + 1; j < levels_.size(); ++j) above_empty = above_empty && levels_[j].empty();
    // A sole leaf is itself the root, with no node around it. A lone link below other links is
    // not: after `kLinksPerNode` + 1 leaves it gets its own node, and a root joins the two.
    if (above_empty && levels_[i].size() == 1) return levels_[i].front().cid;
    if (!levels_[i].empty()) {
      UnitLink up = build_node(levels_[i]);
      if (i + 1 >= levels_.size()) levels_.emplace_back();
      // The level above held fewer than `kLinksPerNode` links, so one more fits; the next round
      // folds it.
      levels_[i + 1].push_back(up);
    }
  }
  return fail(fmt::format("finish: drzewo nie domyka się na poziomie {}", kMaxLevels));
}

struct UnitVerifier::Whole {
  detail::Sha256Stream sha;
};

// The chunk size must be the one the expected identifier was built with, or correct content yields
// a different root.
UnitVerifier::UnitVerifier(const Cid& expected, std::size_t chunk_size)
    : expected_(expected), tree_(chunk_size), whole_(std::make_unique<Whole>()) {}
UnitVerifier::~UnitVerifier() = default;
UnitVerifier::UnitVerifier(UnitVerifier&&) noexcept = default;

void UnitVerifier::feed(std::span<const std::uint8_t> bytes) {
  tree_.feed(bytes);
  whole_->sha.update(bytes);
}

// A mismatch is a normal outcome with a false first member; an error means the tree could not be
// closed. The hex digest covers the plain bytes and takes no part in the comparison.
Result<UnitVerifier::Outcome, std::string> UnitVerifier::finish() && {
  auto root = QUELVO_TRY(std::move(tree_).finish());
  auto digest = whole_->sha.finish();
  return Outcome{root == expected_, root, detail::to_hex(digest)};
}

}  // namespace quelvo::store_holder
