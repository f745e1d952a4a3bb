/*
 * Sends one jobs-server request at a time and then applies its effects on this machine: draft
 * folders, recognition registrations and the summary of the last outcome. The request functions
 * build a client from the bearer and stop at once if that fails. Those that touch local state take
 * the account from the same bearer, so the effects land under the session that made the request.
 * Clean-up after the server has answered is secondary: a failure there is logged and the server's
 * answer is still returned. The logging function sends nothing and compares an outcome with the
 * summary kept in the env.
 */
#include "commands/tasks/calls.h"

#include <quelvo/base/log.h>
#include <quelvo/base/url.h>

#include <chrono>
#include <filesystem>

namespace quelvo::app::commands {

namespace {

// Entries that are no object, or whose id is missing or not a string, are skipped:
// {"assignment_id":7} adds nothing. Ids keep the case the server sent.
std::vector<std::string> active_ids(const json::Value& active) {
  std::vector<std::string> ids;
  for (const json::Value& a : active.items()) {
    const json::Value* id = a.is_object() ? a.find("assignment_id") : nullptr;
    if (id && id->is_string()) ids.push_back(id->as_string());
  }
  return ids;
}

// A JSON true is required. A missing field or the string "yes" reads as false, so a malformed
// answer cannot start a prune.
bool enabled_true(const json::Value& list) {
  const json::Value* e = list.is_object() ? list.find("enabled") : nullptr;
  return e && e->is_bool() && e->as_bool();
}

// Null means missing or not an array, which differs from an empty array: null skips the clean-up,
// an empty array prunes. The pointer comes out of `list`, which must outlive it.
const json::Value* active_array(const json::Value& list) {
  const json::Value* a = list.is_object() ? list.find("active") : nullptr;
  return a && a->is_array() ? a : nullptr;
}

}  // namespace

TasksResult<json::Value> tasks_fetch_call(const JobsCallContext& cx, const std::string& bearer, bool manual) {
  auto client = tasks_client_new(cx, bearer);
  if (!client) return fail(std::move(client).error());
  TasksEnv& env = *cx.env;
  const std::string account = session_account(bearer);
  // Both read before the request: drafts written meanwhile survive the prune,
  // registrations made meanwhile survive the thinning. The registry keeps
  // the process's own steady time, so U is read from the same clock.
  const auto cutoff = std::chrono::file_clock::from_sys(std::chrono::system_clock::now());
  const auto registered_before = std::chrono::steady_clock::now();

  auto list = manual ? client->tasks_list() : client->tasks_list_background();
  if (!list) return fail(std::move(list).error());

  const json::Value* active = active_array(*list);
  // Both conditions matter: with "enabled" false an empty active list would otherwise remove the
  // user's drafts.
  if (enabled_true(*list) && active) {
    auto drafts = drafts_root(env, account);
    // A failure to open the drafts root is turned into the prune's own result type, so one warning
    // covers both failures and the registry is still refreshed below.
    auto pruned = drafts ? tasks::drafts_prune_inactive(**drafts, active_ids(*active), cutoff)
                         : TasksResult<std::uint64_t>(fail(drafts.error()));
    if (!pruned) {
      log::warn(kTasksTarget, "tasks: draft clean-up failed: {}", tasks::error_text(pruned.error()));
    } else if (*pruned > 0) {
      log::info(kTasksTarget, "tasks: removed {} draft(s) of assignments no longer active", *pruned);
    }

    for (const json::Value& a : active->items()) env.ocr.registry->register_task(account, a);
    std::vector<std::string> lowered;
    // The registry lists ids in lower case, so ids sent in capitals are lowered before they are
    // compared with it.
    for (const std::string& id : active_ids(*active)) lowered.push_back(ascii_lower(id));
    env.ocr.registry->remove_stale(account, lowered, registered_before);
  }

  // Runs for a disabled list too, over whatever the registry still holds for this account. It
  // comes after the prune and the thinning so that dropped assignments are not queued again.
  if (auto drafts = drafts_root(env, account)) {
    // The engine source may be unset, so it is tested before the call. Without an engine nothing
    // is queued and the fetch still succeeds.
    if (tasks::Recognizer engine = env.ocr.engine ? env.ocr.engine() : nullptr) {
      for (const std::string& id : env.ocr.registry->assignments(account)) {
        tasks::OcrRequest request = env.ocr.registry->request_for(account, id);
        tasks::ocr_queue_missing(*env.ocr.queue, engine, account, *drafts, id, request);
      }
    }
  }
  return list;
}

TasksResult<json::Value> tasks_accept_call(const JobsCallContext& cx, const std::string& bearer,
                                           const std::string& assignment_id) {
  auto client = tasks_client_new(cx, bearer);
  if (!client) return fail(std::move(client).error());
  const std::string account = session_account(bearer);
  auto answer = client->task_accept(assignment_id);
  if (!answer) return answer;
  // Registration goes by the answer, not by assignment_id: an answer such as {"state":"accepted"}
  // that names no assignment registers nothing, yet the accept succeeds.
  cx.env->ocr.registry->register_task(account, *answer);
  return answer;
}

TasksResult<> tasks_release_call(const JobsCallContext& cx, const std::string& bearer,
                                 const std::string& assignment_id) {
  auto client = tasks_client_new(cx, bearer);
  if (!client) return fail(std::move(client).error());
  const std::string account = session_account(bearer);
  TasksResult<> released = client->task_release(assignment_id);
  // An expired assignment loses its draft as a released one does, but the caller still receives
  // the expiry error. After other errors, such as a 503, the draft stays.
  if (released || released.error().code == "ASSIGNMENT_EXPIRED") {
    auto drafts = drafts_root(*cx.env, account);
    TasksResult<> cleared = drafts ? tasks::draft_clear(**drafts, assignment_id) : TasksResult<>(fail(drafts.error()));
    if (!cleared)
      log::warn(kTasksTarget, "tasks: release could not clear the draft: {}", tasks::error_text(cleared.error()));
  }
  return released;
}

TasksResult<json::Value> tasks_set_platforms_call(const JobsCallContext& cx, const std::string& bearer,
                                                  const std::vector<std::string>& platforms) {
  auto client = tasks_client_new(cx, bearer);
  if (!client) return fail(std::move(client).error());
  return client->task_platforms_set(platforms);
}

TasksResult<tasks::SubmitOutcome> tasks_submit_call(const JobsCallContext& cx, const std::string& bearer,
                                                    const tasks::SubmitRequest& request) {
  auto client = tasks_client_new(cx, bearer);
  if (!client) return fail(std::move(client).error());
  const std::string account = session_account(bearer);
  // Identity, seed and drafts root are all obtained before task_submit, so a failure in one of
  // them means nothing is sent.
  auto identity = tasks_device_id(*cx.env);
  if (!identity) return fail(std::move(identity).error());
  auto seed = device_key_check(identity->signing_seed);
  if (!seed) return fail(std::move(seed).error());
  tasks::SubmitIdentity signer{*seed, identity->device_id, identity->pubkey_b64};
  auto drafts = drafts_root(*cx.env, account);
  if (!drafts) return fail(std::move(drafts).error());
  return tasks::task_submit(*client, **drafts, signer, request);
}

void platform_choice_log(TasksEnv& env, const TasksResult<json::Value>& outcome) {
  FetchSummary now;
  if (outcome) {
    now.answered = true;
    const json::Value* e = outcome->is_object() ? outcome->find("enabled") : nullptr;
    now.enabled = e && e->is_bool() && e->as_bool();
    const json::Value* p = outcome->is_object() ? outcome->find("platforms") : nullptr;
    const json::Value* n = p && p->is_object() ? p->find("needs_choice") : nullptr;
    // Stays empty when the field is absent or not a boolean. Empty and false are different states,
    // so going from one to the other counts as a change.
    if (n && n->is_bool()) now.needs_choice = n->as_bool();
  } else {
    now.code = outcome.error().code;
    now.status = outcome.error().status;
  }

  // Held from the comparison to the store at the end; otherwise two fetches finishing together
  // could both log "first answer".
  std::lock_guard lock(env.summary_mu);
  // The host serves the log text alone. It is not part of the comparison, so a new host with the
  // same outcome writes no line.
  std::string host = "(none)";
  if (auto base = jobs_server_base_url(env.jobs_server)) {
    if (auto u = url::parse(*base); u && u->host) host = *u->host;
  }
  std::string_view label;
  if (!env.summary) {
    label = "first answer";
  } else {
    const FetchSummary& was = *env.summary;
    // Fields of the other kind of outcome are ignored. Codes are compared as received, before
    // loggable_code: two different codes that both print as OTHER still count as a change, as does
    // a 503 followed by a 502.
    bool same = was.answered == now.answered &&
                (now.answered ? was.enabled == now.enabled && was.needs_choice == now.needs_choice
                              : was.code == now.code && was.status == now.status);
    if (!same) label = "changed";
  }
  if (!label.empty()) {
    if (now.answered) {
      std::string choice = now.needs_choice ? fmt::format("platform choice needed={}", *now.needs_choice)
                                            : std::string("no platform choice");
      log::info(kTasksTarget, "tasks: jobs-server {} answered ({}): enabled={}, {}", host, label, now.enabled, choice);
    } else {
      log::info(kTasksTarget, "tasks: jobs-server {} not usable ({}): {}{}", host, label, loggable_code(now.code),
                now.status ? fmt::format(" (HTTP {})", *now.status) : std::string());
    }
  }
  env.summary = std::move(now);
}

}  // namespace quelvo::app::commands
