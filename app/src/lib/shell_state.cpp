/*
 * Holds two pieces of process-wide state, the bearer and the ring of recent events, each behind
 * its own mutex; no function here takes both. A new bearer goes through jwt_exp and jwt_claim, and
 * the expiry read there decides whether it replaces the held one. Readers get copies, so nothing
 * they keep points into guarded memory. The other helpers keep no state between calls.
 */
#include "lib/shell_state.h"

#include <quelvo/base/base64.h>
#include <quelvo/base/json.h>
#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>
#include <quelvo/base/rfc3339.h>

#include <sys/stat.h>

#include <deque>
#include <limits>
#include <mutex>

namespace quelvo::app::state {

namespace {

std::mutex g_bearer_mu;
std::optional<std::string> g_bearer;  // guarded by g_bearer_mu

std::mutex g_ring_mu;
std::deque<RecentEvent> g_ring;  // oldest first; guarded by g_ring_mu

// Strips ASCII white space only, unlike the Unicode trim used for bearers. The result is a view
// into the caller's text.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::int64_t> jwt_exp(std::string_view token) { return jwt_claim(token, "exp"); }

std::optional<std::int64_t> jwt_claim(std::string_view token, std::string_view name) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // With no second dot, find gives npos and the whole rest is the payload, so "h.<payload>" reads
  // the same as "h.<payload>.s".
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // Trailing '=' signs are gone by now, so a padded payload decodes like an unpadded one even
  // though the decoder forbids padding.
  auto bytes = base64::decode(payload, base64::Alphabet::url_safe, base64::Padding::forbidden);
  if (!bytes) return std::nullopt;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* claim = v->find(name);
  if (claim == nullptr) return std::nullopt;
  auto n = json::read_integer<std::int64_t>(*claim, json::Context::value());
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::string> cached_user_bearer() {
  std::lock_guard lock(g_bearer_mu);
  return g_bearer;
}

BearerSet set_user_bearer(std::string_view bearer) {
  std::string next(utf8::trim_unicode_space(bearer));
  // Decoded before the lock is taken and before next is moved from.
  auto next_exp = jwt_exp(next);
  std::lock_guard lock(g_bearer_mu);
  if (g_bearer && next_exp) {
    auto cached_exp = jwt_exp(*g_bearer);
    // Only a strictly earlier expiry is refused: with 200 held, 199 is ignored while another token
    // expiring at 200 replaces it.
    if (cached_exp && *next_exp < *cached_exp) return BearerSet::ignored_earlier;
  }
  // Must be compared before the move below empties next.
  const bool changed = !g_bearer || *g_bearer != next;
  g_bearer = std::move(next);
  return changed ? BearerSet::changed : BearerSet::unchanged;
}

void clear_user_bearer() {
  {
    // The inner scope releases the lock before the log call.
    std::lock_guard lock(g_bearer_mu);
    g_bearer.reset();
  }
  log::info("quelvo_app_ui_lib::commands::auth_token", "auth-token: bearer cleared");
}

std::string time_text(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  return rfc3339::format(rfc3339::from_time_point(ns), rfc3339::Suffix::offset);
}

void record_recent_event(std::string_view severity, std::string_view source, std::string_view message) {
  RecentEvent e{time_text(std::chrono::system_clock::now()), std::string(severity), std::string(source),
                std::string(message)};
  std::lock_guard lock(g_ring_mu);
  while (g_ring.size() >= kRecentEventCapacity) g_ring.pop_front();
  // Room was made first, so the ring never exceeds kRecentEventCapacity. Order is that of
  // insertion, not of the timestamps, which are taken before the lock.
  g_ring.push_back(std::move(e));
}

std::vector<RecentEvent> recent_events_snapshot() {
  std::lock_guard lock(g_ring_mu);
  return std::vector<RecentEvent>(g_ring.rbegin(), g_ring.rend());
}

std::optional<std::string> store_get_string(const shell::SettingsStore& store, std::string_view key) {
  auto v = store.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void dir_size_bytes(const std::filesystem::path& path, std::uint64_t& total) {
  std::error_code ec;
  // A missing or unreadable path sets ec, so the loop body never runs and total stays as it was.
  std::filesystem::directory_iterator it(path, ec);
  // The error-code form of each step: a listing that fails part way counts
  // what it read before the failure, and never throws.
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    // lstat describes a link itself, so its size is the length of its target text and a link back
    // to a parent cannot cause endless recursion.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      dir_size_bytes(entry.path(), total);
      continue;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Compares against the room left, because the sum itself could wrap: with 3 left, a size of 10
    // gives the maximum.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
  }
}

std::string hold_reason_str(HoldKind kind, int reason_code) {
  switch (kind) {
    case HoldKind::none: return "none";
    case HoldKind::sleep: return "sleep";
    case HoldKind::browser_takeover: return "browser_takeover";
    case HoldKind::yield: {
      static constexpr const char* names[] = {"user_stop", "app_close", "sleep", "game",
                                              "battery",   "gpu",       "browser_takeover"};
      // The code indexes the table: 5 gives "gpu", while -1 or 7 gives "unknown".
      if (reason_code >= 0 && reason_code < 7) return names[reason_code];
      return "unknown";
    }
  }
  return "none";
}

}  // namespace quelvo::app::state
