#pragma once
// The host's entry: temp redirect, bundle lock, control pipe, start line,
// confinement probes and the self-test report; then the bundle run, the
// self-test verdict, or the idle host.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quelvo::node_host {

struct SelfTestCheck {
  std::string name;
  bool passed = false;
  std::string detail;
};

// data_dir_writable, home_documents_unreadable, write_outside_data_dir_blocked.
std::vector<SelfTestCheck> run_probes();

struct LockOutcome {
  enum class Kind { held, not_requested, not_applicable, unavailable, held_elsewhere };
  Kind kind = Kind::not_requested;
  std::chrono::nanoseconds waited{0};  // "held" only when exactly zero
  std::string reason;  // unavailable
  std::string report() const;
};

// flock on host.lock in `dir`, retried every 50 ms while another host holds
// it, giving up at the first failure after 5 s. The descriptor stays open for
// the life of the process.
LockOutcome take_bundle_lock(const std::filesystem::path& dir);

// Never returns normally when it idles; otherwise the exit code.
int host_main(int argc, char** argv);

}  // namespace quelvo::node_host
