#pragma once
// Local drafts of accepted assignments: one folder per assignment under a
// per-account root, holding the screenshots (named by their SHA-256), the
// index draft.json and the small files of links, answer, texts and attempts.
// Every operation re-reads what it needs from disk under the root's one lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/records/tasks.h"
#include "quelvo/tasks/error.h"

namespace quelvo::tasks {

using records::DraftFile;

inline constexpr std::size_t kDraftMaxFiles = 30;
inline constexpr std::uint64_t kDraftMaxFileBytes = 25ull * 1024 * 1024;

// The handle over one drafts root. Make exactly one per root in the process
// and share it: its lock is what keeps the command bodies, the recognition
// worker and the submission from interleaving.
class Drafts {
 public:
  explicit Drafts(std::filesystem::path root) : root_(std::move(root)) {}
  Drafts(const Drafts&) = delete;
  Drafts& operator=(const Drafts&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
};

// 64 hex digits of the SHA-256 of `bytes`, lower case.
std::string sha256_hex(std::string_view bytes);

// INTERNAL "i/o: <what went wrong>".
TasksError draft_io_error(std::string_view description);
// The same for a failure with the system's error number: a full disk (or
// quota) is DISK_FULL in a person's words, anything else draft_io_error.
TasksError draft_os_error(int os_error, std::string_view description);
inline constexpr std::string_view kDraftDiskFull = "The disk is full. Free some space on it, then try again.";

// Writes `bytes` to `temp_name` in `dir`, flushes it and renames it over
// `final_name`; on failure the temporary is deleted. `dir` must exist.
TasksResult<> atomic_write(const std::filesystem::path& dir, std::string_view temp_name, std::string_view final_name,
                           std::string_view bytes);

// "image/png", "image/jpeg", "image/webp", "image/heic", or none.
std::optional<std::string> image_mime_sniff(std::string_view bytes);
// The known types named by the task (trimmed, lower-cased, first occurrence
// kept); none when the task names none, which means all four.
std::optional<std::vector<std::string>> accepted_mime_types(const std::optional<std::vector<std::string>>& types);
std::string image_type_name(std::string_view mime);
// "This task takes PNG or JPEG screenshots."
std::string file_types_message(const std::vector<std::string>& mimes);

// The assignment's folder (hex letters lower-cased); BAD_ARGUMENT unless a UUID.
TasksResult<std::filesystem::path> draft_dir(const Drafts& d, std::string_view assignment_id);
TasksResult<> check_sha256(std::string_view sha256);

// The index of a draft folder, cleaned of malformed, repeated and
// content-less entries. Call with the lock held.
TasksResult<std::vector<DraftFile>> draft_index_read(const std::filesystem::path& dir);
TasksResult<> draft_index_write(const std::filesystem::path& dir, const std::vector<DraftFile>& files);
// Pretty JSON (two spaces), as draft.json and links.json are written.
std::string pretty_json(const json::Value& v);

TasksResult<std::vector<DraftFile>> draft_files_list(const Drafts& d, std::string_view assignment_id);
TasksResult<DraftFile> draft_file_add(const Drafts& d, std::string_view assignment_id, std::string_view bytes,
                                      const std::optional<std::vector<std::string>>& file_types);
// A file to add that lies in an open file of the caller's (a large request
// body kept in an unlinked file of its own): `size` bytes from offset 0 of
// `fd`, which nobody else writes.
struct DraftSource {
  int fd = -1;
  std::uint64_t size = 0;
};
// The same add, the content copied from the source file and hashed from it
// in pieces rather than held in memory.
TasksResult<DraftFile> draft_file_add(const Drafts& d, std::string_view assignment_id, DraftSource source,
                                      const std::optional<std::vector<std::string>>& file_types);
TasksResult<std::string> draft_file_read(const Drafts& d, std::string_view assignment_id, std::string_view sha256);
// The file's bytes as they lie on disk, not yet held against the digest: for
// a caller that checks them (sha256_hex) while it sends them and fails its
// answer on a mismatch, so nobody takes them as the file before they passed.
TasksResult<std::vector<std::uint8_t>> draft_file_read_unchecked(const Drafts& d, std::string_view assignment_id,
                                                                 std::string_view sha256);

struct DraftChunk {
  std::string bytes;
  std::uint64_t total = 0;
};
TasksResult<DraftChunk> draft_file_read_chunk(const Drafts& d, std::string_view assignment_id,
                                              std::string_view sha256, std::uint64_t offset, std::uint64_t length);
TasksResult<> draft_file_remove(const Drafts& d, std::string_view assignment_id, std::string_view sha256);
TasksResult<> draft_order_set(const Drafts& d, std::string_view assignment_id, const std::vector<std::string>& order);
TasksResult<std::filesystem::path> draft_file_path(const Drafts& d, std::string_view assignment_id,
                                                   std::string_view sha256);
TasksResult<> draft_clear(const Drafts& d, std::string_view assignment_id);

// Removes every draft folder whose assignment is not active and (with a
// cutoff) that was last written before it; answers how many went.
TasksResult<std::uint64_t> drafts_prune_inactive(const Drafts& d, const std::vector<std::string>& active_ids,
                                                 std::optional<std::filesystem::file_time_type> cutoff);

}  // namespace quelvo::tasks
