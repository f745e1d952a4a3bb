/*
 * Validates a draft's links and short answer and keeps them as links.json and answer.json in the
 * draft's folder. Writers check and normalise everything before they take the drafts' lock, so a
 * refused call leaves the stored file alone. An empty value is stored as no file, and readers turn
 * a missing file back into an empty value. Readers also filter what they find, since the file's
 * content need not come from these writers.
 */
#include "quelvo/tasks/links.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/url.h"
#include "quelvo/tasks/text.h"

namespace quelvo::tasks {
namespace fsys = std::filesystem;
namespace {

constexpr std::string_view kLinkInvalid = "This is not a valid link. Paste the full address, starting with https://.";
constexpr std::string_view kAnswerInvalid =
    "This answer can't be sent. Use letters, digits, - and _, at most 32 characters.";

bool stored_link_ok(std::string_view s) {
  return s.size() >= 9 && s.size() <= 2048 && s.starts_with("https://") &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// An empty answer passes, because the writer takes it as a request to clear the stored one.
bool answer_ok(std::string_view s) {
  return s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

TasksResult<> delete_file(const fsys::path& p) {
  std::error_code ec;
  fsys::remove(p, ec);
  // A file that is already gone counts as deleted, so clearing an empty draft succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(draft_io_error(ec.message()));
  return {};
}

TasksResult<> create_dir(const fsys::path& dir) {
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return fail(draft_io_error(ec.message()));
  return {};
}

// The file's text, or none when it does not exist.
TasksResult<std::optional<std::string>> read_small(const fsys::path& p) {
  auto text = fs::read_file(p);
  if (!text) {
    // An absent file is a normal state here; other read errors are passed on so they are not
    // mistaken for an empty draft.
    if (text.error().os_error == ENOENT) return std::optional<std::string>();
    return fail(draft_io_error(text.error().message));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// Returns the parser's normal form, not the text typed. The first length test bounds the parser's
// input; stored_link_ok then tests the result, which can be longer: "ü" is 2 bytes typed and 6 as
// "%C3%BC".
TasksResult<std::string> link_validate(std::string_view text) {
  TasksError invalid = tasks_error("LINK_INVALID", std::string(kLinkInvalid));
  std::string_view t = trim_unicode(text);
  if (t.empty() || t.size() > 8192) return fail(invalid);
  auto u = url::parse(t);
  if (!u || u->scheme != "https" || !u->host || u->host->empty()) return fail(invalid);
  std::string href = u->href();
  if (!stored_link_ok(href)) return fail(invalid);
  return href;
}

TasksResult<std::vector<std::string>> draft_links_write(const Drafts& d, std::string_view assignment_id,
                                                        const std::vector<std::string>& links) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  // The count is tested before the links, so a list that is too long gets LINKS_FULL even if one
  // of them is invalid.
  if (links.size() > kDraftMaxLinks)
    return fail(tasks_error("LINKS_FULL", fmt::format("A draft holds at most {} links.", kDraftMaxLinks)));
  std::vector<std::string> normal;
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto v = link_validate(links[i]);
    if (!v) {
      // A lone link needs no number, so it keeps the general message.
      if (links.size() == 1) return fail(std::move(v).error());
      return fail(tasks_error("LINK_INVALID", fmt::format("Link {} is not a valid https:// address.", i + 1)));
    }
    // Compares normal forms, so spellings that differ just in the host's case count as the same
    // link. Each earlier link added exactly one element, so its index plus 1 is its number in the
    // message.
    auto earlier = std::find(normal.begin(), normal.end(), *v);
    if (earlier != normal.end())
      return fail(tasks_error("DUPLICATE_LINK", fmt::format("Link {} is the same as link {}.", i + 1,
                                                             earlier - normal.begin() + 1)));
    normal.push_back(std::move(*v));
  }
  // Held until the function returns, so the folder is created and the file written under one lock.
  auto guard = d.lock();
  if (normal.empty()) {
    QUELVO_TRY_VOID(delete_file(dir / "links.json"));
  } else {
    QUELVO_TRY_VOID(create_dir(dir));
    json::Value arr = json::Value::array();
    for (const std::string& l : normal) arr.push(json::Value::from_string(l));
    QUELVO_TRY_VOID(atomic_write(dir, "links.json.tmp", "links.json", pretty_json(arr)));
  }
  return normal;
}

TasksResult<std::vector<std::string>> draft_links_read(const Drafts& d, std::string_view assignment_id) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  auto guard = d.lock();
  auto text = QUELVO_TRY(read_small(dir / "links.json"));
  if (!text) return std::vector<std::string>{};
  auto all = json::read_text(*text, json::read<std::vector<std::string>>);
  if (!all) return fail(tasks_error("INTERNAL", fmt::format("draft links are unreadable: {}", all.error().text())));
  std::vector<std::string> kept;
  for (std::string& l : *all) {
    // The limit counts kept links, so rejected or repeated entries do not use up places.
    if (kept.size() >= kDraftMaxLinks) break;
    // Checks the stored form without parsing it again, so a link is returned byte for byte as it
    // stands in the file.
    if (!stored_link_ok(l) || std::find(kept.begin(), kept.end(), l) != kept.end()) continue;
    kept.push_back(std::move(l));
  }
  return kept;
}

TasksResult<std::string> draft_answer_write(const Drafts& d, std::string_view assignment_id, std::string_view text) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  std::string_view answer = trim_unicode(text);
  // Tested after trimming, so outer spaces do not count towards the 32. Letters outside ASCII fail
  // because their UTF-8 bytes match none of the ranges.
  if (!answer_ok(answer)) return fail(tasks_error("ANSWER_INVALID", std::string(kAnswerInvalid)));
  auto guard = d.lock();
  if (answer.empty()) {
    QUELVO_TRY_VOID(delete_file(dir / "answer.json"));
    return std::string();
  }
  QUELVO_TRY_VOID(create_dir(dir));
  QUELVO_TRY_VOID(atomic_write(dir, "answer.json.tmp", "answer.json", json::quote(answer)));
  return std::string(answer);
}

TasksResult<std::string> draft_answer_read(const Drafts& d, std::string_view assignment_id) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  auto guard = d.lock();
  auto text = QUELVO_TRY(read_small(dir / "answer.json"));
  if (!text) return std::string();
  auto s = json::read_text(*text, json::read_string);
  if (!s) return fail(tasks_error("INTERNAL", fmt::format("draft answer is unreadable: {}", s.error().text())));
  // A well-formed string that breaks the rules reads as no answer, while text that is not a JSON
  // string is an error above.
  if (!answer_ok(*s)) return std::string();
  return std::move(*s);
}

}  // namespace quelvo::tasks
