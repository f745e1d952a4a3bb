#pragma once
// Memory limits for confined starts through a delegated cgroup v2 subtree,
// where the session hands one over: the application's own unit when systemd
// delegates it (Delegate=yes, memory among its controllers), or the folder
// QUELVO_CGROUP_ROOT names. Cgroup v1 belongs to the session and is left
// alone; without a subtree the fence keeps its per-process RLIMIT_DATA.

#include <quelvo/base/result.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::sandbox_host {

// What the detection reads; tests point it at fake trees.
struct CgroupProbe {
  std::optional<std::string> root_override;  // QUELVO_CGROUP_ROOT when set and not empty
  std::string self_cgroup;                   // the text of /proc/self/cgroup
  std::filesystem::path mount;               // where cgroup2 is mounted; empty when it is not
  // Whether systemd delegates `unit` (the user manager's when `user`); none
  // when it cannot be asked.
  std::function<std::optional<bool>(const std::string& unit, bool user)> unit_delegates;
};
CgroupProbe system_cgroup_probe();

// The subtree the leaves go in, or why there is none.
Result<std::filesystem::path, std::string> find_cgroup_subtree(const CgroupProbe& probe);

// Moves this process into the leaf `app` (a cgroup with leaves holds no
// process itself) and enables the memory controller for the leaves, and the
// pids controller beside it where the subtree offers it.
Result<void, std::string> prepare_cgroup_subtree(const std::filesystem::path& root);

// The process-wide layer, detected and prepared once: the subtree, or none
// (the reason is logged once).
std::optional<std::filesystem::path> cgroup_layer();

// One confined start's leaf. Dropping it kills what is still inside and
// removes the leaf once it is empty.
class CgroupLeaf {
 public:
  // `tasks_max` (threads and processes) is set where the leaf has pids.max.
  static Result<std::shared_ptr<CgroupLeaf>, std::string> create(const std::filesystem::path& root,
                                                                 std::string_view name, std::uint64_t memory_max,
                                                                 std::optional<std::uint64_t> tasks_max = std::nullopt);
  ~CgroupLeaf();
  CgroupLeaf(const CgroupLeaf&) = delete;
  CgroupLeaf& operator=(const CgroupLeaf&) = delete;

  Result<void, std::string> add(pid_t pid) const;
  // Every process inside, at once (cgroup.kill; one by one on kernels without it).
  void kill() const;
  const std::filesystem::path& path() const { return path_; }
  // Whether its pids.max holds the threads and processes inside.
  bool tasks_limited() const { return tasks_limited_; }

 private:
  explicit CgroupLeaf(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool tasks_limited_ = false;
};

}  // namespace quelvo::sandbox_host
