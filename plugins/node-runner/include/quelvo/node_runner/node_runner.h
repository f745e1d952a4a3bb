#pragma once
// The host launcher (the node-runner plug-in): one confined quelvo-bundle-host
// per installed bundle, registered by script id, watched by its own reaper
// thread, stopped and listed; the one current host failure shown under the
// Start button; the machine state sampled every 2 s, pushed to every host
// and turned into the node's pause decision; and the plug-in's fifteen
// commands. Everything other subsystems call is in this header.
//
// Lock order: a script id's start lock, then the host registry lock, then
// the stop-requested set, then a host's supervisor lock; the registry lock
// before a host's state-channel lock. The coexistence lock and the current
// host-failure lock are taken alone.

#include <quelvo/base/clock.h>
#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/base/fd_lines.h>
#include <quelvo/bundle_spec/machine_state.h>
#include <quelvo/bundle_spec/store_records.h>
#include <quelvo/device_profile/device_profile.h>
#include <quelvo/llm_bridge/llm_bridge.h>
#include <quelvo/platform/process/process.h>
#include <quelvo/store_holder/relay.h>
#include <quelvo/records/compute.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/sandbox_host/supervise.h>
#include <quelvo/shell/shell.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quelvo::node_runner {

inline constexpr std::string_view kDesktopTarget = "node_runner::desktop";
inline constexpr std::string_view kImpTarget = "node_runner::desktop::imp";
inline constexpr std::string_view kFailureTarget = "node_runner::host_failure";
inline constexpr std::string_view kCoexistenceTarget = "node_runner::coexistence";
inline constexpr std::string_view kRenderHostTarget = "node_runner::render_host";
inline constexpr std::string_view kSidecarTarget = "node_runner::llm_sidecar";
inline constexpr std::string_view kHybridGpuTarget = "node_runner::hybrid_gpu";
inline constexpr std::string_view kStoreRelayTarget = "node_runner::store_relay::linux";

class NodeRunner;
struct SidecarSlot;
enum class HostComponent : std::uint8_t { bundle_host = 0, llm_sidecar = 1, render_host = 2 };

// ---------------------------------------------------------------- start

struct StartScriptByIdRequest {
  std::string script_id;
  std::string script_path;
  std::optional<std::string> session_json;
  std::optional<std::string> caps_json;  // accepted, never read
  std::optional<std::string> caller;     // for log lines; none is "unnamed caller"
};

struct StartOutcome {
  std::string script_id;
  bool already_running = false;
};

// The render host started for a bundle granted scrape (the launcher's second
// part fills it): stopped at the end of the bundle host's watch, or when the
// last holder lets go of it.
struct RenderHostAttachment {
  std::function<void()> stop_render_host;
  // The render host's processes now (nothing once it is gone or uncountable)
  // and the most it may run; the watch stops it above the limit.
  std::function<std::optional<std::size_t>()> process_count;
  std::uint32_t process_limit = 0;
};

// What one reaper thread carries.
class StderrTail;

struct HostWatchContext {
  std::string script_id;
  std::shared_ptr<StderrTail> stderr_tail;  // the host's last lines of standard error, when read
  Clock::MonoTime launched_at{};
  std::uint64_t generation = 0;
  std::shared_ptr<RenderHostAttachment> render_host;
  HostWatchContext() = default;
  HostWatchContext(HostWatchContext&&) = default;
  HostWatchContext& operator=(HostWatchContext&&) = default;
  ~HostWatchContext();  // stops a render host still attached
};

struct HostEntry {
  sandbox_host::LaunchedHost host;
  std::string script_path;
  std::uint64_t started_at_ms = 0;
  std::uint64_t generation = 0;
};

struct SidecarEndpoint {
  std::string endpoint;  // "127.0.0.1:<port>" as the sidecar announced it
  std::string token;
  friend bool operator==(const SidecarEndpoint&, const SidecarEndpoint&) = default;
};

// The channels of the launcher's second part. Each attach step may add
// arguments and child-side descriptors; until that part lands each answers
// "no channel" and the bundle runs without it.
struct ChannelSeams {
  std::function<Result<std::shared_ptr<RenderHostAttachment>, std::string>(
      NodeRunner&, const std::string& script_id, std::vector<std::string>& args, std::vector<int>& inherit)>
      attach_render_host;
  // Makes sure the inference sidecar runs; its address and launch token, or
  // nothing when none can be had.
  std::function<std::optional<SidecarEndpoint>(NodeRunner&)> llm_sidecar_supervise;
  // `llm` is the bundle's verified llm block: the relay forwards only what it grants.
  std::function<Result<void, std::string>(NodeRunner&, const std::string& script_id, std::vector<std::string>& args,
                                          std::vector<int>& inherit, const SidecarEndpoint& sidecar,
                                          const json::Value& llm)>
      attach_llm_relay;
  std::function<Result<void, std::string>(NodeRunner&, const std::string& script_id, std::vector<std::string>& args,
                                          std::vector<int>& inherit)>
      attach_store_relay;
  std::function<void(NodeRunner&)> kill_llm_sidecar;
  // A client of the running sidecar (never starts one): sends one op and
  // drops the answer. Empty when no sidecar runs.
  std::function<std::function<void(const json::Value& op)>(NodeRunner&)> llm_sidecar_bridge;
};
ChannelSeams no_channels();

inline constexpr std::uint64_t kRenderHostMemoryLimit = 2ULL << 30;

struct NodeRunnerDeps {
  Clock* clock = &system_clock();
  // `<local data>`; an error text when it cannot be resolved.
  std::function<Result<std::filesystem::path, std::string>()> local_data_dir;
  // The managed BundleVerificationKey; none until the boot placed it.
  std::function<std::optional<std::array<std::uint8_t, 32>>()> verification_key;
  // Sends an event to the web interface.
  std::function<Result<void, std::string>(const std::string& event, json::Value payload)> emit;
  // Folders every confined host may also read (the linked libnode's when it
  // is not under /usr).
  std::vector<std::string> host_read_only_dirs;
  // The machine's state now; the Linux sampler unless a test puts its own.
  std::function<bundle_spec::MachineState()> sample_machine_state;
  ChannelSeams channels = no_channels();
  // The application's data folder (`models`, `cuda-payload`); an error text
  // when it cannot be resolved.
  std::function<Result<std::filesystem::path, std::string>()> data_dir;
  // The installed GPU runtime payload inside an accepted payload root, or
  // nothing; answers nothing until the payload subsystem is wired in.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& payload_root)> cuda_payload;
  // The hybrid-graphics hints for the sidecar program's environment,
  // decided once per process (gpu_preference_once); none until wired in.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::filesystem::path& exe)> gpu_preference;
  // The storage holder's endpoint; none when the holder did not start.
  std::function<std::shared_ptr<const store_holder::StoreRelayTarget>()> store_relay_target;
  // The sidecar's last back-end line, for the GPU notice.
  std::function<void(const std::string& line)> backend_line;
  // How long the sidecar may take to announce its port.
  std::chrono::milliseconds sidecar_announce_timeout{30000};
  // What the render host's web processes may hold together, in bytes; past
  // it the page in them is ended.
  std::uint64_t render_host_memory_limit = kRenderHostMemoryLimit;
  // Tests: runs once a render host's or the sidecar's pump has finished its
  // exit check, reported or not.
  std::function<void(HostComponent)> exit_checked;
  // Tests: runs after the launch, before the registration.
  std::function<void(const std::string& script_id)> before_register;
  // Tests: runs as a bundle host's watch begins its steps 1, 3 and 7 (the
  // wait for the end, the log of the end, the render host's stop); it may
  // throw.
  std::function<void(int step)> watch_step;
};

// The folders of the Linux build: read-only grants for a libnode outside /usr.
std::vector<std::string> default_host_read_only_dirs();

// ---------------------------------------------------------------- failures

enum class HostFailureKind : std::uint8_t { missing_runtime = 0, bad_image = 1, dll_init_failed = 2, early_exit = 3 };
std::string_view component_name(HostComponent c);
std::string_view failure_kind_name(HostFailureKind k);

struct HostFailure {
  std::string exit;  // fmt_exit_status
  std::int32_t code = -1;
  HostComponent component = HostComponent::bundle_host;
  HostFailureKind kind = HostFailureKind::early_exit;
  friend bool operator==(const HostFailure&, const HostFailure&) = default;
};

inline constexpr std::uint64_t kEarlyWindowMs = 15000;

std::optional<HostFailure> classify_host_exit(HostComponent component, const sandbox_host::ExitStatus& status);
std::optional<HostFailure> host_failure_if_early(HostComponent component, const sandbox_host::ExitStatus& status,
                                                 std::uint64_t ms_since_launch, bool stop_requested);
std::optional<HostFailure> bundle_host_failure_if_early(const sandbox_host::ExitStatus& status,
                                                        std::uint64_t ms_since_launch, bool stop_requested);
std::optional<HostFailure> host_failure_from_exit(HostComponent component, const sandbox_host::ExitStatus& status);
// {"code":…,"component":…,"exit":…,"kind":…}
json::Value write_host_failure(const HostFailure& f);

// ---------------------------------------------------------------- coexistence

enum class ReleaseStage : std::uint8_t { None = 0, Agent = 1, All = 2 };
std::string_view release_stage_name(ReleaseStage s);

struct PauseDecision {
  std::optional<std::uint64_t> paused_since;
  std::optional<std::uint64_t> quiet_since;
  std::optional<std::string> reason;
  bool paused = false;
  ReleaseStage stage = ReleaseStage::None;
  friend bool operator==(const PauseDecision&, const PauseDecision&) = default;
};

inline constexpr std::uint64_t kResidentReleaseMs = 60000;
inline constexpr std::uint64_t kResumeQuietMs = 30000;

PauseDecision decide_pause_reason(const PauseDecision& previous, const bundle_spec::MachineState& sample,
                                  std::uint64_t now_ms, std::uint64_t resident_release_ms,
                                  std::uint64_t resume_quiet_ms);

// The Linux sampler: full screen from the window manager (EWMH over X11),
// power from UPower, power-profiles-daemon and /sys/class/power_supply.
bundle_spec::MachineState sample_machine_state();

// ---------------------------------------------------------------- the state object

// The plug-in's managed state, made once when the application is set up.
class NodeRunner : public std::enable_shared_from_this<NodeRunner> {
 public:
  static std::shared_ptr<NodeRunner> create(NodeRunnerDeps deps);
  NodeRunner(const NodeRunner&) = delete;
  NodeRunner& operator=(const NodeRunner&) = delete;

  NodeRunnerDeps deps;
  Clock& clock() const { return *deps.clock; }

  // The host registry and what its lock guards.
  std::mutex registry_mu;
  std::unordered_map<std::string, HostEntry> registry;  // guarded by registry_mu
  // Starts between their gate and their registration, and whether a stop
  // of their id came meanwhile.
  std::unordered_map<std::string, bool> starting;  // guarded by registry_mu

  std::atomic<std::uint64_t> next_generation{1};
  // Reaper threads of bundle hosts still watching (tests wait for none).
  std::atomic<int> watches{0};

  std::mutex start_locks_mu;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> start_locks;  // guarded by start_locks_mu

  std::mutex stop_set_mu;
  std::set<std::uint64_t> stop_requested;  // guarded by stop_set_mu
  // Stops asked for each script id since the process started. The watch
  // takes its mark at the host's end; a caller that looks later (the crash
  // guard) tells a stop from an end of the host's own by this count.
  std::unordered_map<std::string, std::uint64_t> stops_asked;  // guarded by stop_set_mu

  std::mutex failure_mu;
  std::optional<HostFailure> current_failure;  // guarded by failure_mu

  std::atomic<bool> draining{false};

  std::mutex coexistence_mu;
  PauseDecision decision;                  // guarded by coexistence_mu
  std::optional<std::string> reason_text;  // guarded by coexistence_mu
  bool paused = false;                     // guarded by coexistence_mu
  bool sampled = false;                    // guarded by coexistence_mu
  ReleaseStage stage = ReleaseStage::None;  // guarded by coexistence_mu
  std::atomic<bool> sampler_started{false};

  // The inference sidecar's slot (its lock is taken alone).
  std::shared_ptr<SidecarSlot> sidecar;

 private:
  explicit NodeRunner(NodeRunnerDeps d);
};

// ---------------------------------------------------------------- 5.101 start and launch

Result<StartOutcome, std::string> start_script_by_id(NodeRunner& r, const StartScriptByIdRequest& request);

// Launches a bundle host and starts its reaper ("bundle-host-reaper-<pid>").
Result<sandbox_host::LaunchedHost, sandbox_host::FenceError> launch_confined_host(NodeRunner& r,
                                                                                    sandbox_host::ConfinedLaunch launch,
                                                                                    HostWatchContext context);
// The same launch for a caller that watches its host itself (the idle
// bundle-less host): the reaper thread runs `exit_watch` with the host and
// nothing of the registry or the failure report.
Result<sandbox_host::LaunchedHost, sandbox_host::FenceError> launch_confined_host_twin(
    const sandbox_host::ConfinedLaunch& launch, std::function<void(const sandbox_host::LaunchedHost&)> exit_watch);

// Under the registry lock held by the caller.
void prune_registry(NodeRunner& r);
std::optional<std::string> read_app_data_text(NodeRunner& r, std::string_view name);
std::optional<std::filesystem::path> bundle_script_root(const std::filesystem::path& script_path);
std::optional<std::filesystem::path> bundle_host_exe();
void rotate_state_channel_log(const std::filesystem::path& host_data_dir, std::string_view script_id);
std::string pubkey_hex(std::span<const std::uint8_t> key);
void close_inherited_handles(const std::vector<int>& fds);
std::uint64_t now_unix_ms(const Clock& clock = system_clock());

// ---------------------------------------------------------------- 5.102 watch and failures

void bundle_host_watch(std::shared_ptr<NodeRunner> r, HostWatchContext context, sandbox_host::LaunchedHost host);
void report_host_failure(NodeRunner& r, const HostFailure& failure, std::string_view component_text,
                         std::uint64_t ms_since_launch);
bool offer_host_failure(NodeRunner& r, const HostFailure& failure);
std::optional<HostFailure> current_host_failure(NodeRunner& r);
void clear_host_failure(NodeRunner& r);
// Marks the generation and counts the stop for the script id.
void mark_stop_requested(NodeRunner& r, std::string_view script_id, std::uint64_t generation);
bool take_stop_requested(NodeRunner& r, std::uint64_t generation);
// How many stops of hosts of `script_id` were asked for so far; it only grows.
std::uint64_t stops_asked(NodeRunner& r, std::string_view script_id);
// Under the registry lock held by the caller.
std::optional<HostEntry> unregister_host_if_current(NodeRunner& r, std::string_view script_id,
                                                    std::uint64_t generation);

// ---------------------------------------------------------------- 5.105 coexistence

bool update_draining(NodeRunner& r);
void set_update_draining(NodeRunner& r, bool draining);
records::PauseState compute_pause_reason(NodeRunner& r);
std::optional<ReleaseStage> coexistence_tick(NodeRunner& r);
// Once per process; the thread "coexistence-sampler" ticks every 2 s.
void start_coexistence_sampler(std::shared_ptr<NodeRunner> r);
void broadcast_machine_state(NodeRunner& r, const bundle_spec::MachineState& state);

// ---------------------------------------------------------------- 5.113 stop and listing

struct StopOutcome {
  std::string script_id;
  bool was_running = false;
};
struct StopAndWaitOutcome {
  std::string script_id;
  bool was_running = false;
  bool exited = true;
};

StopOutcome stop_script_by_id(NodeRunner& r, const std::string& script_id);
StopAndWaitOutcome stop_script_by_id_and_wait(NodeRunner& r, const std::string& script_id,
                                              std::chrono::milliseconds timeout);
// Answers nothing_registered.
bool stop_nodejs(NodeRunner& r);
void halt_all_hosts(NodeRunner& r);
records::RunningScripts list_running_scripts(NodeRunner& r);
std::vector<std::filesystem::path> remove_host_session_files(NodeRunner& r);
// "5s", "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d);

// ---------------------------------------------------------------- 5.111 desktop operations

inline constexpr std::string_view kStartNodejsRefusal =
    "start_nodejs: not supported on desktop — unsigned scripts have no capability envelope; use "
    "start_script_by_id with an installed bundle";
inline constexpr std::string_view kSetEnvRefusal =
    "set_env: not supported on desktop — a bundle's environment comes from its signed envelope";
inline constexpr std::string_view kClearEnvRefusal =
    "clear_env: not supported on desktop — a bundle's environment comes from its signed envelope";

json::Value compute_state_get(NodeRunner& r);
StopOutcome stop_script_for_bundle(NodeRunner& r, const std::string& script_id);
// The main compute bundle's id: exactly "node-manager", or any prefix
// (none too) followed by "__node-manager". Every search for it uses this.
bool is_node_manager_id(std::string_view id);
void compute_user_pause(NodeRunner& r);
json::Value compute_consent();
json::Value compute_network_policy(std::string_view policy);
records::PermissionStatus check_permissions();

// The plug-in "node-runner" with its fifteen commands. `run_off_main` runs a
// command body away from the shell's delivering thread (the start and the
// stops wait on children and the disk).
std::unique_ptr<shell::Plugin> make_node_runner_plugin(std::shared_ptr<NodeRunner> r,
                                                       std::function<void(std::function<void()>)> run_off_main);

// ---------------------------------------------------------------- 5.108 inference sidecar

// The running sidecar. Dropping it closes its standard input (the sidecar
// then ends by itself) and kills and reaps the process.
struct SidecarProcess {
  platform::process::Process process;
  std::string endpoint;
  std::string token;
  platform::process::UniqueFd stdin_fd;
  std::uint32_t pid = 0;
};

struct SidecarSlot {
  std::mutex lock;
  std::optional<SidecarProcess> process;  // guarded by lock
};

struct SidecarSummary {
  std::optional<std::string> backend;
  std::optional<std::string> gpu_class;  // "discrete", "integrated" or "none"
  std::optional<std::uint32_t> gpu_layers;
  std::optional<bool> gpu_offload;
  friend bool operator==(const SidecarSummary&, const SidecarSummary&) = default;
};

inline constexpr std::string_view kSidecarExeVariable = "QUELVO_LLM_SIDECAR_EXE";
inline constexpr std::size_t kAnnounceMaxLines = 64;

std::optional<std::filesystem::path> llm_sidecar_exe();
// 64 lower-case hex digits from getrandom(2); nothing when it fails.
std::optional<std::string> mint_launch_token();

struct Announcement {
  enum class Outcome { listening, end, error };
  Outcome outcome = Outcome::error;
  std::string address;
  std::optional<std::string> backend_line;  // the last one
};
// Reads at most 64 lines, none after `deadline` (the deadline is an error).
Announcement llm_sidecar_await_listening(fdio::LineReader& reader, std::chrono::steady_clock::time_point deadline);

// The child's environment: `base` with the payload folder first in
// LD_LIBRARY_PATH, QUELVO_EXTRA_BACKENDS and the graphics hints (a variable
// already in `base` is never changed by a hint).
std::vector<std::string> sidecar_environment(const std::vector<std::string>& base,
                                             const std::optional<std::filesystem::path>& payload,
                                             const std::vector<std::pair<std::string, std::string>>& hints);

std::optional<SidecarEndpoint> llm_sidecar_supervise(NodeRunner& r);
// Whether an end before the announcement was dealt with here.
bool on_llm_sidecar_end(NodeRunner& r, platform::process::Process& process, Clock::MonoTime launched_at);
void on_llm_sidecar_exit(NodeRunner& r, std::uint32_t pid, Clock::MonoTime launched_at);
void kill_llm_sidecar(NodeRunner& r);
std::optional<llm_bridge::LlmBridge> llm_sidecar_bridge(NodeRunner& r);
SidecarSummary read_sidecar_summary(const json::Value& status);
std::optional<SidecarSummary> sidecar_summary(NodeRunner& r);

// ---------------------------------------------------------------- 5.110 inference relay

inline constexpr std::string_view kRelayUnparsable = "[__quelvo.llm] the launcher could not parse this request";
inline constexpr std::string_view kRelayNotGranted =
    "[__quelvo.llm] the launcher refused this request: not granted to this bundle";
// The sidecar's own request cap: no request it would serve is longer.
inline constexpr std::size_t kRelayMaxLine = 4194304;

// What a bundle's verified llm block grants.
struct LlmGrant {
  bool generate = false;
  bool embed = false;
  bool load_models = false;
  std::optional<bool> rerank;
  std::vector<std::string> allowed_models;
};
LlmGrant llm_grant_from_caps(const json::Value& llm_block);
// Whether the relay forwards `op` for a bundle holding `grant`.
bool llm_op_granted(const LlmGrant& grant, const llm_bridge::Op& op);

// Answer lines, keys sorted, with their line feed.
std::string relay_error_line(std::string_view error);
std::string relay_frame_line(const llm_bridge::Frame& frame);

// Where a relay finds the sidecar, asked once per forwarded call: a client of
// the sidecar of now, or the error text the call is answered with.
using SidecarClientSource = std::function<Result<llm_bridge::LlmBridge, std::string>()>;

// The loop of one relay; returns when it ends. Owns neither descriptor.
void llm_relay_run(int request_fd, int answer_fd, const SidecarClientSource& client_source, const LlmGrant& grant,
                   std::string_view script_id);

struct RelayEnds {
  platform::process::UniqueFd answer_read;
  platform::process::UniqueFd request_write;
};
std::optional<RelayEnds> open_llm_relay(SidecarClientSource client_source, const LlmGrant& grant,
                                        std::string script_id);
// A relay bound to one sidecar's address and token.
std::optional<RelayEnds> open_llm_relay(const SidecarEndpoint& sidecar, const LlmGrant& grant, std::string script_id);
Result<void, std::string> attach_llm_relay(NodeRunner& r, const std::string& script_id, std::vector<std::string>& args,
                                           std::vector<int>& inherit, const SidecarEndpoint& sidecar,
                                           const json::Value& llm_block);

// ---------------------------------------------------------------- 5.107 render host

inline constexpr std::string_view kRenderHostExeVariable = "QUELVO_RENDER_HOST_EXE";
inline constexpr std::size_t kRenderLineCap = 65536;
inline constexpr std::string_view kCutMarker = " [line cut]";

std::optional<std::filesystem::path> render_host_exe();
bool read_render_ready(std::string_view line);
// A line cut at `cap` bytes, back to a character boundary, with the marker.
std::string cut_line(std::string_view bytes);

// The render host's child record, shared by its attachment and its pump.
struct RenderHostChild {
  std::mutex lock;
  std::optional<sandbox_host::ConfinedChild> child;  // guarded by lock
};

struct StartedRenderHost {
  std::shared_ptr<RenderHostChild> record;
  platform::process::UniqueFd render_pipe_read;
  platform::process::UniqueFd render_pipe_write;
  std::uint32_t process_limit = 0;
};
// Fails with why it could not start, in plain words.
Result<StartedRenderHost, std::string> start_render_host(NodeRunner& r, const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& install_dir);
std::optional<sandbox_host::ExitStatus> await_render_host_exit(sandbox_host::ConfinedChild& child);
void on_render_host_exit(NodeRunner& r, RenderHostChild& record, Clock::MonoTime launched_at, bool ready);
// Takes the child out of the record and kills it with all it started.
void stop_attached_render_host(RenderHostChild& record);
// A bundle host whose render host could not start gets why in this
// variable, and answers its scrapes with it.
inline constexpr std::string_view kRenderRefusalVariable = "QUELVO_RENDER_REFUSAL";
std::string render_host_refusal(std::string_view why);
Result<std::shared_ptr<RenderHostAttachment>, std::string> attach_render_host(NodeRunner& r,
                                                                               const std::string& script_id,
                                                                               std::vector<std::string>& args,
                                                                               std::vector<int>& inherit);

// ---------------------------------------------------------------- 5.106 store relay

inline constexpr std::size_t kStoreLineMax = 393280;
inline constexpr std::size_t kStoreBodyMax = 65536;
inline constexpr std::chrono::seconds kRefusalWindow{600};

enum class StoreChannel { op, declaration };
// "store-relay-op" or "store-relay-declaration": the thread and the channel's name.
std::string_view store_channel_name(StoreChannel kind);

bundle_spec::StoreAnswer store_relay_answer(const store_holder::StoreRelayTarget& target, std::string_view line,
                                            StoreChannel kind);
// At most one line per status per 600 s, shared by every channel of the process.
void store_relay_log_refusal(StoreChannel kind, std::uint16_t status, const Clock& clock);
// One channel's loop; returns when it ends. Owns neither descriptor.
void store_relay_run(const store_holder::StoreRelayTarget& target, StoreChannel kind, int request_fd, int answer_fd,
                     std::string_view script_id, const Clock& clock);

struct StoreRelayEnds {
  // opR, opW, declR, declW: the host's four ends, in this order.
  std::array<platform::process::UniqueFd, 4> ends;
};
Result<StoreRelayEnds, std::string> open_store_relay(std::shared_ptr<const store_holder::StoreRelayTarget> target,
                                                     const std::string& script_id, const Clock& clock);
Result<void, std::string> attach_store_relay(NodeRunner& r, const std::string& script_id,
                                             std::vector<std::string>& args, std::vector<int>& inherit);

// ---------------------------------------------------------------- 5.109 GPU back-ends and graphics preference

using EnvHints = std::vector<std::pair<std::string, std::string>>;

enum class IcdVendor { amd, nvidia, intel };
// The vendor of a 64-bit Vulkan driver manifest's file name (ASCII case ignored).
std::optional<IcdVendor> icd_vendor(std::string_view file_name);
// The loader finds every installed manifest itself on Linux: never a list.
std::optional<std::string> sidecar_backend_detect();

// One GPU as switcheroo-control describes it.
struct SwitcherooGpu {
  std::string name;
  std::vector<std::string> environment;  // name, value, name, value, ...
  bool is_default = false;
  bool discrete = false;
};
// net.hadess.SwitcherooControl's GPUs on the system bus; nothing when it does not answer.
std::optional<std::vector<SwitcherooGpu>> switcheroo_gpus();
// The hints for the high-performance GPU: the non-default GPU's environment
// from switcheroo-control; else, with a discrete adapter beside another, the
// offload variables of NVIDIA's own driver or Mesa's; else none.
EnvHints hybrid_hints(const std::optional<std::vector<SwitcherooGpu>>& switcheroo,
                      const std::vector<device_profile::GpuAdapter>& adapters, bool nvidia_driver);
// Checks the program path, compares the hints with `env` (NAME=VALUE
// entries), logs the outcome and answers the hints to apply.
EnvHints gpu_preference_set(const std::filesystem::path& exe, const EnvHints& hints,
                            const std::vector<std::string>& env);
// The machine's hints through gpu_preference_set, the first time; the same
// answer every later time.
EnvHints gpu_preference_once(const std::filesystem::path& exe);

enum class BackendSees { integrated, cpu };
// What a back-end line says the back-ends see, when that warrants the notice.
std::optional<BackendSees> backend_line_notice(std::string_view line);
// Starts "llm-sidecar-gpu" with the notice when the line calls for it.
void parse_sidecar_backend_line(const std::string& line);
// The warning, when the machine has a discrete GPU the back-ends miss; logged too.
std::optional<std::string> sidecar_backend_notice(BackendSees sees,
                                                  const std::vector<device_profile::GpuAdapter>& adapters);

// The channels of this file's children, for the application to put in NodeRunnerDeps.
ChannelSeams launcher_channels();

}  // namespace quelvo::node_runner

