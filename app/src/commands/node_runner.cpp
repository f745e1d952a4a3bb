/*
 * Connects the application's script commands and its compute control to one shared node-runner
 * state. assemble_node_runner builds that state from callbacks into App, stores it in App's slot
 * and hands it to the seams and the launcher; bind_node_runner registers handlers that fetch it
 * from the slot on each call. Handlers that only stop or list treat a missing runner as nothing
 * running, while a start by id fails. The commands that write the unsigned single script finish
 * their file and then answer with a refusal, so an error there does not mean that nothing reached
 * the disk.
 */
#include "commands/node_runner.h"

#include <quelvo/base/base64.h>
#include <quelvo/cuda_payload/install.h>
#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>
#include <quelvo/node_runner/node_runner.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "commands/dispatcher.h"
#include "core/compute.h"
#include "lib/app.h"
#include "lib/paths.h"

namespace quelvo::app::commands {

namespace fs = std::filesystem;
namespace nr = node_runner;
constexpr auto kTarget = kNodeRunnerTarget;

namespace {

// Creates the folder on demand and answers its path, so callers can write into it straight away.
// One error_code serves both calls and is tested after each, because the second call would
// overwrite an error left by the first.
Result<fs::path, std::string> ensure_local_data() {
  fs::path dir = paths::local_data_dir();
  std::error_code ec;
  bool there = fs::exists(dir, ec);
  if (ec) return fail(ec.message());
  if (!there) fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

// Create, truncate, write.
Result<void, std::string> write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_TRUNC drops the old content, so a shorter script leaves no tail of a longer one. The mode
  // counts only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  std::size_t done = 0;
  // One write may take fewer bytes than asked: of 10 bytes, a return of 4 moves done to 4 and the
  // next call asks for 6. An empty span skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return fail(std::string(std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so success is claimed only after
  // it.
  if (::close(fd) != 0) return fail(std::string(std::strerror(errno)));
  return {};
}

// Rejects both undecodable text and text that decodes to nothing, so callers go on to the disk
// with at least one byte.
Result<std::vector<std::uint8_t>, std::string> decode_script(const std::string& script) {
  auto bytes = base64::decode(script);
  if (!bytes) return fail(std::string("Invalid base64 JS script"));
  if (bytes->empty()) return fail(std::string("JS script passed is empty"));
  return std::move(*bytes);
}

// Write the script location, then hand `env` to set_env, which the desktop refuses.
shell::Answer write_then_refuse_env(std::span<const std::uint8_t> bytes) {
  auto dir = ensure_local_data();
  if (!dir) return shell::answer_error_text(dir.error());
  if (auto ok = write_bytes(*dir / "script.js", bytes); !ok) {
    log::error(kTarget, "Failed to write js script. Reason: {}", ok.error());
    return shell::answer_error_text(ok.error());
  }
  // Reached once the file is complete, so this refusal is the outcome of a successful write. The
  // function has no success answer; a different error text means the folder or the file failed.
  log::error(kTarget, "Failed to save env. Reason: {}", nr::kSetEnvRefusal);
  return shell::answer_error_text(std::string(nr::kSetEnvRefusal));
}

// Null both when the context has no App and when the slot has not been filled, so callers must
// test it before use.
std::shared_ptr<nr::NodeRunner> runner_of(const CommandContext& c) { return c.app ? c.app->node_runner.get() : nullptr; }

shell::Answer no_runner() { return shell::answer_error_text("the node-runner plug-in is not set up"); }

// Maps to fixed names, so the caller's text never becomes part of a path. Anything unrecognised,
// including the text passed for a missing variant, ends at simple_job.js.
const char* file_of(const std::string& variant) {
  if (variant == "hostStatic") return "host_static.js";
  if (variant == "express") return "express.js";
  if (variant == "rawHttp") return "raw_http.js";
  if (variant == "cronjob") return "cronjob.js";
  return "simple_job.js";
}

}  // namespace

fs::path resource_dir() {
  if (const char* set = std::getenv("QUELVO_RESOURCE_DIR"); set && *set) return set;
  char self[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  // /opt/q/bin/app gives /opt/q/bin; a failure gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path();
}

bool caps_privileged(const std::optional<std::string>& caps_json) {
  if (!caps_json) return false;
  auto v = json::parse(*caps_json);
  if (!v || !v->is_object()) return false;
  const json::Value* p = v->find("privileged");
  return p && p->is_bool() && p->as_bool();
}

// Each closure holds its own shared_ptr copy, so the runner lives at least as long as the
// launcher. The bodies translate between the plug-in's types and core's, and all dereference
// runner, which must not be null.
core::HostLauncher host_launcher_over(std::shared_ptr<nr::NodeRunner> runner) {
  core::HostLauncher l;
  l.start_script_by_id = [runner](const core::StartScriptByIdRequest& q) -> Result<core::ScriptStarted, std::string> {
    // An empty caller is passed as absent, not as an empty name.
    nr::StartScriptByIdRequest r{q.script_id, q.script_path, q.session_json, q.caps_json,
                                 q.caller.empty() ? std::nullopt : std::optional<std::string>(q.caller)};
    auto started = nr::start_script_by_id(*runner, r);
    if (!started) return fail(started.error());
    return core::ScriptStarted{started->script_id, started->already_running};
  };
  l.list_running_scripts = [runner] {
    std::vector<std::string> ids;
    for (const auto& s : nr::list_running_scripts(*runner).running) ids.push_back(s.script_id);
    return ids;
  };
  l.stop_script_by_id_and_wait = [runner](const std::string& id,
                                          std::chrono::milliseconds wait) -> Result<core::StopAndWait, std::string> {
    auto out = nr::stop_script_by_id_and_wait(*runner, id, wait);
    // The middle field has the opposite sense of was_running, hence the negation: a script that
    // was not running gives true there.
    return core::StopAndWait{out.script_id, !out.was_running, out.exited};
  };
  l.compute_user_pause = [runner]() -> Result<void, std::string> {
    nr::compute_user_pause(*runner);
    return {};
  };
  l.compute_state_get = [runner]() -> Result<json::Value, std::string> { return nr::compute_state_get(*runner); };
  l.compute_pause_reason = [runner] { return nr::compute_pause_reason(*runner); };
  l.update_draining = [runner] { return nr::update_draining(*runner); };
  return l;
}

// Several callbacks capture app by reference, so App must outlive the runner. They read their
// slots when called, not here, so a key or relay target that is filled in afterwards is still
// found.
std::shared_ptr<nr::NodeRunner> assemble_node_runner(App& app) {
  nr::NodeRunnerDeps d;
  d.local_data_dir = []() -> Result<fs::path, std::string> { return paths::local_data_dir(); };
  d.verification_key = [&app]() -> std::optional<std::array<std::uint8_t, 32>> {
    if (auto k = app.verification_key.get()) return *k;
    return std::nullopt;
  };
  d.emit = [&app](const std::string& event, json::Value payload) { return app.emit(event, std::move(payload)); };
  d.host_read_only_dirs = nr::default_host_read_only_dirs();
  d.channels = nr::launcher_channels();
  d.data_dir = []() -> Result<fs::path, std::string> { return paths::resolve_data_dir(); };
  d.gpu_preference = nr::gpu_preference_once;
  d.backend_line = nr::parse_sidecar_backend_line;
  d.store_relay_target = [&app]() -> std::shared_ptr<const store_holder::StoreRelayTarget> {
    return app.store_relay_target.get();
  };
  // The GPU runtime payload the sidecar runs with, when one is installed whole.
  d.cuda_payload = [](const fs::path& root) -> std::optional<fs::path> {
    // The root must pass the whole-payload check before a folder is looked up in it; failing
    // either step yields no payload.
    if (!cuda_payload::check_payload_root(root)) return std::nullopt;
    auto found = cuda_payload::find_cuda_payload(root);
    if (!found) return std::nullopt;
    return found->dir;
  };
  auto runner = nr::NodeRunner::create(std::move(d));
  app.node_runner.fill(runner);
  app.seams().remove_host_session_files = [runner](App&) { return nr::remove_host_session_files(*runner); };
  // Compute control starts and stops bundles through this launcher; set before
  // the boot, so no thread reads the idle one it replaces.
  if (auto c = app.compute.get()) c->deps.launcher = host_launcher_over(runner);
  app.seams().list_running_scripts_started = [runner](App&) -> Result<std::vector<RunningScript>, std::string> {
    std::vector<RunningScript> out;
    for (const auto& s : nr::list_running_scripts(*runner).running) out.push_back({s.script_id, s.started_at_ms});
    return out;
  };
  app.seams().sidecar_runtime_summary = [runner](App&) -> std::optional<device_profile::LlmRuntimeSummary> {
    auto s = nr::sidecar_summary(*runner);
    if (!s) return std::nullopt;
    return device_profile::LlmRuntimeSummary{s->backend, s->gpu_class, s->gpu_layers, s->gpu_offload};
  };
  return runner;
}

void bind_node_runner(Dispatcher& d) {
  auto granted = [](const CommandContext&, const Args&) {
    return answer_written(records::write_permission_status(nr::check_permissions()));
  };
  (void)d.bind("nodejs_check_permissions", granted);
  (void)d.bind("nodejs_request_permissions", granted);
  (void)d.bind("nodejs_start", [](const CommandContext&, const Args&) -> shell::Answer {
    // The folder is made even though the start is then refused, and a folder failure is reported
    // in place of the refusal.
    auto dir = ensure_local_data();
    if (!dir) return shell::answer_error_text(dir.error());
    log::error(kTarget, "Failed to start node. Reason: {}", nr::kStartNodejsRefusal);
    return shell::answer_error_text(std::string(nr::kStartNodejsRefusal));
  });
  (void)d.bind("nodejs_stop", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (auto r = runner_of(c)) (void)nr::stop_nodejs(*r);
    return shell::answer_null();
  });
  (void)d.bind("nodejs_write_script", [](const CommandContext&, const Args& a) -> shell::Answer {
    // Decoded before any disk work, so a rejected script leaves an earlier script.js as it was.
    auto bytes = decode_script(a.text("script"));
    if (!bytes) return shell::answer_error_text(bytes.error());
    return write_then_refuse_env(*bytes);
  });
  (void)d.bind("nodejs_file_script_write", [](const CommandContext&, const Args& a) -> shell::Answer {
    const json::Value* variant = a.value("variant");
    fs::path file = resource_dir() / "node_payloads" / file_of(variant && variant->is_string() ? variant->as_string() : "");
    std::ifstream in(file, std::ios::binary);
    if (!in) return shell::answer_error_text(std::string(std::strerror(errno)));
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return shell::answer_error_text(std::string(std::strerror(errno)));
    return write_then_refuse_env(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
  (void)d.bind("nodejs_write_script_by_id", [](const CommandContext&, const Args& a) -> shell::Answer {
    // The id becomes a file name, so separators, colons and `..` are refused before the script is
    // even decoded: `a/b` and `a..b` fail, `node-manager` passes.
    std::string id = a.text("scriptId");
    // A plain file name; a NUL would end the path early on Linux.
    if (id.empty() || id.find_first_of("/\\:") != std::string::npos || id.find("..") != std::string::npos ||
        id.find('\0') != std::string::npos)
      return shell::answer_error_text("invalid scriptId");
    auto bytes = decode_script(a.text("script"));
    if (!bytes) return shell::answer_error_text(bytes.error());
    fs::path dir = paths::local_data_dir() / "scripts";
    std::error_code ec;
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    if (ec) return shell::answer_error_text(ec.message());
    fs::path file = dir / (id + ".js");
    if (auto ok = write_bytes(file, *bytes); !ok) {
      log::error(kTarget, "Failed to write {}.js: {}", id, ok.error());
      return shell::answer_error_text(ok.error());
    }
    return shell::answer_json(json::Value::from_string(utf8::lossy(file.string())));
  });
  (void)d.bind("nodejs_start_script_by_id", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto r = runner_of(c);
    if (!r) return no_runner();
    nr::StartScriptByIdRequest q;
    q.script_id = a.text("scriptId");
    q.script_path = a.text("scriptPath");
    q.caps_json = a.opt_text("capsJson");
    q.caller = "dev-command";
    // Only a privileged request has the session filled in; otherwise session_json stays as
    // constructed. c.app can be dereferenced because runner_of found a runner through it.
    if (caps_privileged(q.caps_json)) {
      c.app->seams().device_snapshot_for_start(*c.app, q.script_id);
      q.session_json = c.app->seams().current_session_blob(*c.app);
    }
    auto out = nr::start_script_by_id(*r, q);
    if (!out) {
      log::error(kTarget, "Failed to start script by id. Reason: {}", out.error());
      return shell::answer_error_text(out.error());
    }
    return answer_written(records::write_script_state(records::ScriptState{
        out->already_running ? records::ScriptStartOutcome::AlreadyRunning : records::ScriptStartOutcome::Started,
        out->script_id}));
  });
  (void)d.bind("nodejs_stop_script_by_id", [](const CommandContext& c, const Args& a) -> shell::Answer {
    std::string id = a.text("scriptId");
    // Stays false both without a runner and when the script was not running, so either case
    // answers AlreadyStopped.
    bool was = false;
    if (auto r = runner_of(c)) was = nr::stop_script_by_id(*r, id).was_running;
    return answer_written(records::write_script_state(
        records::ScriptState{was ? records::ScriptStopOutcome::Stopped : records::ScriptStopOutcome::AlreadyStopped, id}));
  });
  (void)d.bind("nodejs_list_running_scripts", [](const CommandContext& c, const Args&) -> shell::Answer {
    records::RunningScripts list;
    if (auto r = runner_of(c)) list = nr::list_running_scripts(*r);
    return answer_written(records::write_running_scripts(list));
  });
}

}  // namespace quelvo::app::commands
