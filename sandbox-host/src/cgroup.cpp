#include "quelvo/sandbox_host/cgroup.h"

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <quelvo/base/log.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace quelvo::sandbox_host {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quelvo_sandbox_host::cgroup";

// A file that is missing or unreadable gives empty text, which callers treat as "nothing listed".
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool lists_word(std::string_view text, std::string_view word) {
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// The flush matters: the stream buffers the text, so a refusal by the kernel shows up only when it
// is really written. EIO stands in when the stream failed without setting errno.
Result<void, std::string> write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::out | std::ios::trunc);
  if (out) out << text;
  if (out) out.flush();
  if (!out) return fail("write " + p.native() + ": " + std::strerror(errno ? errno : EIO));
  return {};
}

// The cgroup2 mount point from /proc/self/mountinfo.
fs::path cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // The number of optional fields before " - " varies, so the type is looked up after the dash
    // and the mount point, the fifth field, before it. The trailing space in "cgroup2 " makes the
    // whole type name match.
    auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream f(line.substr(0, dash));
    std::string id, parent, dev, root, mount;
    if (f >> id >> parent >> dev >> root >> mount) return mount;
  }
  return {};
}

// systemd's Delegate property of a unit, over D-Bus.
std::optional<bool> ask_systemd_delegate(const std::string& unit, bool user) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(user ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return std::nullopt;
  }
  std::optional<bool> out;
  GVariant* unit_path = g_dbus_connection_call_sync(
      bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "GetUnit",
      g_variant_new("(s)", unit.c_str()), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (unit_path) {
    const char* path = nullptr;
    // "&o" borrows the string from `unit_path`, so that variant must outlive the second call.
    g_variant_get(unit_path, "(&o)", &path);
    const char* iface = unit.ends_with(".scope") ? "org.freedesktop.systemd1.Scope" : "org.freedesktop.systemd1.Service";
    GVariant* got = g_dbus_connection_call_sync(bus, "org.freedesktop.systemd1", path,
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", iface, "Delegate"), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (got) {
      GVariant* inner = nullptr;
      g_variant_get(got, "(v)", &inner);
      if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(inner) != FALSE;
      if (inner) g_variant_unref(inner);
      g_variant_unref(got);
    }
    g_variant_unref(unit_path);
  }
  g_clear_error(&err);
  g_object_unref(bus);
  return out;
}

}  // namespace

CgroupProbe system_cgroup_probe() {
  CgroupProbe p;
  if (const char* set = std::getenv("QUELVO_CGROUP_ROOT"); set && *set) p.root_override = set;
  p.self_cgroup = slurp("/proc/self/cgroup");
  p.mount = cgroup2_mount();
  p.unit_delegates = ask_systemd_delegate;
  return p;
}

Result<fs::path, std::string> find_cgroup_subtree(const CgroupProbe& probe) {
  // Both ways of finding a subtree end in this check, so an override needs the memory controller
  // too.
  auto with_memory = [](const fs::path& dir, std::string what) -> Result<fs::path, std::string> {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail(what + " " + dir.native() + " is not a folder");
    if (!lists_word(slurp(dir / "cgroup.controllers"), "memory"))
      return fail(what + " " + dir.native() + " does not offer the memory controller");
    return dir;
  };
  if (probe.root_override) return with_memory(*probe.root_override, "QUELVO_CGROUP_ROOT");

  std::optional<std::string> unified;
  std::istringstream in(probe.self_cgroup);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) unified = line.substr(3);
  if (!unified || unified->empty() || (*unified)[0] != '/') return fail(std::string("this process is in no cgroup v2"));
  if (probe.mount.empty()) return fail(std::string("cgroup2 is not mounted"));
  const fs::path rel(*unified);
  const std::string unit = rel.filename().string();
  if (!unit.ends_with(".service") && !unit.ends_with(".scope"))
    return fail("its cgroup " + *unified + " is not a systemd unit's");
  const bool user = unified->find("/user@") != std::string::npos;
  auto delegated = probe.unit_delegates ? probe.unit_delegates(unit, user) : std::nullopt;
  if (!delegated) return fail("systemd could not be asked whether " + unit + " is delegated");
  if (!*delegated) return fail(unit + " is not delegated (Delegate=no)");
  // relative_path drops the leading slash; joining an absolute path would discard the mount point.
  return with_memory(probe.mount / rel.relative_path(), "the delegated cgroup");
}

Result<void, std::string> prepare_cgroup_subtree(const fs::path& root) {
  std::error_code ec;
  fs::create_directory(root / "app", ec);
  if (ec) return fail("mkdir " + (root / "app").native() + ": " + ec.message());
  if (auto ok = write_file(root / "app" / "cgroup.procs", std::to_string(::getpid())); !ok) return ok;
  // pids beside memory where the subtree offers it: a leaf's threads are
  // then held by the kernel whoever else of the person's runs.
  if (lists_word(slurp(root / "cgroup.controllers"), "pids")) {
    if (write_file(root / "cgroup.subtree_control", "+memory +pids")) return {};
    log::warn(kTarget, "cgroup: the pids controller could not be enabled under {}", root.native());
  }
  return write_file(root / "cgroup.subtree_control", "+memory");
}

std::optional<fs::path> cgroup_layer() {
  static std::once_flag once;
  static std::optional<fs::path> layer;
  // A second detection would not work: after the move this process's cgroup ends in "/app", which
  // is not a unit name.
  std::call_once(once, [] {
    auto root = find_cgroup_subtree(system_cgroup_probe());
    if (!root) {
      log::info(kTarget, "cgroup: no delegated cgroup v2 subtree ({}); memory is limited per process", root.error());
      return;
    }
    if (auto ok = prepare_cgroup_subtree(*root); !ok) {
      log::warn(kTarget, "cgroup: the subtree {} could not be set up ({}); memory is limited per process",
                root->native(), ok.error());
      return;
    }
    log::info(kTarget, "cgroup: confined starts run in leaves under {}", root->native());
    layer = *root;
  });
  return layer;
}

Result<std::shared_ptr<CgroupLeaf>, std::string> CgroupLeaf::create(const fs::path& root, std::string_view name,
                                                                     std::uint64_t memory_max,
                                                                     std::optional<std::uint64_t> tasks_max) {
  static std::atomic<std::uint64_t> next{1};
  fs::path path = root / (std::string(name) + "-" + std::to_string(next++));
  std::error_code ec;
  if (!fs::create_directory(path, ec) || ec)
    return fail("mkdir " + path.native() + ": " + (ec ? ec.message() : std::string("it already exists")));
  std::shared_ptr<CgroupLeaf> leaf(new CgroupLeaf(path));
  if (auto ok = write_file(path / "memory.max", std::to_string(memory_max)); !ok) return fail(ok.error());
  // pids.max is there only where the pids controller is enabled for the leaves.
  if (tasks_max && fs::exists(path / "pids.max", ec)) {
    if (auto ok = write_file(path / "pids.max", std::to_string(*tasks_max)); !ok) return fail(ok.error());
    leaf->tasks_limited_ = true;
  }
  return leaf;
}

// Children the process forks after the move start in the same leaf.
Result<void, std::string> CgroupLeaf::add(pid_t pid) const {
  return write_file(path_ / "cgroup.procs", std::to_string(pid));
}

void CgroupLeaf::kill() const {
  std::error_code ec;
  if (fs::exists(path_ / "cgroup.kill", ec) && write_file(path_ / "cgroup.kill", "1")) return;
  std::istringstream in(slurp(path_ / "cgroup.procs"));
  // Zero must be skipped: kill(0) would signal this process's own group.
  for (long pid; in >> pid;)
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

CgroupLeaf::~CgroupLeaf() {
  kill();
  // The kernel empties the leaf shortly after the kill; it can go only then.
  for (int i = 0; i < 200; ++i) {
    // EBUSY means processes are still going away, so it retries for about 2 seconds (200 times 10
    // ms), blocking the thread that drops the leaf. A folder already gone counts as removed.
    if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log::warn(kTarget, "cgroup: leaf {} not removed: {}", path_.native(), std::strerror(errno));
}

}  // namespace quelvo::sandbox_host
