#include "fence_network.h"

#include <quelvo/base/log.h>
#include <quelvo/platform/process/spawn.h>

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace quelvo::sandbox_host::detail {

namespace pp = platform::process;

void NetworkPlan::close_child_ends() { block.read.reset(); }

Result<NetworkPlan, FenceError> prepare_network(const FenceProfile& profile, bool namespaces) {
  NetworkPlan plan;
  bool wanted = std::find(profile.capabilities.begin(), profile.capabilities.end(), "internet_client") !=
                profile.capabilities.end();
  if (!wanted || !namespaces) return plan;
  const char* slirp = "/usr/bin/slirp4netns";
  if (::access(slirp, X_OK) != 0) {
    log::warn(kLogTarget, "{}: slirp4netns is not installed; the child starts without network access",
              profile.app_container_name);
    return plan;
  }
  auto block = pp::make_pipe();
  if (!block) return fail(FenceError::call_error(block.error().call, block.error().code));
  plan.slirp = slirp;
  plan.block = std::move(*block);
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

}  // namespace

Result<std::optional<pp::Process>, FenceError> start_network(NetworkPlan& plan, long child_pid,
                                                            const std::string& label) {
  std::optional<long> pid = child_pid;
  if (!wait_for_setup(*pid)) return std::optional<pp::Process>{};  // the sandbox ended early; its own report follows
  // The network namespace, and the user namespace that owns it (bubblewrap
  // may have moved its process into a further one by now).
  pp::UniqueFd netns(::open(("/proc/" + std::to_string(*pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns) return std::optional<pp::Process>{};
  pp::UniqueFd userns(::ioctl(netns.get(), NS_GET_USERNS));
  if (!userns) return fail(FenceError::call_error("ioctl(NS_GET_USERNS)", errno));
  auto ready = pp::make_pipe();
  if (!ready) return fail(FenceError::call_error(ready.error().call, ready.error().code));
  pp::SpawnRequest req;
  req.exe = plan.slirp;
  // No --enable-ipv6 and no port forwards: outbound IPv4 only, nothing inbound,
  // and the host's loopback (10.0.2.2) refused.
  req.argv = {"slirp4netns", "--configure", "--mtu=65520", "--disable-host-loopback", "--ready-fd=5",
              "--netns-type=path", "--userns-path=/proc/self/fd/3", "/proc/self/fd/4", "tap0"};
  req.env = {"PATH=/usr/bin:/bin"};
  req.fds = {{3, userns.get()}, {4, netns.get()}, {5, ready->write.get()}};
  auto slirp = pp::spawn(req);
  ready->write.reset();
  if (!slirp) return fail(FenceError::call_error(slirp.error().call, slirp.error().code, plan.slirp));
  char c = 0;
  ssize_t n;
  do n = ::read(ready->read.get(), &c, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) {
    auto ended = slirp->wait();
    return fail(FenceError::program_error("slirp4netns", ended ? ended->value : -1));
  }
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
  log::debug(kLogTarget, "{}: user-mode networking up for process {}", label, *pid);
  char go = 'G';
  (void)!::write(plan.block.write.get(), &go, 1);
  plan.block.write.reset();
  return std::optional<pp::Process>(std::move(*slirp));
}

}  // namespace quelvo::sandbox_host::detail
