#include <quelvo/base/beneath.h>
#include <quelvo/base/log.h>
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/cgroup.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/sandbox_host/supervise.h>

#include "fence_limits.h"
#include "fence_network.h"
#include "fence_plan.h"
#include "fence_seccomp.h"
#include "fence_display.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace quelvo::sandbox_host {

namespace detail {

std::optional<rlim_t> child_process_limit(rlim_t own) {
  if (own == RLIM_INFINITY) return std::nullopt;
  const rlim_t margin = std::max<rlim_t>(kProcessMargin, own / 4);
  return own > margin ? own - margin : 1;
}

std::uint64_t task_limit(const FenceProfile& profile) {
  return profile.active_process_limit <= 1 ? kSingleProcessTasks : kMultiProcessTasks;
}

}  // namespace detail

namespace pp = platform::process;
using pp::UniqueFd;

namespace {

// A program built with the address sanitizer reserves its shadow memory at
// start (terabytes of address space, counted as data), so no data-size limit
// lets it start: a sanitizer build leaves that fallback out.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string read_small_file(const char* path) {
  std::ifstream in(path);
  std::string value;
  in >> value;
  return value;
}

// The kernel's own switches, read before trying: they name the reason.
std::string namespace_setting_refusal() {
  if (read_small_file("/proc/sys/user/max_user_namespaces") == "0") return "the kernel setting user.max_user_namespaces is 0";
  if (read_small_file("/proc/sys/kernel/unprivileged_userns_clone") == "0" && ::geteuid() != 0)
    return "the kernel setting kernel.unprivileged_userns_clone is 0";
  if (read_small_file("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1" && ::geteuid() != 0)
    return "AppArmor restricts unprivileged user namespaces (kernel.apparmor_restrict_unprivileged_userns is 1)";
  return {};
}

NamespaceSupport refused(std::string cause) {
  NamespaceSupport found;
  found.why = "this system does not let programs make user namespaces (" + cause + ")";
  found.cause = std::move(cause);
  return found;
}

NamespaceSupport try_user_namespace() {
  if (auto setting = namespace_setting_refusal(); !setting.empty()) return refused(setting);
  // The child only calls unshare and _exit: safe after fork in a threaded program.
  pid_t pid = ::fork();
  if (pid < 0) return refused(std::string("no child could be started to try one: ") + std::strerror(errno));
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : (errno & 0x7f) + 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}, {}};
  int code = WIFEXITED(status) ? WEXITSTATUS(status) - 1 : 0;
  if (code == EPERM) return refused("refused: inside a chroot or a container that forbids them, or by a security policy");
  if (code == EUSERS || code == ENOSPC) return refused("the limit on user namespaces is reached");
  if (code == EINVAL) return refused("the kernel was built without them");
  return refused(code > 0 ? std::strerror(code) : "the trial ended without an answer");
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string enter_exe() {
  if (const char* set = std::getenv("QUELVO_FENCE_ENTER_EXE"); set && executable(set)) return set;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string beside(self, static_cast<std::size_t>(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + "quelvo-fence-enter";
    if (executable(beside)) return beside;
  }
#ifdef QUELVO_FENCE_ENTER_DEFAULT
  if (executable(QUELVO_FENCE_ENTER_DEFAULT)) return QUELVO_FENCE_ENTER_DEFAULT;
#endif
  return {};
}

FenceError from_sys(const pp::SysError& e, std::string path = {}) {
  return FenceError::call_error(e.call, e.code, std::move(path));
}

// Reads the shim's status lines until it is ready, reports a failure, or the
// fence's parts all ended without a word (end of file).
struct EnterReport {
  bool ready = false;
  std::string fail_call;
  int fail_code = 0;
  std::vector<std::string> warnings;
};
EnterReport read_enter_status(int fd) {
  EnterReport report;
  std::string buf;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return report;
    if (c != '\n') {
      buf += c;
      continue;
    }
    if (buf == "ready") {
      report.ready = true;
      return report;
    }
    if (buf.starts_with("warn ")) report.warnings.push_back(buf.substr(5));
    if (buf.starts_with("fail ")) {
      auto rest = buf.substr(5);
      auto space = rest.rfind(' ');
      report.fail_call = rest.substr(0, space);
      report.fail_code = space == std::string::npos ? 0 : std::atoi(rest.c_str() + space + 1);
      return report;
    }
    buf.clear();
  }
}

std::string drain(int fd) {
  pp::set_nonblocking(fd, true);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Writes what did not fit into the pipe before the start, now that the child
// reads. Stops at the first failure, or when the child ends.
void write_rest(int fd, std::string_view rest, int pidfd) {
  pp::set_nonblocking(fd, true);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p[2] = {{fd, POLLOUT, 0}, {pidfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) break;
  }
  pp::set_nonblocking(fd, false);
}

// What the fence's own parts said on their standard error before the
// program ran, on one line.
std::string fence_said(const pp::Pipe& fence_err) {
  std::string said = drain(fence_err.read.get());
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  for (char& c : said)
    if (c == '\n') c = ' ';
  return said;
}

}  // namespace

const NamespaceSupport& user_namespace_support() {
  static const NamespaceSupport support = [] {
    NamespaceSupport found = try_user_namespace();
    if (!found.offered) log::warn(kLogTarget, "{}", fence_road_summary(found));
    return found;
  }();
  return support;
}

std::string network_refusal() {
  const NamespaceSupport& support = user_namespace_support();
  if (support.offered) return {};
  if (auto refused = fence_refusal(); !refused.empty()) return refused;
  return "scraping is off on this computer: it does not let programs make user namespaces (" + support.cause + ")";
}

std::string fence_road_summary(const NamespaceSupport& support) {
  if (support.offered) return {};
  if (auto refused = detail::landlock_refusal(support); !refused.empty()) return refused;
  return "this computer does not let programs make user namespaces (" + support.cause +
         "): the node keeps its confined programs under the system-call filter, Landlock and their limits, each with "
         "its own temporary folder, and gives up their network: scraping and the bundles' internet access are off; " +
         detail::landlock_road_summary(landlock_version());
}

ProcessGroupGuard::ProcessGroupGuard(int group, int leader_pidfd)
    : group_(group), leader_(::fcntl(leader_pidfd, F_DUPFD_CLOEXEC, 3)) {
  if (!leader_) group_ = -1;
}

ProcessGroupGuard::ProcessGroupGuard(ProcessGroupGuard&& other) noexcept
    : group_(std::exchange(other.group_, -1)), leader_(std::move(other.leader_)) {}

ProcessGroupGuard& ProcessGroupGuard::operator=(ProcessGroupGuard&& other) noexcept {
  if (this != &other) {
    kill_group();
    group_ = std::exchange(other.group_, -1);
    leader_ = std::move(other.leader_);
  }
  return *this;
}

ProcessGroupGuard::~ProcessGroupGuard() { kill_group(); }

void ProcessGroupGuard::kill_group() noexcept {
  if (group_ > 0 && leader_) {
    // Only while the leader is unreaped: its id cannot be anyone else's group then.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(leader_.get()), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      ::killpg(group_, SIGKILL);
  }
  group_ = -1;
  leader_.reset();
}

Result<ConfinedChild, FenceError> spawn_confined_host(const FenceProfile& profile,
                                                      const std::vector<std::string>& first_frames,
                                                      bool keep_state_channel, const std::vector<int>& inherit_handles,
                                                      std::optional<int> stdin_fd, std::optional<int> stdout_fd,
                                                      std::optional<int> stderr_fd) {
  const std::string& label = profile.app_container_name;

  // Standard input, sized so that the first frames fit before the child runs.
  std::optional<pp::Pipe> input;
  std::string frames;
  for (const auto& f : first_frames) frames += f + "\n";
  if (!first_frames.empty() || keep_state_channel) {
    auto made = pp::make_pipe();
    if (!made) return fail(from_sys(made.error()));
    input = std::move(*made);
    (void)pp::grow_pipe(input->write.get(), frames.size());
  }

  const NamespaceSupport& support = user_namespace_support();
  const bool namespaces = support.offered;
  if (!namespaces) {
    if (auto refused = detail::road_refusal(profile); !refused.empty()) return fail(FenceError::refusal(std::move(refused)));
  }

  auto seccomp = detail::build_seccomp_filter(profile, namespaces);
  if (!seccomp) return fail(seccomp.error());

  std::string shim = enter_exe();
  if (shim.empty()) return fail(FenceError::call_error("execve(quelvo-fence-enter)", ENOENT));

  if (!namespaces) {
    // Its own temporary folder, fresh on every start like a private /tmp.
    // The child writes its data folder: nothing it left there is followed.
    std::string tmp = detail::private_tmp_dir(profile);
    auto data = fs::Dir::open(profile.data_dir);
    if (!data) return fail(FenceError::call_error("open", data.error().os_error, profile.data_dir));
    if (auto gone = data->remove_tree("tmp"); !gone) return fail(FenceError::call_error("unlink", gone.error().os_error, gone.error().path));
    if (auto made = data->make_folder("tmp", 0700); !made)
      return fail(FenceError::call_error("mkdir", made.error().os_error, made.error().path));
  }

  std::vector<pp::ResourceLimit> limits;
  if (profile.die_on_unhandled_exception) limits.push_back({RLIMIT_CORE, 0, 0});
  // Its threads and processes count against the person's own limit, for
  // their whole user: the child's stands a margin below it.
  rlimit own{};
  ::getrlimit(RLIMIT_NPROC, &own);
  if (auto bound = detail::child_process_limit(own.rlim_cur)) {
    limits.push_back({RLIMIT_NPROC, *bound, *bound});
    if (::geteuid() == 0)
      log::info(kLogTarget, "{}: runs as root, whose threads and processes the kernel counts against no limit", label);
    else
      log::info(kLogTarget, "{}: threads and processes of the person's user limited to {} while it runs (theirs: {})",
                label, *bound, own.rlim_cur);
  } else {
    log::info(kLogTarget, "{}: the person's threads and processes have no limit here; the child gets none of its own",
              label);
  }
  std::shared_ptr<CgroupLeaf> leaf;
  if (auto root = cgroup_layer()) {
    auto made = CgroupLeaf::create(*root, label, profile.memory_limit, detail::task_limit(profile));
    if (made) leaf = std::move(*made);
    else log::warn(kLogTarget, "{}: no cgroup leaf for this start ({})", label, made.error());
  }
  if (leaf && !leaf->tasks_limited())
    log::warn(kLogTarget, "{}: its cgroup leaf has no pids controller; its threads are held by the process limit alone",
              label);
  // Without a delegated cgroup, the memory limit falls back to RLIMIT_DATA
  // per process (never RLIMIT_AS: V8 and WebKit reserve large address
  // ranges). WebKit also reserves more than 4 GiB of writable address space
  // at start, so the multi-process profile gets no fallback at all.
  if (leaf) {
    log::info(kLogTarget, "{}: memory limited to {} bytes in cgroup {}", label, profile.memory_limit,
              leaf->path().native());
  } else if (kAddressSanitizer) {
    log::warn(kLogTarget, "{}: no cgroup for this start; its memory limit is not enforced in a sanitizer build", label);
  } else if (profile.active_process_limit <= 1) {
    log::warn(kLogTarget, "{}: no cgroup for this start; memory limited per process with RLIMIT_DATA", label);
    limits.push_back({RLIMIT_DATA, profile.memory_limit, profile.memory_limit});
  } else {
    // Its processes are counted in its pid namespace (confined_process_count).
    log::warn(kLogTarget, "{}: no cgroup for this start; its memory limit is not enforced", label);
  }

  // The descriptor plan: exactly the listed descriptors at their numbers.
  auto dev_null = pp::open_dev_null();
  if (!dev_null) return fail(from_sys(dev_null.error()));
  auto status = pp::make_pipe();
  if (!status) return fail(from_sys(status.error()));
  // The fence's own complaints (bubblewrap's, the shim's) until the program
  // runs, whatever the program's standard error is: a failed start says why.
  auto fence_err = pp::make_pipe();
  if (!fence_err) return fail(from_sys(fence_err.error()));
  std::vector<pp::FdMapping> fds;
  fds.push_back({0, input ? input->read.get() : stdin_fd.value_or(dev_null->get())});
  fds.push_back({1, stdout_fd.value_or(dev_null->get())});
  fds.push_back({2, fence_err->write.get()});
  std::vector<int> taken{0, 1, 2};
  for (int fd : inherit_handles) {
    if (std::find(taken.begin(), taken.end(), fd) != taken.end() || fd < 0)
      return fail(FenceError::call_error("descriptor plan", EINVAL));
    fds.push_back({fd, fd});
    taken.push_back(fd);
  }
  detail::PlanInputs in;
  in.enter_exe = shim;
  in.parent_env = pp::current_environment();
  in.use_namespaces = namespaces;
  if (!namespaces) in.no_network_reason = network_refusal();
  in.landlock_abi_cap = detail::landlock_version_cap();
  if (stderr_fd) {
    in.stderr_fd = detail::pick_free_fd(taken);
    taken.push_back(in.stderr_fd);
    fds.push_back({in.stderr_fd, *stderr_fd});
  }
  // A child that draws gets a display of its own, never the person's.
  std::optional<detail::PrivateDisplay> display;
  UniqueFd display_socket;
  if (!profile.ui_restrictions) {
    auto started = detail::start_private_display(profile);
    if (!started) return fail(started.error());
    display.emplace(std::move(*started));
    in.display_number = display->number;
    in.display_socket = display->socket_seen;
    in.xauthority = display->xauthority;
    if (namespaces) {
      auto socket = detail::open_display_socket(*display);
      if (!socket) return fail(socket.error());
      display_socket = std::move(*socket);
      in.display_socket_fd = detail::pick_free_fd(taken);
      taken.push_back(in.display_socket_fd);
      fds.push_back({in.display_socket_fd, display_socket.get()});
    }
  }
  in.status_fd = detail::pick_free_fd(taken);
  taken.push_back(in.status_fd);
  fds.push_back({in.status_fd, status->write.get()});
  if (*seccomp) {
    in.seccomp_fd = detail::pick_free_fd(taken);
    taken.push_back(in.seccomp_fd);
    fds.push_back({in.seccomp_fd, seccomp->get()});
  }
  auto network = detail::prepare_network(profile, namespaces);
  if (!network) return fail(network.error());
  network->enter_exe = shim;
  if (network->gated()) {
    in.block_fd = detail::pick_free_fd(taken);
    taken.push_back(in.block_fd);
    fds.push_back({in.block_fd, network->block.read.get()});
  }
  std::optional<pp::Pipe> sandbox_status;  // bubblewrap's own status documents
  if (namespaces) {
    auto made = pp::make_pipe();
    if (!made) return fail(from_sys(made.error()));
    sandbox_status = std::move(*made);
    in.json_status_fd = detail::pick_free_fd(taken);
    taken.push_back(in.json_status_fd);
    fds.push_back({in.json_status_fd, sandbox_status->write.get()});
  }
  auto plan = detail::build_launch_plan(profile, in);

  if (std::getenv("QUELVO_FENCE_DEBUG")) {
    detail::DebugFacts facts;
    facts.exe = profile.exe;
    facts.command_line = detail::quote_command_line(plan.argv);
    facts.namespace_flags = plan.namespace_flags;
    facts.inherit = input || stdin_fd || stdout_fd || stderr_fd || !inherit_handles.empty();
    for (const auto& e : plan.env) facts.env_len += e.size() + 1;
    facts.env_len += 1;
    facts.layers = (namespaces ? 2 : 0) + (*seccomp ? 1 : 0) + 1 /* landlock */ + 1 /* limits */;
    facts.restricted = profile.use_restricted_token;
    facts.caps = profile.capabilities.size();
    facts.container = label;
    facts.child_fds = {0, 1, 2};
    facts.child_fds.insert(facts.child_fds.end(), inherit_handles.begin(), inherit_handles.end());
    facts.in = input ? input->read.get() : stdin_fd.value_or(-1);
    facts.out = stdout_fd.value_or(-1);
    facts.err = stderr_fd.value_or(-1);
    std::cerr << detail::debug_text(facts) << std::flush;
  }

  pp::SpawnRequest req;
  req.exe = plan.argv.front();
  req.argv = plan.argv;
  req.env = plan.env;
  // Its leak check stops the program's threads through ptrace, which the
  // fence refuses: a sanitizer build's confined program runs without it.
  if (kAddressSanitizer) req.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  req.fds = std::move(fds);
  req.limits = std::move(limits);
  req.start_gated = true;
  req.die_with_parent = true;
  req.new_session = true;
  auto spawned = pp::spawn(req);
  if (!spawned) return fail(from_sys(spawned.error(), spawned.error().call == "execve" ? req.exe : ""));
  pp::Process process = std::move(*spawned);
  status->write.reset();
  fence_err->write.reset();
  seccomp->reset();
  network->close_child_ends();
  if (sandbox_status) sandbox_status->write.reset();

  // While the child waits at its gate: the frames that fit go in now.
  std::string_view rest = frames;
  if (input) {
    input->read.reset();
    pp::set_nonblocking(input->write.get(), true);
    while (!rest.empty()) {
      ssize_t n = ::write(input->write.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pp::set_nonblocking(input->write.get(), false);
  }

  // Into its leaf while it waits at its gate, so nothing it starts escapes the limit.
  if (leaf) {
    if (auto added = leaf->add(process.pid()); !added) {
      log::warn(kLogTarget, "{}: {}", label, added.error());
      (void)terminate_process(process);
      return fail(FenceError::call_error("write(cgroup.procs)", EIO));
    }
  }
  // Its limits are placed at spawn (resource limits inherit), so it may run.
  if (auto released = process.release(); !released)
    return fail(from_sys(released.error(), released.error().call == "execve" ? req.exe : ""));

  std::vector<pp::Process> companions;
  std::uint64_t pid_namespace = 0;
  if (sandbox_status) {
    if (auto inner = detail::read_child_pid(sandbox_status->read.get())) {
      struct stat ns{};
      if (::stat(("/proc/" + std::to_string(*inner) + "/ns/pid").c_str(), &ns) == 0) pid_namespace = ns.st_ino;
      if (network->gated()) {
        auto started = detail::start_network(*network, *inner, label);
        if (!started) return fail(started.error());
        if (*started) companions.push_back(std::move(**started));
      }
    }
  }

  EnterReport report = read_enter_status(status->read.get());
  for (const auto& w : report.warnings) log::warn(kLogTarget, "{}: {}", label, w);
  if (!report.ready) {
    if (!report.fail_call.empty()) {
      std::string path = report.fail_call == "execve" ? profile.exe : "";
      auto error = FenceError::call_error(report.fail_call, report.fail_code, path);
      error.message = fence_said(*fence_err);
      return fail(std::move(error));
    }
    // The sandbox never reached its program: bubblewrap or the shim said why on stderr.
    std::string said = fence_said(*fence_err);
    auto ended = process.wait();
    int code = ended && ended->kind == pp::ExitStatus::Kind::exited ? ended->value : -1;
    log::warn(kLogTarget, "{}: the sandbox did not start: {}", label, said.empty() ? "(no message)" : said);
    auto error = FenceError::program_error(namespaces ? "bwrap" : "quelvo-fence-enter", code);
    error.message = std::move(said);
    return fail(std::move(error));
  }

  if (input) write_rest(input->write.get(), rest, process.pidfd());

  ConfinedChild child;
  child.pid = static_cast<std::uint32_t>(process.pid());
  child.process = std::move(process);
  child.companions = std::move(companions);
  if (display) child.display = std::make_shared<detail::PrivateDisplay>(std::move(*display));
  child.pid_namespace = pid_namespace;
  child.cgroup = std::move(leaf);
  // Without a pid namespace, what it starts is held by its process group.
  if (!namespaces) child.group = ProcessGroupGuard(child.process.pid(), child.process.pidfd());
  if (sandbox_status) child.sandbox_pipes.push_back(std::move(sandbox_status->read));
  child.sandbox_pipes.push_back(std::move(fence_err->read));
  child.state_channel->launched_with_channel = keep_state_channel;
  if (keep_state_channel && input) {
    child.state_channel->write_end = std::move(input->write);
    child.state_channel->open = true;
  }
  log::debug(kLogTarget, "{}: started process {}", label, child.pid);
  return child;
}

Result<ConfinedChild, FenceError> fence_spawn(const ConfinedLaunch& launch) {
  auto profile = validate_fence_paths(launch, /*multi_process=*/false);
  if (!profile) return fail(profile.error());
  return spawn_confined_host(*profile, launch.first_frames, launch.keep_state_channel, launch.inherit_handles);
}

}  // namespace quelvo::sandbox_host
