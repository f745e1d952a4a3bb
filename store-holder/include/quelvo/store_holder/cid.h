#pragma once
// What names a unit: a CIDv1 (raw or dag-pb, SHA-256) in its one text form,
// "b" + lower-case unpadded base32, always 59 characters; where the unit's
// file lives; and the balanced tree whose root identifier a unit's bytes have.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/crypto.h"
#include "quelvo/base/result.h"

namespace quelvo::store_holder {

enum class Codec : std::uint8_t { raw = 0x55, dag_pb = 0x70 };

inline constexpr std::size_t kChunkSize = 262144;   // 256 KiB
inline constexpr std::size_t kLinksPerNode = 174;
inline constexpr std::size_t kCidTextLength = 59;

struct Cid {
  Codec codec = Codec::raw;
  std::array<std::uint8_t, 32> digest{};

  // 0x01, codec, 0x12, 0x20, digest.
  std::array<std::uint8_t, 36> bytes() const;
  friend bool operator==(const Cid&, const Cid&) = default;
};

enum class CidErrorKind {
  unsupported_prefix,
  base36_unsupported,
  v0_unsupported,
  bad_base32,
  malformed,
  bad_version,
  bad_codec,
  bad_hash,
};

struct CidError {
  CidErrorKind kind;
  std::uint64_t value = 0;  // for bad_version, bad_codec, bad_hash
  std::string text() const;  // for diagnostics only
  friend bool operator==(const CidError&, const CidError&) = default;
};

Result<Cid, CidError> cid_parse(std::string_view text);
Result<Cid, CidError> cid_from_bytes(std::span<const std::uint8_t> bytes);
std::string cid_format(const Cid& cid);

// The last two characters of the text form: the unit's folder under the root.
std::string drawer_name(const Cid& cid);
std::filesystem::path unit_path(const std::filesystem::path& root, const Cid& cid);

// The identifier of one block: SHA-256 of the bytes with that codec.
Cid block_cid(Codec codec, std::span<const std::uint8_t> bytes);

struct UnitLink {
  std::uint64_t tsize = 0;
  std::uint64_t filesize = 0;
  Cid cid;
};

// Streams a unit's bytes into the balanced tree: leaves at every multiple of
// the chunk size, nodes of at most 174 links built as soon as a level fills,
// so memory is one chunk plus one level of links per tree level.
class UnitTree {
 public:
  explicit UnitTree(std::size_t chunk_size = kChunkSize);
  ~UnitTree();
  UnitTree(UnitTree&&) noexcept;
  UnitTree& operator=(UnitTree&&) noexcept;

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The root identifier; the builder is spent afterwards. Fails only on the
  // internal invariant "finish: drzewo nie domyka się na poziomie {}".
  Result<Cid, std::string> finish() &&;

  std::uint64_t bytes_fed() const { return bytes_fed_; }
  std::uint64_t leaves() const { return leaves_; }

 private:
  void emit_leaf(const Cid& cid, std::uint64_t length);
  void push(std::size_t level, UnitLink link);
  UnitLink build_node(std::vector<UnitLink>& links);

  std::size_t chunk_size_;
  // The chunk in progress is hashed as it arrives rather than buffered.
  std::unique_ptr<crypto::Sha256> pending_;
  std::size_t pending_len_ = 0;
  std::vector<std::vector<UnitLink>> levels_;
  std::uint64_t leaves_ = 0;
  std::uint64_t bytes_fed_ = 0;
};

// Encodes one dag-pb node (UnixFS file) over `links`; exposed for tests.
std::vector<std::uint8_t> encode_node(std::span<const UnitLink> links);

// Checks that streamed bytes form an expected identifier, and gives the
// SHA-256 of the whole content on the way (every byte is hashed twice).
class UnitVerifier {
 public:
  struct Outcome {
    bool matches = false;
    Cid root;
    std::string sha256_hex;
  };

  explicit UnitVerifier(const Cid& expected, std::size_t chunk_size = kChunkSize);
  ~UnitVerifier();
  UnitVerifier(UnitVerifier&&) noexcept;

  void feed(std::span<const std::uint8_t> bytes);
  Result<Outcome, std::string> finish() &&;

 private:
  struct Whole;
  Cid expected_;
  UnitTree tree_;
  std::unique_ptr<Whole> whole_;
};

}  // namespace quelvo::store_holder
