#include "core/fenrow/policy.h"

#include <quelvo/base/json_flat.h>
#include <quelvo/base/log.h>
#include <quelvo/base/url.h>
#include <quelvo/base/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quelvo::app::core::fenrow {

using namespace std::chrono_literals;

namespace {

bool ticket_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.' || ch == '_';
}

bool id_text(std::string_view s) {
  if (s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) { return ticket_char(ch) || ch == ':'; });
}
bool id_text(const json::Value* v) { return v != nullptr && v->is_string() && id_text(v->as_string()); }

bool ascii(std::string_view s) {
  // Eight bytes at a time: this runs over every line.
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) == 0;
}

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch == '\t' || (ch >= 0x20 && ch <= 0x7e); });
}

double clamp01(double x) { return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.5; }

std::chrono::milliseconds between(double a_s, double b_s, double x) {
  return std::chrono::milliseconds(static_cast<std::int64_t>((a_s + (b_s - a_s) * clamp01(x)) * 1000.0));
}

}  // namespace

bool signal_env_switch(const char* value) {
  if (value == nullptr || !utf8::is_valid(value)) return false;
  std::string v(utf8::trim_unicode_space(value));
  for (char& ch : v)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return v == "0" || v == "no" || v == "off" || v == "nie" || v == "false";
}

TicketAnswer parse_signal_ticket(int status, const std::optional<json::Value>& body, std::string_view service_domain) {
  if (status == 404) return NotFound{};
  if (status != 200 || !body || !body->is_object()) return Invalid{};
  const json::Value* t = body->find("ticket");
  const json::Value* u = body->find("url");
  const json::Value* e = body->find("exp");
  if (t == nullptr || !t->is_string() || t->as_string().empty() || t->as_string().size() > 4096 ||
      !std::all_of(t->as_string().begin(), t->as_string().end(), ticket_char))
    return Invalid{};
  if (u == nullptr || !u->is_string() || u->as_string().size() > 2048) return Invalid{};
  auto parsed = url::parse(u->as_string());
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      !parsed->host)
    return Invalid{};
  const std::string& host = *parsed->host;
  const std::string dotted = "." + std::string(service_domain);
  if (host != service_domain && !(host.size() > dotted.size() && host.ends_with(dotted))) return Invalid{};
  if (e == nullptr || !e->is_number()) return Invalid{};
  const double d = e->as_number().as_double();
  if (!std::isfinite(d) || d <= 0 || d >= 1e13) return Invalid{};
  return SignalTicket{t->as_string(), u->as_string(), static_cast<std::int64_t>(d)};
}

Result<void, BrokenData> EventStreamParser::line_done(std::string_view line, std::vector<StreamEvent>& out) {
  std::string repaired;
  if (!ascii(line) && !utf8::is_valid(line)) {
    repaired = utf8::lossy(line);
    line = repaired;
  }
  if (line.empty()) {
    if (data_lines_ > 0 || !event_type_.empty()) {
      StreamEvent ev;
      ev.type = event_type_.empty() ? std::string("message") : std::move(event_type_);
      ev.data = std::move(data_);
      out.push_back(std::move(ev));
    }
    event_type_.clear();
    data_.clear();
    data_lines_ = 0;
    data_size_ = 0;
    return {};
  }
  if (line[0] == ':') return {};
  // Field names are short: a plain loop finds the colon sooner than a search call.
  std::size_t colon = 0;
  while (colon < line.size() && line[colon] != ':') ++colon;
  if (colon == line.size()) colon = std::string_view::npos;
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    data_size_ += value.size() + 1;
    if (data_size_ > kDataLimit) return fail(BrokenData{"event data over the limit"});
    if (data_lines_++ > 0) data_.push_back('\n');
    data_.append(value);
  } else if (field == "event") {
    event_type_.assign(value);
  }
  return {};
}

Result<std::vector<StreamEvent>, BrokenData> EventStreamParser::feed(std::string_view chunk) {
  std::vector<StreamEvent> out;
  // About one event per 64 bytes: a large chunk fills its list without regrowing it.
  if (chunk.size() >= 1024) out.reserve(chunk.size() / 64);
  if (!started_ && !chunk.empty()) {
    started_ = true;
    if (chunk.starts_with("\xEF\xBB\xBF")) chunk.remove_prefix(3);
  }
  // Where the next LF and the next CR are, each looked for again only once
  // passed: a chunk costs one search per line end, not two per line.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t at = 0, lf = 0, cr = 0;
  bool lf_known = false, cr_known = false;
  auto next = [&](char ch, std::size_t& pos, bool& known) {
    if (known && (pos == kNone || pos >= at)) return;
    const void* hit = std::memchr(chunk.data() + at, ch, chunk.size() - at);
    pos = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data()) : kNone;
    known = true;
  };
  while (at < chunk.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (chunk[at] == '\n') {
        ++at;
        continue;
      }
    }
    next('\n', lf, lf_known);
    next('\r', cr, cr_known);
    const std::size_t end = std::min(lf, cr);
    const std::size_t n = (end == kNone ? chunk.size() : end) - at;
    if (line_.size() + n > kLineLimit) return fail(BrokenData{"line over the limit"});
    if (end == kNone) {
      line_.append(chunk.data() + at, n);
      break;
    }
    std::string_view line = chunk.substr(at, n);
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    after_cr_ = chunk[end] == '\r';
    at = end + 1;
    auto done = line_done(line, out);
    line_.clear();
    if (!done) return fail(done.error());
  }
  return out;
}

EventClass classify_signal_event(const StreamEvent& event, std::string_view worker_id) {
  if (event.type == "hello") return EventClass::Hello;
  if (event.type == "wyparty") return EventClass::Displaced;
  if (event.type == "resync") return EventClass::ReadNow;
  if (event.type != "message") return EventClass::Ignore;
  if (worker_id.empty() || event.data.size() > kDataLimit) return EventClass::Ignore;
  // The service's messages are small flat objects: read those without a tree.
  if (auto flat = json::read_flat_object(event.data)) {
    auto text = [](const json::FlatMember* m) -> std::optional<std::string_view> {
      if (m == nullptr || m->kind != json::FlatKind::string) return std::nullopt;
      return m->text;
    };
    if (text(flat->find("e")) == "posture") return EventClass::Ignore;
    const json::FlatMember* n = flat->find("n");
    const json::FlatMember* w = flat->find("w");
    const bool n_given = n != nullptr && n->kind != json::FlatKind::null;
    const bool w_given = w != nullptr && w->kind != json::FlatKind::null;
    if (n_given && !(text(n) && id_text(*text(n)))) return EventClass::Ignore;
    if (w_given && !(text(w) && id_text(*text(w)))) return EventClass::Ignore;
    if (w_given && w->text == worker_id) return EventClass::ReadNow;
    if (n_given && n->text == worker_id) return EventClass::ReadNow;
    return EventClass::Ignore;
  }
  auto v = json::parse(event.data);
  if (!v || !v->is_object()) return EventClass::Ignore;
  if (const json::Value* e = v->find("e"); e != nullptr && e->is_string() && e->as_string() == "posture")
    return EventClass::Ignore;
  const json::Value* n = v->find("n");
  const json::Value* w = v->find("w");
  const bool n_given = n != nullptr && !n->is_null();
  const bool w_given = w != nullptr && !w->is_null();
  if (n_given && !id_text(n)) return EventClass::Ignore;
  if (w_given && !id_text(w)) return EventClass::Ignore;
  if (w_given && w->as_string() == worker_id) return EventClass::ReadNow;
  if (n_given && n->as_string() == worker_id) return EventClass::ReadNow;
  return EventClass::Ignore;
}

BackoffDecision signal_backoff(BackoffState& st, const StreamOutcome& o, double x) {
  if (o.kind == CloseKind::RenewTicket) return {0ms, true};
  if (o.kind == CloseKind::NobodyReacts) {
    st = BackoffState{};
    return {0ms, false};
  }
  if (o.kind == CloseKind::Ended && !o.status && !o.hello) {
    st.network_failures = std::min<std::uint32_t>(st.network_failures + 1, 10);
  } else {
    st.network_failures = 0;
  }
  if (o.displaced) {
    st.failures = 0;
    return {between(600, 1800, x), false};
  }
  if (o.status && *o.status == 401) {
    if (st.consecutive_401 < std::numeric_limits<std::uint32_t>::max()) ++st.consecutive_401;
    switch (st.consecutive_401) {
      case 1: return {between(0, 30, x), true};
      case 2: return {5s, true};
      case 3: return {30s, true};
      default: return {300s, true};
    }
  }
  st.failures = o.hello && o.age_s >= 60 ? 0 : std::min<std::uint32_t>(st.failures + 1, 10);
  const std::uint32_t f = st.failures;
  const int s = o.status.value_or(0);
  std::chrono::milliseconds delay;
  if (o.status && s >= 400 && s <= 499 && s != 401 && s != 429) {
    delay = between(300, 600, x);
  } else if (o.status && s >= 500 && s != 503) {
    const std::uint32_t k = std::max<std::uint32_t>(f, 1) - 1;
    const double low = k < 5 ? 30.0 * static_cast<double>(1u << k) : 600.0;
    const double high = low <= 300 ? 2 * low : 600.0;
    delay = between(low, high, x);
  } else if ((o.status && (s == 429 || s == 503)) || st.network_failures > 1) {
    delay = between(30, 60, x);
  } else if (f == 0) {
    delay = between(1, 15, x);
  } else {
    const double l = f == 1 ? 4 : f == 2 ? 8 : f == 3 ? 16 : 30;
    delay = between(l / 2, l, x);
  }
  if (o.status && (s == 429 || s == 503) && o.retry_after)
    delay = std::max<std::chrono::milliseconds>(delay, std::min<std::chrono::seconds>(*o.retry_after, 600s));
  return {delay, false};
}

std::string signal_close_reason(const StreamOutcome& o, std::uint64_t delay_s) {
  if (o.kind == CloseKind::RenewTicket) {
    log::debug(kTarget, "[fenrow] renewing the ticket");
    return {};
  }
  if (o.kind == CloseKind::NobodyReacts) {
    log::info(kTarget,
              "[fenrow] stream closed: nothing here reacts to it now (stopped, signed out or another worker)");
    return {};
  }
  std::string reason;
  if (o.displaced) {
    reason = "displaced from a full room (over 64 streams on the account; 20 before service 0.2.0)";
  } else if (o.kind == CloseKind::Silent) {
    reason = "silent for 50 s";
  } else if (o.kind == CloseKind::BrokenData) {
    reason = "with broken data";
  } else if (!o.status) {
    reason = "without an answer (network)";
  } else if (*o.status != 200) {
    reason = "refused (HTTP " + std::to_string(*o.status) + ")";
  } else if (o.hello) {
    reason = "closed after " + std::to_string(o.age_s) + " s";
  } else {
    reason = "closed before the service's hello";
  }
  log::info(kTarget, "[fenrow] stream {}: again in {} s", reason, delay_s);
  return reason;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view v) {
  if (!printable(v)) return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return std::chrono::seconds(n);
}

bool accepts_event_stream(std::string_view content_type) {
  return printable(content_type) && content_type.find("text/event-stream") != std::string_view::npos;
}

}  // namespace quelvo::app::core::fenrow
