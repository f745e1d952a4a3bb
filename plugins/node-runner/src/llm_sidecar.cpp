// The inference sidecar: started once for the first llm bundle, handed its
// launch token, watched, replaced when found ended, killed with the hosts;
// and the inference relay between one bundle host and that sidecar.
#include <quelvo/base/fd_lines.h>
#include <quelvo/base/log.h>
#include <quelvo/base/threads.h>
#include <quelvo/base/utf8.h>
#include <quelvo/base/web_engine_env.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/platform/process/spawn.h>

#include <fmt/format.h>

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "internal.h"

namespace quelvo::node_runner {

namespace fs = std::filesystem;
namespace sh = sandbox_host;
namespace pp = platform::process;
namespace lb = llm_bridge;
using namespace std::chrono_literals;

namespace {

// The name is looked up beside the running program when the override variable does not point at an
// existing entry. The SIDECAR_ texts are the markers that lines of the sidecar's standard output
// are matched against before it counts as started.
constexpr std::string_view kExeName = "quelvo-llm-sidecar";
constexpr std::size_t kPumpLineCap = 65536;
constexpr std::string_view kListening = "SIDECAR_LISTENING ";
constexpr std::string_view kBackend = "SIDECAR_BACKEND";
constexpr std::string_view kBindFailed = "SIDECAR_BIND_FAILED";

// An earlier or equal reading gives 0, because a negative difference cast to an unsigned type
// would turn into a huge age and slip past the early-exit window.
std::uint64_t ms_since(const Clock& clock, Clock::MonoTime from) {
  auto now = clock.monotonic();
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The newline has to go first, since a carriage return can be recognised only once it is last:
// "ok\r\n" becomes "ok". At most one of each is removed, so blank space inside or before the text
// survives into the log.
std::string without_line_end(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// readlink writes no terminating zero, so the path is built from the returned length. The result
// is only a candidate path; the caller still checks that something is there.
std::optional<fs::path> beside_self(std::string_view name) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / name;
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
// gone; such a program is then found out at spawn.
bool entry_exists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Polls the end every 10 ms for at most 500 ms.
std::optional<sh::ExitStatus> wait_briefly(pp::Process& process) {
  // 51 polls with 50 sleeps of 10 ms between them: the first poll is immediate, and the last one
  // is not followed by a sleep that nobody would use.
  for (int i = 0; i <= 50; ++i) {
    auto w = sh::try_wait_host(process);
    if (!w.running) return w.status;
    if (i < 50) std::this_thread::sleep_for(10ms);
  }
  // No status means the process is still running, which can happen when it closed its output
  // without ending.
  return std::nullopt;
}

// The standard-output stream: its descriptor and the reader over it, which
// keeps what the announcement read past.
struct OutStream {
  // The descriptor must stay declared before the reader: members are initialised in this order,
  // and the reader is built from the descriptor's number. Destruction runs the other way, so the
  // reader is gone before the descriptor closes.
  pp::UniqueFd fd;
  fdio::LineReader reader;
  explicit OutStream(pp::UniqueFd f) : fd(std::move(f)), reader(fd.get(), fdio::LastLine::keep, kPumpLineCap) {}
};

// Runs on its own detached thread until the stream ends or a read fails. Without a reader the pipe
// would fill up, and the sidecar would block in its next write to standard error.
void stderr_pump(pp::UniqueFd fd) {
  fdio::LineReader reader(fd.get(), fdio::LastLine::keep, kPumpLineCap);
  std::string line;
  for (;;) {
    auto got = reader.read_line(line);
    // errno belongs to the read just made, so it is looked at before any other call can change it.
    // EMSGSIZE marks a line over the cap, which is logged cut short while the loop goes on; other
    // failures end the pump.
    const bool over = got == fdio::ReadStatus::failed && errno == EMSGSIZE;
    if (got == fdio::ReadStatus::end || (got == fdio::ReadStatus::failed && !over)) break;
    std::string text = over ? cut_line(line) : without_line_end(std::move(line));
    // A plain, case-sensitive search picks the level: "0 errors found" is logged as a warning
    // because it contains "error", while "Error" with a capital stays at info.
    if (text.find("SIDECAR_WARN") != std::string::npos || text.find("error") != std::string::npos ||
        text.find("failed") != std::string::npos)
      log::warn(kSidecarTarget, "llm-sidecar: {}", text);
    else
      log::info(kSidecarTarget, "llm-sidecar: {}", text);
  }
}

// Takes over the stream after the announcement and doubles as the exit watch: the end of standard
// output is what prompts the check for an early death. The weak pointer keeps this thread from
// holding the runner alive; if the runner is gone by then, nothing is reported.
void stdout_pump(std::weak_ptr<NodeRunner> weak, std::unique_ptr<OutStream> out, std::uint32_t pid,
                 Clock::MonoTime launched_at) {
  std::string line;
  for (;;) {
    auto got = out->reader.read_line(line);
    const bool over = got == fdio::ReadStatus::failed && errno == EMSGSIZE;
    if (got == fdio::ReadStatus::end || (got == fdio::ReadStatus::failed && !over)) break;
    log::info(kSidecarTarget, "llm-sidecar: {}",
              over ? cut_line(line) : without_line_end(std::move(line)));
  }
  // The stream is closed before the exit check, which may wait for the sidecar lock and then up to
  // 500 ms for the status.
  out.reset();
  if (auto r = weak.lock()) {
    on_llm_sidecar_exit(*r, pid, launched_at);
    if (r->deps.exit_checked) r->deps.exit_checked(HostComponent::llm_sidecar);
  }
}

}  // namespace

// ---------------------------------------------------------------- the program and its token

std::optional<fs::path> llm_sidecar_exe() {
  // The variable wins only if its path exists; otherwise the search falls through to the program's
  // own folder, so a stale setting does not by itself disable inference.
  if (const char* set = std::getenv(std::string(kSidecarExeVariable).c_str()); set && entry_exists(set))
    return fs::path(set);
  if (auto beside = beside_self(kExeName); beside && entry_exists(*beside)) return beside;
  return std::nullopt;
}

// getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
// continues from `got` until all 32 are filled. On any other failure there is no token at all,
// never one made from a partly filled buffer.
std::optional<std::string> mint_launch_token() {
  std::uint8_t bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log::error(kSidecarTarget,
                 "inference sidecar: could not read 32 bytes from the platform CSPRNG; no launch token can be minted "
                 "and llm will be refused");
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return pubkey_hex(bytes);
}

// ---------------------------------------------------------------- the announcement

Announcement llm_sidecar_await_listening(fdio::LineReader& reader, std::chrono::steady_clock::time_point deadline) {
  Announcement out;
  std::string line;
  // The count bounds a sidecar that chatters without announcing, and the one deadline is shared by
  // all reads instead of starting again with each line. Running out of lines is reported as an
  // error, like a failed read.
  for (std::size_t i = 0; i < kAnnounceMaxLines; ++i) {
    auto got = reader.read_line(line, deadline);
    // A line over the cap is no announcement; it counts, and reading goes on.
    if (got == fdio::ReadStatus::failed && errno == EMSGSIZE) continue;
    if (got == fdio::ReadStatus::failed) {
      out.outcome = Announcement::Outcome::error;
      return out;
    }
    // The end of the stream is kept apart from an error, because the caller then expects the
    // process to have ended and looks for its exit status.
    if (got == fdio::ReadStatus::end) {
      out.outcome = Announcement::Outcome::end;
      return out;
    }
    std::string_view t = trim_ascii(line);
    // The marker ends in a space, but the line was trimmed first. A bare "SIDECAR_LISTENING" is
    // therefore one character too short to match, so an announced address is never empty;
    // "SIDECAR_LISTENING host:port" yields "host:port".
    if (t.size() >= kListening.size() && t.starts_with(kListening)) {
      out.address = std::string(t.substr(kListening.size()));
      out.outcome = Announcement::Outcome::listening;
      return out;
    }
    // The backend line is remembered and reading goes on, so it has to come before the listening
    // line to be passed on. If several arrive, the last one wins.
    if (t.starts_with(kBackend)) {
      out.backend_line = std::string(t);
      log::info(kSidecarTarget, "{}", t);
    } else if (t.size() >= kBindFailed.size() + 1 && t.starts_with(kBindFailed)) {
      // A bind failure is logged without deciding the outcome; what follows on the stream, its end
      // or the deadline, settles that. The size test leaves out the bare marker with no detail
      // after it.
      log::info(kSidecarTarget, "{}", t);
    }
  }
  out.outcome = Announcement::Outcome::error;
  return out;
}

// ---------------------------------------------------------------- the environment

std::vector<std::string> sidecar_environment(const std::vector<std::string>& base, const std::optional<fs::path>& payload,
                                             const std::vector<std::pair<std::string, std::string>>& hints) {
  // Works on a copy, so the base list stays untouched. Entries have the form NAME=value.
  std::vector<std::string> env = base;
  auto find = [&env](std::string_view name) {
    return std::find_if(env.begin(), env.end(), [name](const std::string& e) {
      // The size test comes first so that e[name.size()] is a real character, and the test for '='
      // keeps a longer name that merely starts with this one from matching.
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
  };
  auto set = [&](const std::string& name, const std::string& value) {
    // The entry is looked up afresh on each call, because push_back may move the vector's storage
    // and leave older iterators dangling.
    auto it = find(name);
    if (it != env.end())
      *it = name + "=" + value;
    else
      env.push_back(name + "=" + value);
  };
  if (payload) {
    const std::string folder = payload->string();
    // A folder holding the separator cannot be one entry of the list.
    if (folder.find(':') == std::string::npos) {
      // sizeof counts the literal's terminating zero: 15 letters plus 1 is 16, exactly the length
      // of "LD_LIBRARY_PATH=". The payload goes in front, so "/usr/lib" with payload "/opt/p"
      // becomes "/opt/p:/usr/lib". An empty old value is left out, since an empty entry in this
      // list means the current directory.
      auto it = find("LD_LIBRARY_PATH");
      std::string now = it != env.end() ? it->substr(sizeof "LD_LIBRARY_PATH") : std::string();
      set("LD_LIBRARY_PATH", now.empty() ? folder : folder + ":" + now);
    }
    set("QUELVO_EXTRA_BACKENDS", folder);
  }
  // Hints fill gaps only: a variable already in the environment keeps its value, and of two hints
  // with the same name the first one stays.
  for (const auto& [name, value] : hints)
    if (find(name) == env.end()) env.push_back(name + "=" + value);
  return env;
}

// ---------------------------------------------------------------- supervision

bool on_llm_sidecar_end(NodeRunner& r, pp::Process& process, Clock::MonoTime launched_at) {
  // Called from llm_sidecar_supervise, which already holds the sidecar lock, so this must not take
  // it. True means the process ended and its end has been logged or reported; false leaves both
  // the message and the killing to the caller.
  auto status = wait_briefly(process);
  if (!status) return false;
  auto failure = host_failure_from_exit(HostComponent::llm_sidecar, *status);
  if (!failure)
    log::warn(kSidecarTarget, "the inference sidecar ended ({}) before announcing a port; this node runs without inference",
              sh::fmt_exit_status(*status));
  else
    report_host_failure(r, *failure, "inference sidecar", ms_since(r.clock(), launched_at));
  return true;
}

void on_llm_sidecar_exit(NodeRunner& r, std::uint32_t pid, Clock::MonoTime launched_at) {
  std::optional<sh::ExitStatus> status;
  {
    std::lock_guard lock(r.sidecar->lock);
    auto& p = r.sidecar->process;
    // Gone from the slot: the launcher stopped it, or already replaced it.
    if (!p || p->pid != pid) return;
    status = wait_briefly(p->process);
  }
  if (!status) return;
  const auto elapsed = ms_since(r.clock(), launched_at);
  log::warn(kSidecarTarget, "inference sidecar exited ({}); the next inference call starts a new one",
            sh::fmt_exit_status(*status));
  if (auto failure = host_failure_if_early(HostComponent::llm_sidecar, *status, elapsed, false))
    report_host_failure(r, *failure, "inference sidecar", elapsed);
}

std::optional<SidecarEndpoint> llm_sidecar_supervise(NodeRunner& r) {
  // Held through the whole start, including the wait for the announcement, so callers arriving at
  // the same time queue here and then find the slot filled instead of starting a second sidecar.
  std::unique_lock lock(r.sidecar->lock);
  auto& slot = r.sidecar->process;
  if (slot) {
    // A live sidecar is answered with copies of its address and token, so the caller holds nothing
    // that a later replacement could pull away.
    if (sh::try_wait_host(slot->process).running) return SidecarEndpoint{slot->endpoint, slot->token};
    log::warn(kSidecarTarget, "inference sidecar exited; starting a new one");
    slot.reset();
  }
  // The program, data folder and token are settled before any pipe or process exists, so these
  // early returns have nothing to undo.
  auto exe = llm_sidecar_exe();
  if (!exe) return std::nullopt;
  auto data = r.deps.data_dir();
  if (!data) return std::nullopt;
  const fs::path models = *data / "models";
  auto token = mint_launch_token();
  if (!token) return std::nullopt;

  // The GPU runtime payload, when one is installed.
  std::optional<fs::path> payload;
  if (auto again = r.deps.data_dir()) {
    fs::path root = *again / "cuda-payload";
    std::error_code ec;
    if (fs::is_directory(root, ec)) payload = r.deps.cuda_payload(root);
  }
  // The window's shader-cache settings are its web engine's: the sidecar's
  // Vulkan driver keeps its pipeline cache as the person has it.
  auto base = pp::current_environment();
  std::erase_if(base, [](const std::string& e) { return web_engine::set_for_the_web_engine(e.substr(0, e.find('='))); });
  auto env = sidecar_environment(base, payload, r.deps.gpu_preference(*exe));
  if (payload && payload->string().find(':') == std::string::npos)
    log::info(kSidecarTarget, "CUDA runtime available to the sidecar: {}", payload->string());

  auto in = pp::make_pipe();
  auto out = pp::make_pipe();
  auto err = pp::make_pipe();
  if (!in || !out || !err) {
    // Takes the first pipe that failed, in the order they were made; the ones that did open close
    // themselves on return.
    const auto& e = !in ? in.error() : !out ? out.error() : err.error();
    log::warn(kSidecarTarget, "could not start the inference sidecar: {}", e.message());
    return std::nullopt;
  }
  pp::SpawnRequest req;
  req.exe = exe->string();
  req.argv = {exe->string(), "--models-dir", models.string()};
  req.env = std::move(env);
  // Exactly these three: a relay end or another child's standard input held
  // here would never see its end.
  req.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, err->write.get()}};
  // Taken before the spawn, so the age used for the early window includes the time the start
  // itself took.
  const auto launched_at = r.clock().monotonic();
  auto spawned = pp::spawn(req);
  // The parent drops its copies of the child's ends whether or not the spawn worked. A write end
  // kept here would hold the output streams open after the sidecar's death, and the pumps would
  // never see their end.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!spawned) {
    log::warn(kSidecarTarget, "could not start the inference sidecar: {}", spawned.error().message());
    return std::nullopt;
  }
  pp::Process process = std::move(*spawned);

  // The token travels over standard input, not in the arguments, which other processes can read in
  // /proc. The newline ends it, and the pipe stays open afterwards.
  if (!fdio::write_all(in->write.get(), *token) || !fdio::write_all(in->write.get(), "\n")) {
    if (!on_llm_sidecar_end(r, process, launched_at))
      log::warn(kSidecarTarget, "could not hand the inference sidecar its launch token; killing it");
    (void)sh::terminate_process(process);
    return std::nullopt;
  }

  // Without a thread the sidecar runs on without its standard error read.
  (void)threads::start_detached("llm-sidecar-err", [fd = std::make_shared<pp::UniqueFd>(std::move(err->read))] {
    stderr_pump(std::move(*fd));
  });

  auto stream = std::make_unique<OutStream>(std::move(out->read));
  auto deadline = std::chrono::steady_clock::now() + r.deps.sidecar_announce_timeout;
  Announcement a = llm_sidecar_await_listening(stream->reader, deadline);
  if (a.outcome != Announcement::Outcome::listening) {
    // After the end of the stream the exit status is tried first, so a crash is reported as such.
    // If the process is still alive, or the reading failed in another way, the generic message
    // below applies.
    if (a.outcome == Announcement::Outcome::end && on_llm_sidecar_end(r, process, launched_at)) {
      (void)sh::terminate_process(process);
      return std::nullopt;
    }
    log::warn(kSidecarTarget, "the inference sidecar never announced a port; killing it");
    (void)sh::terminate_process(process);
    return std::nullopt;
  }
  if (a.backend_line && r.deps.backend_line) r.deps.backend_line(*a.backend_line);
  // Read now because `process` is moved into the slot further down; the pump needs the number to
  // recognise its own sidecar later.
  const auto pid = static_cast<std::uint32_t>(process.pid());

  std::weak_ptr<NodeRunner> weak = r.weak_from_this();
  // The whole stream object moves to the pump, not just the descriptor, so lines the reader has
  // already buffered are still logged.
  auto held = std::make_shared<std::unique_ptr<OutStream>>(std::move(stream));
  if (!threads::start_detached("llm-sidecar-log", [weak, held, pid, launched_at] {
        stdout_pump(weak, std::move(*held), pid, launched_at);
      }))
    return std::nullopt;  // closing its standard input ends it
  log::info(kSidecarTarget, "inference sidecar listening on {}", a.address);
  // The pump is already running, but if the sidecar dies at once its exit check waits for the lock
  // held here, and so finds this record with the matching pid. The kept write end is the sidecar's
  // standard input.
  slot = SidecarProcess{std::move(process), a.address, *token, std::move(in->write), pid};
  SidecarEndpoint answer{a.address, *token};
  // Released before the event goes out, so a listener that asks for the sidecar does not wait on
  // this very call. The answer was copied while the lock was still held.
  lock.unlock();
  (void)r.deps.emit("llm_sidecar_started", json::Value());
  return answer;
}

void kill_llm_sidecar(NodeRunner& r) {
  std::lock_guard lock(r.sidecar->lock);
  auto& p = r.sidecar->process;
  if (!p) return;
  (void)sh::terminate_process(p->process);
  // Dropping the record closes its standard input and reaps it.
  p.reset();
}

// Never starts a sidecar: without a running one there is no client. The lock covers building the
// client, not its use, so a slow call does not hold up supervision.
std::optional<lb::LlmBridge> llm_sidecar_bridge(NodeRunner& r) {
  std::lock_guard lock(r.sidecar->lock);
  auto& p = r.sidecar->process;
  if (!p || !sh::try_wait_host(p->process).running) return std::nullopt;
  auto address = lb::check_sidecar_addr(p->endpoint);
  if (!address || !lb::launch_token_well_formed(p->token)) return std::nullopt;
  return lb::llm_bridge_new(*address, p->token);
}

SidecarSummary read_sidecar_summary(const json::Value& v) {
  SidecarSummary s;
  if (!v.is_object()) return s;
  auto member = [&v](std::string_view key) { return v.find(key); };
  if (const json::Value* b = member("backend"); b && b->is_string()) {
    std::string t(trim_ascii(b->as_string()));
    if (!t.empty()) s.backend = std::move(t);
  }
  // An explicit "gpu_offload" flag wins. Without it, "llama": false means no offload, while
  // "llama": true proves nothing and leaves the field as it was.
  const json::Value* offload = member("gpu_offload");
  const json::Value* llama = member("llama");
  if (offload && offload->is_bool())
    s.gpu_offload = offload->as_bool();
  else if (llama && llama->is_bool() && !llama->as_bool())
    s.gpu_offload = false;
  const json::Value* layers = member("gpu_layers");
  std::optional<std::uint64_t> n = layers && layers->is_number() ? layers->as_number().as_u64() : std::nullopt;
  // A count of 4294967296 or more does not fit the 32-bit field and is treated as absent. An
  // absent count becomes 0 only when offload is known to be false, not when it is unknown.
  if (n && *n < (1ULL << 32))
    s.gpu_layers = static_cast<std::uint32_t>(*n);
  else if (s.gpu_offload == false)
    s.gpu_layers = 0;
  if (const json::Value* devices = member("devices"); devices && devices->is_array()) {
    auto has = [devices](std::string_view type) {
      for (const auto& d : devices->items()) {
        const json::Value* t = d.is_object() ? d.find("type") : nullptr;
        if (t && t->is_string() && t->as_string() == type) return true;
      }
      return false;
    };
    // A discrete GPU outranks an integrated one when both are listed. A list with neither, even an
    // empty one, gives "none", whereas a missing list leaves the class unset.
    s.gpu_class = has("gpu") ? "discrete" : has("igpu") ? "integrated" : "none";
  }
  return s;
}

std::optional<SidecarSummary> sidecar_summary(NodeRunner& r) {
  auto client = llm_sidecar_bridge(r);
  if (!client) return std::nullopt;
  auto frame = lb::llm_bridge_call(*client, lb::Op(lb::op::Status{}), {});
  if (!frame) return std::nullopt;
  auto* result = std::get_if<lb::ResultFrame>(&*frame);
  if (!result) return std::nullopt;
  SidecarSummary s = read_sidecar_summary(result->value);
  // An answer that yielded no field at all counts as no summary, so the caller need not tell the
  // two apart.
  if (s == SidecarSummary{}) return std::nullopt;
  return s;
}

// ---------------------------------------------------------------- the inference relay

LlmGrant llm_grant_from_caps(const json::Value& block) {
  LlmGrant g;
  if (!block.is_object()) return g;
  // Only a literal true grants; a missing key, a string or a number reads as false.
  auto flag = [&block](std::string_view key) {
    const json::Value* v = block.find(key);
    return v && v->is_bool() && v->as_bool();
  };
  g.generate = flag("generate");
  g.embed = flag("embed");
  g.load_models = flag("load_models");
  // Rerank has three states: true, false, and not stated. The last must survive, because
  // llm_op_granted then decides from the model list.
  if (const json::Value* v = block.find("rerank"); v && v->is_bool()) g.rerank = v->as_bool();
  if (const json::Value* list = block.find("allowed_models"); list && list->is_array())
    for (const auto& m : list->items())
      if (m.is_string()) g.allowed_models.push_back(m.as_string());
  return g;
}

bool llm_op_granted(const LlmGrant& g, const lb::Op& op) {
  auto listed = [&g](std::string_view id) {
    return std::find(g.allowed_models.begin(), g.allowed_models.end(), id) != g.allowed_models.end();
  };
  // An empty id names no model and passes the list; otherwise the list must hold "*" or that exact
  // id.
  auto admitted = [&](const std::string& id) { return id.empty() || listed("*") || listed(id); };
  return std::visit(
      [&](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, lb::GenerateRequest>) return g.generate && admitted(o.model_id);
        else if constexpr (std::is_same_v<T, lb::op::Load>) return g.load_models && admitted(o.model_id);
        else if constexpr (std::is_same_v<T, lb::op::Unload>) return g.load_models;
        else if constexpr (std::is_same_v<T, lb::EmbedRequest>) return g.embed;
        else if constexpr (std::is_same_v<T, lb::RerankRequest>)
          return g.rerank == true || (g.rerank != false && listed("reranker"));
        else if constexpr (std::is_same_v<T, lb::op::Status>) return true;
        else return false;  // cancel: the host never sends one; the supervisor alone cancels
      },
      op);
}

// One JSON object per line in the shape of an error frame, so the host reads refusals and real
// answers with the same line reader.
std::string relay_error_line(std::string_view error) {
  return json::write_sorted(json::Value::object()
                                .set("error", json::Value::from_string(std::string(error)))
                                .set("type", json::Value::from_string("error"))) +
         "\n";
}

std::string relay_frame_line(const lb::Frame& frame) { return json::write_sorted(lb::frame_to_json(frame)) + "\n"; }

void llm_relay_run(int request_fd, int answer_fd, const SidecarClientSource& client_source, const LlmGrant& grant,
                   std::string_view script_id) {
  fdio::LineReader reader(request_fd, fdio::LastLine::drop, kRelayMaxLine);
  std::string line;
  for (;;) {
    auto got = reader.read_line(line);
    const bool over = got == fdio::ReadStatus::failed && errno == EMSGSIZE;
    if (got == fdio::ReadStatus::end || (got == fdio::ReadStatus::failed && !over)) return;
    if (over) {
      log::warn(kImpTarget, "{}: an inference request line is longer than {} bytes; its relay ends", script_id,
                kRelayMaxLine);
      return;
    }
    std::string_view trimmed = trim_ascii(line);
    if (trimmed.empty()) continue;
    auto parsed = json::parse(trimmed);
    if (!parsed) return;
    const json::Value* op_value = parsed->is_object() ? parsed->find("op") : nullptr;
    auto op = lb::op_from_json(op_value ? *op_value : json::Value());
    if (!op) {
      (void)fdio::write_all(answer_fd, relay_error_line(kRelayUnparsable));
      continue;
    }
    if (!llm_op_granted(grant, *op)) {
      (void)fdio::write_all(answer_fd, relay_error_line(kRelayNotGranted));
      continue;
    }
    // The sidecar of now: one that died since the last call is replaced.
    auto client = client_source();
    if (!client) {
      if (!fdio::write_all(answer_fd, relay_error_line(client.error()))) return;
      continue;
    }
    std::vector<std::string> deltas;
    auto answer = lb::llm_bridge_call(*client, *op, [&deltas](std::string_view t) { deltas.emplace_back(t); });
    std::string out;
    for (auto& d : deltas) out += relay_frame_line(lb::Frame(lb::DeltaFrame{std::move(d)}));
    out += answer ? relay_frame_line(*answer) : relay_error_line(answer.error().text());
    if (!fdio::write_all(answer_fd, out)) return;
  }
}

std::optional<RelayEnds> open_llm_relay(SidecarClientSource client_source, const LlmGrant& grant,
                                        std::string script_id) {
  auto request = pp::make_pipe();
  if (!request) return std::nullopt;
  auto answer = pp::make_pipe();
  if (!answer) return std::nullopt;
  // Every end is close-on-exec; the fence passes the host's two by number.
  auto request_read = std::make_shared<pp::UniqueFd>(std::move(request->read));
  auto answer_write = std::make_shared<pp::UniqueFd>(std::move(answer->write));
  if (!threads::start_detached("llm-relay", [request_read, answer_write, client_source = std::move(client_source), grant,
                                             id = std::move(script_id)] {
        llm_relay_run(request_read->get(), answer_write->get(), client_source, grant, id);
        request_read->reset();
        answer_write->reset();
      }))
    return std::nullopt;
  return RelayEnds{std::move(answer->read), std::move(request->write)};
}

std::optional<RelayEnds> open_llm_relay(const SidecarEndpoint& sidecar, const LlmGrant& grant, std::string script_id) {
  auto address = lb::check_sidecar_addr(sidecar.endpoint);
  if (!address || !lb::launch_token_well_formed(sidecar.token)) return std::nullopt;
  lb::LlmBridge client = lb::llm_bridge_new(*address, sidecar.token);
  return open_llm_relay([client]() -> Result<lb::LlmBridge, std::string> { return client; }, grant,
                        std::move(script_id));
}

Result<void, std::string> attach_llm_relay(NodeRunner& r, const std::string& script_id, std::vector<std::string>& args,
                                           std::vector<int>& inherit, const SidecarEndpoint& sidecar,
                                           const json::Value& llm_block) {
  std::optional<RelayEnds> ends;
  if (lb::check_sidecar_addr(sidecar.endpoint) && lb::launch_token_well_formed(sidecar.token)) {
    // Each call asks for the sidecar as a start does: a dead one is replaced,
    // and the call goes to the new one's address with its token.
    std::weak_ptr<NodeRunner> weak = r.weak_from_this();
    ends = open_llm_relay(
        [weak]() -> Result<lb::LlmBridge, std::string> {
          auto runner = weak.lock();
          if (!runner) return fail(std::string("inference sidecar unavailable: the launcher has ended"));
          auto now = runner->deps.channels.llm_sidecar_supervise(*runner);
          if (!now) return fail(std::string("inference sidecar unavailable: none could be started"));
          auto address = lb::check_sidecar_addr(now->endpoint);
          if (!address || !lb::launch_token_well_formed(now->token))
            return fail(std::string("inference sidecar unavailable: none could be started"));
          return lb::llm_bridge_new(*address, now->token);
        },
        llm_grant_from_caps(llm_block), script_id);
  }
  if (!ends) {
    log::warn(kImpTarget, "{} grants llm but the inference channel could not be opened; its llm calls will be refused",
              script_id);
    return fail(std::string("the inference channel could not be opened"));
  }
  const int read_end = ends->answer_read.release();
  const int write_end = ends->request_write.release();
  args.push_back("--llm-channel");
  args.push_back(fmt::format("{},{}", read_end, write_end));
  inherit.push_back(read_end);
  inherit.push_back(write_end);
  return {};
}

}  // namespace quelvo::node_runner
