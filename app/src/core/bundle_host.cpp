/*
 * Keeps at most one confined host process in the slot of Compute: launch finds the executable,
 * prepares a folder, starts the process and stores the child, while stop kills it and empties the
 * slot. Both, like status, hold the slot's mutex from start to end. A launched host also gets a
 * watch on its reaper thread, which works on the supervised child alone and records how it ended.
 * A host that ended by itself stays in the slot until a stop or the next successful launch.
 */
#include "core/bundle_host.h"

#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace quelvo::app::core {

namespace {

namespace fsys = std::filesystem;
namespace sh = sandbox_host;
using namespace std::chrono_literals;
constexpr auto kTarget = kBundleHostTarget;
constexpr std::string_view kExeName = "quelvo-bundle-host";
constexpr std::string_view kExeVariable = "QUELVO_BUNDLE_HOST_EXE";

bool path_exists(const fsys::path& p) {
  std::error_code ec;
  // With the error code overload a path that cannot be examined counts as missing instead of
  // throwing.
  return fsys::exists(p, ec);
}

// An unset or empty variable is skipped, and one naming a missing path only warns, so the lookup
// still falls back to the file beside the application.
Result<fsys::path, std::string> host_executable(const Compute& c) {
  if (const char* set = std::getenv(std::string(kExeVariable).c_str()); set && *set) {
    if (path_exists(set)) return fsys::path(set);
    log::warn(kTarget, "bundle-host: {} points at {} which does not exist", kExeVariable, set);
  }
  fsys::path beside = c.deps.own_exe_dir / kExeName;
  // With an empty own_exe_dir the joined path would be the bare file name, looked up in the
  // working directory, so that case is refused.
  if (!c.deps.own_exe_dir.empty() && path_exists(beside)) return beside;
  return fail(fmt::format("bundle-host: no host executable ({} beside the app binary, or {})", kExeName, kExeVariable));
}

// Created with its parents; canonical when that can be computed.
Result<fsys::path, std::string> make_folder(const fsys::path& p) {
  std::error_code ec;
  fsys::create_directories(p, ec);
  // create_directories also returns false for a folder that already exists, so the error code
  // decides here.
  if (ec) return fail(fmt::format("bundle-host: cannot create {}: {}", p.string(), ec.message()));
  auto real = fsys::canonical(p, ec);
  return ec ? p : real;
}

}  // namespace

void bundle_host_exit_watch(const sh::LaunchedHost& host, Clock& clock) {
  sh::ExitStatus status = sh::ExitStatus::status_unavailable();
  for (;;) {
    sh::WaitResult r;
    {
      // The lock covers one check and is free again during the sleep, so others who need the child
      // can get in between two polls.
      std::lock_guard lock(host.supervised->lock);
      // Without a child there is nothing left to wait for, and the recorded status stays
      // unavailable.
      if (!host.supervised->child) break;
      r = sh::try_wait_host(host.supervised->child->process);
    }
    if (!r.running) {
      status = r.status;
      break;
    }
    clock.sleep_for(200ms);
  }
  // Recorded before it is logged, so whoever sees the log line finds the exit in the status too.
  sh::record_exit(host, status);
  if (status == sh::ExitStatus::exit_code(0))
    log::info(kTarget, "bundle-host exited cleanly");
  else
    log::error(kTarget, "bundle-host died: {}", sh::fmt_exit_status(status));
}

Result<std::uint32_t, std::string> bundle_host_launch(Compute& c) {
  std::lock_guard lock(c.bundle_host.mu);
  auto& slot = c.bundle_host.slot;
  // An ended host falls through and is replaced at the end; a step that fails before that leaves
  // the old slot as it was.
  if (slot && sh::host_is_running(*slot)) return slot->pid;

  auto exe = host_executable(c);
  if (!exe) return fail(exe.error());
  auto local = c.deps.local_data_dir();
  if (!local) return fail("bundle-host: no app data dir: " + local.error());
  // Data and install folder are both the bundle-less folder: the host may
  // write nothing of the per-bundle folders beside it.
  auto hosts = make_folder(*local / "bundle-host");
  if (!hosts) return fail(hosts.error());
  auto folder = make_folder(*hosts / ".no-bundle");
  if (!folder) return fail(folder.error());

  sh::ConfinedLaunch launch;
  launch.exe = exe->string();
  launch.data_dir = folder->string();
  launch.install_dir = folder->string();
  launch.read_only_dirs = c.deps.host_read_only_dirs;
  // The launcher's own start, with this host's watch on its reaper thread.
  auto launched = node_runner::launch_confined_host_twin(
      launch, [clock = c.deps.clock](const sh::LaunchedHost& h) { bundle_host_exit_watch(h, *clock); });
  if (!launched) return fail("bundle-host: " + sh::fence_error_text(launched.error()));
  sh::LaunchedHost host = std::move(*launched);
  // Copied now because host is moved into the slot before the return.
  const std::uint32_t pid = host.pid;
  log::info(kTarget, "bundle-host started, confined, pid={}", pid);
  slot = std::move(host);
  return pid;
}

Result<void, std::string> stop_bundle_host(Compute& c) {
  std::lock_guard lock(c.bundle_host.mu);
  auto& slot = c.bundle_host.slot;
  if (!slot) return {};
  if (auto killed = c.bundle_host.kill(*slot); !killed) {
    // The child stays in the slot: a host that could not be killed is still ours.
    return fail(fmt::format("bundle-host kill (pid {}): {}", slot->pid, killed.error().message));
  }
  log::info(kTarget, "bundle-host: reaped (pid {})", slot->pid);
  slot.reset();
  return {};
}

records::BundleHostStatus bundle_host_status(Compute& c) {
  std::lock_guard lock(c.bundle_host.mu);
  records::BundleHostStatus s;
  const auto& slot = c.bundle_host.slot;
  if (!slot) return s;
  // For a host that ended by itself this is false, while pid and last_exit still describe it.
  s.running = sh::host_is_running(*slot);
  s.pid = slot->pid;
  if (auto exit = sh::recorded_exit(*slot)) s.last_exit = sh::fmt_exit_status(*exit);
  return s;
}

void init_bundle_host(Compute& c) {
  // A failed launch is only logged, so the caller goes on without a host.
  if (auto pid = bundle_host_launch(c))
    log::info(kTarget, "bundle-host: up (pid {})", *pid);
  else
    log::warn(kTarget, "bundle-host: not started — {}", pid.error());
}

}  // namespace quelvo::app::core
