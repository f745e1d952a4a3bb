#include "fence_plan.h"

#include "fence_display.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace quelvo::sandbox_host::detail {

namespace {

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool allowed_variable(std::string_view name) {
  static constexpr std::string_view kFixed[] = {"PATH", "LANG", "LANGUAGE", "TZ"};
  if (std::find(std::begin(kFixed), std::end(kFixed), name) != std::end(kFixed)) return true;
  if (name.starts_with("LC_")) return true;
  // The variables of our own programs; the fence's own stay outside.
  if (name.starts_with("QUELVO_") && !name.starts_with("QUELVO_FENCE_")) return true;
  return false;
}

bool is_symlink(const std::string& path, std::string& target) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  target.assign(buf, static_cast<std::size_t>(n));
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a dynamically linked program and its name service need from /etc.
constexpr std::string_view kEtc[] = {
    "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives", "ssl", "ca-certificates", "resolv.conf", "hosts",
    "nsswitch.conf", "host.conf", "gai.conf", "localtime", "timezone", "fonts", "passwd", "group", "os-release",
    "mime.types", "xdg"};

// What a single program reads of /proc beyond its own folder there, and the
// devices it uses (what bubblewrap's own /dev holds).
constexpr std::string_view kProcShared[] = {"meminfo", "cpuinfo",     "stat", "loadavg",  "uptime",
                                            "version", "filesystems", "sys",  "pressure", "cgroups"};
constexpr std::string_view kDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

}  // namespace

std::vector<std::string> fence_environment(const FenceProfile& profile, const std::vector<std::string>& parent_env,
                                           std::string_view display_number, std::string_view xauthority) {
  std::vector<std::string> env;
  bool display = !profile.ui_restrictions;
  for (const auto& e : parent_env) {
    auto name = name_of(e);
    if (name.size() == e.size()) continue;
    if (allowed_variable(name)) env.push_back(e);
  }
  // The launch's own, by the same rule, after the parent's (getenv finds the first).
  for (const auto& e : profile.environment) {
    auto name = name_of(e);
    if (name.size() == e.size() || !name.starts_with("QUELVO_") || !allowed_variable(name)) continue;
    std::erase_if(env, [&](const std::string& had) { return name_of(had) == name; });
    env.push_back(e);
  }
  if (display && !display_number.empty()) {
    env.push_back("DISPLAY=:" + std::string(display_number));
    env.push_back("XAUTHORITY=" + std::string(xauthority));
    env.push_back("GDK_BACKEND=x11");
  }
  // WebKit's own sandbox would need user namespaces inside this one, which
  // the fence forbids; the fence stands in for it.
  if (display) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  // The real home folder is not in the child's view: its home is its data folder.
  env.push_back("HOME=" + profile.data_dir);
  env.push_back("HOST_DATA_DIR=" + profile.data_dir);
  env.push_back("HOST_INSTALL_DIR=" + profile.install_dir);
  return env;
}

std::string private_tmp_dir(const FenceProfile& profile) { return profile.data_dir + "/tmp"; }

LaunchPlan build_launch_plan(const FenceProfile& profile, const PlanInputs& in) {
  LaunchPlan plan;
  plan.env = fence_environment(profile, in.parent_env, in.display_number, in.xauthority);
  auto& a = plan.argv;
  // No process of bubblewrap's own in the child's pid namespace: its first
  // process is the shim's, confined as the program is (--first-process).
  a = {in.bwrap,         "--unshare-user", "--unshare-pid", "--as-pid-1", "--unshare-ipc", "--unshare-uts",
       "--unshare-net",  "--unshare-cgroup-try", "--disable-userns", "--die-with-parent",
       "--new-session",  "--cap-drop", "ALL", "--hostname", profile.app_container_name};
  plan.namespace_flags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET |
                         CLONE_NEWCGROUP;

  // System folders, read-only; merged-/usr links stay links.
  a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
  for (std::string top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::string target;
    if (is_symlink(top, target)) a.insert(a.end(), {"--symlink", target, top});
    else if (is_dir(top)) a.insert(a.end(), {"--ro-bind", top, top});
  }
  for (auto entry : kEtc) {
    std::string path = "/etc/" + std::string(entry);
    a.insert(a.end(), {"--ro-bind-try", path, path});
  }
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});

  // Without namespaces the folders are Landlock's alone: /tmp is the host's,
  // so the child gets its own under its data folder instead, it sees only
  // its own folder of /proc, of /etc what the namespace road binds, and
  // only the plain devices of /dev.
  std::vector<std::string> landlock;
  const bool own_proc = !in.use_namespaces;
  landlock.insert(landlock.end(), {"--ro", "/usr"});
  if (in.use_namespaces) landlock.insert(landlock.end(), {"--ro", "/etc"});
  else
    for (auto entry : kEtc) landlock.insert(landlock.end(), {"--ro", "/etc/" + std::string(entry)});
  if (own_proc) {
    landlock.push_back("--proc-self");
    for (auto entry : kProcShared) landlock.insert(landlock.end(), {"--ro", "/proc/" + std::string(entry)});
  } else {
    landlock.insert(landlock.end(), {"--dev", "/proc"});
  }
  // The machine's /dev holds the person's terminals and shared memory files.
  if (in.use_namespaces) landlock.insert(landlock.end(), {"--dev", "/dev"});
  else
    for (auto entry : kDevices) landlock.insert(landlock.end(), {"--dev", "/dev/" + std::string(entry)});
  if (in.use_namespaces) landlock.insert(landlock.end(), {"--rw", "/tmp"});
  for (std::string top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"})
    if (is_dir(top)) landlock.insert(landlock.end(), {"--ro", top});

  if (!profile.ui_restrictions) {
    // Its own display's socket, and no other.
    if (!in.display_socket.empty()) {
      if (in.display_socket_fd >= 0)
        a.insert(a.end(), {"--ro-bind-fd", std::to_string(in.display_socket_fd), in.display_socket});
      landlock.insert(landlock.end(), {"--dev", in.display_socket, "--unix", in.display_socket});
    }
    // Its cookie, read-only, in the display's own folder.
    if (!in.xauthority.empty()) {
      a.insert(a.end(), {"--ro-bind", in.xauthority, in.xauthority});
      landlock.insert(landlock.end(), {"--ro", in.xauthority});
    }
    a.insert(a.end(), {"--ro-bind-try", "/var/cache/fontconfig", "/var/cache/fontconfig"});
    landlock.insert(landlock.end(), {"--ro", "/var/cache/fontconfig"});
  }

  if (profile.display_server) {
    // No other display's socket: on the namespace road its socket's folder is
    // one of its own, shown as /tmp/.X11-unix; without namespaces it may only
    // make sockets in the machine's, and new files where its keyboard
    // compiler writes (the filter keeps it from writing any file there is).
    if (in.use_namespaces)
      a.insert(a.end(), {"--bind", profile.data_dir + "/" + std::string(kDisplaySocketFolder), "/tmp/.X11-unix"});
    else
      landlock.insert(landlock.end(), {"--sockets", "/tmp/.X11-unix", "--new-files", display_keymap_dir()});
  }

  // Outer folders first, so a folder inside another keeps its own access.
  std::vector<DirectoryGrant> grants = profile.grants;
  std::stable_sort(grants.begin(), grants.end(),
                   [](const DirectoryGrant& x, const DirectoryGrant& y) { return x.path.size() < y.path.size(); });
  for (const auto& g : grants) {
    bool rw = g.access == DirectoryGrant::Access::modify;
    a.insert(a.end(), {rw ? "--bind" : "--ro-bind", g.path, g.path});
    landlock.insert(landlock.end(), {rw ? "--rw" : "--ro", g.path});
  }
  a.insert(a.end(), {"--ro-bind", in.enter_exe, in.enter_exe, "--chdir", profile.data_dir});
  if (in.block_fd >= 0) a.insert(a.end(), {"--block-fd", std::to_string(in.block_fd)});
  if (in.json_status_fd >= 0) a.insert(a.end(), {"--json-status-fd", std::to_string(in.json_status_fd)});

  a.push_back("--");
  if (!in.use_namespaces) {
    a.clear();
    plan.namespace_flags = 0;
  }
  a.insert(a.end(), {in.enter_exe, std::to_string(in.status_fd)});
  a.insert(a.end(), landlock.begin(), landlock.end());
  if (in.use_namespaces) a.push_back("--first-process");
  a.push_back("--no-tcp-bind");
  // A single process: its limits and priorities are its own.
  if (profile.ui_restrictions && !profile.display_server) a.push_back("--own-process");
  if (!in.use_namespaces) {
    // No network namespace to hold the host's loopback and the private
    // ranges back: no network at all, and IPC kept to the child's own.
    a.push_back("--own-ipc");
    // Its own display has no abstract socket: it is reached by its named one.
    a.push_back("--own-abstract-unix");
    a.push_back("--no-network");
    a.push_back("--landlock-only");
    plan.env.push_back("TMPDIR=" + private_tmp_dir(profile));
    if (!in.no_network_reason.empty()) plan.env.push_back("QUELVO_FENCE_NO_NETWORK=" + in.no_network_reason);
  }
  if (in.landlock_abi_cap >= 0) a.insert(a.end(), {"--landlock-abi-cap", std::to_string(in.landlock_abi_cap)});
  if (in.seccomp_fd >= 0) a.insert(a.end(), {"--seccomp", std::to_string(in.seccomp_fd)});
  if (in.stderr_fd >= 0) a.insert(a.end(), {"--stderr", std::to_string(in.stderr_fd)});
  else a.push_back("--stderr-null");
  a.insert(a.end(), {"--", profile.exe});
  a.insert(a.end(), profile.args.begin(), profile.args.end());
  return plan;
}

std::string quote_command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') out.append(backslashes * 2 + 1, '\\');
      else out.append(backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

std::string debug_text(const DebugFacts& f) {
  auto fd_text = [](int fd) { return fd < 0 ? std::string("/dev/null") : fmt::format("0x{:x}", fd); };
  std::string fds;
  for (int fd : f.child_fds) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  std::string text;
  text += "FENCE_DEBUG exe=" + f.exe + "\n";
  text += "FENCE_DEBUG cmdline=" + f.command_line + "\n";
  text += fmt::format("FENCE_DEBUG flags=0x{:08x} inherit={} env_len={} attrs={}\n", f.namespace_flags,
                      f.inherit ? 1 : 0, f.env_len, f.layers);
  text += fmt::format("FENCE_DEBUG token={} caps={} container={}\n", f.restricted ? "restricted" : "null", f.caps,
                      f.container);
  text += fmt::format("FENCE_DEBUG fds={} in={} out={} err={}\n", fds, fd_text(f.in), fd_text(f.out), fd_text(f.err));
  return text;
}

int pick_free_fd(const std::vector<int>& taken) {
  for (int fd = 3;; ++fd)
    if (std::find(taken.begin(), taken.end(), fd) == taken.end()) return fd;
}

}  // namespace quelvo::sandbox_host::detail
