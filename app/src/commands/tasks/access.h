#pragma once
// What every task command needs before it reaches the jobs server or the
// drafts: the checked base URL, the signed-in account and its one shared
// Drafts, the device identity, and the one retry after an expired session
// (ask the page for a fresh session, wait up to 8 s, try once more only
// with the same account).

#include <quelvo/base/clock.h>
#include <quelvo/base/json.h>
#include <quelvo/tasks/client.h>
#include <quelvo/tasks/drafts.h>
#include <quelvo/tasks/error.h>
#include <quelvo/tasks/ocr_queue.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/tasks/intake.h"
#include "commands/tasks/settings.h"
#include "core/device_identity.h"

namespace quelvo::app {
class App;
}

namespace quelvo::app::commands {

using tasks::TasksError;
using tasks::TasksResult;

inline constexpr std::string_view kTasksTarget = "quelvo_app_ui_lib::commands::tasks";

// The outcome of the last fetch as the platform-choice log remembers it.
struct FetchSummary {
  bool answered = false;
  bool enabled = false;
  std::optional<bool> needs_choice;  // answered
  std::string code;                  // not usable
  std::optional<std::uint16_t> status;
};

// Everything the task commands reach outside themselves, and the state they
// keep for the life of the process. The application makes one on first use
// (tasks_env); tests make their own with stand-ins.
struct TasksEnv {
  JobsServerSettings jobs_server;
  std::function<std::optional<std::string>()> bearer;  // the user bearer cache, only read
  std::function<Result<void, std::string>(const std::string& event, json::Value payload)> emit;
  std::function<Result<std::filesystem::path, std::string>()> data_dir;
  std::function<Result<core::DeviceIdentity, std::string>()> identity;
  // The recognition queue, the request registry and the chosen engine.
  tasks::OcrContext ocr;
  // Waits of the retry and the upload table's idle rule.
  Clock* clock = &system_clock();
  tasks::ClientTimeouts timeouts{};

  // drafts_root_cache: one Drafts (and so one lock) per account, never replaced.
  std::mutex drafts_mu;
  std::map<std::string, std::shared_ptr<tasks::Drafts>, std::less<>> drafts;  // guarded by drafts_mu

  UploadTable uploads;

  // last_presence: 0 screen, 1 app, anything else background.
  std::atomic<std::uint8_t> last_presence{2};

  std::mutex summary_mu;
  std::optional<FetchSummary> summary;  // guarded by summary_mu
};

// The application's one TasksEnv, made on first use.
TasksEnv& tasks_env(App& app);

// --- session and identity

TasksResult<std::string> jobs_server_base_url(const JobsServerSettings& s);
std::string session_account(std::string_view bearer);
TasksResult<std::shared_ptr<tasks::Drafts>> drafts_root(TasksEnv& env, std::string_view account);

struct Session {
  std::string account;
  std::shared_ptr<tasks::Drafts> drafts;
};
TasksError not_signed_in();
TasksResult<Session> require_session(TasksEnv& env);

tasks::AppInfo app_info_current();
TasksResult<core::DeviceIdentity> tasks_device_id(TasksEnv& env);
TasksResult<std::array<std::uint8_t, 32>> device_key_check(std::string_view seed_text);

tasks::Presence presence_from_byte(std::uint8_t b);
tasks::Presence last_presence(const TasksEnv& env);

// --- the single retry

// What the retry hands a request function.
struct JobsCallContext {
  std::string base_url;
  TasksEnv* env = nullptr;
  tasks::AppInfo app;
  tasks::Presence presence = tasks::Presence::background;
};
// A client for one call, with the context's presence.
TasksResult<tasks::TasksClient> tasks_client_new(const JobsCallContext& cx, std::string_view bearer);

bool is_auth_failure(const TasksError& e);
TasksError code_to_unauthenticated(TasksError e);
TasksError mark_unauthenticated(TasksError e);

// Logs, emits auth-refresh-needed once and waits for a bearer other than
// `old`: at most 33 reads of the cache with 32 pauses of 250 ms between them.
std::optional<std::string> await_fresh_bearer(TasksEnv& env, const std::string& old);

template <class T>
using RequestFn = std::function<TasksResult<T>(const JobsCallContext&, const std::string& bearer)>;

template <class T>
TasksResult<T> jobs_server_call_with_retry(TasksEnv& env, tasks::Presence presence, const RequestFn<T>& request) {
  auto base = jobs_server_base_url(env.jobs_server);
  if (!base) return fail(std::move(base).error());
  JobsCallContext cx{std::move(*base), &env, app_info_current(), presence};
  std::optional<std::string> bearer = env.bearer();
  if (!bearer) return fail(not_signed_in());
  TasksResult<T> first = request(cx, *bearer);
  if (first || !is_auth_failure(first.error())) return first;
  std::optional<std::string> fresh = await_fresh_bearer(env, *bearer);
  if (!fresh || session_account(*fresh) != session_account(*bearer))
    return fail(code_to_unauthenticated(std::move(first).error()));
  TasksResult<T> second = request(cx, *fresh);
  if (second) return second;
  return fail(mark_unauthenticated(std::move(second).error()));
}

// "tasks: {label} failed: {code}{ — message}" for an error; the result goes on unchanged.
void log_task_failure_line(std::string_view label, const TasksError& e);
template <class T>
const TasksResult<T>& log_task_failure(std::string_view label, const TasksResult<T>& r) {
  if (!r) log_task_failure_line(label, r.error());
  return r;
}

// The error value a task command answers: status 0 dropped, then the sorted object.
json::Value task_error_display(TasksError e);

// A code fit for a log line: 1 to 64 of A-Z 0-9 _, else "OTHER".
std::string_view loggable_code(std::string_view code);

}  // namespace quelvo::app::commands
