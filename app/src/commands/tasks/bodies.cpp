/*
 * Carries out the task commands by joining the signed-in session, the drafts on disk, the
 * recognition queue and the jobs server. Server calls go through jobs_server_call_with_retry,
 * which may run the request function twice. Draft operations first resolve the session and then
 * work on that account's shared Drafts, mostly through with_session. Adding a file is different:
 * the caller brings the session, and recognition is told about the file after it has been stored.
 * Errors travel back as TasksResult values.
 */
#include "commands/tasks/bodies.h"

#include <quelvo/base/base64.h>
#include <quelvo/base/log.h>
#include <quelvo/tasks/links.h>

#include "commands/tasks/calls.h"

namespace quelvo::app::commands {

using tasks::tasks_error;

// Counts lead bytes and takes the continuation bytes (binary 10xxxxxx) along with them, so valid
// UTF-8 is not cut inside a character. For "aéb" and a count of 2, the position goes to 1 after
// "a" and to 3 after the two bytes of "é", giving "aé". A shorter text comes back whole, and a
// count of 0 gives an empty string.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < count; ++n) {
    ++at;  // past the lead byte, then past its continuation bytes
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

TasksResult<records::SubmitResult> tasks_submit_body(TasksEnv& env, const tasks::SubmitRequest& request) {
  // The recognition step before a submit is skipped when there is no bearer or the drafts cannot
  // be opened, and neither ends the submit here. A missing sign-in is reported by the retry below,
  // which reads the bearer itself.
  if (auto bearer = env.bearer()) {
    std::string account = session_account(*bearer);
    if (auto drafts = drafts_root(env, account))
      tasks::ocr_before_submit(env.ocr, account, *drafts, request.assignment_id);
  }
  // Capturing the request by reference is enough, because both possible attempts run before this
  // function returns. The second attempt sends the same request with another bearer.
  RequestFn<tasks::SubmitOutcome> call = [&request](const JobsCallContext& cx, const std::string& b) {
    return tasks_submit_call(cx, b, request);
  };
  auto outcome = jobs_server_call_with_retry(env, last_presence(env), call);
  if (!outcome) {
    // Just the code is logged, reduced to "OTHER" if it does not fit a log line. The full error,
    // with its message, goes to the caller.
    log::warn(kTasksTarget, "tasks: submit of {} failed: {}", request.assignment_id,
              loggable_code(outcome.error().code));
    return fail(std::move(outcome).error());
  }
  log::info(kTasksTarget, "tasks: submitted assignment {} ({}{})", request.assignment_id,
            tasks::outcome_text(request.outcome), outcome->already_submitted ? ", already on the server" : "");
  // An outcome without a reply is still a success and answers with a default SubmitResult. Whether
  // the server already had the submission shows in the log line above, not as an error.
  return outcome->reply ? records::make_submit_result(*outcome->reply) : records::SubmitResult{};
}

TasksResult<json::Value> tasks_set_platforms_body(TasksEnv& env, const std::vector<std::string>& platforms) {
  // Stored under the exact RequestFn type so that the template can deduce its result. The presence
  // is read once, before the call, and is the same for a retry.
  RequestFn<json::Value> call = [&platforms](const JobsCallContext& cx, const std::string& b) {
    return tasks_set_platforms_call(cx, b, platforms);
  };
  return jobs_server_call_with_retry(env, last_presence(env), call);
}

// Session drafts, then one draft operation.
template <class F>
auto with_session(TasksEnv& env, F&& op) -> decltype(op(std::declval<const Session&>())) {
  // The operation runs only with a session; otherwise its error is returned in the operation's own
  // result type, so op must return a TasksResult. The session is a local that ends with this call:
  // op may use the reference while it runs but must not let its result point into it. The shared
  // pointer inside keeps the Drafts alive meanwhile.
  auto session = require_session(env);
  if (!session) return fail(std::move(session).error());
  return op(*session);
}

TasksResult<> tasks_draft_clear_body(TasksEnv& env, const std::string& assignment_id) {
  return with_session(env, [&](const Session& s) { return tasks::draft_clear(*s.drafts, assignment_id); });
}

TasksResult<std::vector<std::string>> tasks_draft_links_body(TasksEnv& env, const std::string& assignment_id) {
  return with_session(env, [&](const Session& s) { return tasks::draft_links_read(*s.drafts, assignment_id); });
}

TasksResult<std::vector<std::string>> tasks_draft_set_links_body(TasksEnv& env, const std::string& assignment_id,
                                                                 const std::vector<std::string>& links) {
  return with_session(env,
                      [&](const Session& s) { return tasks::draft_links_write(*s.drafts, assignment_id, links); });
}

TasksResult<std::string> tasks_draft_answer_body(TasksEnv& env, const std::string& assignment_id) {
  return with_session(env, [&](const Session& s) { return tasks::draft_answer_read(*s.drafts, assignment_id); });
}

TasksResult<std::string> tasks_draft_set_answer_body(TasksEnv& env, const std::string& assignment_id,
                                                     const std::string& answer) {
  return with_session(env,
                      [&](const Session& s) { return tasks::draft_answer_write(*s.drafts, assignment_id, answer); });
}

TasksResult<std::vector<records::FileText>> tasks_draft_file_texts_body(TasksEnv& env,
                                                                        const std::string& assignment_id,
                                                                        std::optional<std::uint64_t> wait_ms) {
  auto session = require_session(env);
  if (!session) return fail(std::move(session).error());
  // No wait given means 0, and a longer one is cut to the limit: 25000 becomes 10000 ms. This
  // keeps a caller from holding a thread of the blocking pool for as long as it likes.
  const std::uint64_t wait = std::min(wait_ms.value_or(0), kFileTextsMaxWaitMs);
  auto texts = tasks::ocr_file_texts(env.ocr, session->account, session->drafts, assignment_id,
                                     std::chrono::milliseconds(wait));
  // The files are listed after the texts have been fetched, and this list decides the answer and
  // its order. A text whose file is no longer listed is dropped, and a failed listing discards the
  // texts.
  auto files = tasks::draft_files_list(*session->drafts, assignment_id);
  if (!files) return fail(std::move(files).error());
  std::vector<records::FileText> out;
  for (const tasks::DraftFile& f : *files) {
    // Each listed file gets an entry, with an empty text when none was found for its digest. The
    // caller cannot tell a missing text from an empty one.
    records::FileText t{f.sha256, ""};
    for (const auto& [sha, text] : texts) {
      if (sha == f.sha256) {
        // The limit counts characters, not bytes, so 4000 of them can take up to 16000 bytes in
        // UTF-8.
        t.text = first_scalars(text, kFileTextChars);
        break;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

TasksResult<std::vector<tasks::DraftFile>> tasks_draft_list_body(TasksEnv& env, const std::string& assignment_id) {
  return with_session(env, [&](const Session& s) { return tasks::draft_files_list(*s.drafts, assignment_id); });
}

TasksResult<std::string> tasks_draft_read_body(TasksEnv& env, const std::string& assignment_id,
                                               const std::string& sha256) {
  return with_session(env,
                      [&](const Session& s) { return tasks::draft_file_read(*s.drafts, assignment_id, sha256); });
}

TasksResult<std::vector<std::uint8_t>> tasks_draft_read_raw_body(TasksEnv& env, const std::string& assignment_id,
                                                                 const std::string& sha256) {
  // This read leaves out the digest check, so whoever passes the bytes on has to make it.
  return with_session(
      env, [&](const Session& s) { return tasks::draft_file_read_unchecked(*s.drafts, assignment_id, sha256); });
}

TasksResult<records::ReadChunk> tasks_draft_read_chunk_body(TasksEnv& env, const std::string& assignment_id,
                                                            const std::string& sha256, std::uint64_t offset,
                                                            std::uint64_t length) {
  // The result type is spelled out because the two returns have different types, and with_session
  // takes its own return type from this lambda. The total goes along with the encoded bytes, so
  // the caller can tell how much is left to ask for.
  return with_session(env, [&](const Session& s) -> TasksResult<records::ReadChunk> {
    auto chunk = tasks::draft_file_read_chunk(*s.drafts, assignment_id, sha256, offset, length);
    if (!chunk) return fail(std::move(chunk).error());
    return records::ReadChunk{base64::encode(chunk->bytes), chunk->total};
  });
}

TasksResult<tasks::DraftChunk> tasks_draft_read_chunk_raw_body(TasksEnv& env, const std::string& assignment_id,
                                                              const std::string& sha256, std::uint64_t offset,
                                                              std::uint64_t length) {
  return with_session(env, [&](const Session& s) {
    return tasks::draft_file_read_chunk(*s.drafts, assignment_id, sha256, offset, length);
  });
}

TasksResult<> tasks_draft_remove_body(TasksEnv& env, const std::string& assignment_id, const std::string& sha256) {
  return with_session(env,
                      [&](const Session& s) { return tasks::draft_file_remove(*s.drafts, assignment_id, sha256); });
}

TasksResult<> tasks_draft_set_order_body(TasksEnv& env, const std::string& assignment_id,
                                         const std::vector<std::string>& order) {
  return with_session(env,
                      [&](const Session& s) { return tasks::draft_order_set(*s.drafts, assignment_id, order); });
}

namespace {
// Shared by both kinds of content. The order matters: recognition is queued under the digest that
// the add returns, and a failed add leaves before the queue hears of it. The queue step cannot
// turn a stored file into an error, as the add's result is what is returned.
template <class Content>
TasksResult<tasks::DraftFile> add_body(TasksEnv& env, const std::string& assignment_id, Content content,
                                       const Session& session, const std::optional<std::vector<std::string>>& types) {
  auto added = tasks::draft_file_add(*session.drafts, assignment_id, content, types);
  if (!added) return added;
  tasks::ocr_after_add(env.ocr, session.account, session.drafts, assignment_id, added->sha256);
  return added;
}
}  // namespace

// The bytes are passed as a view and not copied here, so the caller's buffer must live until this
// returns. The session is taken as given and the bearer is not read again, so the file goes to the
// account the caller found.
TasksResult<tasks::DraftFile> tasks_draft_add_body(TasksEnv& env, const std::string& assignment_id,
                                                   std::string_view bytes, const Session& session,
                                                   const std::optional<std::vector<std::string>>& file_types) {
  return add_body(env, assignment_id, bytes, session, file_types);
}

TasksResult<tasks::DraftFile> tasks_draft_add_body(TasksEnv& env, const std::string& assignment_id,
                                                   tasks::DraftSource source, const Session& session,
                                                   const std::optional<std::vector<std::string>>& file_types) {
  return add_body(env, assignment_id, source, session, file_types);
}

// Always refuses, without looking at a session or a draft; the picker below does the same with its
// own message.
TasksResult<records::ShareAttachResult> tasks_share_attach_body() {
  return fail(tasks_error("BAD_ARGUMENT", "nothing was shared to the app"));
}

TasksResult<records::ShareAttachResult> tasks_draft_pick_body() {
  return fail(tasks_error("BAD_ARGUMENT", "the native picker is only used on Android"));
}

}  // namespace quelvo::app::commands
