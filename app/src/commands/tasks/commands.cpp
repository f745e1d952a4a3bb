/*
 * Binds the task command names to handlers that read arguments, run a body and turn its result
 * into a shell answer. Most handlers first resolve a TasksEnv, which holds the shared state such
 * as the last presence and the open uploads, and answer an error if there is none. Argument checks
 * come before the body where a command has them, and failures leave through one function that
 * builds the displayed error. A fetch stores the presence that later accept and release calls
 * reuse. Draft reads and chunked adds have two forms, JSON and raw bytes, chosen per call.
 */
#include "commands/tasks/commands.h"

#include <quelvo/base/utf8.h>
#include <quelvo/records/tasks.h>

#include "commands/dispatcher.h"
#include "commands/tasks/bodies.h"
#include "commands/tasks/calls.h"
#include "commands/tasks/intake.h"
#include "lib/app.h"

namespace quelvo::app::commands {

using tasks::tasks_error;

namespace {

using Body = std::function<shell::Answer(TasksEnv&, const Args&)>;

// The answer when the resolver finds no env; the command's body does not run.
shell::Answer not_set_up() {
  return answer_task_error(tasks_error("INTERNAL", "the task commands are not set up"));
}

using ContextBody = std::function<shell::Answer(TasksEnv&, const Args&, const CommandContext&)>;

// Binds `name` to a handler that finds its env first.
void bind_with_env_cx(Dispatcher& d, const EnvResolver& resolve, std::string_view name, ContextBody body) {
  (void)d.bind(name, [resolve, body = std::move(body)](const CommandContext& c, const Args& a) {
    // Looked up on each call and not at binding, because the env may depend on the app in the
    // call's context.
    TasksEnv* env = resolve(c);
    return env ? body(*env, a, c) : not_set_up();
  });
}

// Wraps a body that does not need the context, so both kinds of handler share one env lookup.
void bind_with_env(Dispatcher& d, const EnvResolver& resolve, std::string_view name, Body body) {
  bind_with_env_cx(d, resolve, name,
                   [body = std::move(body)](TasksEnv& e, const Args& a, const CommandContext&) { return body(e, a); });
}

// `write` runs on success alone and can use the value without checking. The error path is the same
// for every type passed through here.
template <class T, class W>
shell::Answer answer(const TasksResult<T>& r, W write) {
  if (!r) return answer_task_error(r.error());
  return write(*r);
}

shell::Answer answer_value(const TasksResult<json::Value>& r) {
  return answer(r, [](const json::Value& v) { return shell::answer_json(v); });
}

// An empty result has no value to hand to a writer, so it cannot go through answer().
shell::Answer answer_null(const TasksResult<>& r) {
  if (!r) return answer_task_error(r.error());
  return shell::answer_null();
}

shell::Answer answer_texts(const TasksResult<std::vector<std::string>>& r) {
  return answer(r, [](const std::vector<std::string>& v) { return shell::answer_json(json::Value::from_strings(v)); });
}

shell::Answer answer_text(const TasksResult<std::string>& r) {
  return answer(r, [](const std::string& v) { return shell::answer_json(json::Value::from_string(v)); });
}

TasksError bad_argument(std::string message) { return tasks_error("BAD_ARGUMENT", std::move(message)); }

// The checks of tasks_submit: the outcome word as given, the reason trimmed.
TasksResult<tasks::SubmitRequest> submit_request(const Args& a) {
  tasks::SubmitRequest q;
  // Compared exactly, without trimming or case folding: "Captured" is refused. As the first check,
  // it decides which error a call with several bad arguments gets.
  const std::string outcome = a.text("outcome");
  if (outcome == "captured") {
    q.outcome = tasks::Outcome::captured;
  } else if (outcome == "nothing_to_capture") {
    q.outcome = tasks::Outcome::nothing_to_capture;
  } else {
    return fail(bad_argument(R"(outcome must be "captured" or "nothing_to_capture")"));
  }
  if (auto reason = a.opt_text("reason")) {
    std::string_view trimmed = utf8::trim_unicode_space(*reason);
    // A reason of nothing but spaces counts as not given, while an unknown word is refused. The
    // reason is not tied to the outcome here: one sent with "captured" is parsed and passed on.
    if (!trimmed.empty()) {
      q.reason = tasks::nothing_reason_parse(trimmed);
      if (!q.reason) return fail(bad_argument("unknown reason"));
    }
  }
  q.assignment_id = a.text("assignmentId");
  q.task_id = a.text("taskId");
  q.nonce = a.text("nonce");
  q.without_files = a.boolean("withoutFiles");
  return q;
}

// The raw add: header, types, session, then the body check; every error logged.
// JSON arguments reach a command without the request's headers, so such a
// call is not asked for a header it could not send: once signed in it gets
// the body check's answer, which names the command to use instead.
TasksResult<tasks::DraftFile> draft_add(TasksEnv& env, const Args& a) {
  const shell::RawBody* raw = a.raw();
  std::optional<std::string> assignment = raw ? usable_header(*raw, "x-assignment-id") : std::nullopt;
  if (raw != nullptr && !assignment) return fail(bad_argument("missing x-assignment-id header"));
  auto types = file_types_header(raw ? usable_header(*raw, "x-file-types") : std::nullopt);
  // Checked before the body, so a signed-out caller learns that first, even when the body is
  // unusable too.
  auto session = require_session(env);
  if (!session) return fail(std::move(session).error());
  // For a JSON call `raw` is null and `assignment` is empty. This check has to end such a call
  // before the lines below read *assignment.
  auto file = raw_body_check(raw);
  if (!file) return fail(std::move(file).error());
  // A spooled body is passed on as its descriptor and size, so a large file need not be loaded
  // into memory here. The source merely refers to the spool, which must stay open until the body
  // has run.
  if (file->spooled) {
    const tasks::DraftSource source{file->spooled->fd, file->spooled->size};
    return run_body([&] { return tasks_draft_add_body(env, *assignment, source, *session, types); });
  }
  return run_body([&] { return tasks_draft_add_body(env, *assignment, file->bytes, *session, types); });
}

// One chunk as the chunked add takes it: from its JSON arguments (the bytes as
// base64, decoded after the sign-in check) or, on the raw channel, from the
// headers of a raw body that is the chunk itself.
struct ChunkCall {
  std::string assignment, upload;
  std::uint32_t index = 0;
  bool last = false;
  std::optional<std::vector<std::string>> types;
  // Null `raw` marks the JSON form, and then data_b64 must be set because draft_add_chunk
  // dereferences it. Both pointers borrow from the caller and must stay valid until the chunk is
  // handled.
  const std::string* data_b64 = nullptr;
  const shell::RawBody* raw = nullptr;
};

TasksResult<ChunkCall> chunk_call_raw(const shell::RawBody& raw) {
  ChunkCall c;
  c.raw = &raw;
  // A missing id becomes an empty string, which the UUID check in draft_add_chunk refuses. Both
  // forms thus give the same message for a bad id.
  c.assignment = usable_header(raw, "x-assignment-id").value_or("");
  c.upload = usable_header(raw, "x-upload-id").value_or("");
  auto index = chunk_index_header(usable_header(raw, "x-chunk-index"));
  if (!index) return fail(bad_argument("x-chunk-index must be a whole number from 0 to 4294967295"));
  c.index = *index;
  auto last = usable_header(raw, "x-last-chunk");
  // Only these two spellings pass. "True", "1" or a missing header is refused and not read as
  // false, since a lost end mark would leave the upload waiting.
  if (!last || (*last != "true" && *last != "false")) return fail(bad_argument("x-last-chunk must be true or false"));
  c.last = *last == "true";
  c.types = file_types_header(usable_header(raw, "x-file-types"));
  return c;
}

// The chunked add; null until the last chunk.
TasksResult<std::optional<tasks::DraftFile>> draft_add_chunk(TasksEnv& env, const ChunkCall& c) {
  const std::string& assignment = c.assignment;
  const std::string& upload = c.upload;
  // Cheap checks come first: the ids, then the sign-in, then the decoding. A refused call
  // therefore leaves the upload sessions untouched.
  if (!tasks::is_uuid(assignment)) return fail(bad_argument("assignment id must be a UUID"));
  if (!tasks::is_uuid(upload)) return fail(bad_argument("upload id must be a UUID"));
  auto bearer = env.bearer();
  if (!bearer) return fail(not_signed_in());
  const std::string account = session_account(*bearer);
  auto chunk = c.raw ? raw_chunk_check(*c.raw) : chunk_decode(*c.data_b64);
  if (!chunk) return fail(std::move(chunk).error());
  // Lower-cased so that chunks spelling the same id in different case join one upload. The account
  // is part of the key, so two accounts using the same ids do not mix their chunks.
  UploadKey key{account, ascii_lower(assignment), ascii_lower(upload)};
  // Starts as a success without bytes because the result has to outlive the locked block that
  // fills it.
  TasksResult<std::optional<std::string>> joined = std::optional<std::string>();
  {
    const Clock::MonoTime now = env.clock->monotonic();
    // Held just while the chunk is added to its session. Storing the finished file happens after
    // the release, so a slow disk does not hold up other uploads.
    std::lock_guard lock(env.uploads.mu);
    joined = upload_chunk_accept(env.uploads.sessions, key, c.index, c.last, std::move(*chunk), now);
  }
  if (!joined) return fail(std::move(joined).error());
  // An error has already returned, so an empty value means the chunk was taken and more are due.
  // With chunks 0, 1 and 2, the first two end here and the one marked last goes on with the joined
  // bytes.
  if (!*joined) return std::optional<tasks::DraftFile>();
  auto drafts = drafts_root(env, account);
  if (!drafts) return fail(std::move(drafts).error());
  const auto& types = c.types;
  // Built from the account read before the chunk was accepted, so the file goes to the account the
  // upload was keyed under even if the sign-in changes in between.
  Session session{account, std::move(*drafts)};
  auto added = run_body([&] { return tasks_draft_add_body(env, assignment, **joined, session, types); });
  if (!added) return fail(std::move(added).error());
  return std::optional<tasks::DraftFile>(std::move(*added));
}

// Pick and share attach: the id, the types, the session, then the body; only
// the body's outcome is logged.
template <class BodyFn>
shell::Answer checked_attach(TasksEnv& env, const Args& a, std::string_view label, BodyFn body) {
  // Refused before the session is asked for, so a bad id gives the same answer whether or not
  // anyone is signed in.
  if (!tasks::is_uuid(a.text("assignmentId"))) return answer_task_error(bad_argument("assignment id must be a UUID"));
  (void)file_types_normalize(a.opt_text_list("fileTypes"));
  auto session = require_session(env);
  if (!session) return answer_task_error(std::move(session).error());
  auto r = run_body(body);
  log_task_failure(label, r);
  return answer(r, [](const records::ShareAttachResult& v) {
    return answer_written(records::write_share_attach_result(v));
  });
}

}  // namespace

// A given env wins over the app's own. The lambda holds the shared_ptr by value, which keeps that
// env alive as long as a handler holds the resolver. With neither env nor app the result is null.
EnvResolver env_resolver(std::shared_ptr<TasksEnv> env) {
  return [env](const CommandContext& c) -> TasksEnv* {
    if (env) return env.get();
    return c.app ? &tasks_env(*c.app) : nullptr;
  };
}

shell::Answer answer_task_error(TasksError e) { return fail(task_error_display(std::move(e))); }

// Falls back to background for absent, blank and unknown text, without an error. Spaces are
// trimmed but case counts: " screen " is screen, "Screen" is background.
tasks::Presence presence_parse(const std::optional<std::string>& text) {
  if (!text) return tasks::Presence::background;
  std::string_view t = utf8::trim_unicode_space(*text);
  if (t == "screen") return tasks::Presence::screen;
  if (t == "app") return tasks::Presence::app;
  return tasks::Presence::background;
}

void bind_tasks(Dispatcher& d, std::shared_ptr<TasksEnv> shared) {
  // The handlers each take a copy of this resolver, so it may go out of scope when the binding is
  // done.
  const EnvResolver env = env_resolver(std::move(shared));

  // Inline: no state, no waiting (but the one-time engine choice).
  bind_with_env(d, env, "tasks_status", [](TasksEnv& e, const Args&) {
    records::TasksStatus s;
    tasks::Recognizer engine = e.ocr.engine ? e.ocr.engine() : nullptr;
    if (engine) s.ocr_engine = engine->name();
    // Tells whether a base URL can be derived from the settings. No request is made, so true does
    // not mean that the server answers.
    s.configured = jobs_server_base_url(e.jobs_server).has_value();
    return answer_written(records::write_tasks_status(s));
  });
  auto null_now = [](const CommandContext&, const Args&) { return shell::answer_null(); };
  (void)d.bind("tasks_haptic", null_now);
  (void)d.bind("tasks_push_sign_out", null_now);
  // Refused after their arguments were read; nothing is contacted.
  for (std::string_view name : {"tasks_push_register", "tasks_push_forget"})
    (void)d.bind(name, [](const CommandContext&, const Args&) {
      return answer_task_error(bad_argument("this app registers no push token"));
    });
  (void)d.bind("tasks_harness_mock", [](const CommandContext&, const Args&) {
    return answer_task_error(bad_argument("only a Tasks harness build talks to the mock's controls"));
  });

  // Assignments.
  bind_with_env(d, env, "tasks_fetch", [](TasksEnv& e, const Args& a) {
    const tasks::Presence presence = presence_parse(a.opt_text("presence"));
    // Stored before the request, so an accept or release issued while the fetch is still running
    // already sees it. Relaxed order is enough because no other data is published through this
    // value.
    e.last_presence.store(static_cast<std::uint8_t>(presence), std::memory_order_relaxed);
    // "manual" counts only from the screen: manual=true with presence "app" runs as an ordinary
    // background fetch.
    const bool manual = a.opt_boolean("manual").value_or(false) && presence == tasks::Presence::screen;
    RequestFn<json::Value> call = [manual](const JobsCallContext& cx, const std::string& b) {
      return tasks_fetch_call(cx, b, manual);
    };
    auto outcome = run_body([&] { return jobs_server_call_with_retry(e, presence, call); });
    // Called for failures as well as answers, since a change between the two is what it reports.
    platform_choice_log(e, outcome);
    return answer_value(outcome);
  });
  bind_with_env(d, env, "tasks_accept", [](TasksEnv& e, const Args& a) {
    // Copied into a local that the nested lambdas capture by reference. That holds because
    // run_body hands back the result, so the request is over before this handler returns.
    const std::string id = a.text("assignmentId");
    return answer_value(run_body([&] {
      RequestFn<json::Value> call = [&id](const JobsCallContext& cx, const std::string& b) {
        return tasks_accept_call(cx, b, id);
      };
      // Accept takes no presence argument of its own and sends the one from the latest fetch.
      return jobs_server_call_with_retry(e, last_presence(e), call);
    }));
  });
  bind_with_env(d, env, "tasks_release", [](TasksEnv& e, const Args& a) {
    const std::string id = a.text("assignmentId");
    return answer_null(run_body([&] {
      // The request is typed with std::monostate in place of an empty success, and the result is
      // turned back below for answer_null.
      RequestFn<std::monostate> call = [&id](const JobsCallContext& cx,
                                             const std::string& b) -> TasksResult<std::monostate> {
        auto r = tasks_release_call(cx, b, id);
        if (!r) return fail(std::move(r).error());
        return std::monostate{};
      };
      auto r = jobs_server_call_with_retry(e, last_presence(e), call);
      return r ? TasksResult<>() : TasksResult<>(fail(std::move(r).error()));
    }));
  });
  bind_with_env(d, env, "tasks_set_platforms", [](TasksEnv& e, const Args& a) {
    return answer_value(run_body([&] { return tasks_set_platforms_body(e, a.text_list("platforms")); }));
  });
  bind_with_env(d, env, "tasks_submit", [](TasksEnv& e, const Args& a) {
    // Validated before the body starts, so a bad outcome or reason contacts no server and leaves
    // the draft alone.
    auto request = submit_request(a);
    if (!request) return answer_task_error(std::move(request).error());
    auto r = run_body([&] { return tasks_submit_body(e, *request); });
    return answer(r, [](const records::SubmitResult& s) { return answer_written(records::write_submit_result(s)); });
  });

  // Draft files.
  bind_with_env(d, env, "tasks_draft_add", [](TasksEnv& e, const Args& a) {
    auto r = draft_add(e, a);
    // Logged here and not inside draft_add, so its early returns, such as a missing header, are
    // covered too.
    log_task_failure("draft add", r);
    return answer(r, [](const tasks::DraftFile& f) { return answer_written(records::write_draft_file(f)); });
  });
  bind_with_env(d, env, "tasks_draft_add_chunk", [](TasksEnv& e, const Args& a) {
    TasksResult<std::optional<tasks::DraftFile>> r = std::optional<tasks::DraftFile>();
    // Declared outside the branch because call->data_b64 points at it until draft_add_chunk has
    // finished.
    std::string data_b64;
    // Starts as a success holding an empty call, so the JSON branch can fill the fields in place.
    // The raw branch replaces it, possibly with an error.
    TasksResult<ChunkCall> call = ChunkCall{};
    if (a.raw() != nullptr) {
      call = chunk_call_raw(*a.raw());
    } else {
      data_b64 = a.text("dataB64");
      call->assignment = a.text("assignmentId");
      call->upload = a.text("uploadId");
      call->index = static_cast<std::uint32_t>(a.u64("index"));
      call->last = a.boolean("last");
      call->types = file_types_normalize(a.opt_text_list("fileTypes"));
      call->data_b64 = &data_b64;
    }
    // A header error takes the same path as a failed add, so both are logged under one label and
    // answered alike.
    r = call ? draft_add_chunk(e, *call) : TasksResult<std::optional<tasks::DraftFile>>(fail(call.error()));
    log_task_failure("draft add (chunked)", r);
    return answer(r, [](const std::optional<tasks::DraftFile>& f) {
      // Null tells the caller that the chunk was accepted but the file is not complete yet. The
      // last chunk is answered with the stored file.
      return f ? answer_written(records::write_draft_file(*f)) : shell::answer_null();
    });
  });
  bind_with_env(d, env, "tasks_draft_pick", [](TasksEnv& e, const Args& a) {
    return checked_attach(e, a, "draft pick", [] { return tasks_draft_pick_body(); });
  });
  bind_with_env(d, env, "tasks_share_attach", [](TasksEnv& e, const Args& a) {
    (void)a.text_list("ids");
    return checked_attach(e, a, "share attach", [] { return tasks_share_attach_body(); });
  });
  bind_with_env(d, env, "tasks_draft_list", [](TasksEnv& e, const Args& a) {
    auto r = run_body([&] { return tasks_draft_list_body(e, a.text("assignmentId")); });
    return answer(r, [](const std::vector<tasks::DraftFile>& v) {
      return answer_written(records::write_draft_files(v));
    });
  });
  bind_with_env_cx(d, env, "tasks_draft_read", [](TasksEnv& e, const Args& a, const CommandContext& c) -> shell::Answer {
    if (c.raw_channel) {
      // Sent while its digest is checked beside the sending; a mismatch fails
      // the answer instead of ending it.
      const std::string sha256 = a.text("sha256");
      // This reads the bytes without vouching for their digest; the check attached below does
      // that.
      auto r = run_body([&] { return tasks_draft_read_raw_body(e, a.text("assignmentId"), sha256); });
      if (!r) return answer_task_error(std::move(r).error());
      shell::BytesWithHeaders framed;
      framed.bytes = std::move(*r);
      // The digest is captured by value because the check runs after this handler has returned,
      // when its locals are gone. An empty result lets the answer end normally, and a value is the
      // error that fails it.
      framed.check = [sha256](std::span<const std::uint8_t> sent) -> std::optional<json::Value> {
        if (tasks::sha256_hex(std::string_view(reinterpret_cast<const char*>(sent.data()), sent.size())) == sha256)
          return std::nullopt;
        return task_error_display(tasks_error("INTERNAL", "draft file no longer matches its digest"));
      };
      return shell::Body{std::move(framed)};
    }
    // Without the raw channel the answer is the plain bytes, with no later check attached.
    auto r = run_body([&] { return tasks_draft_read_body(e, a.text("assignmentId"), a.text("sha256")); });
    return answer(r, [](const std::string& bytes) -> shell::Answer {
      return shell::Body{shell::Bytes(bytes.begin(), bytes.end())};
    });
  });
  bind_with_env_cx(d, env, "tasks_draft_read_chunk", [](TasksEnv& e, const Args& a, const CommandContext& c) {
    const std::uint64_t length = a.u64("length");
    // Tested before the file is touched, so an oversized request costs no read. A length equal to
    // the limit is allowed.
    if (length > kMaxChunkBytes) return answer_task_error(bad_argument("a chunk may carry at most 1 MiB"));
    if (c.raw_channel) {
      // The bytes themselves, the file's size beside them.
      auto r = run_body([&] {
        return tasks_draft_read_chunk_raw_body(e, a.text("assignmentId"), a.text("sha256"), a.u64("offset"), length);
      });
      // Raw bytes leave no room for a size field, so the file's size travels as the x-total
      // header. The caller can plan its reads from it: 2.5 MiB takes three, at offsets 0, 1048576
      // and 2097152.
      return answer(r, [](const tasks::DraftChunk& chunk) -> shell::Answer {
        return shell::Body{shell::BytesWithHeaders{shell::Bytes(chunk.bytes.begin(), chunk.bytes.end()),
                                                   {{"x-total", std::to_string(chunk.total)}}}};
      });
    }
    auto r = run_body([&] {
      return tasks_draft_read_chunk_body(e, a.text("assignmentId"), a.text("sha256"), a.u64("offset"), length);
    });
    // The JSON form of the same read, for callers that cannot take headers beside raw bytes.
    return answer(r, [](const records::ReadChunk& rc) { return answer_written(records::write_read_chunk(rc)); });
  });
  bind_with_env(d, env, "tasks_draft_remove", [](TasksEnv& e, const Args& a) {
    // A file within a draft is named by its digest, here as in the read commands.
    return answer_null(run_body([&] { return tasks_draft_remove_body(e, a.text("assignmentId"), a.text("sha256")); }));
  });
  bind_with_env(d, env, "tasks_draft_set_order", [](TasksEnv& e, const Args& a) {
    return answer_null(
        run_body([&] { return tasks_draft_set_order_body(e, a.text("assignmentId"), a.text_list("order")); }));
  });

  // Links, answer, texts, clear.
  bind_with_env(d, env, "tasks_draft_clear", [](TasksEnv& e, const Args& a) {
    return answer_null(run_body([&] { return tasks_draft_clear_body(e, a.text("assignmentId")); }));
  });
  bind_with_env(d, env, "tasks_draft_links", [](TasksEnv& e, const Args& a) {
    return answer_texts(run_body([&] { return tasks_draft_links_body(e, a.text("assignmentId")); }));
  });
  bind_with_env(d, env, "tasks_draft_set_links", [](TasksEnv& e, const Args& a) {
    // On success the answer is the list the body returns, so the caller should show that one and
    // not assume it equals the list it sent.
    auto r = run_body([&] { return tasks_draft_set_links_body(e, a.text("assignmentId"), a.text_list("links")); });
    // log_task_failure hands the result back, so a failure is logged and still answered as an
    // error.
    return answer_texts(log_task_failure("draft links", r));
  });
  bind_with_env(d, env, "tasks_draft_answer", [](TasksEnv& e, const Args& a) {
    return answer_text(run_body([&] { return tasks_draft_answer_body(e, a.text("assignmentId")); }));
  });
  bind_with_env(d, env, "tasks_draft_set_answer", [](TasksEnv& e, const Args& a) {
    auto r = run_body([&] { return tasks_draft_set_answer_body(e, a.text("assignmentId"), a.text("answer")); });
    return answer_text(log_task_failure("draft answer", r));
  });
  bind_with_env(d, env, "tasks_draft_file_texts", [](TasksEnv& e, const Args& a) {
    // An absent waitMs is passed on as absent and not as 0, which leaves the body to tell the two
    // apart.
    auto r = run_body([&] { return tasks_draft_file_texts_body(e, a.text("assignmentId"), a.opt_u64("waitMs")); });
    return answer(r, [](const std::vector<records::FileText>& v) {
      return answer_written(records::write_file_texts(v));
    });
  });
}

}  // namespace quelvo::app::commands
