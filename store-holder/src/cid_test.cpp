/*
 * Checks the text and byte forms of CIDs, the chunked hash tree and the verifier against fixed
 * vectors and against trees put together by hand. The helpers build the expected root level by
 * level from block_cid and encode_node, while tree_of streams the same bytes through UnitTree, and
 * the tests compare the two. The expected side therefore shares block hashing and node encoding
 * with the code under test, but not the decisions on where chunks and levels end. Two fixed CIDs
 * and a fixed run of encoded bytes pin down the shared part.
 */
#include "quelvo/store_holder/cid.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>

namespace quelvo::store_holder {
namespace {

constexpr const char* kEmpty = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
constexpr const char* kAbc = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";

// The i / 7 term keeps neighbouring chunks different. With i * 31 alone the bytes would repeat
// every 256, all full chunks would be equal, and a swapped or repeated chunk would go unnoticed.
// As it is, a byte one 262144-byte chunk further on is 73 or 74 higher, modulo 256.
std::vector<std::uint8_t> content(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + i / 7) & 0xff);
  return v;
}

// The piece size sets how much goes into one feed call and must not be zero, or the loop would
// never end on non-empty input. Empty input goes straight to finish without any feed.
Cid tree_of(std::span<const std::uint8_t> bytes, std::size_t piece, std::size_t chunk = kChunkSize) {
  UnitTree tree(chunk);
  while (!bytes.empty()) {
    std::size_t n = std::min(piece, bytes.size());
    tree.feed(bytes.first(n));
    bytes = bytes.subspan(n);
  }
  return std::move(tree).finish().value();
}

UnitLink leaf(std::span<const std::uint8_t> chunk) {
  return UnitLink{chunk.size(), chunk.size(), block_cid(Codec::raw, chunk)};
}

// A parent's tsize counts its own encoded bytes plus the tsize of its children, while filesize
// adds up content alone. Both feed into the next level's encoding, so a wrong sum here changes the
// root above it.
UnitLink node(const std::vector<UnitLink>& links) {
  auto bytes = encode_node(links);
  UnitLink out{bytes.size(), 0, block_cid(Codec::dag_pb, bytes)};
  for (const auto& l : links) {
    out.tsize += l.tsize;
    out.filesize += l.filesize;
  }
  return out;
}

// The last leaf may be shorter than the chunk. Empty input gives no leaves at all, so the single
// empty leaf that the tree produces can't be modelled with this.
std::vector<UnitLink> leaves(std::span<const std::uint8_t> bytes, std::size_t chunk) {
  std::vector<UnitLink> out;
  for (std::size_t off = 0; off < bytes.size(); off += chunk) out.push_back(leaf(bytes.subspan(off, std::min(chunk, bytes.size() - off))));
  return out;
}

TEST(CidVectors, EmptyAndAbc) {
  EXPECT_EQ(cid_format(tree_of({}, 1)), kEmpty);
  std::string abc = "abc";
  EXPECT_EQ(cid_format(tree_of(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3), 1)), kAbc);
  // The drawer of this CID is its last two characters.
  EXPECT_EQ(drawer_name(cid_parse(kEmpty).value()), "ku");
  EXPECT_EQ(unit_path("/s", cid_parse(kEmpty).value()), std::filesystem::path("/s/ku") / kEmpty);
}

TEST(CidText, RoundTripsBothCodecs) {
  for (Codec codec : {Codec::raw, Codec::dag_pb}) {
    // The dag_pb CID is taken over plain bytes rather than an encoded node, which is enough
    // because just the text form is under test.
    Cid c = block_cid(codec, content(100));
    std::string text = cid_format(c);
    EXPECT_EQ(text.size(), kCidTextLength);
    EXPECT_EQ(cid_parse(text).value(), c);
  }
}

TEST(CidText, Rejections) {
  std::string good = kEmpty;
  std::string upper = good;
  upper[5] = 'A';
  std::string bad_trailing = good;
  // The 58 characters after the prefix carry 290 bits for a 36-byte CID of 288, so the last
  // character has 2 spare bits that must be zero. The valid u is 20, binary 10100, while l is 11,
  // binary 01011.
  bad_trailing.back() = 'l';  // leaves non-zero trailing bits
  struct Case {
    const char* why;
    std::string text;
    CidErrorKind kind;
  } cases[] = {
      {"empty", "", CidErrorKind::unsupported_prefix},
      {"upper-case B", fmt::format("B{}", good.substr(1)), CidErrorKind::unsupported_prefix},
      {"base58btc z", fmt::format("z{}", good.substr(1)), CidErrorKind::unsupported_prefix},
      {"base16 f", "f0155", CidErrorKind::unsupported_prefix},
      {"v0 length", fmt::format("Q{}", std::string(45, 'm')), CidErrorKind::v0_unsupported},
      {"Q other length", "Qm", CidErrorKind::unsupported_prefix},
      {"base36", "k51qzi5uqu5d", CidErrorKind::base36_unsupported},
      {"upper-case base32", upper, CidErrorKind::bad_base32},
      {"digit outside alphabet", fmt::format("{}1{}", good.substr(0, 10), good.substr(11)), CidErrorKind::bad_base32},
      {"trailing bits", bad_trailing, CidErrorKind::bad_base32},
      {"short", good.substr(0, 30), CidErrorKind::bad_base32},
  };
  for (const auto& c : cases) {
    auto r = cid_parse(c.text);
    // The assertion has to stop the test here, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind, c.kind) << c.why;
  }
}

TEST(CidBytes, Rejections) {
  auto good = block_cid(Codec::raw, content(3)).bytes();
  // Copies the valid bytes and changes one of them. Offsets 0 to 3 are the version, codec, hash
  // function and digest length, and the digest follows.
  auto with = [&](std::size_t at, std::uint8_t b) {
    std::vector<std::uint8_t> v(good.begin(), good.end());
    v[at] = b;
    return v;
  };
  std::vector<std::uint8_t> extra(good.begin(), good.end());
  extra.push_back(0);
  std::vector<std::uint8_t> short_digest(good.begin(), good.end() - 1);
  // A version-0 CID has no version byte and is a bare multihash of 2 + 32 = 34 bytes. It gets its
  // own error kind instead of being read as version 0x12.
  std::vector<std::uint8_t> v0(34, 0);
  v0[0] = 0x12;
  v0[1] = 0x20;
  // As a varint, 0x81 0x00 also decodes to 1, so a lenient reader would take this for version 1.
  // Refusing the longer spelling keeps one byte form per CID.
  std::vector<std::uint8_t> not_minimal{0x81, 0x00};
  not_minimal.insert(not_minimal.end(), good.begin() + 1, good.end());
  struct Case {
    const char* why;
    std::vector<std::uint8_t> bytes;
    CidErrorKind kind;
  } cases[] = {
      {"codec 0x71", with(1, 0x71), CidErrorKind::bad_codec},
      {"hash 0x13", with(2, 0x13), CidErrorKind::bad_hash},
      {"length 0x40", with(3, 0x40), CidErrorKind::malformed},
      {"version 2", with(0, 0x02), CidErrorKind::bad_version},
      {"trailing byte", extra, CidErrorKind::malformed},
      {"missing digest byte", short_digest, CidErrorKind::malformed},
      {"version-0", v0, CidErrorKind::v0_unsupported},
      {"varint 0x81 0x00", not_minimal, CidErrorKind::malformed},
      {"empty", {}, CidErrorKind::malformed},
  };
  for (const auto& c : cases) {
    auto r = cid_from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind, c.kind) << c.why;
  }
  EXPECT_EQ(cid_from_bytes(good).value(), block_cid(Codec::raw, content(3)));
}

TEST(UnitTree, OneChunkIsRawAndOneMoreIsTwoLeaves) {
  auto exact = content(kChunkSize);
  // Content that fills one chunk exactly stays a bare raw leaf, with no node around it. Four
  // pieces of 65536 bytes fill the chunk here.
  EXPECT_EQ(tree_of(exact, 65536), block_cid(Codec::raw, exact));

  auto more = content(kChunkSize + 1);
  auto links = leaves(more, kChunkSize);
  ASSERT_EQ(links.size(), 2u);
  Cid root = tree_of(more, 65536);
  EXPECT_EQ(root.codec, Codec::dag_pb);
  EXPECT_EQ(root, node(links).cid);
  // File description: type file, file size 262145, block sizes 262144 and 1.
  auto bytes = encode_node(links);
  // The varint 0x81 0x80 0x10 is 1 + (0 << 7) + (16 << 14) = 262145. The comparison runs against
  // the end of the node, because the links are written before this data.
  std::vector<std::uint8_t> data{0x08, 0x02, 0x18, 0x81, 0x80, 0x10, 0x20, 0x80, 0x80, 0x10, 0x20, 0x01};
  ASSERT_GE(bytes.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.end() - static_cast<std::ptrdiff_t>(data.size())));
}

TEST(UnitTree, PieceSizesDoNotMoveChunkBoundaries) {
  auto bytes = content(3 * kChunkSize + 12345);
  Cid whole = tree_of(bytes, bytes.size());
  // 65536 divides the chunk size, 300000 is larger than a chunk, and 7777 makes pieces that
  // straddle chunk ends.
  for (std::size_t piece : {std::size_t{1} << 16, std::size_t{300000}, std::size_t{7777}}) {
    EXPECT_EQ(tree_of(bytes, piece), whole) << piece;
  }
  // One byte at a time over a smaller chunk, same structure.
  auto small = content(5000);
  // 5000 bytes in chunks of 256 make 19 full leaves and one of 136 bytes.
  EXPECT_EQ(tree_of(small, 1, 256), tree_of(small, small.size(), 256));
}

TEST(UnitTree, FullNodeAndOneBeyond) {
  // 174 and 175 chunks at the real chunk size.
  auto b174 = content(174 * kChunkSize);
  auto l174 = leaves(b174, kChunkSize);
  EXPECT_EQ(tree_of(b174, 1 << 20), node(l174).cid);

  auto b175 = content(175 * kChunkSize);
  auto l175 = leaves(b175, kChunkSize);
  std::vector<UnitLink> first(l175.begin(), l175.begin() + 174);
  std::vector<UnitLink> last{l175.back()};
  // The 175th leaf gets a node of its own instead of hanging directly under the root, so that all
  // leaves lie at the same depth.
  Cid expected = node({node(first), node(last)}).cid;
  EXPECT_EQ(tree_of(b175, 1 << 20), expected);
}

TEST(UnitTree, ThirdLevelWithSmallChunks) {
  // 174 * 174 + 1 one-byte chunks: two full levels and a tail wrapped twice.
  const std::size_t n = 174 * 174 + 1;
  auto bytes = content(n);
  auto l0 = leaves(bytes, 1);
  std::vector<UnitLink> l1;
  // Builds 174 full nodes from the first 30276 leaves. The bound leaves out the last leaf, which
  // belongs to the tail.
  for (std::size_t i = 0; i + 174 <= 174 * 174; i += 174) l1.push_back(node({l0.begin() + static_cast<std::ptrdiff_t>(i), l0.begin() + static_cast<std::ptrdiff_t>(i + 174)}));
  UnitLink full = node(l1);
  UnitLink tail = node({node({l0.back()})});
  EXPECT_EQ(tree_of(bytes, 999, 1), node({full, tail}).cid);
}

TEST(UnitVerifier, MatchesAndHashesWholeContent) {
  auto bytes = content(kChunkSize * 2 + 5);
  Cid root = tree_of(bytes, bytes.size());
  UnitVerifier ok(root);
  ok.feed(bytes);
  auto r = std::move(ok).finish().value();
  EXPECT_TRUE(r.matches);
  EXPECT_EQ(r.root, root);
  UnitVerifier empty(cid_parse(kEmpty).value());
  auto e = std::move(empty).finish().value();
  EXPECT_TRUE(e.matches);
  EXPECT_EQ(e.sha256_hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The digest is still right and the codec alone differs, so this shows that the verifier
  // compares the whole CID.
  Cid other = root;
  other.codec = Codec::raw;
  UnitVerifier wrong(other);
  wrong.feed(bytes);
  EXPECT_FALSE(std::move(wrong).finish().value().matches);
}

}  // namespace
}  // namespace quelvo::store_holder
