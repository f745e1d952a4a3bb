#pragma once
// Where log lines go and which are kept: standard output and one file in the
// log folder (2 MiB, three rotated files), default level info, with a few
// targets held at warning and the asset-sync plug-in at debug.

#include <quelvo/base/log.h>
#include <quelvo/base/result.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace quelvo::app::logging {

inline constexpr std::size_t kMaxFileBytes = 2'097'152;
inline constexpr std::size_t kRotatedFiles = 3;
inline constexpr std::string_view kFileName = "Quelvo Desktop.log";

// The per-target levels of both destinations, info for targets none covers.
const log::TargetLevels& target_levels();

// The level a line of `target` must reach in the destinations.
log::Level level_for(std::string_view target);

// The installed destinations; they stay while this lives.
class Destinations {
 public:
  Destinations() = default;
  Destinations(Destinations&&) noexcept = default;
  Destinations& operator=(Destinations&&) noexcept = default;

 private:
  friend Result<Destinations, std::string> install(const std::filesystem::path& log_dir, bool to_stdout);
  std::vector<log::SinkHandle> handles_;
};

// Replaces the default destinations by standard output (unless `to_stdout`
// is false) and the log file in `log_dir` (created when missing). Fails when
// the file cannot be opened.
Result<Destinations, std::string> install(const std::filesystem::path& log_dir, bool to_stdout = true);

}  // namespace quelvo::app::logging
