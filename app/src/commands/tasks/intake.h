#pragma once
// How a screenshot reaches a draft: the whole file as the raw body of one
// call, or numbered base64 chunks joined in a table of at most two uploads
// in progress, each dropped after 120 s without a chunk.

#include <quelvo/base/clock.h>
#include <quelvo/shell/bridge.h>
#include <quelvo/tasks/error.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quelvo::app::commands {

inline constexpr std::uint64_t kMaxFileBytes = 26'214'400;
inline constexpr std::size_t kMaxChunkBytes = 1'048'576;
inline constexpr std::size_t kMaxChunkText = 1'398'104;  // 1 MiB in padded base64
inline constexpr std::size_t kMaxFileTypes = 16;
inline constexpr std::chrono::seconds kUploadIdle{120};

// The file a raw body carries: a view of its bytes, or the file a large body
// was kept in.
struct RawFile {
  std::string_view bytes;
  const shell::SpooledBody* spooled = nullptr;
  std::uint64_t size() const { return spooled ? spooled->size : bytes.size(); }
};

// The raw body's file; nullptr (a JSON call) and more than 25 MiB are refused.
tasks::TasksResult<RawFile> raw_body_check(const shell::RawBody* raw);

// A chunk sent as a raw body (the raw channel): at most 1 MiB.
tasks::TasksResult<std::string> raw_chunk_check(const shell::RawBody& raw);
// A chunk index header: decimal digits of an unsigned 32-bit number, else none.
std::optional<std::uint32_t> chunk_index_header(const std::optional<std::string>& header);

// Every byte a tab or in 0x20-0x7E; the empty value is usable.
bool header_usable(std::string_view value);
// The first header of that name (ASCII case ignored) when usable, else none.
std::optional<std::string> usable_header(const shell::RawBody& raw, std::string_view name);

std::optional<std::vector<std::string>> file_types_normalize(const std::optional<std::vector<std::string>>& types);
// Split at every comma, then normalised.
std::optional<std::vector<std::string>> file_types_header(const std::optional<std::string>& header);

// Strict padded standard base64 of at most 1 MiB, its length checked first.
tasks::TasksResult<std::string> chunk_decode(std::string_view text);

struct UploadKey {
  std::string account;
  std::string assignment;  // lower case
  std::string upload;      // lower case
  friend auto operator<=>(const UploadKey&, const UploadKey&) = default;
};

struct UploadSession {
  std::string bytes;
  std::uint32_t next_index = 0;
  Clock::MonoTime last{};
};

// The one table of uploads in progress, behind its one mutex.
struct UploadTable {
  std::mutex mu;
  std::map<UploadKey, UploadSession> sessions;  // guarded by mu
};

// Joins one chunk (the caller holds the table's lock); the whole file after
// the last chunk, none before it.
tasks::TasksResult<std::optional<std::string>> upload_chunk_accept(std::map<UploadKey, UploadSession>& table,
                                                                   const UploadKey& key, std::uint32_t index,
                                                                   bool last, std::string bytes, Clock::MonoTime now);

// Letters A to Z to lower case, nothing else touched.
std::string ascii_lower(std::string_view s);

}  // namespace quelvo::app::commands
