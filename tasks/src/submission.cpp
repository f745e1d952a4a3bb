/*
 * Turns a draft into a signed submission and posts it. task_submit gathers files, links and the
 * answer from the draft, submission_manifest_build checks them and lays them out as text, and
 * manifest_sign signs those exact bytes. Recognized texts travel beside the manifest, outside the
 * signature, and are shortened or dropped to fit the size budget. The draft is cleared once the
 * server has accepted the submission or says it already has one; other failures leave it in place
 * for another try.
 */
#include "quelvo/tasks/submission.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/rfc3339.h"
#include "quelvo/tasks/links.h"
#include "quelvo/tasks/text.h"

namespace quelvo::tasks {
namespace {

// The position of each word is the numeric value of its NothingReason, and both directions cast
// between the two. Reordering one side without the other would silently change the reason that
// gets signed.
constexpr std::string_view kReasons[] = {"no_new_posts",   "profile_private", "profile_not_found", "link_broken",
                                         "post_not_found", "post_private",    "wrong_profile",     "no_comments"};

// Spaces and newlines are excluded, so a value cannot end its line early and add a line of its own
// to the manifest.
bool value_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("+-./:=_").find(c) != std::string_view::npos;
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sticks at the maximum instead of wrapping, since a wrapped total would look small enough for the
// budget.
std::size_t sat_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

std::string_view outcome_text(Outcome o) { return o == Outcome::captured ? "captured" : "nothing_to_capture"; }

std::string_view reason_text(NothingReason r) { return kReasons[static_cast<std::size_t>(r)]; }

std::optional<NothingReason> nothing_reason_parse(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kReasons); ++i)
    if (text == kReasons[i]) return static_cast<NothingReason>(i);
  return std::nullopt;
}

// Checks everything before writing anything and returns the first problem found. The order of the
// checks therefore decides the message when several rules are broken.
Result<std::string, std::string> submission_manifest_build(const ManifestInput& in) {
  std::string reason = in.reason ? std::string(reason_text(*in.reason)) : std::string();
  std::string file_count = std::to_string(in.files.size());
  const std::pair<std::string_view, std::string_view> values[] = {
      {"assignment_id", in.assignment_id}, {"task_id", in.task_id},
      {"device_id", in.device_id},         {"nonce", in.nonce},
      {"submitted_at", in.submitted_at},   {"outcome", outcome_text(in.outcome)},
      {"reason", reason},                  {"file_count", file_count},
  };
  // An empty value passes this check, which is how reason stays blank for a captured outcome.
  for (const auto& [key, value] : values)
    if (!std::all_of(value.begin(), value.end(), value_char)) return fail(fmt::format("illegal value for {}", key));
  if (in.outcome == Outcome::captured && in.reason) return fail(std::string("reason must be empty for outcome=captured"));
  if (in.outcome == Outcome::nothing_to_capture && !in.reason) return fail(std::string("unknown reason"));
  for (std::size_t i = 0; i < in.files.size(); ++i) {
    if (!lower_hex64(in.files[i])) return fail(std::string("file digest must be lowercase hex sha256"));
    // Searches only the entries before position i; not reaching position i means an earlier equal
    // one exists. The cast is there because iterator offsets are signed.
    if (std::find(in.files.begin(), in.files.begin() + static_cast<std::ptrdiff_t>(i), in.files[i]) !=
        in.files.begin() + static_cast<std::ptrdiff_t>(i))
      return fail(std::string("duplicate file"));
  }
  for (std::size_t i = 0; i < in.links.size(); ++i) {
    const std::string& l = in.links[i];
    bool ok = l.size() >= 9 && l.size() <= 2048 && l.starts_with("https://") &&
              std::all_of(l.begin(), l.end(), [](char c) { return c >= 33 && c <= 126; });
    if (!ok) return fail(std::string("link must be an https address in printable ASCII"));
    if (std::find(in.links.begin(), in.links.begin() + static_cast<std::ptrdiff_t>(i), l) !=
        in.links.begin() + static_cast<std::ptrdiff_t>(i))
      return fail(std::string("duplicate link"));
  }
  bool answer_ok = in.answer.size() <= 32 && std::all_of(in.answer.begin(), in.answer.end(), [](char c) {
                     return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_';
                   });
  if (!answer_ok) return fail(std::string("answer must be [A-Za-z0-9_-], at most 32 characters"));
  if (in.outcome == Outcome::nothing_to_capture && !in.answer.empty())
    return fail(std::string("answer must be empty for outcome=nothing_to_capture"));

  // Only a size for reserve, so an estimate that is short costs a reallocation and not
  // correctness. A file line is "file=", 64 digits and a newline, which is 70 bytes; a link line
  // adds 6 to the link.
  std::size_t size = kManifestHeader.size() + 1 + in.answer.size() + 16 + 16;
  for (const auto& [key, value] : values) size += key.size() + value.size() + 2;
  size += in.files.size() * (64 + 6);
  for (const std::string& l : in.links) size += l.size() + 6;
  std::string out;
  out.reserve(size);
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  // The counts come before the lines they count and are written even when 0. The signature covers
  // these bytes, so any change in order or spacing yields a different message to verify.
  out.append(kManifestHeader).append("\n");
  for (const auto& [key, value] : values) line(key, value);
  for (const std::string& f : in.files) line("file", f);
  line("link_count", std::to_string(in.links.size()));
  for (const std::string& l : in.links) line("link", l);
  line("answer", in.answer);
  return out;
}

std::string manifest_sign(std::string_view manifest, const std::array<std::uint8_t, 32>& seed) {
  auto pair = crypto::ed25519_key_pair(seed);  // cannot fail for 32 bytes
  auto sig = crypto::ed25519_sign(*pair, crypto::bytes_of(manifest));
  return base64::encode(std::span<const std::uint8_t>(sig));
}

std::string utc_timestamp() {
  return rfc3339::format(rfc3339::from_time_point(std::chrono::system_clock::now()), rfc3339::Suffix::z, 0);
}

std::vector<SubmittedText> texts_for_files(const std::vector<std::string>& files,
                                           const std::vector<StoredText>& stored) {
  std::vector<SubmittedText> out;
  // The result follows the order of files, not of stored, and a file with no stored text is simply
  // left out.
  for (const std::string& f : files) {
    auto it = std::find_if(stored.begin(), stored.end(), [&](const StoredText& s) { return s.sha256 == f; });
    if (it != stored.end()) out.push_back(submitted_text_from_stored(f, it->text));
  }
  return out;
}

// Halves the longest text again and again until the body fits. Each round shortens a non-empty
// text, so the loop ends, at worst with all texts empty; if even that is too big, the whole list
// is dropped.
void texts_fit_budget(std::optional<std::vector<SubmittedText>>& texts, std::size_t base_size) {
  if (!texts) return;
  auto total = [&] { return sat_add(sat_add(base_size, 9), write_submitted_texts(*texts).size()); };
  while (total() > kSubmitBodyBudget) {
    SubmittedText* longest = nullptr;
    for (SubmittedText& t : *texts)
      if (!t.text.empty() && (!longest || t.text.size() >= longest->text.size())) longest = &t;
    if (!longest) {
      texts.reset();
      return;
    }
    // Cuts by characters rather than bytes, so a multi-byte character is not split. A single
    // character halves to 0 and leaves an empty text.
    longest->text = std::string(text_prefix_chars(longest->text, char_count(longest->text) / 2));
    longest->truncated = true;
  }
}

TasksResult<SubmitOutcome> task_submit(const TasksClient& client, const Drafts& drafts, const SubmitIdentity& identity,
                                       const SubmitRequest& request) {
  std::vector<std::string> files;
  // Both conditions are needed: without_files has no effect on a captured outcome.
  bool skip_files = request.outcome == Outcome::nothing_to_capture && request.without_files;
  if (!skip_files) {
    auto list = QUELVO_TRY(draft_files_list(drafts, request.assignment_id));
    for (const DraftFile& f : list) files.push_back(f.sha256);
  }
  ManifestInput in;
  // Links and the answer stay empty otherwise, even if the draft holds some; the manifest refuses
  // an answer for nothing_to_capture.
  if (request.outcome == Outcome::captured) {
    in.links = QUELVO_TRY(draft_links_read(drafts, request.assignment_id));
    in.answer = QUELVO_TRY(draft_answer_read(drafts, request.assignment_id));
  }
  in.assignment_id = request.assignment_id;
  in.task_id = request.task_id;
  in.nonce = request.nonce;
  in.device_id = identity.device_id;
  in.submitted_at = utc_timestamp();
  in.outcome = request.outcome;
  in.reason = request.reason;
  in.files = files;
  auto manifest = submission_manifest_build(in);
  // Returns before any request is sent, so a malformed manifest costs no network call and leaves
  // the draft as it was.
  if (!manifest) return fail(tasks_error("BAD_ARGUMENT", "manifest: " + manifest.error()));

  SubmitBody body;
  body.device_id = identity.device_id;
  body.device_pubkey_b64 = identity.device_pubkey_b64;
  // Must come before the next line, which moves the manifest's contents away.
  body.signature_b64 = manifest_sign(*manifest, identity.signing_key);
  body.manifest = std::move(*manifest);
  if (!files.empty()) {
    auto stored = draft_texts_collect(drafts, request.assignment_id);
    // Texts are optional extras: if collecting them fails, an empty list is used and the
    // submission goes on.
    std::optional<std::vector<SubmittedText>> texts =
        texts_for_files(files, stored ? *stored : std::vector<StoredText>{});
    // Measured while body.texts is still unset, so base_size covers everything except the texts.
    texts_fit_budget(texts, write_submit_body(body).size());
    body.texts = std::move(texts);
  }

  auto reply = client.task_submit_post(request.assignment_id, body);
  // The result of clearing is ignored, because the server has already accepted the work and a
  // leftover draft must not turn that into a failure.
  if (reply) {
    (void)draft_clear(drafts, request.assignment_id);
    return SubmitOutcome{std::move(*reply), false};
  }
  // Happens, for example, when an earlier post arrived but its reply was lost. It counts as
  // success, with no reply to hand back.
  if (reply.error().code == "ALREADY_SUBMITTED") {
    (void)draft_clear(drafts, request.assignment_id);
    return SubmitOutcome{std::nullopt, true};
  }
  return fail(std::move(reply).error());
}

}  // namespace quelvo::tasks
