/*
 * Gives the task commands what they need before and after a jobs-server call. tasks_env() builds
 * one environment for the app on first use; require_session() then turns the cached bearer into an
 * account name and that account's drafts folder. jobs_server_base_url() checks the configured URL,
 * and tasks_client_new() builds a client from the call context and a bearer. When a call fails for
 * lack of a valid session, await_fresh_bearer() asks for a new one and waits for it. The remaining
 * helpers prepare errors for the caller or the log.
 */
#include "commands/tasks/access.h"

#include <quelvo/base/base64.h>
#include <quelvo/base/log.h>
#include <quelvo/base/url.h>
#include <quelvo/base/utf8.h>

#include "commands/tasks/intake.h"
#include "commands/tasks/ocr/engine.h"
#include "context/config.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/shell_state.h"

namespace quelvo::app::commands {

using tasks::tasks_error;

namespace {

// 32 pauses of 250 ms make a wait of at most about 8 seconds, with 33 looks at the bearer.
constexpr int kFreshBearerPauses = 32;
constexpr std::chrono::milliseconds kFreshBearerPause{250};

// The emit and identity callbacks hold a reference to app, so app must outlive the environment.
// Bearer and identity are fetched anew at each call, so a later sign-in or a service set up later
// is picked up.
std::shared_ptr<TasksEnv> make_env(App& app) {
  auto env = std::make_shared<TasksEnv>();
  env->jobs_server = app.jobs_server;
  env->bearer = [] { return state::cached_user_bearer(); };
  env->emit = [&app](const std::string& event, json::Value payload) { return app.emit(event, std::move(payload)); };
  env->data_dir = paths::resolve_data_dir;
  env->identity = [&app]() -> Result<core::DeviceIdentity, std::string> {
    auto service = app.device_identity.get();
    if (!service) return fail(std::string("the device identity service is not set up"));
    return service->device_signing_key_load();
  };
  env->ocr.engine = [] { return app_ocr_engine(); };
  return env;
}

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TasksEnv& tasks_env(App& app) {
  if (auto env = app.tasks.get()) return *env;
  app.tasks.fill(make_env(app));  // a racing first call may have filled it: then that one stays
  return *app.tasks.get();
}

// Returns the trimmed URL as configured; the lower-cased host serves only for the comparison. The
// checks run from empty to malformed to disallowed, so the message names the first problem.
TasksResult<std::string> jobs_server_base_url(const JobsServerSettings& s) {
  auto refuse = [](std::string message) { return fail(tasks_error("NOT_CONFIGURED", std::move(message))); };
  std::string_view text = utf8::trim_unicode_space(s.base_url);
  if (text.empty()) return refuse("this build has no jobs-server URL");
  auto parsed = url::parse(text);
  if (!parsed) return refuse("the jobs-server URL is malformed");
  if (!parsed->host || parsed->host->empty()) return refuse("the jobs-server URL has no host");
  if (!parsed->username.empty() || !parsed->password.empty())
    return refuse("the jobs-server URL must not carry credentials");
  std::string host = ascii_lower(*parsed->host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  bool allowed = false;
  // The added dot keeps the match on a label boundary: with "corp.test" allowed, "Jobs.Corp.Test."
  // passes but "mycorp.test" does not. Empty entries are skipped, because a host made only of dots
  // is empty by now and would equal one.
  for (const std::string& d : s.allowed_domains) {
    std::string domain = ascii_lower(d);
    if (domain.empty()) continue;
    allowed = allowed || host == domain || host.ends_with("." + domain);
  }
  if (!allowed || parsed->scheme != "https") return refuse("the jobs-server URL must be https:// on a Quelvo host");
  return std::string(text);
}

// Derives a stable folder name from the bearer: the first 32 hex digits of the SHA-256 of the
// "sub" claim in its second dot-separated part. A renewed token with the same "sub" thus keeps the
// same drafts. If any step of the decoding fails, the whole bearer is hashed, and the name changes
// with the token.
std::string session_account(std::string_view bearer) {
  std::string_view hashed = bearer;
  // Declared out here because `hashed` may end up pointing into it, so it must live until the hash
  // is taken.
  std::string sub;
  if (auto dot = bearer.find('.'); dot != std::string_view::npos) {
    std::string_view piece = bearer.substr(dot + 1);
    piece = piece.substr(0, piece.find('.'));
    while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
    auto bytes = base64::decode(piece, base64::Alphabet::url_safe, base64::Padding::forbidden);
    if (bytes) {
      auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (v && v->is_object()) {
        const json::Value* s = v->find("sub");
        if (s && s->is_string() && !s->as_string().empty()) {
          sub = s->as_string();
          hashed = sub;
        }
      }
    }
  }
  return tasks::sha256_hex(hashed).substr(0, 32);
}

TasksResult<std::shared_ptr<tasks::Drafts>> drafts_root(TasksEnv& env, std::string_view account) {
  // The name becomes a path component below. Exactly 32 lower-case hex digits leave no room for a
  // slash or dots.
  if (account.size() != 32 || !lower_hex(account))
    return fail(tasks_error("INTERNAL", "unexpected account directory name"));
  // Held over both lookup and insert, so two calls for one account share a single Drafts object. A
  // failed data_dir() stores nothing, and the next call tries again.
  std::lock_guard lock(env.drafts_mu);
  if (auto it = env.drafts.find(account); it != env.drafts.end()) return it->second;
  auto dir = env.data_dir();
  if (!dir) return fail(tasks_error("INTERNAL", "no app data directory: " + dir.error()));
  auto drafts = std::make_shared<tasks::Drafts>(*dir / "tasks-drafts" / std::string(account));
  env.drafts.emplace(std::string(account), drafts);
  return drafts;
}

TasksError not_signed_in() { return tasks_error("UNAUTHENTICATED", "not signed in"); }

TasksResult<Session> require_session(TasksEnv& env) {
  auto bearer = env.bearer();
  if (!bearer) return fail(not_signed_in());
  std::string account = session_account(*bearer);
  auto drafts = drafts_root(env, account);
  if (!drafts) return fail(std::move(drafts).error());
  return Session{std::move(account), std::move(*drafts)};
}

tasks::AppInfo app_info_current() { return tasks::AppInfo{std::string(config::kVersion), "linux"}; }

TasksResult<core::DeviceIdentity> tasks_device_id(TasksEnv& env) {
  auto id = env.identity();
  if (!id) return fail(tasks_error("INTERNAL", "device identity: " + id.error()));
  return std::move(*id);
}

TasksResult<std::array<std::uint8_t, 32>> device_key_check(std::string_view seed_text) {
  auto bytes = base64::decode(utf8::trim_unicode_space(seed_text), base64::Alphabet::standard,
                              base64::Padding::required);
  // A wrong length and bad base64 give the same error, and its message does not repeat the key
  // text.
  if (!bytes || bytes->size() != 32) return fail(tasks_error("INTERNAL", "the device key is unreadable"));
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

tasks::Presence presence_from_byte(std::uint8_t b) {
  if (b == 0) return tasks::Presence::screen;
  if (b == 1) return tasks::Presence::app;
  // Any value from 2 upward counts as background, so an unexpected byte still maps to a valid
  // state.
  return tasks::Presence::background;
}

tasks::Presence last_presence(const TasksEnv& env) {
  return presence_from_byte(env.last_presence.load(std::memory_order_relaxed));
}

TasksResult<tasks::TasksClient> tasks_client_new(const JobsCallContext& cx, std::string_view bearer) {
  const JobsServerSettings& s = cx.env->jobs_server;
  auto client = tasks::TasksClient::create(cx.base_url, bearer, cx.app, cx.env->timeouts,
                                           tasks::ClientTransport{s.ca_file, s.loopback_hosts});
  if (!client) return fail(std::move(client).error());
  client->set_presence(cx.presence);
  return std::move(*client);
}

bool is_auth_failure(const TasksError& e) {
  // The status must be present: an error without one is not an authentication failure here, even
  // with the code UNAUTHENTICATED. With one, either 401 or that code is enough.
  return e.status.has_value() && (*e.status == 401 || e.code == "UNAUTHENTICATED");
}

TasksError code_to_unauthenticated(TasksError e) {
  e.code = "UNAUTHENTICATED";
  return e;
}

TasksError mark_unauthenticated(TasksError e) {
  return is_auth_failure(e) ? code_to_unauthenticated(std::move(e)) : std::move(e);
}

// Blocks the caller until the bearer differs from `old`, or returns nullopt when time runs out. A
// failed emit is only logged, since a new session may arrive anyway. A missing bearer does not end
// the wait.
std::optional<std::string> await_fresh_bearer(TasksEnv& env, const std::string& old) {
  log::info(kTasksTarget, "tasks: the jobs-server answered 401 — asking for a fresh session and trying once more");
  if (auto sent = env.emit("auth-refresh-needed", json::Value()); !sent)
    log::warn(kTasksTarget, "tasks: failed to emit {}: {}", "auth-refresh-needed", sent.error());
  for (int pauses = 0;; ++pauses) {
    std::optional<std::string> now = env.bearer();
    if (now && *now != old) return now;
    // Tested after the read and before the sleep, so the last pause is still followed by one more
    // look.
    if (pauses == kFreshBearerPauses) break;
    env.clock->sleep_for(kFreshBearerPause);
  }
  log::warn(kTasksTarget, "tasks: no fresh session arrived after a 401");
  return std::nullopt;
}

void log_task_failure_line(std::string_view label, const TasksError& e) {
  log::warn(kTasksTarget, "tasks: {} failed: {}{}", label, e.code, e.message ? " — " + *e.message : std::string());
}

json::Value task_error_display(TasksError e) {
  // Status 0 is removed from this copy before conversion, so the displayed error carries no status
  // instead of a zero.
  if (e.status && *e.status == 0) e.status.reset();
  return records::task_error_value(e);
}

// Passes a code on only if it has 1 to 64 characters from A-Z, 0-9 and "_"; "not found" becomes
// "OTHER". The result may point into the argument, so the argument must outlive it.
std::string_view loggable_code(std::string_view code) {
  bool ok = !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  return ok ? code : "OTHER";
}

}  // namespace quelvo::app::commands
