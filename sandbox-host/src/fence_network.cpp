#include "fence_network.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>
#include <quelvo/platform/process/spawn.h>

#include <fmt/ranges.h>

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace quelvo::sandbox_host::detail {

namespace pp = platform::process;

void NetworkPlan::close_child_ends() { block.read.reset(); }

std::optional<long> pool_bound(const std::string& machine_limit_text) {
  char* end = nullptr;
  long limit = std::strtol(machine_limit_text.c_str(), &end, 10);
  if (end == machine_limit_text.c_str() || limit <= 0) return std::nullopt;
  return std::max(1L, limit / kPoolShare);
}

Result<std::vector<std::string>, std::string> resolver_way(const std::string& resolver) {
  namespace fsys = std::filesystem;
  std::vector<std::string> way;
  fsys::path at = resolver;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const fsys::path folder = fsys::canonical(at.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", at.parent_path().string(), ec.message()));
    at = folder / at.filename();
    way.push_back(at.string());
    const auto status = fsys::symlink_status(at, ec);
    if (ec) return fail(fmt::format("{}: {}", at.string(), ec.message()));
    if (!fsys::is_symlink(status)) {
      if (!fsys::is_regular_file(status)) return fail(fmt::format("{}: not a file", at.string()));
      return way;
    }
    const fsys::path next = fsys::read_symlink(at, ec);
    if (ec) return fail(fmt::format("{}: {}", at.string(), ec.message()));
    at = next.is_absolute() ? next : folder / next;
  }
  return fail(fmt::format("{}: too many levels of links", resolver));
}

ResolverSight resolver_sight(const Result<std::vector<std::string>, std::string>& way) {
  if (!way) return {{}, "the name servers' file cannot be read (" + way.error() + ")"};
  ResolverSight sight;
  for (const auto& place : *way) {
    if (place.starts_with("/etc/")) continue;
    if (!place.starts_with("/run/"))
      return {{}, fmt::format("the way to the name servers' file passes {}, outside /etc and /run", place)};
    const std::string folder = std::filesystem::path(place).parent_path().string();
    // Kept whole, /run would show the person's sockets again.
    if (folder == "/run")
      return {{}, fmt::format("the way to the name servers' file passes {}, in /run itself, which the sandbox keeps "
                              "out of sight", place)};
    if (std::ranges::find(sight.keep, folder) == sight.keep.end()) sight.keep.push_back(folder);
  }
  return sight;
}

Result<NetworkPlan, FenceError> prepare_network(const FenceProfile& profile, bool namespaces) {
  NetworkPlan plan;
  if (!namespaces) return plan;
  // The child waits at the gate until its bounds are set, network or not.
  auto block = pp::make_pipe();
  if (!block) return fail(FenceError::call_error(block.error().call, block.error().code));
  plan.block = std::move(*block);
  for (const auto& b : kPoolBounds) {
    if (auto bound = pool_bound(fs::read_word(b.machine).value_or("")))
      plan.bounds.push_back(std::string(b.setting) + "=" + std::to_string(*bound));
    else log::warn(kLogTarget, "{}: {} cannot be read; the child's {} is not bounded", profile.app_container_name,
                   b.machine, b.setting);
  }
  bool wanted = std::find(profile.capabilities.begin(), profile.capabilities.end(), "internet_client") !=
                profile.capabilities.end();
  if (!wanted) return plan;
  const char* slirp = "/usr/bin/slirp4netns";
  if (::access(slirp, X_OK) != 0) {
    log::warn(kLogTarget, "{}: slirp4netns is not installed; the child starts without network access",
              profile.app_container_name);
    return plan;
  }
  plan.slirp = slirp;
  return plan;
}

std::optional<long> read_child_pid(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    auto at = text.find("\"child-pid\"");
    if (at != std::string::npos) {
      auto colon = text.find(':', at);
      auto end = text.find_first_of(",}", colon);
      if (colon != std::string::npos && end != std::string::npos) return std::atol(text.c_str() + colon + 1);
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 65536) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// bubblewrap sets up the namespace's loopback itself, and that must not meet
// slirp4netns configuring the same namespace. Its last step before waiting at
// the block descriptor is dropping its capabilities: wait for that. False when
// the process ended first.
bool wait_for_setup(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    std::ifstream status(path);
    if (!status) return false;
    std::string line;
    bool seen = false;
    while (std::getline(status, line))
      if (line.starts_with("CapEff:")) {
        seen = true;
        if (line.find_first_not_of("0\t ", 7) == std::string::npos) return true;
      }
    if (!seen) return false;  // a zombie has no capabilities line
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What a helper wrote on its standard error, on one line. An anonymous
// file, not a pipe: a helper that lives on never blocks on it.
std::string said_by(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) == 0) text = fs::read_to_end(fd, "slirp4netns's standard error", 65536).value_or("");
  std::string line;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part);)
    if (!part.empty() && !part.starts_with("WARNING: Support for seccomp is experimental"))
      line += (line.empty() ? "" : "; ") + part;
  return line;
}

std::string ended_text(const std::optional<pp::ExitStatus>& ended) {
  if (!ended) return "its end could not be read";
  if (ended->kind == pp::ExitStatus::Kind::exited) return "exit code " + std::to_string(ended->value);
  return "killed by signal " + std::to_string(ended->value);
}

// Runs the shim in the child's outer user namespace: `args` after it.
Result<void, std::string> in_user_namespace(const NetworkPlan& plan, int userns, std::vector<std::string> args) {
  pp::SpawnRequest req;
  req.exe = plan.enter_exe;
  req.argv = {plan.enter_exe, "--in-userns", "3"};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = {"PATH=/usr/bin:/bin"};
  req.fds = {{3, userns}};
  auto helper = pp::spawn(req);
  if (!helper) return fail(helper.error().message());
  auto done = helper->wait();
  if (!done || done->kind != pp::ExitStatus::Kind::exited || done->value != 0) {
    if (done && done->kind == pp::ExitStatus::Kind::exited && done->value > 0 && done->value < 127)
      return fail(std::string(std::strerror(done->value)));
    return fail(ended_text(done ? std::optional<pp::ExitStatus>(*done) : std::nullopt));
  }
  return {};
}

// Starts slirp4netns with its own system-call filter, and with its own
// sandbox (a mount namespace of /etc and /run alone, no capabilities) where
// `sandboxed`; answers once its link is up, or why it did not come up.
Result<pp::Process, std::string> start_slirp(const NetworkPlan& plan, int userns, int netns, bool sandboxed,
                                             const std::vector<std::string>& keep_run = {}) {
  auto ready = pp::make_pipe();
  if (!ready) return fail(ready.error().message());
  pp::UniqueFd err(::memfd_create("quelvo-slirp4netns-stderr", MFD_CLOEXEC));
  // No --enable-ipv6 and no port forwards: outbound IPv4 only, nothing inbound,
  // and the host's loopback (10.0.2.2) refused.
  std::vector<std::string> args = {"--configure", "--mtu=65520", "--disable-host-loopback", "--ready-fd=5",
                                   "--enable-seccomp"};
  pp::SpawnRequest req;
  if (sandboxed) {
    // Its sandbox needs it to be root where it runs. It is, in the child's
    // outer user namespace (bubblewrap maps the person to 0 there), and
    // nothing more outside it; its network stays the host's, so its sockets
    // reach the internet.
    // Its sandbox shows the machine's /etc and /run: of /run only what the
    // name servers' file leads to, none of the person's sockets.
    args.insert(args.end(), {"--enable-sandbox", "--netns-type=path", "/proc/self/fd/4", "tap0"});
    req.exe = plan.enter_exe;
    req.argv = {plan.enter_exe, "--in-userns", "3", "--private-run"};
    for (const auto& folder : keep_run) req.argv.insert(req.argv.end(), {"--keep-run", folder});
    req.argv.insert(req.argv.end(), {"--", plan.slirp});
  } else {
    args.insert(args.end(), {"--netns-type=path", "--userns-path=/proc/self/fd/3", "/proc/self/fd/4", "tap0"});
    req.exe = plan.slirp;
    req.argv = {"slirp4netns"};
  }
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = {"PATH=/usr/bin:/bin"};
  req.fds = {{3, userns}, {4, netns}, {5, ready->write.get()}};
  if (err) req.fds.push_back({2, err.get()});
  auto slirp = pp::spawn(req);
  ready->write.reset();
  if (!slirp) return fail(slirp.error().message());
  char c = 0;
  ssize_t n;
  do n = ::read(ready->read.get(), &c, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) {
    auto ended = slirp->wait();
    std::string said = err ? said_by(err.get()) : std::string();
    return fail(ended_text(ended ? std::optional<pp::ExitStatus>(*ended) : std::nullopt) +
                (said.empty() ? "" : ": " + said));
  }
  return std::move(*slirp);
}

}  // namespace

Result<std::optional<pp::Process>, FenceError> start_network(NetworkPlan& plan, long child_pid,
                                                            const std::string& label) {
  if (!wait_for_setup(child_pid)) return std::optional<pp::Process>{};  // the sandbox ended early; its own report follows
  // The network namespace, and the user namespace that owns it (bubblewrap
  // may have moved its process into a further one by now): the bounds set
  // there hold whatever is below it.
  pp::UniqueFd netns(::open(("/proc/" + std::to_string(child_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns) return std::optional<pp::Process>{};
  pp::UniqueFd userns(::ioctl(netns.get(), NS_GET_USERNS));
  if (!userns) return fail(FenceError::call_error("ioctl(NS_GET_USERNS)", errno));

  if (!plan.bounds.empty()) {
    if (auto bounded = in_user_namespace(plan, userns.get(), plan.bounds); !bounded)
      log::warn(kLogTarget, "{}: its inotify bounds could not be set ({}); it may use up the person's inotify "
                "instances and watches", label, bounded.error());
    else
      log::debug(kLogTarget, "{}: bounded in its user namespace: {}", label, fmt::join(plan.bounds, " "));
  }

  std::optional<pp::Process> slirp;
  if (plan.active()) {
    const ResolverSight sight = resolver_sight(resolver_way(plan.resolver));
    if (sight.unseen)
      log::warn(kLogTarget, "{}: the network helper's sandbox cannot reach the name servers: {}; the child's name "
                "lookups will go unanswered", label, *sight.unseen);
    if (auto confined = start_slirp(plan, userns.get(), netns.get(), true, sight.keep)) {
      slirp = std::move(*confined);
    } else {
      log::warn(kLogTarget, "{}: the network helper could not run in a sandbox of its own ({}); it runs under its "
                "system-call filter alone", label, confined.error());
      if (auto filtered = start_slirp(plan, userns.get(), netns.get(), false)) slirp = std::move(*filtered);
      else
        log::warn(kLogTarget, "{}: the network helper could not be started confined ({}); the child starts "
                  "without network access", label, filtered.error());
    }
  }
  if (slirp) {
    // The child's way to the LAN and other private ranges is closed before it runs.
    pp::SpawnRequest routes;
    routes.exe = plan.enter_exe;
    routes.argv = {plan.enter_exe, "--routes", "3", "4"};
    routes.fds = {{3, userns.get()}, {4, netns.get()}};
    auto helper = pp::spawn(routes);
    if (!helper) return fail(FenceError::call_error(helper.error().call, helper.error().code, plan.enter_exe));
    auto done = helper->wait();
    if (!done || done->kind != pp::ExitStatus::Kind::exited || done->value != 0)
      return fail(FenceError::call_error("RTM_NEWROUTE(unreachable)", done && done->kind == pp::ExitStatus::Kind::exited
                                                                          ? done->value
                                                                          : EIO));
    log::debug(kLogTarget, "{}: user-mode networking up for process {}", label, child_pid);
  }
  char go = 'G';
  (void)!::write(plan.block.write.get(), &go, 1);
  plan.block.write.reset();
  return slirp;
}

}  // namespace quelvo::sandbox_host::detail
