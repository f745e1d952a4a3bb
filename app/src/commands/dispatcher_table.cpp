// The command table: every name the page may call, with its argument keys and
// kinds in the handler's parameter order.
#include "commands/dispatcher.h"

namespace quelvo::app {

namespace {

using K = ArgKind;

// Runs on a runtime worker. The braces fill `CommandSpec` by position (name, sync, errors,
// raw_body, args) and leave the rest at their defaults, so reordering the struct's members means
// revisiting each helper here that does the same.
CommandSpec cmd(std::string_view name, std::vector<ArgSpec> args = {}) {
  return CommandSpec{name, false, ErrorForm::text, false, std::move(args)};
}
// The handler runs inside `Dispatcher::invoke` on the calling thread, so it holds that thread up
// until it has answered. `invoke` tests `sync` before `blocking`, which means that setting both
// would still run the command inline.
CommandSpec sync_cmd(std::string_view name, std::vector<ArgSpec> args = {}) {
  return CommandSpec{name, true, ErrorForm::text, false, std::move(args)};
}
// For handlers that may wait. On a worker such a wait would hold back the other commands queued
// there, while the blocking pool keeps serving even when the workers are all taken.
CommandSpec blocking_cmd(std::string_view name, std::vector<ArgSpec> args = {}) {
  CommandSpec c{name, false, ErrorForm::text, false, std::move(args)};
  // Set by name because `blocking` comes after `args` in the struct and the positional braces
  // above stop at `args`.
  c.blocking = true;
  return c;
}
// Task commands whose handler errors are TasksError objects.
CommandSpec task(std::string_view name, std::vector<ArgSpec> args = {}) {
  // The error form is applied by `not_available`, which then answers an object with `code` and
  // `message`. A handler builds its own error answers, and argument errors stay plain text.
  return CommandSpec{name, false, ErrorForm::tasks_error, false, std::move(args)};
}
// Task commands with a body (jobs server, drafts, recognition waits): read
// and run wholly on the blocking pool.
CommandSpec task_body(std::string_view name, std::vector<ArgSpec> args = {}) {
  // Built on `task` so that the error form is carried over; this adds nothing but the change of
  // thread.
  CommandSpec c = task(name, std::move(args));
  c.blocking = true;
  return c;
}
// Draft bytes: also served by the shell's raw channel.
CommandSpec draft_bytes(CommandSpec c) {
  // Takes a finished spec and changes one flag, so it can wrap the result of any helper above
  // without losing its error form or its blocking flag. Without the flag, `run` refuses a
  // raw-channel call before it looks at the arguments.
  c.raw_channel = true;
  return c;
}
// A draft add: on the raw channel the body is the file, its headers the arguments.
CommandSpec draft_bytes_in(CommandSpec c) {
  // Both flags are needed: `raw_channel` lets the call in, and `raw_channel_body` lets a raw body
  // skip the reading of keys. A JSON body on the same channel still has its keys read, so the
  // handler of `tasks_draft_add_chunk` has to cope with both forms.
  c.raw_channel_body = true;
  return draft_bytes(std::move(c));
}

// Names must be unique, since the index in `find_command` keeps the first of two equal ones. They
// are string literals, which the string_view members and the dispatcher's handler map rely on.
std::vector<CommandSpec> build_table() {
  // The order of a command's arguments decides which error is reported, because reading stops at
  // the first bad one: `tasks_submit` without `taskId` and with a numeric `reason` reports
  // `taskId`. `tasks_draft_add` is spelled out in full because no helper sets `raw_body`; its
  // braces give raw_body true, no arguments and blocking true, so its keys are not read on either
  // channel.
  return {
      // Application shell.
      sync_cmd("release_cpu"),
      sync_cmd("open_app_and_lock_cpu"),
      cmd("diagnostics_snapshot"),
      cmd("diagnostics_force_wipe"),
      cmd("diagnostics_reconnect_ws"),
      cmd("diagnostics_send_test_telemetry"),
      cmd("account_purge_local"),
      cmd("open_webview_desktop"),
      blocking_cmd("autostart_status"),
      blocking_cmd("autostart_set", {{"enabled", K::boolean}}),
      cmd("autostart_open_system_settings"),

      // Identity, sign-in and trust.
      blocking_cmd("auth_set_token", {{"token", K::text}}),
      cmd("auth_clear_token"),
      cmd("auth_has_token"),
      cmd("auth_get_token"),
      cmd("auth_refresh_set_tokens", {{"accessToken", K::text}, {"refreshToken", K::text}, {"expiresAt", K::i64}}),
      cmd("auth_refresh_clear"),
      blocking_cmd("bundle_session_set", {{"sessionJson", K::text}}),
      blocking_cmd("bundle_session_clear"),
      cmd("bundle_session_has"),
      blocking_cmd("bundle_session_tombstone_worker", {{"workerId", K::opt_text}}),
      blocking_cmd("bundle_session_untombstone_worker", {{"workerId", K::text}}),
      blocking_cmd("device_get_identity"),
      blocking_cmd("device_register_with_backend", {{"args", K::record, "RegisterDeviceArgs"}}),
      blocking_cmd("device_profile_collect"),
      blocking_cmd("device_profile_signed", {{"workerId", K::text}}),
      blocking_cmd("device_soft_delete", {{"args", K::record, "DeviceSoftDeleteArgs"}}),
      blocking_cmd("pool_worker_register", {{"args", K::record, "PoolWorkerRegisterArgs"}}),
      blocking_cmd("pool_worker_refresh", {{"args", K::record, "PoolWorkerRefreshArgs"}}),
      blocking_cmd("pool_worker_clear"),
      blocking_cmd("secrets_set", {{"key", K::text}, {"value", K::text}}),
      blocking_cmd("secrets_get", {{"key", K::text}}),
      blocking_cmd("secrets_delete", {{"key", K::text}}),
      blocking_cmd("epoch_fetch", {{"baseUrl", K::text}, {"token", K::text}}),
      cmd("verify_signed_envelope", {{"envelopeJson", K::text}}),
      cmd("signed_payload_replay_log_len"),
      cmd("attestation_generate", {{"challengeB64", K::text}}),
      cmd("attestation_sign", {{"payloadB64", K::text}}),
      cmd("workprofile_get_state"),
      cmd("workprofile_request_provisioning"),

      // Compute control.
      sync_cmd("bundle_host_start"),
      sync_cmd("bundle_host_stop"),
      sync_cmd("bundle_host_status"),
      blocking_cmd("compute_user_start"),
      blocking_cmd("compute_user_stop"),
      cmd("compute_user_pause"),
      cmd("compute_user_resume"),
      cmd("compute_user_is_running"),
      cmd("compute_user_intent"),
      cmd("compute_yield_state"),
      cmd("compute_pause_reason"),
      cmd("compute_state_get"),
      cmd("compute_consent_accept"),
      cmd("compute_consent_revoke"),
      cmd("compute_network_policy_set", {{"policy", K::text}}),
      cmd("pairing_mark_removed"),
      blocking_cmd("pairing_clear_removed"),
      cmd("runtime_watch_observe", {{"observation", K::record, "WindowObservation"}}),

      // Host launcher.
      cmd("nodejs_check_permissions"),
      cmd("nodejs_request_permissions"),
      blocking_cmd("nodejs_start"),
      cmd("nodejs_stop"),
      blocking_cmd("nodejs_write_script", {{"script", K::text}, {"env", K::text}}),
      blocking_cmd("nodejs_file_script_write", {{"variant", K::file_variant}, {"env", K::text}}),
      blocking_cmd("nodejs_write_script_by_id", {{"scriptId", K::text}, {"script", K::text}}),
      blocking_cmd("nodejs_start_script_by_id", {{"scriptId", K::text}, {"scriptPath", K::text}, {"capsJson", K::opt_text}}),
      cmd("nodejs_stop_script_by_id", {{"scriptId", K::text}}),
      cmd("nodejs_list_running_scripts"),

      // Bundle scheduling.
      blocking_cmd("asset_list_installed"),
      blocking_cmd("asset_install_pending"),
      cmd("asset_dev_sideload", {{"srcDir", K::text}}),
      blocking_cmd("asset_uninstall", {{"bundleId", K::text}}),
      blocking_cmd("asset_wipe_session_bundles"),
      blocking_cmd("asset_autostart_node_scripts"),
      blocking_cmd("asset_set_backend_url", {{"url", K::text}}),
      blocking_cmd("asset_get_ws_state"),
      blocking_cmd("cron_list_active"),
      blocking_cmd("cron_reload"),

      // Inference client and models.
      cmd("llm_generate", {{"prompt", K::text}}),
      cmd("llm_load"),
      cmd("llm_unload"),
      cmd("llm_download_engine"),
      cmd("llm_download_model"),
      cmd("llm_version"),
      blocking_cmd("models_overview"),
      blocking_cmd("models_download_start"),
      cmd("models_download_status"),
      cmd("models_download_cancel"),
      blocking_cmd("models_reclaim"),
      cmd("cuda_payload_ensure"),

      // Task commands.
      sync_cmd("tasks_status"),
      sync_cmd("tasks_haptic", {{"pattern", K::u32_list}}),
      sync_cmd("tasks_push_sign_out"),
      task_body("tasks_fetch", {{"presence", K::opt_text}, {"manual", K::opt_boolean}}),
      task_body("tasks_accept", {{"assignmentId", K::text}}),
      task_body("tasks_release", {{"assignmentId", K::text}}),
      task_body("tasks_set_platforms", {{"platforms", K::text_list}}),
      task_body("tasks_submit", {{"assignmentId", K::text},
                            {"taskId", K::text},
                            {"nonce", K::text},
                            {"outcome", K::text},
                            {"reason", K::opt_text},
                            {"withoutFiles", K::boolean}}),
      task("tasks_push_register",
           {{"platform", K::text}, {"token", K::text}, {"environment", K::opt_text}, {"sound", K::opt_text}}),
      task("tasks_push_forget"),
      task("tasks_harness_mock", {{"control", K::text}, {"body", K::opt_json}}),
      draft_bytes_in(CommandSpec{"tasks_draft_add", false, ErrorForm::tasks_error, true, {}, true}),
      draft_bytes_in(task_body("tasks_draft_add_chunk", {{"assignmentId", K::text},
                                                 {"uploadId", K::text},
                                                 {"index", K::u32},
                                                 {"last", K::boolean},
                                                 {"dataB64", K::text},
                                                 {"fileTypes", K::opt_text_list}})),
      task_body("tasks_draft_pick", {{"assignmentId", K::text}, {"fileTypes", K::opt_text_list}}),
      task_body("tasks_draft_list", {{"assignmentId", K::text}}),
      draft_bytes(task_body("tasks_draft_read", {{"assignmentId", K::text}, {"sha256", K::text}})),
      draft_bytes(task_body("tasks_draft_read_chunk",
                            {{"assignmentId", K::text}, {"sha256", K::text}, {"offset", K::u64}, {"length", K::u64}})),
      task_body("tasks_draft_remove", {{"assignmentId", K::text}, {"sha256", K::text}}),
      task_body("tasks_draft_set_order", {{"assignmentId", K::text}, {"order", K::text_list}}),
      task_body("tasks_draft_clear", {{"assignmentId", K::text}}),
      task_body("tasks_draft_links", {{"assignmentId", K::text}}),
      task_body("tasks_draft_set_links", {{"assignmentId", K::text}, {"links", K::text_list}}),
      task_body("tasks_draft_answer", {{"assignmentId", K::text}}),
      task_body("tasks_draft_set_answer", {{"assignmentId", K::text}, {"answer", K::text}}),
      task_body("tasks_draft_file_texts", {{"assignmentId", K::text}, {"waitMs", K::opt_u64}}),
      cmd("tasks_share_take"),
      task_body("tasks_share_attach", {{"assignmentId", K::text}, {"ids", K::text_list}, {"fileTypes", K::opt_text_list}}),
      cmd("tasks_share_links_take"),
      cmd("tasks_share_discard"),
      cmd("push_native_token"),
      cmd("push_native_take_open"),
  };
}

}  // namespace

// Built on the first call and never changed afterwards. The language makes that first
// initialization safe between threads, and since the vector never grows, pointers to its elements
// and the returned span stay good for the rest of the program.
std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// The returned pointer leads into the static table, so callers may keep it; the dispatcher's
// queued tasks do. An unknown name gives nullptr, which `bind` turns into an error and `invoke`
// into false.
const CommandSpec* find_command(std::string_view name) {
  // The lambda is called on the spot, so the index is filled once, on the first lookup, and is
  // const from then on. Later lookups from several threads need no lock.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    // Binds by reference so that `&c` is the address of the table's own element; a copy would
    // leave the index pointing at a dead loop variable.
    for (const CommandSpec& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  // Neither case nor spaces are adjusted, so "Auth_set_token" and "auth_set_token " are both
  // unknown.
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace quelvo::app
