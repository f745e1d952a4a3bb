/*
 * Keeps recognized texts and attempt counts as files beside a draft's images, named after each
 * image's sha256. Every public function resolves the draft directory and, where it takes a digest,
 * checks it before using it in a file name, then holds the drafts lock while it touches files. The
 * two writers consult the draft index first, so nothing is written for an image that is not
 * listed.
 */
#include "quelvo/tasks/stored_texts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "quelvo/base/atomic_file.h"
#include "quelvo/tasks/text.h"

namespace quelvo::tasks {
namespace fsys = std::filesystem;
namespace {

// An absent file and one that does not parse both give an empty result, so a damaged text looks
// like one never stored; other read errors are failures. Callers hold the drafts lock.
TasksResult<std::optional<RecognizedText>> read_text_file(const fsys::path& dir, std::string_view sha256) {
  auto text = fs::read_file(dir / (std::string(sha256) + ".text.json"));
  if (!text) {
    if (text.error().os_error == ENOENT) return std::optional<RecognizedText>();
    return fail(draft_io_error(text.error().message));
  }
  auto t = parse_recognized_text(*text);
  if (!t) return std::optional<RecognizedText>();
  return std::optional<RecognizedText>(std::move(*t));
}

bool listed(const std::vector<DraftFile>& index, std::string_view sha256) {
  return std::any_of(index.begin(), index.end(), [&](const DraftFile& f) { return f.sha256 == sha256; });
}

// Unusable input counts as 0. One leading '+' is accepted, so "+2" gives 2, but the digit check
// refuses "-1" and "++2".
std::uint32_t parse_count(std::string_view raw) {
  std::string_view t = trim_unicode(raw);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Overflow lands here: "4294967296" is all digits but does not fit 32 bits, so it gives 0.
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

}  // namespace

TasksResult<std::optional<RecognizedText>> draft_text_read(const Drafts& d, std::string_view assignment_id,
                                                           std::string_view sha256) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  QUELVO_TRY_VOID(check_sha256(sha256));
  auto guard = d.lock();
  return read_text_file(dir, sha256);
}

TasksResult<bool> draft_text_store(const Drafts& d, std::string_view assignment_id, std::string_view sha256,
                                   const RecognizedText& text) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  QUELVO_TRY_VOID(check_sha256(sha256));
  std::string json_text = write_recognized_text(text);
  auto guard = d.lock();
  auto index = QUELVO_TRY(draft_index_read(dir));
  // Checked under the same lock as the write, so an image cannot drop out of the index between the
  // two through another holder of the lock.
  if (!listed(index, sha256)) return false;
  std::string name(sha256);
  QUELVO_TRY_VOID(atomic_write(dir, name + ".text.tmp", name + ".text.json", json_text));
  return true;
}

TasksResult<std::uint32_t> draft_text_attempt_note(const Drafts& d, std::string_view assignment_id,
                                                   std::string_view sha256) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  QUELVO_TRY_VOID(check_sha256(sha256));
  auto guard = d.lock();
  auto index = QUELVO_TRY(draft_index_read(dir));
  if (!listed(index, sha256)) return std::uint32_t{0};
  std::string name(sha256);
  auto raw = fs::read_file(dir / (name + ".tries"), 4096);
  // A missing or unreadable count starts again from 0, so noting an attempt still works and
  // records 1.
  std::uint32_t count = raw ? parse_count(*raw) : 0;
  // Stops at the maximum instead of wrapping to 0, which would make an image tried many times look
  // new.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  QUELVO_TRY_VOID(atomic_write(dir, name + ".tries.tmp", name + ".tries", std::to_string(count)));
  return count;
}

TasksResult<std::vector<StoredText>> draft_texts_collect(const Drafts& d, std::string_view assignment_id) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  auto guard = d.lock();
  auto index = QUELVO_TRY(draft_index_read(dir));
  std::vector<StoredText> out;
  for (const DraftFile& f : index) {
    auto t = QUELVO_TRY(read_text_file(dir, f.sha256));
    if (t) out.push_back(StoredText{f.sha256, std::move(*t)});
  }
  return out;
}

}  // namespace quelvo::tasks
