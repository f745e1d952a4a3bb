#pragma once
// Process-wide state of the shell that several subsystems share: the signed-in
// person's bearer, the ring of recent events the diagnostics show, and a few
// small readers (a token's expiry, a settings-store text, a folder's size).

#include <quelvo/shell/store.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app::state {

// A token's integer claim `name`, read without verifying anything; none when
// the payload is not strict unpadded base64url of a JSON object whose `name`
// is an integer that fits 64 signed bits.
std::optional<std::int64_t> jwt_claim(std::string_view token, std::string_view name);
// Its "exp" claim.
std::optional<std::int64_t> jwt_exp(std::string_view token);

// The bearer cache: empty at start, never written to disk.
std::optional<std::string> cached_user_bearer();
// What one set did, decided in one hold of the cache's lock.
enum class BearerSet {
  ignored_earlier,  // both carry an expiry and the new one's is earlier: the held one stays
  changed,          // replaced by a different text (or nothing was held)
  unchanged,        // replaced by the same text
};
// Trims the bearer (Unicode white space) and keeps it unless both carry an
// expiry and the new one expires earlier than the cached one.
BearerSet set_user_bearer(std::string_view bearer);
// Empties the cache and logs "auth-token: bearer cleared".
void clear_user_bearer();

struct RecentEvent {
  std::string timestamp;  // RFC 3339, UTC, "+00:00"
  std::string severity;   // debug, info, warn, error
  std::string source;
  std::string message;
  friend bool operator==(const RecentEvent&, const RecentEvent&) = default;
};
inline constexpr std::size_t kRecentEventCapacity = 100;

void record_recent_event(std::string_view severity, std::string_view source, std::string_view message);
// Newest first.
std::vector<RecentEvent> recent_events_snapshot();

// "2025-03-01T12:00:05.120+00:00": fraction left out when zero, else 3, 6 or 9 digits.
std::string time_text(std::chrono::system_clock::time_point t);

// The trimmed text under `key`; none when absent, not a text or blank.
std::optional<std::string> store_get_string(const shell::SettingsStore& store, std::string_view key);

// Adds the listed size of every file below `path` to `total` (saturating);
// links are counted as entries and never followed; unreadable parts add 0.
void dir_size_bytes(const std::filesystem::path& path, std::uint64_t& total);

enum class HoldKind { none, sleep, browser_takeover, yield };
std::string hold_reason_str(HoldKind kind, int reason_code);

}  // namespace quelvo::app::state
