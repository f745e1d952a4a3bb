#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include "lib/runtime.h"

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quelvo::app {
namespace {

// The command list as the dispatcher's design lists it, written out by hand: name,
// "sync" when it runs inline, then each argument key with its kind.
constexpr std::string_view kCommandList = R"(
release_cpu sync: none
open_app_and_lock_cpu sync: none
diagnostics_snapshot: none
diagnostics_force_wipe: none
diagnostics_reconnect_ws: none
diagnostics_send_test_telemetry: none
account_purge_local: none
open_webview_desktop: none
autostart_status: none
autostart_set: `enabled` boolean
autostart_open_system_settings: none
auth_set_token: `token` text
auth_clear_token: none
auth_has_token: none
auth_get_token: none
auth_refresh_set_tokens: `accessToken` text, `refreshToken` text, `expiresAt` signed 64-bit
auth_refresh_clear: none
bundle_session_set: `sessionJson` text
bundle_session_clear: none
bundle_session_has: none
bundle_session_tombstone_worker: `workerId` optional text
bundle_session_untombstone_worker: `workerId` text
device_get_identity: none
device_register_with_backend: `args` record `RegisterDeviceArgs`
device_profile_collect: none
device_profile_signed: `workerId` text
device_soft_delete: `args` record `DeviceSoftDeleteArgs`
pool_worker_register: `args` record `PoolWorkerRegisterArgs`
pool_worker_refresh: `args` record `PoolWorkerRefreshArgs`
pool_worker_clear: none
secrets_set: `key` text, `value` text
secrets_get: `key` text
secrets_delete: `key` text
epoch_fetch: `baseUrl` text, `token` text
verify_signed_envelope: `envelopeJson` text
signed_payload_replay_log_len: none
attestation_generate: `challengeB64` text
attestation_sign: `payloadB64` text
workprofile_get_state: none
workprofile_request_provisioning: none
bundle_host_start sync: none
bundle_host_stop sync: none
bundle_host_status sync: none
compute_user_start: none
compute_user_stop: none
compute_user_pause: none
compute_user_resume: none
compute_user_is_running: none
compute_user_intent: none
compute_yield_state: none
compute_pause_reason: none
compute_state_get: none
compute_consent_accept: none
compute_consent_revoke: none
compute_network_policy_set: `policy` text
pairing_mark_removed: none
pairing_clear_removed: none
runtime_watch_observe: `observation` record `WindowObservation`
nodejs_check_permissions: none
nodejs_request_permissions: none
nodejs_start: none
nodejs_stop: none
nodejs_write_script: `script` text, `env` text
nodejs_file_script_write: `variant` FileVariant, `env` text
nodejs_write_script_by_id: `scriptId` text, `script` text
nodejs_start_script_by_id: `scriptId` text, `scriptPath` text, `capsJson` optional text
nodejs_stop_script_by_id: `scriptId` text
nodejs_list_running_scripts: none
asset_list_installed: none
asset_install_pending: none
asset_dev_sideload: `srcDir` text
asset_uninstall: `bundleId` text
asset_wipe_session_bundles: none
asset_autostart_node_scripts: none
asset_set_backend_url: `url` text
asset_get_ws_state: none
cron_list_active: none
cron_reload: none
llm_generate: `prompt` text
llm_load: none
llm_unload: none
llm_download_engine: none
llm_download_model: none
llm_version: none
models_overview: none
models_download_start: none
models_download_status: none
models_download_cancel: none
models_reclaim: none
cuda_payload_ensure: none
tasks_status sync: none
tasks_haptic sync: `pattern` list of unsigned 32-bit
tasks_push_sign_out sync: none
tasks_fetch: `presence` optional text, `manual` optional boolean
tasks_accept: `assignmentId` text
tasks_release: `assignmentId` text
tasks_set_platforms: `platforms` list of texts
tasks_submit: `assignmentId` text, `taskId` text, `nonce` text, `outcome` text, `reason` optional text, `withoutFiles` boolean
tasks_push_register: `platform` text, `token` text, `environment` optional text, `sound` optional text
tasks_push_forget: none
tasks_harness_mock: `control` text, `body` optional JSON
tasks_draft_add: raw
tasks_draft_add_chunk: `assignmentId` text, `uploadId` text, `index` unsigned 32-bit, `last` boolean, `dataB64` text, `fileTypes` optional list of texts
tasks_draft_pick: `assignmentId` text, `fileTypes` optional list of texts
tasks_draft_list: `assignmentId` text
tasks_draft_read: `assignmentId` text, `sha256` text
tasks_draft_read_chunk: `assignmentId` text, `sha256` text, `offset` unsigned 64-bit, `length` unsigned 64-bit
tasks_draft_remove: `assignmentId` text, `sha256` text
tasks_draft_set_order: `assignmentId` text, `order` list of texts
tasks_draft_clear: `assignmentId` text
tasks_draft_links: `assignmentId` text
tasks_draft_set_links: `assignmentId` text, `links` list of texts
tasks_draft_answer: `assignmentId` text
tasks_draft_set_answer: `assignmentId` text, `answer` text
tasks_draft_file_texts: `assignmentId` text, `waitMs` optional unsigned 64-bit
tasks_share_take: none
tasks_share_attach: `assignmentId` text, `ids` list of texts, `fileTypes` optional list of texts
tasks_share_links_take: none
tasks_share_discard: none
push_native_token: none
push_native_take_open: none
)";

// Task commands whose errors are texts rather than TasksError objects.
const std::set<std::string, std::less<>> kTaskTextErrors = {
    "tasks_status",     "tasks_haptic",        "tasks_push_sign_out", "tasks_share_take", "tasks_share_links_take",
    "tasks_share_discard", "push_native_token", "push_native_take_open"};

// One parsed line of the list. `raw` and an empty `args` are different things: "raw" means the
// command takes the body itself, "none" that it takes nothing.
struct Expected {
  std::string name;
  bool sync = false;
  bool raw = false;
  std::vector<std::pair<std::string, std::string>> args;  // key, kind as the list words it
};

// Removes spaces only. For " `env` text" the first kept index is 1 and the last 10, giving ten
// characters; a string of spaces alone gives an empty one, where `substr` with npos would throw.
std::string trim(std::string s) {
  auto b = s.find_first_not_of(' ');
  auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads lines of the form "name[ sync]: arguments". For "tasks_haptic sync: `pattern` list of
// unsigned 32-bit" it yields the name tasks_haptic, sync set, and one pair of pattern and "list of
// unsigned 32-bit".
std::vector<Expected> expected_commands() {
  std::vector<Expected> out;
  std::istringstream in{std::string(kCommandList)};
  std::string line;
  while (std::getline(in, line)) {
    // The raw string opens with a newline, so its first line is empty.
    if (line.empty()) continue;
    // The first colon ends the head; names and kinds must therefore not contain one.
    auto colon = line.find(':');
    Expected e;
    std::string head = line.substr(0, colon);
    if (head.ends_with(" sync")) {
      e.sync = true;
      // Cuts the five characters of " sync", including the space, so that the remaining name
      // matches the table.
      head.resize(head.size() - 5);
    }
    e.name = head;
    std::string rest = trim(line.substr(colon + 1));
    if (rest == "raw") {
      e.raw = true;
    } else if (rest != "none") {
      std::istringstream parts(rest);
      std::string part;
      // Splitting at commas works as long as no kind's wording contains one.
      while (std::getline(parts, part, ',')) {
        part = trim(part);
        // The search starts at 1 to pass over the opening backtick. In "`env` text" it finds index
        // 4, so the key is the three characters from 1 and the kind is what follows, trimmed.
        // Backticks around a record's name come later and stay in the kind.
        auto close = part.find('`', 1);
        std::string key = part.substr(1, close - 1);
        std::string kind = trim(part.substr(close + 1));
        e.args.emplace_back(key, kind);
      }
    }
    out.push_back(e);
  }
  return out;
}

// Produces the exact wording of the list, so the comparison is between plain strings. A new
// `ArgKind` needs a case here, or it would compare as "?".
std::string kind_words(const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::text: return "text";
    case ArgKind::boolean: return "boolean";
    case ArgKind::u64: return "unsigned 64-bit";
    case ArgKind::u32: return "unsigned 32-bit";
    case ArgKind::i64: return "signed 64-bit";
    case ArgKind::text_list: return "list of texts";
    case ArgKind::u32_list: return "list of unsigned 32-bit";
    case ArgKind::opt_text: return "optional text";
    case ArgKind::opt_boolean: return "optional boolean";
    case ArgKind::opt_u64: return "optional unsigned 64-bit";
    case ArgKind::opt_text_list: return "optional list of texts";
    case ArgKind::opt_json: return "optional JSON";
    // Puts the record's name back in backticks, which makes the comparison cover the name as well
    // as the kind.
    case ArgKind::record: return "record `" + std::string(a.record) + "`";
    case ArgKind::file_variant: return "FileVariant";
  }
  return "?";
}

TEST(CommandTable, HoldsExactlyTheListedCommandsWithTheirArgumentKinds) {
  auto expected = expected_commands();
  // Catches a list that was parsed short or edited by accident. Adding a command means changing
  // the table, the list and this number together.
  ASSERT_EQ(expected.size(), 121u);
  // Equal sizes together with a successful lookup of each listed name rule out extra table
  // entries, given that the listed names are distinct.
  ASSERT_EQ(command_table().size(), expected.size());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const CommandSpec* spec = find_command(e.name);
    // Has to stop the test here, since the next lines dereference `spec`.
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->sync, e.sync);
    EXPECT_EQ(spec->raw_body, e.raw);
    // Must hold before the loop indexes both lists with the same `i`. The pairwise comparison also
    // fixes the order of the arguments, not just their presence.
    ASSERT_EQ(spec->args.size(), e.args.size());
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      EXPECT_EQ(spec->args[i].key, e.args[i].first);
      EXPECT_EQ(kind_words(spec->args[i]), e.args[i].second);
    }
  }
}

TEST(CommandTable, TaskCommandsAnswerTasksErrorsExceptTheTextOnes) {
  bool in_tasks = false;
  for (const Expected& e : expected_commands()) {
    // Relies on the order of the list: from `tasks_status` to the end, each command is expected to
    // answer objects unless `kTaskTextErrors` names it. A command with text errors that is added
    // after this point needs an entry in that set.
    if (e.name == "tasks_status") in_tasks = true;
    SCOPED_TRACE(e.name);
    bool object = in_tasks && !kTaskTextErrors.contains(e.name);
    EXPECT_EQ(find_command(e.name)->errors, object ? ErrorForm::tasks_error : ErrorForm::text);
  }
}

// ------------------------------------------------------------ dispatching

struct Dispatch : ::testing::Test {
  // Declared before the dispatcher, which keeps a reference to it: members are built in this order
  // and destroyed in reverse. Each test gets a fresh pair, so bindings do not carry over.
  Runtime runtime{2};
  Dispatcher dispatcher{runtime, nullptr};

  // Invokes and waits for the one answer; nullopt when the name was not taken.
  std::optional<shell::Answer> call(std::string name, shell::Payload payload) {
    // Shared because a promise cannot be copied, while the responder and its callback can be. The
    // callback's share also keeps it alive while another thread answers.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    shell::Responder r([promise](shell::Answer a) { promise->set_value(std::move(a)); });
    bool taken = dispatcher.invoke(shell::Invocation{std::move(name), std::move(payload), "main", ""}, r);
    // Returns without touching the future, as a refused name means the dispatcher will not deliver
    // an answer.
    if (!taken) return std::nullopt;
    return future.get();
  }
  std::optional<shell::Answer> call_json(std::string name, std::string_view args) {
    // Dereferences the parse result unchecked, so the argument text in a test must be valid JSON.
    return call(std::move(name), *json::parse(args));
  }
  static std::string error_text(const shell::Answer& a) {
    // Gives a recognizable text for a success or an object error, so a comparison fails with a
    // readable message instead of reading a value that is not there.
    if (a || !a.error().is_string()) return "<not an error text>";
    return a.error().as_string();
  }
};

TEST_F(Dispatch, NamesOutsideTheTableAreNotTaken) {
  // The last four are near misses of a real name: a capital letter, a missing last letter, a
  // trailing space, and nothing at all.
  for (std::string name : {"telemetry_envelope_send", "telemetry_csp_violation", "Auth_set_token", "auth_set_toke",
                           "auth_set_token ", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call_json(name, "{}").has_value());
  }
  EXPECT_EQ(command_not_found("x_y"), "Command x_y not found");
}

TEST_F(Dispatch, ArgumentErrorsCarryTheKeyTheCommandAndTheReason) {
  struct Case {
    std::string name, args, starts_with;
  };
  // Each case breaks one rule of `read_args`. The index 4294967296 is one above the largest u32
  // and -1 is below the smallest, 1.5 is no integer, and `[1,-2]` fails because of its second
  // element. The two `auth_set_token` cases show that a missing key and a null are reported
  // differently.
  const std::vector<Case> cases = {
      {"auth_set_token", "{}",
       "invalid args `token` for command `auth_set_token`: command auth_set_token missing required key token"},
      {"auth_set_token", R"({"token":null})", "invalid args `token` for command `auth_set_token`: invalid type: null"},
      {"autostart_set", R"({"enabled":"true"})", "invalid args `enabled` for command `autostart_set`: invalid type"},
      {"tasks_draft_add_chunk",
       R"({"assignmentId":"a","uploadId":"u","index":4294967296,"last":true,"dataB64":""})",
       "invalid args `index` for command `tasks_draft_add_chunk`: "},
      {"tasks_draft_add_chunk", R"({"assignmentId":"a","uploadId":"u","index":-1,"last":true,"dataB64":""})",
       "invalid args `index` for command `tasks_draft_add_chunk`: "},
      {"auth_refresh_set_tokens", R"({"accessToken":"a","refreshToken":"r","expiresAt":1.5})",
       "invalid args `expiresAt` for command `auth_refresh_set_tokens`: invalid type"},
      {"tasks_set_platforms", R"({"platforms":["x",1]})", "invalid args `platforms` for command `tasks_set_platforms`: "},
      {"tasks_haptic", R"({"pattern":[1,-2]})", "invalid args `pattern` for command `tasks_haptic`: "},
      {"nodejs_file_script_write", R"({"variant":"cron","env":""})",
       "invalid args `variant` for command `nodejs_file_script_write`: unknown variant"},
      {"device_register_with_backend", R"({"args":"x"})",
       "invalid args `args` for command `device_register_with_backend`: invalid type"},
      // The first failing argument ends the reading: `reason` is never looked at.
      {"tasks_submit", R"({"assignmentId":"a","nonce":"n","outcome":"o","reason":5})",
       "invalid args `taskId` for command `tasks_submit`: command tasks_submit missing required key taskId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto a = call_json(c.name, c.args);
    ASSERT_TRUE(a.has_value());
    // Compares the start only, which leaves the JSON reader free to word the rest of its message,
    // such as a position.
    EXPECT_TRUE(error_text(*a).starts_with(c.starts_with)) << error_text(*a);
  }
}

TEST_F(Dispatch, ABytesPayloadFailsTheFirstKey) {
  // The bytes are never interpreted: the first declared key already fails because the payload is
  // not JSON.
  auto a = call("auth_set_token", shell::RawBody{{1, 2}, {}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(error_text(*a),
            "invalid args `token` for command `auth_set_token`: command auth_set_token expected a value for key token "
            "but the IPC call used a bytes payload");
}

TEST_F(Dispatch, AcceptedArgumentsReachTheBoundHandler) {
  std::map<std::string, std::string> seen;
  std::mutex mu;
  // Handlers run on the runtime's threads, so writes to `seen` are locked.
  auto record = [&](std::string k, std::string v) {
    std::lock_guard lock(mu);
    seen[k] = v;
  };
  ASSERT_TRUE(dispatcher.bind("tasks_fetch", [&](const CommandContext&, const Args& a) {
    record("presence", a.opt_text("presence").value_or("<none>"));
    record("manual", a.opt_boolean("manual") ? (*a.opt_boolean("manual") ? "true" : "false") : "<none>");
    return shell::answer_null();
  }));
  ASSERT_TRUE(dispatcher.bind("tasks_draft_add_chunk", [&](const CommandContext&, const Args& a) {
    // `index` is declared as u32 but read with `u64`, the accessor that serves both widths.
    record("index", std::to_string(a.u64("index")));
    return shell::answer_null();
  }));
  ASSERT_TRUE(dispatcher.bind("auth_refresh_set_tokens", [&](const CommandContext&, const Args& a) {
    record("expiresAt", std::to_string(a.i64("expiresAt")));
    return shell::answer_null();
  }));
  // The undeclared key `app` is ignored, and both optional keys are missing, so the handler sees
  // two empty values.
  EXPECT_TRUE(*call_json("tasks_fetch", R"({"app":{"x":1}})"));
  // Read without the lock: the call has returned, so the handler's writes came before its answer
  // was received through the future.
  EXPECT_EQ(seen["presence"], "<none>");
  EXPECT_EQ(seen["manual"], "<none>");
  // A null for an optional key arrives exactly like a missing one.
  EXPECT_TRUE(*call_json("tasks_fetch", R"({"presence":"online","manual":null})"));
  EXPECT_EQ(seen["presence"], "online");
  EXPECT_EQ(seen["manual"], "<none>");
  // The largest u32 value is accepted, one below the 4294967296 that the argument-error test
  // expects to fail.
  EXPECT_TRUE(
      *call_json("tasks_draft_add_chunk", R"({"assignmentId":"a","uploadId":"u","index":4294967295,"last":true,"dataB64":""})"));
  EXPECT_EQ(seen["index"], "4294967295");
  EXPECT_TRUE(*call_json("auth_refresh_set_tokens", R"({"accessToken":"a","refreshToken":"r","expiresAt":-7})"));
  EXPECT_EQ(seen["expiresAt"], "-7");
  EXPECT_FALSE(dispatcher.bind("no_such_command", [](const CommandContext&, const Args&) { return shell::answer_null(); }));
}

TEST_F(Dispatch, AHandlerDoesNotRunAfterAnArgumentError) {
  // A plain bool is enough because `call_json` waits for the answer before the test reads it.
  bool ran = false;
  ASSERT_TRUE(dispatcher.bind("auth_set_token", [&](const CommandContext&, const Args&) {
    ran = true;
    return shell::answer_null();
  }));
  auto a = call_json("auth_set_token", "{}");
  EXPECT_FALSE(*a);
  EXPECT_FALSE(ran);
}

TEST_F(Dispatch, UnboundCommandsAnswerNotAvailableInTheirOwnErrorForm) {
  // These answer plain texts although they differ in where they run: `tasks_status` is inline,
  // `nodejs_start` blocking and the others go to a worker.
  for (std::string name : {"llm_load", "nodejs_start", "diagnostics_snapshot", "tasks_share_take", "tasks_status"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_text(*call_json(name, "{}")), "not available in this build: " + name);
  }
  auto a = call_json("tasks_fetch", "{}");
  ASSERT_FALSE(*a);
  // Compares the written JSON, which fixes the order of the members as well as their values.
  EXPECT_EQ(json::write(a->error()), R"({"code":"INTERNAL","message":"not available in this build: tasks_fetch"})");
  // Arguments are read first: a bad one is still an argument error.
  EXPECT_TRUE(error_text(*call_json("asset_dev_sideload", "{}")).starts_with("invalid args `srcDir`"));
}

TEST_F(Dispatch, SyncCommandsAnswerBeforeInvokeReturns) {
  // Needs no promise or lock, because for a sync command the callback runs on this thread inside
  // `invoke`. With an asynchronous command the check below could run too early.
  std::optional<shell::Answer> got;
  shell::Responder r([&](shell::Answer a) { got = std::move(a); });
  ASSERT_TRUE(dispatcher.bind("release_cpu", [](const CommandContext&, const Args&) { return shell::answer_null(); }));
  ASSERT_TRUE(dispatcher.invoke(shell::Invocation{"release_cpu", json::Value::object(), "main", ""}, r));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

TEST_F(Dispatch, AThrowingHandlerStillAnswersOnce) {
  struct Case {
    const char* command;
    std::function<void()> fail;
    const char* answer;
  };
  const Case cases[] = {
      {"auth_clear_token", [] { throw std::runtime_error("boom"); }, "command auth_clear_token failed: boom"},
      {"release_cpu", [] { throw 42; }, "command release_cpu failed"},
      {"auth_has_token", [] { throw 42; }, "command auth_has_token failed"},
      {"bundle_session_clear", [] { throw 42; }, "command bundle_session_clear failed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(dispatcher.bind(c.command, [&c](const CommandContext&, const Args&) -> shell::Answer {
      c.fail();
      return shell::answer_null();
    }));
    auto got = call_json(c.command, "{}");
    ASSERT_TRUE(got.has_value()) << c.command;
    EXPECT_EQ(error_text(*got), c.answer);
  }
}

TEST(DispatchBlocking, RunsOnThePoolWhileEveryWorkerIsBusy) {
  // A single worker, so that one waiting task is enough to occupy them all.
  Runtime runtime{1};
  Dispatcher dispatcher{runtime, nullptr};
  // Declared after the runtime and so destroyed before it. If an assertion ends the test early,
  // the abandoned promise makes `gate` ready and the worker is let go.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  runtime.spawn([gate] { gate.wait(); });  // the one worker is taken
  ASSERT_TRUE(dispatcher.bind("secrets_get", [](const CommandContext&, const Args& a) {
    return shell::answer_json(json::Value::from_string(a.text("key")));
  }));
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto future = promise->get_future();
  shell::Responder r([promise](shell::Answer a) { promise->set_value(std::move(a)); });
  ASSERT_TRUE(dispatcher.invoke(shell::Invocation{"secrets_get", *json::parse(R"({"key":"k"})"), "main", ""}, r));
  // The time limit turns a command queued behind the busy worker into a failed test instead of a
  // hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = future.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<json::Value>(*answer), json::Value::from_string("k"));
  // Lets the waiting worker finish before the runtime is destroyed.
  release.set_value();
}

TEST(CommandTable, TheStoreAndIdentityCommandsAreBlocking) {
  for (const char* name : {"secrets_set", "secrets_get", "secrets_delete", "device_get_identity"})
    EXPECT_TRUE(find_command(name)->blocking) << name;
  // A counterexample, so the test would notice if blocking became the default for the whole table.
  EXPECT_FALSE(find_command("release_cpu")->blocking);
}

TEST(Responder, TakesOneAnswerAndAnswersADroppedCall) {
  std::vector<std::string> answers;
  {
    shell::Responder r([&](shell::Answer a) { answers.push_back(a ? "ok" : a.error().as_string()); });
    // Copies share one answered state: the copy's answer uses it up, and the later one through `r`
    // is dropped without reaching the callback.
    shell::Responder copy = r;
    copy.answer(shell::answer_null());
    r.answer(shell::answer_error_text("late"));
  }
  { shell::Responder dropped([&](shell::Answer a) { answers.push_back(a ? "ok" : a.error().as_string()); }); }
  // Exactly two entries: "late" is absent, and the responder destroyed unanswered has supplied the
  // closing text itself, so a caller is not left waiting.
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "the command ended without an answer"}));
}

}  // namespace
}  // namespace quelvo::app
