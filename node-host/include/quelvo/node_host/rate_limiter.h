#pragma once
// The crawl rate limiter: at most `max_requests` page loads per `window_ms`
// for each registrable domain, counted on this device and persisted in the
// host's data folder so the budget survives a restart. When the count cannot
// be stored, every request is refused rather than crawled uncounted.

#include <cstdint>
#include <limits>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::node_host {

// The refusal texts' shared prefix.
inline constexpr std::string_view kRefusalPrefix = "QUELVO_RATE_LIMIT";

struct RateClock {
  std::optional<std::int64_t> pinned_ms;  // none: the system clock
  std::int64_t now_ms() const;
};

struct Bucket {
  std::int64_t start_ms = 0;
  std::uint32_t count = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

using Buckets = std::map<std::string, Bucket>;

// {"buckets":{"a.org":{"start_ms":1,"count":2}}}: compact, domains in byte order.
std::string write_rate_state(const Buckets& buckets);
// The persisted form, strictly: duplicates, missing members, wrong types and
// out-of-range numbers refuse the whole file.
Result<Buckets, std::string> read_rate_state(std::string_view text);

struct Admission {
  enum class Kind { admitted, limited, unavailable };
  Kind kind = Kind::admitted;
  std::string domain;               // limited
  std::int64_t retry_after_ms = 0;  // limited
  std::string reason;               // unavailable
};

// The longest window a limiter keeps: times are signed 64-bit milliseconds,
// so a longer one could never end and its time left could not be told.
inline constexpr std::uint64_t kLongestWindowMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// One limiter; not locked itself (the process-wide one is). A window past
// kLongestWindowMs is kept as that.
class RateLimiter {
 public:
  RateLimiter(std::uint64_t window_ms, std::uint32_t max_requests, RateClock clock,
              std::optional<std::filesystem::path> data_dir);
  Admission check(std::string_view url, std::int64_t now_ms);
  // The refusal text of a check, or none on admission.
  std::optional<std::string> admit(std::string_view url);
  const Buckets& buckets() const { return buckets_; }

 private:
  std::uint64_t window_ms_;
  std::uint32_t max_requests_;
  RateClock clock_;
  std::optional<std::filesystem::path> state_path_;
  Buckets buckets_;
  bool loaded_ = false;
};

// The process-wide limiter, replaced whole.
void configure_rate_limiter(std::uint64_t window_ms, std::uint32_t max_requests, RateClock clock,
                            std::optional<std::filesystem::path> data_dir);
// Nothing on admission, else the refusal text. Configures the defaults on
// first use when nobody configured the limiter.
std::optional<std::string> rate_limit_admit(std::string_view url);

// What the embedded Public Suffix List names as its version, or "unknown".
std::string suffix_list_version();
// The bucket key of a URL: the registrable domain by the list's ICANN
// section, an IP address's text, or "?".
std::string registrable_domain(std::string_view url);

// For tests: the key under rules given as list text instead of the embedded list.
std::string registrable_domain_with(std::string_view url, std::string_view list_text);

}  // namespace quelvo::node_host
