// The host registry, the bundle start, the launch and the reaper, stop and
// listing.
#include <quelvo/base/beneath.h>
#include <quelvo/base/log.h>
#include <quelvo/base/threads.h>
#include <quelvo/base/utf8.h>
#include <quelvo/bundle_spec/bundle_loader.h>
#include <quelvo/bundle_spec/control_frame.h>
#include <quelvo/bundle_spec/layout.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/platform/process/fd.h>
#include <quelvo/signed_payload/replay_log.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal.h"

namespace quelvo::node_runner {

namespace fs = std::filesystem;
namespace sh = sandbox_host;
namespace pp = platform::process;
using namespace std::chrono_literals;

namespace {

// Size in bytes (4 MiB) above which the state-channel log is moved aside. It is tested only when a
// bundle is started, so the log of a running host may grow well past it.
constexpr std::uint64_t kStateLogCap = 4194304;
constexpr std::string_view kExeName = "quelvo-bundle-host";
constexpr std::string_view kExeVariable = "QUELVO_BUNDLE_HOST_EXE";

// Clamped at zero because the result is unsigned: a negative difference would turn into a huge
// number. The cast drops fractions, so a wait of 0.9 ms gives 0, which the start gate reads as no
// wait.
std::uint64_t ms_between(Clock::MonoTime from, Clock::MonoTime to) {
  if (to <= from) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<std::uint64_t>(ms);
}

// True once stat succeeds, which follows links and also succeeds for a folder. It says nothing
// about whether the file can be read or executed.
bool metadata_readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// The script id as exactly one path component.
Result<void, std::string> check_script_id(const std::string& id) {
  // The id is joined onto the "bundle-host" folder, so a separator or ".." would lead out of it,
  // and an empty id would name that folder itself. Dots inside a name are fine: "a..b" passes,
  // ".." does not.
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string::npos ||
      id.find('\0') != std::string::npos)
    return fail(fmt::format("script id {} is not a single folder name", json::quote(id)));
  return {};
}

// One mutex per id, made on first use and kept in the map. start_locks_mu covers only the lookup,
// so a slow start of one id does not hold up another. The shared pointer lets the caller lock the
// mutex after the map lock is gone.
std::shared_ptr<std::mutex> start_lock_of(NodeRunner& r, const std::string& id) {
  std::lock_guard lock(r.start_locks_mu);
  auto& slot = r.start_locks[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Takes a start out of the starting set whatever way it ends.
struct StartingMark {
  // In start_script_by_id this object is declared after the guard of the per-id start lock and so
  // is destroyed before it. The entry therefore goes while that lock is still held, and a
  // following start of the same id cannot lose its own mark.
  NodeRunner& r;
  std::string id;
  bool armed = true;
  ~StartingMark() {
    if (!armed) return;
    std::lock_guard lock(r.registry_mu);
    r.starting.erase(id);
  }
};

// Only an object holding a literal true under "enabled" grants the capability. A missing block, a
// block that is not an object, or values such as 1 or "true" all count as not granted.
bool grants(const json::Value& caps, std::string_view block) {
  const json::Value* b = caps.find(block);
  if (!b || !b->is_object()) return false;
  const json::Value* enabled = b->find("enabled");
  return enabled && enabled->is_bool() && enabled->as_bool();
}


}  // namespace

// Catches the paths on which the watch did not stop the render host, such as a failed launch. The
// watch moves the pointer out before it stops the host, which leaves it null here, so the stop is
// not repeated.
HostWatchContext::~HostWatchContext() {
  if (render_host && render_host->stop_render_host) render_host->stop_render_host();
}

ChannelSeams no_channels() {
  ChannelSeams c;
  c.attach_render_host = [](NodeRunner&, const std::string&, std::vector<std::string>&,
                            std::vector<int>&) -> Result<std::shared_ptr<RenderHostAttachment>, std::string> {
    return fail(std::string("no channel"));
  };
  c.llm_sidecar_supervise = [](NodeRunner&) { return std::optional<SidecarEndpoint>(); };
  auto none = [](NodeRunner&, const std::string&, std::vector<std::string>&,
                 std::vector<int>&) -> Result<void, std::string> { return fail(std::string("no channel")); };
  c.attach_llm_relay = [](NodeRunner&, const std::string&, std::vector<std::string>&, std::vector<int>&,
                          const SidecarEndpoint&, const json::Value&) -> Result<void, std::string> {
    return fail(std::string("no channel"));
  };
  c.attach_store_relay = none;
  c.kill_llm_sidecar = [](NodeRunner&) {};
  c.llm_sidecar_bridge = [](NodeRunner&) { return std::function<void(const json::Value&)>(); };
  return c;
}

// Starts from the inert set and replaces its entries with the real channels. A new seam added to
// no_channels stays inert here until it is given its own line.
ChannelSeams launcher_channels() {
  ChannelSeams c = no_channels();
  c.attach_render_host = attach_render_host;
  c.llm_sidecar_supervise = llm_sidecar_supervise;
  c.attach_llm_relay = attach_llm_relay;
  c.attach_store_relay = attach_store_relay;
  c.kill_llm_sidecar = kill_llm_sidecar;
  c.llm_sidecar_bridge = [](NodeRunner& r) -> std::function<void(const json::Value&)> {
    // The client is looked up once, when the bridge is asked for, and then lives in the returned
    // function. Without a client the function is empty; a value that does not parse as an
    // operation is dropped silently.
    auto client = llm_sidecar_bridge(r);
    if (!client) return {};
    return [client = std::move(*client)](const json::Value& value) {
      // The answer is not waited for beyond its terminal frame, and not read.
      if (auto op = llm_bridge::op_from_json(value)) (void)llm_bridge::llm_bridge_call(client, *op, {});
    };
  };
  return c;
}

// Fills in every callback that the other methods call without a test. The fallbacks let the object
// exist but not start bundles: no verification key and a failing local_data_dir both end a start
// with an error. before_register is left alone and is tested where it is used.
NodeRunner::NodeRunner(NodeRunnerDeps d) : deps(std::move(d)), sidecar(std::make_shared<SidecarSlot>()) {
  if (!deps.clock) deps.clock = &system_clock();
  if (!deps.local_data_dir)
    deps.local_data_dir = []() -> Result<fs::path, std::string> { return fail(std::string("not set up")); };
  if (!deps.verification_key) deps.verification_key = [] { return std::optional<std::array<std::uint8_t, 32>>(); };
  if (!deps.emit) deps.emit = [](const std::string&, json::Value) -> Result<void, std::string> { return {}; };
  if (!deps.data_dir)
    deps.data_dir = []() -> Result<fs::path, std::string> { return fail(std::string("not set up")); };
  if (!deps.cuda_payload) deps.cuda_payload = [](const fs::path&) { return std::optional<fs::path>(); };
  if (!deps.store_relay_target)
    deps.store_relay_target = [] { return std::shared_ptr<const store_holder::StoreRelayTarget>(); };
  if (!deps.gpu_preference) deps.gpu_preference = [](const fs::path&) { return EnvHints(); };
  if (!deps.sample_machine_state) deps.sample_machine_state = [] { return sample_machine_state(); };
  ChannelSeams defaults = no_channels();
  auto& c = deps.channels;
  if (!c.attach_render_host) c.attach_render_host = defaults.attach_render_host;
  if (!c.llm_sidecar_supervise) c.llm_sidecar_supervise = defaults.llm_sidecar_supervise;
  if (!c.attach_llm_relay) c.attach_llm_relay = defaults.attach_llm_relay;
  if (!c.attach_store_relay) c.attach_store_relay = defaults.attach_store_relay;
  if (!c.kill_llm_sidecar) c.kill_llm_sidecar = defaults.kill_llm_sidecar;
  if (!c.llm_sidecar_bridge) c.llm_sidecar_bridge = defaults.llm_sidecar_bridge;
}

// The object has to be owned by a shared_ptr: launch_confined_host calls shared_from_this, which
// throws when no shared_ptr owns it.
std::shared_ptr<NodeRunner> NodeRunner::create(NodeRunnerDeps deps) {
  return std::shared_ptr<NodeRunner>(new NodeRunner(std::move(deps)));
}

// A clock set before 1970 gives a negative value, which is stored as 0 rather than wrapping to an
// enormous unsigned time.
std::uint64_t now_unix_ms(const Clock& clock) {
  auto ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Two lowercase digits per byte with the leading zero kept, so 0x0a becomes "0a" and a 32-byte key
// gives 64 characters.
std::string pubkey_hex(std::span<const std::uint8_t> key) {
  std::string out;
  out.reserve(key.size() * 2);
  for (auto b : key) out += fmt::format("{:02x}", b);
  return out;
}

// Negative entries are skipped. The list is not cleared, so call this once per list: a second call
// could close descriptors whose numbers have been reused since.
void close_inherited_handles(const std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Walks up from the script and returns the parent of the nearest content folder, by path text
// alone without touching the disk. With a folder named "content", /b/x/content/src/main.js gives
// /b/x. A relative "content/main.js" gives nothing, because no folder is named above it.
std::optional<fs::path> bundle_script_root(const fs::path& script_path) {
  for (fs::path p = script_path; !p.empty(); p = p.parent_path()) {
    if (p.filename() == bundle_spec::kContentDir) {
      if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
      return p.parent_path();
    }
    // The parent of a root path is the root itself, so without this test the loop would not end
    // for an absolute path with no content folder in it.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> bundle_host_exe() {
  // The variable wins over the file beside the application. If it is set but its path cannot be
  // found, the search goes on instead of failing.
  if (const char* set = std::getenv(std::string(kExeVariable).c_str()); set && metadata_readable(set))
    return fs::path(set);
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    // readlink does not terminate the string, so the length it returned is what bounds the text.
    fs::path beside = fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / kExeName;
    if (metadata_readable(beside)) return beside;
  }
  return std::nullopt;
}

// Every failure gives the same empty result: no data folder, a file that cannot be opened or read,
// invalid UTF-8, or nothing but white space. The start then leaves the matching argument out. The
// text is trimmed but not parsed here.
std::optional<std::string> read_app_data_text(NodeRunner& r, std::string_view name) {
  auto local = r.deps.local_data_dir();
  if (!local) return std::nullopt;
  std::ifstream in(*local / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8::is_valid(text)) return std::nullopt;
  std::string trimmed(utf8::trim_unicode_space(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Best effort: no outcome is returned, and a failed rename is only logged, so an oversized log
// does not keep a bundle from starting.
void rotate_state_channel_log(const fs::path& dir, std::string_view script_id) {
  // The host writes this folder: only a regular file is measured and moved,
  // by names beneath the folder, never through a link.
  auto folder = quelvo::fs::Dir::open(dir);
  if (!folder) return;
  auto st = folder->stat(bundle_spec::kStateChannelLog);
  if (!st || !S_ISREG(st->st_mode)) return;
  auto size = static_cast<std::uintmax_t>(st->st_size);
  // The limit itself is still allowed: a log of 4194304 bytes stays and one of 4194305 is moved.
  if (size <= kStateLogCap) return;
  auto moved = folder->rename(bundle_spec::kStateChannelLog, std::string(bundle_spec::kStateChannelLog) + ".1");
  if (moved)
    log::info(kImpTarget, "{}: rotated state-channel.log ({} bytes) to state-channel.log.1", script_id, size);
  else
    log::warn(kImpTarget, "{}: could not rotate state-channel.log ({} bytes): {}", script_id, size, moved.error().message);
}

// The caller must hold registry_mu, since this takes no lock. It drops hosts that have ended but
// whose watch has not yet unregistered them; otherwise a restart right after an exit would be
// turned away as a duplicate.
void prune_registry(NodeRunner& r) {
  std::erase_if(r.registry, [](const auto& kv) { return !sh::host_is_running(kv.second.host); });
}

namespace {

// The host's end once it ended (a child no longer held counts as ended,
// its status unavailable); none while it runs.
std::optional<sh::ExitStatus> host_end(const sh::LaunchedHost& host) {
  // The lock spans both the null test and the wait, because the child is shared by every copy of
  // the LaunchedHost. The wait is a poll that returns at once, so the lock is held only briefly.
  std::lock_guard lock(host.supervised->lock);
  if (!host.supervised->child) return sh::ExitStatus::status_unavailable();
  auto w = sh::try_wait_host(host.supervised->child->process);
  if (w.running) return std::nullopt;
  return w.status;
}

// Tests: a hook that may throw as the watch begins a step.
void watch_step(NodeRunner& r, int step) {
  if (r.deps.watch_step) r.deps.watch_step(step);
}

// What a watch that failed midway leaves undone: the host's end is still
// waited for, recorded and logged, so it counts as gone.
void reap_after_failed_watch(const sh::LaunchedHost& host, const std::string& reaper) {
  // The watch records the exit before it logs or reports. If it threw after that point, the end is
  // already known and there is nothing left to wait for.
  if (sh::recorded_exit(host)) return;
  std::optional<sh::ExitStatus> end;
  while (!(end = host_end(host))) std::this_thread::sleep_for(200ms);
  const sh::ExitStatus status = *end;
  sh::record_exit(host, status);
  log::info(kImpTarget, "{}: host {} ended: {}", reaper, host.pid, sh::fmt_exit_status(status));
}

// `stderr_label` set: the host's standard error is read into `*tail`
// (labelled so in its lines), in place of going to /dev/null.
Result<sh::LaunchedHost, sh::FenceError> launch_with(const sh::ConfinedLaunch& launch,
                                                     std::function<void(sh::LaunchedHost)> body,
                                                     const std::optional<std::string>& stderr_label = std::nullopt,
                                                     std::shared_ptr<StderrTail>* tail = nullptr) {
  // Tested first so that a missing executable is reported as its own kind of error with its path,
  // not as a general spawn failure.
  if (!metadata_readable(launch.exe)) {
    sh::FenceError e;
    e.kind = sh::FenceError::Kind::executable_missing;
    e.path = launch.exe;
    return fail(e);
  }
  auto profile = sh::validate_fence_paths(launch, /*multi_process=*/false);
  if (!profile) return fail(profile.error());
  // A pipe that cannot be made is not a reason to refuse the launch: the host then runs with its
  // standard error unread, and the watch finds no tail.
  std::optional<pp::Pipe> err_pipe;
  if (stderr_label) {
    if (auto made = pp::make_pipe()) err_pipe = std::move(*made);
    else log::warn(kImpTarget, "{}: no pipe for its standard error ({}); it goes unread", *stderr_label,
                   made.error().message());
  }
  auto child = sh::spawn_confined_host(*profile, launch.first_frames, launch.keep_state_channel,
                                       launch.inherit_handles, std::nullopt, std::nullopt,
                                       err_pipe ? std::optional<int>(err_pipe->write.get()) : std::nullopt);
  if (!child) return fail(child.error());
  sh::LaunchedHost host = sh::make_launched_host(std::move(*child));
  if (err_pipe) {
    err_pipe->write.reset();  // the host holds the only write end: its end is the tail's end
    auto started =
        StderrTail::start(std::move(err_pipe->read), *stderr_label, "bundle-host-err-" + std::to_string(host.pid));
    // Stored before the watch thread is started, so the body can read the tail without a lock.
    // Moving this below the thread start would make it a race.
    if (tail) *tail = std::move(started);
  }
  // The broadcast never waits on a host that stopped reading.
  if (host.state_channel && host.state_channel->write_end) pp::set_nonblocking(host.state_channel->write_end.get(), true);
  const std::string reaper = "bundle-host-reaper-" + std::to_string(host.pid);
  // The thread gets its own copy of the host, which shares the supervised child with the copy
  // returned to the caller. Exceptions are caught inside because one that left the thread function
  // would end the whole process.
  auto started = threads::start_detached(reaper, [body = std::move(body), host, reaper] {
    try {
      body(host);
      return;
    } catch (const std::exception& e) {
      log::error(kImpTarget, "{}: the watch failed: {}; reaping the host all the same", reaper, e.what());
    } catch (...) {
      log::error(kImpTarget, "{}: the watch failed; reaping the host all the same", reaper);
    }
    reap_after_failed_watch(host, reaper);
  });
  if (!started) {
    sh::FenceError err;
    err.kind = sh::FenceError::Kind::spawn_failed;
    err.message = started.error();
    // Killed with the last reference to its child.
    return fail(err);
  }
  return host;
}

}  // namespace

Result<sh::LaunchedHost, sh::FenceError> launch_confined_host(NodeRunner& r, sh::ConfinedLaunch launch,
                                                              HostWatchContext context) {
  // The watch thread holds this reference, so the runner outlives the hosts still being watched,
  // even when its other owners let go.
  auto self = r.shared_from_this();
  // The context is shared because two sides need the same object: launch_with writes the stderr
  // tail into it, and the watch body later moves it out.
  auto ctx = std::make_shared<HostWatchContext>(std::move(context));
  // Counted before the launch so that the number is never below the watches really running. It
  // comes down exactly once: in the thread when the watch ends, or below when the launch fails and
  // the body never ran.
  r.watches.fetch_add(1);
  const std::string label = "bundle host for " + ctx->script_id;
  auto launched = launch_with(
      launch,
      [self, ctx](sh::LaunchedHost host) mutable {
        // Counted down however the watch ends.
        struct Counted {
          NodeRunner& r;
          ~Counted() { r.watches.fetch_sub(1); }
        } counted{*self};
        bundle_host_watch(self, std::move(*ctx), std::move(host));
      },
      label, &ctx->stderr_tail);
  if (!launched) r.watches.fetch_sub(1);
  return launched;
}

Result<sh::LaunchedHost, sh::FenceError> launch_confined_host_twin(
    const sh::ConfinedLaunch& launch, std::function<void(const sh::LaunchedHost&)> exit_watch) {
  // Without a label no stderr pipe is made, and this launch is neither counted in r.watches nor
  // registered. exit_watch must do its own waiting and recording: launch_with takes over the
  // reaping only when the body throws.
  return launch_with(launch, [exit_watch = std::move(exit_watch)](sh::LaunchedHost host) {
    if (exit_watch) exit_watch(host);
  });
}

// ---------------------------------------------------------------- the start

Result<StartOutcome, std::string> start_script_by_id(NodeRunner& r, const StartScriptByIdRequest& q) {
  const std::string& id = q.script_id;
  const std::string caller = q.caller.value_or("unnamed caller");

  // 1-5: the gate.
  auto asked = r.clock().monotonic();
  auto start_lock = start_lock_of(r, id);
  std::lock_guard held(*start_lock);
  auto waited = ms_between(asked, r.clock().monotonic());
  {
    std::unique_lock reg(r.registry_mu);
    prune_registry(r);
    if (auto it = r.registry.find(id); it != r.registry.end()) {
      auto now = static_cast<std::int64_t>(now_unix_ms(r.clock()));
      auto age = now - static_cast<std::int64_t>(it->second.started_at_ms);
      reg.unlock();
      if (waited == 0)
        log::info(kImpTarget, "start gate: '{}' already running ({} ms); {} left it alone", id, age, caller);
      else
        log::warn(kImpTarget,
                  "start gate: refused a duplicate start of '{}' from {} — waited {} ms for the per-bundle start lock "
                  "and found a host registered {} ms ago. One host per bundle: two would share a worker_id at the "
                  "broker.",
                  id, caller, waited, age);
      return StartOutcome{id, true};
    }
    r.starting[id] = false;
  }
  StartingMark mark{r, id};
  clear_host_failure(r);

  // 6-9: the bundle, checked again.
  auto bundle_dir = bundle_script_root(q.script_path);
  if (!bundle_dir) return fail(q.script_path + ": entry script is not inside a bundle's content/ directory");
  auto key = r.deps.verification_key();
  if (!key)
    return fail(std::string("no bundle verification key registered — the application must manage a "
                            "BundleVerificationKey before bundles can run"));
  auto replay = signed_payload::open_replay_log();
  if (!replay) return fail("replay log unavailable: " + replay.error().text());
  auto loaded = bundle_spec::load_bundle(*bundle_dir, *key, **replay);
  if (!loaded) return fail(id + ": " + loaded.error().text());

  // 10-15: the executable and the host's data folder.
  auto exe = bundle_host_exe();
  if (!exe)
    return fail(std::string("bundle host executable ") + std::string(kExeName) + " not found beside the app binary (and " +
                std::string(kExeVariable) + " unset)");
  auto local = r.deps.local_data_dir();
  if (!local) return fail("no local data dir: " + local.error());
  QUELVO_TRY_VOID(check_script_id(id));
  fs::path data_dir = *local / "bundle-host" / id;
  std::error_code ec;
  auto host_dir = quelvo::fs::Dir::make(data_dir, 0700);
  if (!host_dir) return fail(host_dir.error().message);
  if (host_dir->stat("session.json") && host_dir->remove("session.json"))
    log::info(kImpTarget, "{}: removed a session blob left on disk by an earlier version", id);
  rotate_state_channel_log(data_dir, id);
  fs::path data_real = fs::canonical(data_dir, ec);
  if (ec) return fail(ec.message());
  fs::path bundle_real = fs::canonical(*bundle_dir, ec);
  if (ec) return fail(ec.message());

  // 16: the command line, in its fixed order.
  sh::ConfinedLaunch launch;
  launch.exe = exe->string();
  launch.data_dir = data_real.string();
  launch.install_dir = bundle_real.string();
  launch.keep_state_channel = true;
  launch.read_only_dirs = r.deps.host_read_only_dirs;
  auto& args = launch.args;
  args = {"--bundle", bundle_real.string(), "--pubkey-hex", pubkey_hex(*key)};
  if (auto t = read_app_data_text(r, "crawl-rate-limit.json")) args.insert(args.end(), {"--rate-limit", *t});
  if (auto t = read_app_data_text(r, "coexistence.json")) args.insert(args.end(), {"--coexistence", *t});
  args.insert(args.end(), {"--machine-state", bundle_spec::write_machine_state(r.deps.sample_machine_state())});
  args.push_back("--state-channel");

  HostWatchContext ctx;
  ctx.script_id = id;
  const json::Value& caps = loaded->caps;
  if (grants(caps, "scrape")) {
    // A failed attach logs its own warning; the bundle runs without scraping,
    // and its scrapes answer why.
    if (auto attached = r.deps.channels.attach_render_host(r, id, args, launch.inherit_handles))
      ctx.render_host = std::move(*attached);
    else
      launch.environment.push_back(std::string(kRenderRefusalVariable) + "=" + attached.error());
  }
  if (grants(caps, "llm")) {
    auto sidecar = r.deps.channels.llm_sidecar_supervise(r);
    const json::Value* llm = caps.find("llm");
    if (!sidecar) {
      log::warn(kImpTarget, "{} grants llm but no inference sidecar is available; its llm calls will be refused", id);
    } else {
      // A failed attach logs its own warning; the bundle runs without inference.
      (void)r.deps.channels.attach_llm_relay(r, id, args, launch.inherit_handles, *sidecar, *llm);
    }
  }
  const bool privileged = bundle_spec::is_privileged(*loaded);
  if (q.session_json && privileged) {
    // A failed attach logs its own warning; the bundle runs without the channel.
    (void)r.deps.channels.attach_store_relay(r, id, args, launch.inherit_handles);
    auto blob = json::parse(*q.session_json);
    std::optional<std::string> frame;
    std::string why;
    if (blob) {
      auto written = bundle_spec::write_control_frame(bundle_spec::SessionFrame{std::move(*blob)});
      if (written)
        frame = std::move(*written);
      else
        why = written.error();
    } else {
      why = blob.error().text();
    }
    if (frame) {
      launch.first_frames.push_back(std::move(*frame));
      args.push_back("--session-stdin");
    } else {
      log::warn(kImpTarget, "{}: session blob is not JSON ({}); starting the bundle without a session", id, why);
    }
  }

  // 17-19: the launch.
  std::string script_path = loaded->entry.string();
  const std::uint64_t generation = r.next_generation.fetch_add(1);
  ctx.generation = generation;
  ctx.launched_at = r.clock().monotonic();
  std::vector<int> child_ends = launch.inherit_handles;
  auto launched = launch_confined_host(r, std::move(launch), std::move(ctx));
  close_inherited_handles(child_ends);
  if (!launched) return fail(id + ": " + sh::fence_error_text(launched.error()));

  if (r.deps.before_register) r.deps.before_register(id);

  // 20: the registration, unless a stop of this id came while it started.
  {
    std::lock_guard reg(r.registry_mu);
    bool stopped = r.starting[id];
    r.starting.erase(id);
    mark.armed = false;
    if (stopped) {
      mark_stop_requested(r, id, generation);
      (void)sh::kill_host(*launched);
      log::info(kImpTarget, "{}: stopped while it was starting; the new host was not registered", id);
      return fail(id + ": stopped while it was starting");
    }
    r.registry.insert_or_assign(id, HostEntry{std::move(*launched), std::move(script_path), now_unix_ms(r.clock()),
                                              generation});
  }
  return StartOutcome{id, false};
}

// ---------------------------------------------------------------- the watch

namespace {

// Steps 1 to 6: the host's end, recorded, logged and judged.
void watch_until_the_end(NodeRunner& r, HostWatchContext& ctx, const sh::LaunchedHost& host) {
  const std::string& id = ctx.script_id;
  watch_step(r, 1);

  // 1-2: until it ends; the pidfd wakes the wait at once.
  sh::ExitStatus status = sh::ExitStatus::status_unavailable();
  int pidfd = -1;
  {
    std::lock_guard lock(host.supervised->lock);
    if (host.supervised->child) pidfd = host.supervised->child->process.pidfd();
  }
  for (;;) {
    if (auto end = host_end(host)) {
      status = *end;
      break;
    }
    if (auto& rh = ctx.render_host; rh && rh->process_count && rh->process_limit > 0) {
      // Counted, not refused: the pid namespace has no process limit of its own.
      if (auto n = rh->process_count(); n && *n > rh->process_limit) {
        log::warn(kRenderHostTarget, "{}: its render host runs {} processes, above its limit of {}; stopping it", id,
                  *n, rh->process_limit);
        auto attachment = std::move(rh);
        if (attachment->stop_render_host) attachment->stop_render_host();
      }
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, 200) < 0 && errno != EINTR) std::this_thread::sleep_for(200ms);
    } else {
      std::this_thread::sleep_for(200ms);
    }
  }
  sh::record_exit(host, status);

  // 3: the end in the log.
  watch_step(r, 3);
  if (status == sh::ExitStatus::exit_code(5))
    log::warn(kImpTarget,
              "bundle host for {} refused to run: another host kept this bundle's data directory locked for the whole "
              "grace period. The duplicate stopped before it reached the broker; the other host keeps the worker.",
              id);
  else if (status == sh::ExitStatus::exit_code(6))
    log::warn(kImpTarget,
              "bundle host for {} ended itself: its control channel closed while the application was still running "
              "(EXIT_ORPHANED); the host had been dropped without a stop.",
              id);
  else
    log::info(kImpTarget, "bundle host for {} ended: {}", id, sh::fmt_exit_status(status));
  if (ctx.stderr_tail && status != sh::ExitStatus::exit_code(0)) {
    // Its last words: the runtime says so when the host died at its memory limit.
    auto tail = ctx.stderr_tail->lines(2s);
    if (says_out_of_memory(tail)) {
      std::string said;
      for (const auto& l : tail) said += (said.empty() ? "" : " | ") + l;
      log::warn(kImpTarget, "bundle host for {} ended at its memory limit ({}); the last lines of its standard error: {}",
                id, sh::fmt_exit_status(status), said);
    }
  }

  // 4-6: was it an early death nobody asked for?
  std::uint64_t elapsed = ms_between(ctx.launched_at, r.clock().monotonic());
  bool stop_requested = take_stop_requested(r, ctx.generation);
  if (auto failure = bundle_host_failure_if_early(status, elapsed, stop_requested)) {
    // A report that throws (the window gone) is logged; its render host is
    // still stopped and the host unregistered.
    try {
      report_host_failure(r, *failure, "bundle host for " + id, elapsed);
    } catch (const std::exception& e) {
      log::error(kImpTarget, "bundle host for {}: its failure could not be reported: {}", id, e.what());
    } catch (...) {
      log::error(kImpTarget, "bundle host for {}: its failure could not be reported", id);
    }
  }
}

}  // namespace

void bundle_host_watch(std::shared_ptr<NodeRunner> rp, HostWatchContext ctx, sh::LaunchedHost host) {
  NodeRunner& r = *rp;
  const std::string& id = ctx.script_id;
  // Whatever step throws, the host's end is awaited and recorded, and steps
  // 7 and 8 run: no render host outlives it and no entry stays behind.
  try {
    watch_until_the_end(r, ctx, host);
  } catch (const std::exception& e) {
    log::error(kImpTarget, "bundle host for {}: the watch failed: {}; its clean-up runs all the same", id, e.what());
    reap_after_failed_watch(host, "bundle host for " + id);
  } catch (...) {
    log::error(kImpTarget, "bundle host for {}: the watch failed; its clean-up runs all the same", id);
    reap_after_failed_watch(host, "bundle host for " + id);
  }

  // 7: its render host goes with it.
  try {
    watch_step(r, 7);
    if (ctx.render_host) {
      auto attachment = std::move(ctx.render_host);
      if (attachment->stop_render_host) attachment->stop_render_host();
    }
  } catch (...) {
    // One still attached is stopped when the context goes.
    log::error(kImpTarget, "bundle host for {}: stopping its render host failed", id);
  }

  // 8: out of the registry, unless a successor took the id.
  {
    std::lock_guard reg(r.registry_mu);
    if (!unregister_host_if_current(r, id, ctx.generation) && r.registry.contains(id))
      log::info(kImpTarget,
                "bundle host for {} (generation {}) exited after its successor registered; the successor stays", id,
                ctx.generation);
  }
}

// The caller must hold registry_mu. If generation 7 ends after generation 8 registered under the
// same id, the numbers differ and the entry stays; comparing the id alone would drop the live
// host.
std::optional<HostEntry> unregister_host_if_current(NodeRunner& r, std::string_view script_id,
                                                    std::uint64_t generation) {
  auto it = r.registry.find(std::string(script_id));
  if (it == r.registry.end() || it->second.generation != generation) return std::nullopt;
  HostEntry entry = std::move(it->second);
  r.registry.erase(it);
  return entry;
}

// ---------------------------------------------------------------- stop and listing

StopOutcome stop_script_by_id(NodeRunner& r, const std::string& id) {
  std::lock_guard reg(r.registry_mu);
  if (auto s = r.starting.find(id); s != r.starting.end()) s->second = true;
  auto it = r.registry.find(id);
  if (it == r.registry.end()) return {id, false};
  HostEntry entry = std::move(it->second);
  r.registry.erase(it);
  mark_stop_requested(r, id, entry.generation);
  (void)sh::kill_host(entry.host);
  return {id, true};
}

// 5000 gives "5s", 1050 gives "1.050" and then "1.05s", 250 gives "250ms" and 0 gives "0s". Whole
// seconds return first, so the trimming loop meets a nonzero digit before it could reach the
// point.
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms > 1000) {
    std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (s.back() == '0') s.pop_back();
    return s + "s";
  }
  return fmt::format("{}ms", ms);
}

StopAndWaitOutcome stop_script_by_id_and_wait(NodeRunner& r, const std::string& id, std::chrono::milliseconds timeout) {
  std::optional<HostEntry> entry;
  {
    std::lock_guard reg(r.registry_mu);
    if (auto s = r.starting.find(id); s != r.starting.end()) s->second = true;
    auto it = r.registry.find(id);
    if (it == r.registry.end()) return {id, false, true};
    entry = std::move(it->second);
    r.registry.erase(it);
  }
  mark_stop_requested(r, id, entry->generation);
  (void)sh::kill_host(entry->host);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (sh::host_is_running(entry->host) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  bool exited = !sh::host_is_running(entry->host);
  if (!exited) log::warn(kImpTarget, "{}: host still running {} after the kill", id, duration_text(timeout));
  return {id, true, exited};
}

bool stop_nodejs(NodeRunner& r) {
  r.deps.channels.kill_llm_sidecar(r);
  std::lock_guard reg(r.registry_mu);
  for (auto& [id, stopped] : r.starting) stopped = true;
  bool empty = r.registry.empty();
  auto entries = std::move(r.registry);
  r.registry.clear();
  for (auto& [id, entry] : entries) {
    mark_stop_requested(r, id, entry.generation);
    (void)sh::kill_host(entry.host);
  }
  return empty;
}

void halt_all_hosts(NodeRunner& r) { (void)stop_nodejs(r); }

records::RunningScripts list_running_scripts(NodeRunner& r) {
  records::RunningScripts out;
  std::lock_guard reg(r.registry_mu);
  // Pruned under the same lock as the copy, so hosts already seen to have ended are not listed.
  prune_registry(r);
  for (const auto& [id, e] : r.registry)
    out.running.push_back(records::RunningScript{id, static_cast<std::int64_t>(e.host.pid), e.script_path,
                                                 static_cast<std::int64_t>(e.started_at_ms)});
  return out;
}

std::vector<fs::path> remove_host_session_files(NodeRunner& r) {
  std::vector<fs::path> removed;
  auto local = r.deps.local_data_dir();
  if (!local) return removed;
  std::error_code ec;
  fs::directory_iterator it(*local / "bundle-host", ec);
  if (ec) return removed;
  auto hosts = quelvo::fs::Dir::open(*local / "bundle-host");
  if (!hosts) return removed;
  // The names are collected first, so nothing is removed while the folder is still being walked.
  std::vector<std::string> candidates;
  for (const auto& entry : it) candidates.push_back(entry.path().filename().string());
  for (const auto& name : candidates) {
    // Each host writes its own folder: a link there, or at the blob's name, is not followed.
    auto host = hosts->folder(name);
    if (!host) continue;
    auto st = host->stat("session.json");
    if (!st || !S_ISREG(st->st_mode)) continue;
    // Only files really removed are returned; a failed removal is passed over and the remaining
    // folders are still handled.
    if (host->remove("session.json")) removed.push_back(*local / "bundle-host" / name / "session.json");
  }
  return removed;
}

}  // namespace quelvo::node_runner

namespace quelvo::node_runner {

// Fixed when the program is built, and empty when the macro is not defined. The NodeRunner
// constructor does not apply it, so it takes effect only if put into deps.host_read_only_dirs.
std::vector<std::string> default_host_read_only_dirs() {
#ifdef QUELVO_HOST_LIBNODE_DIR
  return {QUELVO_HOST_LIBNODE_DIR};
#else
  return {};
#endif
}

}  // namespace quelvo::node_runner
