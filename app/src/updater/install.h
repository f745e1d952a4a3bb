#pragma once
// The install layout the updater swaps: an install root holds
// `versions/<version>/` (one version's whole install folder) and a link
// `current` to one of them. A new version is unpacked beside the others,
// flushed, renamed into place, and `current` is swapped atomically; the
// version it replaces is kept, older ones are removed.

#include <quelvo/base/result.h>

#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::app::updater {

// The root the running program was installed under: `exe` is
// <root>/versions/<v>/<name> and <root>/current points at that folder.
// Anything else (a build folder) is an error naming the program.
Result<std::filesystem::path, std::string> install_root_of(const std::filesystem::path& exe);

struct Installed {
  std::filesystem::path root;
  std::string version;
  std::optional<std::string> kept;  // the version `current` pointed at before
};

// Unpacks the zip archive read from `zip_fd` (from its start) as
// versions/<version> and points `current` at it. The archive must hold
// `program` at its top; names that are absolute, climb with "..", or are
// links are refused, and so is an archive whose entries declare more than
// `max_bytes` (the download cap when not given) or the free space, or one
// whose entry inflates past its declared size. No entry is left writable by
// group or others. Nothing is left behind on failure.
Result<Installed, std::string> install_version(const std::filesystem::path& root, const std::string& version,
                                               int zip_fd, std::string_view program, std::uint64_t max_bytes);
Result<Installed, std::string> install_version(const std::filesystem::path& root, const std::string& version,
                                               int zip_fd, std::string_view program);

// Removes the versions/.<version>.incoming folders an install that never
// finished (a kill while unpacking) left behind. For the start of the
// application, before any install of this run can have begun.
void remove_unfinished_installs(const std::filesystem::path& root);

// Points `current` at versions/<version> (a new link renamed over the old).
Result<void, std::string> point_current_at(const std::filesystem::path& root, const std::string& version);

// Replaces this process with <root>/current/<program> (no arguments). When
// that fails, `current` goes back to the kept version and that is run; when
// that fails too, the failure is logged and the process ends with code 1.
// `before_exec` runs first (gives up names other images must take).
[[noreturn]] void exec_installed(const Installed& installed, std::string_view program,
                                 const std::function<void()>& before_exec);

}  // namespace quelvo::app::updater
