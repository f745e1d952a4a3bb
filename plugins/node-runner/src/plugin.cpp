// The plug-in "node-runner": its fifteen commands, and the desktop answers
// behind them that other subsystems call too.
#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/shell/plugins.h>

#include <fmt/format.h>

namespace quelvo::node_runner {

namespace {

using json::Value;

// Sent as a normal JSON answer, not as an error, so the caller can tell a feature this desktop
// lacks from a command that went wrong.
Value unsupported() {
  return Value::object().set("ok", Value::from_bool(false)).set("supported", Value::from_bool(false));
}

// The record writers return JSON text. Parsing it back makes the answer a JSON value instead of a
// string holding JSON, and text that does not parse becomes an error answer.
shell::Answer written(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return shell::answer_error_text(v.error().text());
  return shell::answer_json(std::move(*v));
}

// The payload argument, read strictly; the error names the command.
const Value* payload_of(const Value& args, std::string_view command, const shell::Responder& responder) {
  const Value* p = args.find("payload");
  if (!p) {
    // A null return means the responder has already been answered, so callers must simply return;
    // answering again would give one command two answers.
    responder.answer(shell::answer_error_text(
        fmt::format("invalid args `payload` for command `{}`: command {} missing required key payload", command, command)));
    return nullptr;
  }
  return p;
}

// Returns the bare reading error; the command adds its own name through arg_error. The two
// optional fields keep their defaults when absent.
Result<StartScriptByIdRequest, std::string> read_start_request(const Value& v) {
  StartScriptByIdRequest q;
  auto cx = json::Context::value();
  auto ok = json::Record("StartScriptByIdRequest", cx)
                .required("scriptId", q.script_id)
                .required("scriptPath", q.script_path)
                .optional("sessionJson", q.session_json)
                .optional("capsJson", q.caps_json)
                .read(v);
  if (!ok) return fail(ok.error().text());
  return q;
}

// Reads a record with a single required text and brace-initialises T from it, so T must be
// constructible from one string.
template <class T>
Result<T, std::string> read_one_text(const Value& v, std::string_view record, std::string_view key) {
  std::string out;
  auto ok = json::Record(record, json::Context::value()).required(key, out).read(v);
  if (!ok) return fail(ok.error().text());
  return T{std::move(out)};
}

struct Text {
  std::string value;
};

std::string arg_error(std::string_view command, const std::string& inner) {
  return fmt::format("invalid args `payload` for command `{}`: {}", command, inner);
}

}  // namespace

json::Value compute_state_get(NodeRunner& r) {
  // Everything but the host failure is a fixed answer, the same on each call.
  Value report = Value::object()
                     .set("blockers", Value::object()
                                          .set("consentRevoked", Value::from_bool(true))
                                          .set("manualStop", Value::from_bool(false))
                                          .set("networkMismatch", Value::from_bool(false))
                                          .set("systemPermissionMissing", Value()))
                     .set("networkPolicy", Value::from_string("wifi-only"))
                     .set("networkType", Value::from_string("other"))
                     .set("ok", Value::from_bool(false))
                     .set("supported", Value::from_bool(false));
  if (auto f = current_host_failure(r)) report.set("host_failure", write_host_failure(*f));
  // Sorting has to come last, because "host_failure" is appended at the end but belongs between
  // "blockers" and "networkPolicy".
  report.sort_keys();
  return report;
}

// The double underscore is part of the match: "abc__node-manager" qualifies, "my-node-manager"
// does not.
bool is_node_manager_id(std::string_view id) { return id == "node-manager" || id.ends_with("__node-manager"); }

StopOutcome stop_script_for_bundle(NodeRunner& r, const std::string& script_id) { return stop_script_by_id(r, script_id); }

void compute_user_pause(NodeRunner& r) {
  // The loop walks its own snapshot of the running scripts, since stopping one changes what is
  // running. A script that ended in the meantime is simply logged as AlreadyStopped.
  auto snapshot = list_running_scripts(r);
  for (const auto& s : snapshot.running) {
    if (!is_node_manager_id(s.script_id)) continue;
    auto out = stop_script_by_id(r, s.script_id);
    log::info(kDesktopTarget, "compute_user_pause: stopped '{}' ({})", s.script_id,
              out.was_running ? "Stopped" : "AlreadyStopped");
  }
}

json::Value compute_consent() { return unsupported(); }
// The requested policy is ignored; whatever is asked for, the answer is the same as for consent.
json::Value compute_network_policy(std::string_view) { return unsupported(); }
records::PermissionStatus check_permissions() { return records::PermissionStatus{}; }

// Builds the command table. Handlers that need the runner each hold a shared pointer to it, so it
// lives at least as long as the table does.
std::unique_ptr<shell::Plugin> make_node_runner_plugin(std::shared_ptr<NodeRunner> r,
                                                       std::function<void(std::function<void()>)> run_off_main) {
  using Command = shell::TablePlugin::Command;
  using shell::Responder;
  // Work that may block goes through here. Without a run_off_main function the body runs at once
  // on the calling thread, so a handler must not count on being elsewhere.
  auto off = [run_off_main](std::function<void()> body) {
    if (run_off_main) run_off_main(std::move(body));
    else body();
  };
  auto refuse = [](std::string_view text) {
    // The text is copied into the handler, which outlives this call and could not rely on the view
    // it was given.
    return Command([text = std::string(text)](const Value&, const Responder& responder) {
      responder.answer(shell::answer_error_text(text));
    });
  };
  auto unsupported_answer = [](const Value&, const Responder& responder) { responder.answer(shell::answer_json(unsupported())); };
  // Serves both the check and the request command: asking for permissions prompts nobody and
  // returns the same status as checking them.
  auto granted = [off](const Value&, const Responder& responder) {
    off([responder] { responder.answer(written(records::write_permission_status(check_permissions()))); });
  };

  std::map<std::string, Command, std::less<>> commands;
  commands["start_nodejs"] = [refuse](const Value& args, const Responder& responder) {
    const Value* p = payload_of(args, "start_nodejs", responder);
    if (!p) return;
    // The arguments are read before the refusal, so a malformed call hears about its arguments and
    // a well-formed one gets the refusal text.
    auto q = read_one_text<Text>(*p, "StartNodeJSRequest", "scriptLocation");
    if (!q) return responder.answer(shell::answer_error_text(arg_error("start_nodejs", q.error())));
    responder.answer(shell::answer_error_text(std::string(kStartNodejsRefusal)));
  };
  commands["stop_nodejs"] = [r, off](const Value&, const Responder& responder) {
    off([r, responder] {
      // True here means there was nothing to stop, the reverse of `was_running` in
      // stop_script_by_id, hence the swapped order of outcomes.
      bool nothing = stop_nodejs(*r);
      responder.answer(written(records::write_script_outcome(nothing ? records::ScriptStopOutcome::AlreadyStopped
                                                                     : records::ScriptStopOutcome::Stopped)));
    });
  };
  commands["set_env"] = [](const Value& args, const Responder& responder) {
    // Any value of `env` is accepted and never read.
    const Value* p = payload_of(args, "set_env", responder);
    if (!p) return;
    if (!p->is_object() || !p->find("env"))
      return responder.answer(shell::answer_error_text(arg_error("set_env", "missing field `env`")));
    responder.answer(shell::answer_error_text(std::string(kSetEnvRefusal)));
  };
  commands["clear_env"] = refuse(kClearEnvRefusal);
  commands["start_script_by_id"] = [r, off](const Value& args, const Responder& responder) {
    const Value* p = payload_of(args, "start_script_by_id", responder);
    if (!p) return;
    // Arguments are checked on the calling thread and errors answered right away; only the start
    // itself goes off it. The closure owns the request and a copy of the responder, so it does not
    // refer to `args` after this handler returns.
    auto q = read_start_request(*p);
    if (!q) return responder.answer(shell::answer_error_text(arg_error("start_script_by_id", q.error())));
    off([r, q = std::move(*q), responder] {
      auto out = start_script_by_id(*r, q);
      if (!out) return responder.answer(shell::answer_error_text(out.error()));
      // A script that is already running is a success with its own outcome, not an error. The id
      // in the answer is the one the start returned.
      records::ScriptState s{out->already_running ? records::ScriptStartOutcome::AlreadyRunning
                                                  : records::ScriptStartOutcome::Started,
                             out->script_id};
      responder.answer(written(records::write_script_state(s)));
    });
  };
  commands["stop_script_by_id"] = [r, off](const Value& args, const Responder& responder) {
    const Value* p = payload_of(args, "stop_script_by_id", responder);
    if (!p) return;
    auto q = read_one_text<Text>(*p, "StopScriptByIdRequest", "scriptId");
    if (!q) return responder.answer(shell::answer_error_text(arg_error("stop_script_by_id", q.error())));
    off([r, id = q->value, responder] {
      auto out = stop_script_by_id(*r, id);
      // Stopping a script that is not running is no error either, and the answer repeats the id as
      // it was asked for.
      records::ScriptState s{out.was_running ? records::ScriptStopOutcome::Stopped
                                             : records::ScriptStopOutcome::AlreadyStopped,
                             id};
      responder.answer(written(records::write_script_state(s)));
    });
  };
  commands["list_running_scripts"] = [r, off](const Value&, const Responder& responder) {
    off([r, responder] { responder.answer(written(records::write_running_scripts(list_running_scripts(*r)))); });
  };
  // Answered directly on the calling thread, unlike the commands that start, stop or list scripts.
  commands["compute_state_get"] = [r](const Value&, const Responder& responder) {
    responder.answer(shell::answer_json(compute_state_get(*r)));
  };
  commands["compute_consent_accept"] = unsupported_answer;
  commands["compute_consent_revoke"] = unsupported_answer;
  commands["compute_network_policy_set"] = [](const Value& args, const Responder& responder) {
    const Value* p = payload_of(args, "compute_network_policy_set", responder);
    if (!p) return;
    // The policy must be present and readable as text, although its value does not change the
    // answer.
    auto q = read_one_text<Text>(*p, "NetworkPolicyRequest", "policy");
    if (!q) return responder.answer(shell::answer_error_text(arg_error("compute_network_policy_set", q.error())));
    responder.answer(shell::answer_json(compute_network_policy(q->value)));
  };
  commands["compute_user_pause"] = [r, off](const Value&, const Responder& responder) {
    off([r, responder] {
      // The null answer is sent after the last stop has returned, so the caller can take it as the
      // end of the pause.
      compute_user_pause(*r);
      responder.answer(shell::answer_null());
    });
  };
  // Resuming restarts nothing; node managers stopped by a pause have to be started again with
  // start_script_by_id.
  commands["compute_user_resume"] = [](const Value&, const Responder& responder) { responder.answer(shell::answer_null()); };
  commands["check_permissions"] = granted;
  commands["request_permissions"] = granted;
  return std::make_unique<shell::TablePlugin>("node-runner", std::move(commands));
}

}  // namespace quelvo::node_runner
