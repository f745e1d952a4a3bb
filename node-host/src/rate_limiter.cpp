/*
 * Counts requests per registrable domain within a time window and refuses those above the limit,
 * keeping the counts in a JSON file. check reads that file on its first call, derives the domain
 * from the suffix rules, updates its bucket and saves all buckets before it answers; admit turns
 * the answer into a refusal text. A count that cannot be saved is refused too. The process-wide
 * functions share one limiter under a mutex, since RateLimiter takes no lock itself.
 */
#include "quelvo/node_host/rate_limiter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "embedded_text.h"
#include "quelvo/base/atomic_file.h"
#include "quelvo/base/json.h"
#include "quelvo/base/url.h"
#include "quelvo/bundle_spec/layout.h"
#include "quelvo/node_host/status.h"

namespace quelvo::node_host {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct SuffixRules {
  std::unordered_set<std::string> normal;
  std::unordered_set<std::string> wildcard;   // without "*."
  std::unordered_set<std::string> exception;  // without "!"
};

SuffixRules parse_suffix_rules(std::string_view text) {
  SuffixRules rules;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    line = trim(line);
    // Must come before the comment test, which would skip this marker as an ordinary comment and
    // let the private rules in.
    if (line.starts_with("// ===BEGIN PRIVATE DOMAINS===")) break;
    if (line.empty() || line.starts_with("//")) continue;
    std::size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    std::string rule(line.substr(0, end));
    bool ascii = std::all_of(rule.begin(), rule.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      std::string marker;
      std::string_view rest = rule;
      if (rest.starts_with("!")) {
        marker = "!";
        rest.remove_prefix(1);
      }
      if (rest.starts_with("*.")) {
        marker += "*.";
        rest.remove_prefix(2);
      }
      // The markers are list syntax and not part of a host name, so they are set aside for the
      // conversion and put back for the sorting below. A rule that cannot be converted is dropped.
      auto converted = url::domain_to_ascii(rest);
      if (!converted) continue;
      rule = marker + *converted;
    }
    if (rule.starts_with("!")) {
      rules.exception.insert(rule.substr(1));
    } else if (rule.size() >= 2 && rule.starts_with("*.")) {
      rules.wildcard.insert(rule.substr(2));
    } else {
      rules.normal.insert(rule);
    }
  }
  return rules;
}

// Parsed once, on first use, and shared from then on; the static's initialisation is thread-safe.
const SuffixRules& embedded_rules() {
  static const SuffixRules rules = parse_suffix_rules(embedded::public_suffix_list());
  return rules;
}

std::string join(const std::vector<std::string_view>& labels, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < labels.size(); ++i) {
    if (i > from) out += '.';
    out += labels[i];
  }
  return out;
}

// Gives the name a URL is counted under. URLs that do not parse or have no host share the key "?",
// and IP addresses stand for themselves, since suffix rules do not apply to them.
std::string domain_key(std::string_view url_text, const SuffixRules& rules) {
  auto parsed = url::parse(url_text);
  if (!parsed || !parsed->host || parsed->host->empty()) return "?";
  std::string host = *parsed->host;
  if (parsed->host_kind == url::HostKind::ipv4) return host;
  if (parsed->host_kind == url::HostKind::ipv6) return host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return "?";
  // The labels are views into host, which must not change while they are in use.
  std::vector<std::string_view> labels;
  std::string_view rest = host;
  for (;;) {
    std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const std::size_t n = labels.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string candidate = join(labels, i);
    if (rules.exception.contains(candidate)) return candidate;
  }
  std::size_t match = 0;
  // Tries the longest ending first. A wildcard stands for one whole label, so its rule is compared
  // with the ending less its first label: with "*.ck", the ending b.ck matches through "ck".
  for (std::size_t e = 0; e < n; ++e) {
    bool matched = rules.normal.contains(join(labels, e));
    if (!matched && e + 1 < n) matched = rules.wildcard.contains(join(labels, e + 1));
    if (matched) {
      match = std::max(match, n - e);
      break;  // later e only give shorter matches
    }
  }
  // Without a matching rule the last label is the key, so a.internal and b.internal share one
  // bucket.
  if (match == 0) return std::string(labels.back());
  // The host is itself a public suffix. There is no label left to add, and the unsigned
  // subtraction below would wrap.
  if (match >= n) return host;
  // The suffix plus one label: for shop.example.co.uk and the rule "co.uk", n is 4 and match is 2,
  // so joining from label 1 gives example.co.uk.
  return join(labels, n - match - 1);
}

// mu guards limiter, which stays empty until it is configured or first asked.
struct Process {
  std::mutex mu;
  std::optional<RateLimiter> limiter;
};

Process& process_limiter() {
  static Process p;
  return p;
}

}  // namespace

// Answers the pinned time if there is one. A system clock before the epoch reads as 0, and one too
// far ahead for milliseconds as the maximum.
std::int64_t RateClock::now_ms() const {
  if (pinned_ms) return *pinned_ms;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Leaves room for the up to 999 ms added below, so neither the product nor the sum can overflow.
  if (secs.count() > (kMax - 999) / 1000) return kMax;
  return secs.count() * 1000 + nanos.count() / 1000000;
}

// The key names must match those read_rate_state asks for, or saved counts will not load.
std::string write_rate_state(const Buckets& buckets) {
  json::Writer w;
  w.begin_object().key("buckets").begin_object();
  for (const auto& [domain, b] : buckets) {
    w.key(domain).begin_object().field("start_ms", b.start_ms).field("count", b.count).end_object();
  }
  w.end_object().end_object();
  return std::move(w).take();
}

Result<Buckets, std::string> read_rate_state(std::string_view text) {
  // As read, repeats included, so that a domain given twice refuses the file.
  auto keep_as_read = [](const json::Value& x, const json::Context&) -> Result<json::Value, json::Error> { return x; };
  auto read = [&keep_as_read](const json::Value& v, const json::Context& cx) -> Result<Buckets, json::Error> {
    // Starts as an empty object, so a state without "buckets" reads as no counts.
    json::Value buckets_value = json::Value::object();
    QUELVO_TRY_VOID(json::Record("State", cx).defaulted("buckets", buckets_value, keep_as_read).read(v));
    if (!buckets_value.is_object()) return fail(json::invalid_type(buckets_value, "a map", cx));
    Buckets out;
    for (const json::Member& m : buckets_value.members()) {
      if (out.contains(m.key)) {
        // emplace would otherwise keep the first of two counts without a word.
        return fail(json::error_at(json::ErrorKind::duplicate_key, "duplicate key `" + m.key + "`", m.value, cx));
      }
      Bucket b;
      QUELVO_TRY_VOID(json::Record("Bucket", cx).required("start_ms", b.start_ms).required("count", b.count).read(m.value));
      out.emplace(m.key, b);
    }
    return out;
  };
  auto r = json::read_text(text, read);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

RateLimiter::RateLimiter(std::uint64_t window_ms, std::uint32_t max_requests, RateClock clock,
                         std::optional<fs::path> data_dir)
    : window_ms_(std::min(window_ms, kLongestWindowMs)), max_requests_(max_requests), clock_(clock) {
  // Without a directory state_path_ stays empty, and check then answers unavailable to every
  // request.
  if (data_dir) state_path_ = *data_dir / bundle_spec::kRateLimitFile;
}

Admission RateLimiter::check(std::string_view url_text, std::int64_t now) {
  if (!state_path_) {
    return {Admission::Kind::unavailable, {}, 0, "HOST_DATA_DIR is not set, so the counter cannot survive a restart"};
  }
  if (!loaded_) {
    // Set before the attempt, so the file is read at most once. After a failed read the buckets
    // stay empty and the next save replaces the file.
    loaded_ = true;
    std::ifstream in(*state_path_, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto state = in.bad() ? Result<Buckets, std::string>(fail(os_error_text(errno))) : read_rate_state(text);
      if (state) {
        buckets_ = std::move(*state);
      } else {
        status_err("BUNDLE_HOST_WARN rate-limit state unreadable, starting a fresh window: " + state_path_->string() +
                   " : " + state.error());
      }
    } else if (errno != ENOENT) {
      // A missing file is the normal first run and gives no warning.
      status_err("BUNDLE_HOST_WARN rate-limit state unreadable, starting a fresh window: " + state_path_->string() +
                 " : " + os_error_text(errno));
    }
  }
  const std::string domain = registrable_domain(url_text);
  // Unsigned differences: a window of up to 2^64 - 1 ms compares as declared.
  auto elapsed_at_least_window = [&](std::int64_t start) {
    // Right only when start is not after now; otherwise the difference wraps to a huge number.
    // Callers therefore compare the two first.
    return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(start) >= window_ms_;
  };
  Bucket b;
  auto it = buckets_.find(domain);
  if (it == buckets_.end()) {
    b = {now, 0};
  } else {
    b = it->second;
    if (now < b.start_ms) {
      // The clock went back. The window restarts at now but keeps its count, so the change does
      // not win this domain a new allowance.
      b.start_ms = now;
    } else if (elapsed_at_least_window(b.start_ms)) {
      // With a window of 60000 ms, a bucket started at 1000 is replaced from 61000 on.
      b = {now, 0};
    }
  }
  const std::uint32_t before = b.count;
  // The count stops at the limit, so refused requests do not raise it. With a limit of 60, a count
  // of 59 becomes 60 and is admitted; at 60 it stays and the request is refused.
  buckets_[domain] = {b.start_ms, before < max_requests_ ? before + 1 : before};
  // Finished windows are removed, or the file would grow with each domain met.
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.start_ms > now || elapsed_at_least_window(kv.second.start_ms); });

  std::error_code ec;
  fs::create_directories(state_path_->parent_path(), ec);
  std::string failure;
  if (ec) {
    failure = ec.message();
  } else if (auto written = ::quelvo::fs::write_atomic(*state_path_, write_rate_state(buckets_)); !written) {
    // Written through crawl-rate-limit.json.tmp, flushed, then renamed: a count
    // answered as admitted survives a power cut, not only a kill.
    failure = written.error().os_error != 0 ? os_error_text(written.error().os_error) : written.error().message;
  }
  // Comes before the limit is looked at: an unsaved count is never admitted. The bucket in memory
  // has already been raised, so such a request still uses up part of the allowance.
  if (!failure.empty()) return {Admission::Kind::unavailable, {}, 0, state_path_->string() + ": " + failure};
  if (before < max_requests_) return {};
  // The time left, without a signed sum that could pass the range: start is
  // at most now, and less than a window before it.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(b.start_ms);
  // With a window of 60000 ms begun at 1000 and now at 11000, 50000 ms are left.
  return {Admission::Kind::limited, domain, static_cast<std::int64_t>(window_ms_ - elapsed), {}};
}

// An empty answer lets the request go ahead; a text is the refusal to hand on.
std::optional<std::string> RateLimiter::admit(std::string_view url_text) {
  static constexpr std::string_view kTail =
      " This is a local policy refusal, not a network error: the request was never sent.";
  Admission a = check(url_text, clock_.now_ms());
  switch (a.kind) {
    case Admission::Kind::admitted:
      return std::nullopt;
    case Admission::Kind::limited:
      // Both refusals complete the same prefix, "ED" when the limit is reached and
      // "ER_UNAVAILABLE" when counting is impossible. The literal is split before the 3 because
      // the hex escape would otherwise take it as another digit.
      return std::string(kRefusalPrefix) + "ED domain=" + a.domain + " limit=" + std::to_string(max_requests_) + "/" +
             std::to_string(window_ms_) + "ms retry_after_ms=" + std::to_string(a.retry_after_ms) +
             " \xE2\x80\x94 refused on this device by the per-origin crawl rate limit (ADR-0003 \xC2\xA7" "3)." +
             std::string(kTail);
    case Admission::Kind::unavailable:
      break;
  }
  return std::string(kRefusalPrefix) + "ER_UNAVAILABLE " + a.reason +
         " \xE2\x80\x94 refusing rather than crawling without the only compliance mechanism ADR-0003 \xC2\xA7"
         "3 places on the device." +
         std::string(kTail);
}

void configure_rate_limiter(std::uint64_t window_ms, std::uint32_t max_requests, RateClock clock,
                            std::optional<fs::path> data_dir) {
  Process& p = process_limiter();
  std::lock_guard lock(p.mu);
  // Replaces an earlier limiter along with its buckets in memory; the new one reads its file at
  // its first check.
  p.limiter.emplace(window_ms, max_requests, clock, std::move(data_dir));
}

std::optional<std::string> rate_limit_admit(std::string_view url_text) {
  Process& p = process_limiter();
  // Held through the check and its save, so simultaneous calls cannot both take the last place in
  // a window.
  std::lock_guard lock(p.mu);
  if (!p.limiter) {
    std::optional<fs::path> dir;
    if (const char* d = std::getenv("HOST_DATA_DIR")) dir = fs::path(d);
    // Used when nothing was configured before the first request: 60 requests per 60000 ms. If
    // HOST_DATA_DIR is unset as well, the limiter refuses everything.
    p.limiter.emplace(60000, 60, RateClock{}, std::move(dir));
  }
  return p.limiter->admit(url_text);
}

std::string suffix_list_version() {
  std::string_view text = embedded::public_suffix_list();
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // 12 is the length of the marker, including its last space.
    if (line.starts_with("// VERSION: ")) return std::string(trim(line.substr(12)));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return "unknown";
}

std::string registrable_domain(std::string_view url_text) { return domain_key(url_text, embedded_rules()); }

// Parses list_text afresh on each call, unlike the embedded list.
std::string registrable_domain_with(std::string_view url_text, std::string_view list_text) {
  return domain_key(url_text, parse_suffix_rules(list_text));
}

}  // namespace quelvo::node_host
