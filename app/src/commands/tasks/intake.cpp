/*
 * Checks and normalises what a caller sends for a draft file: whole raw bodies, single chunks,
 * header values and file type lists. raw_chunk_check and chunk_decode turn the two chunk forms
 * into the same std::string of at most kMaxChunkBytes, the form upload_chunk_accept joins.
 * Refusals come back as result values, or as an empty optional for headers and type lists. The
 * functions keep no state of their own; unfinished uploads live in the table passed in, so its
 * lock must be held for the whole call.
 */
#include "commands/tasks/intake.h"

#include <quelvo/base/base64.h>
#include <quelvo/base/utf8.h>

#include <quelvo/tasks/drafts.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quelvo::app::commands {

using tasks::tasks_error;

namespace {

tasks::TasksError too_large() { return tasks_error("FILE_TOO_LARGE", "The file is larger than 25 MB."); }

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result borrows from raw in both forms, as a view of its bytes or a pointer to its spooled
// body, so raw must outlive it.
tasks::TasksResult<RawFile> raw_body_check(const shell::RawBody* raw) {
  if (raw == nullptr)
    return fail(tasks_error("BAD_ARGUMENT",
                            "the body must be the file's raw bytes; use tasks_draft_add_chunk on this platform"));
  if (raw->size() > kMaxFileBytes) return fail(too_large());
  // A view, not a copy: a 25 MiB file is held once while it is added, or not
  // at all when the shell kept it in a file.
  if (raw->spooled) return RawFile{{}, raw->spooled.get()};
  return RawFile{std::string_view(reinterpret_cast<const char*>(raw->bytes.data()), raw->bytes.size())};
}

tasks::TasksResult<std::string> raw_chunk_check(const shell::RawBody& raw) {
  if (raw.size() > kMaxChunkBytes) return fail(tasks_error("BAD_ARGUMENT", "a chunk may carry at most 1 MiB"));
  if (!raw.spooled) return std::string(raw.bytes.begin(), raw.bytes.end());
  std::string out(static_cast<std::size_t>(raw.spooled->size), '\0');
  // pread may return fewer bytes than asked, so the loop goes on from done. The explicit offset
  // makes the read independent of the descriptor's file position.
  for (std::size_t done = 0; done < out.size();) {
    ssize_t r = ::pread(raw.spooled->fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    // Zero here means the file is shorter than its recorded size; errno is meaningful only when r
    // is negative.
    if (r <= 0) return fail(tasks::draft_io_error(r < 0 ? std::strerror(errno) : "the body ended early"));
    done += static_cast<std::size_t>(r);
  }
  return out;
}

std::optional<std::uint32_t> chunk_index_header(const std::optional<std::string>& header) {
  // Ten digits are enough for 4294967295 and keep v far below the 64-bit limit, so the loop cannot
  // overflow. Leading zeros count towards the ten.
  if (!header || header->empty() || header->size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : *header) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool header_usable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// An absent header and an unusable one both give none; a present but empty header gives an empty
// string.
std::optional<std::string> usable_header(const shell::RawBody& raw, std::string_view name) {
  std::optional<std::string> v = raw.header(name);
  if (!v || !header_usable(*v)) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> file_types_normalize(const std::optional<std::vector<std::string>>& types) {
  if (!types) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& t : *types) {
    std::string_view trimmed = utf8::trim_unicode_space(t);
    if (trimmed.empty()) continue;
    out.emplace_back(trimmed);
    // Blank entries are skipped before this count, and types past the limit are dropped without an
    // error.
    if (out.size() == kMaxFileTypes) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> file_types_header(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::vector<std::string> pieces;
  std::string_view rest = *header;
  for (;;) {
    auto comma = rest.find(',');
    // Without a comma, substr takes all that is left, so the last piece is stored before the loop
    // ends.
    pieces.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return file_types_normalize(pieces);
}

tasks::TasksResult<std::string> chunk_decode(std::string_view text) {
  if (text.size() > kMaxChunkText) return fail(tasks_error("BAD_ARGUMENT", "a chunk may carry at most 1 MiB"));
  auto bytes = base64::decode(text, base64::Alphabet::standard, base64::Padding::required);
  if (!bytes) return fail(tasks_error("BAD_ARGUMENT", "a chunk must be standard, padded base64"));
  // Text of the permitted length can still be too big: 1,398,104 characters without padding decode
  // to 1,048,578 bytes.
  if (bytes->size() > kMaxChunkBytes) return fail(tasks_error("BAD_ARGUMENT", "a chunk may carry at most 1 MiB"));
  return std::string(bytes->begin(), bytes->end());
}

tasks::TasksResult<std::optional<std::string>> upload_chunk_accept(std::map<UploadKey, UploadSession>& table,
                                                                   const UploadKey& key, std::uint32_t index,
                                                                   bool last, std::string bytes, Clock::MonoTime now) {
  // Idle in whole seconds: 119.9 s still counts as 119.
  std::erase_if(table, [&](const auto& entry) {
    // The sweep also covers the key being served, so a late chunk finds its own upload gone.
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.last) >= kUploadIdle;
  });
  if (index == 0) {
    // Dropping this key's old session first means that a restart does not push out another upload.
    table.erase(key);
    while (table.size() > 1) {
      auto oldest = std::min_element(table.begin(), table.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      table.erase(oldest);
    }
    // next_index starts at 0, so chunk 0 passes through the same order and size checks as later
    // chunks.
    table[key] = UploadSession{{}, 0, now};
  }
  auto it = table.find(key);
  if (it == table.end())
    return fail(tasks_error("BAD_ARGUMENT",
                            "no such upload in progress (expired or never started); start again from chunk 0"));
  UploadSession& s = it->second;
  if (index != s.next_index) {
    // A repeated chunk counts as out of order too, and ends the upload.
    table.erase(it);
    return fail(tasks_error("BAD_ARGUMENT", "chunks must arrive in order, from 0"));
  }
  if (s.bytes.size() + bytes.size() > kMaxFileBytes) {
    table.erase(it);
    return fail(too_large());
  }
  s.bytes += bytes;
  s.next_index = index + 1;
  s.last = now;
  if (!last) return std::optional<std::string>();
  // The bytes must be moved out first, because erasing the entry destroys s.
  std::string whole = std::move(s.bytes);
  table.erase(it);
  return std::optional<std::string>(std::move(whole));
}

}  // namespace quelvo::app::commands
