#include "core/fenrow/policy.h"

#include <quelvo/base/json.h>
#include <quelvo/base/json_flat.h>
#include <quelvo/base/log.h>
#include <quelvo/base/url.h>
#include <quelvo/base/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelvo::app::core::fenrow {

using namespace std::chrono_literals;

namespace {

constexpr bool ticket_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.' || ch == '_';
}

// Which bytes a worker or node id may hold, looked up: this runs on every event.
constexpr auto kIdChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = ticket_char(static_cast<char>(c)) || c == ':';
  return t;
}();

bool id_text(std::string_view s) {
  if (s.size() > 128) return false;
  // A plain loop: ids are a few bytes, too short for the vector code the
  // compiler would make of a loop without an exit.
  for (char ch : s)
    if (!kIdChar[static_cast<unsigned char>(ch)]) return false;
  return true;
}

// A word of 4 to 8 letters: two loads that overlap (memcmp of an odd size
// can be a call, which costs more than the comparison).
template <std::size_t N>
bool is_word(std::string_view s, const char (&word)[N]) {
  constexpr std::size_t n = N - 1;
  static_assert(n >= 4 && n <= 8);
  if (s.size() != n) return false;
  std::uint32_t a0, b0, a1, b1;
  std::memcpy(&a0, s.data(), 4);
  std::memcpy(&b0, word, 4);
  std::memcpy(&a1, s.data() + n - 4, 4);
  std::memcpy(&b1, word + n - 4, 4);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Equal texts, for the short ids an event names: inline, as above.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  for (std::size_t i = 0; i < a.size(); ++i) same &= a[i] == b[i];
  return same;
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

[[gnu::always_inline]] inline void EventStreamParser::dispatch() {
  StreamEvent ev;
  const std::size_t index = events_.size();
  if (type_.size == 0) {
    ev.type = "message";
  } else if (type_.at != nullptr) {
    ev.type = {type_.at, type_.size};
  } else {
    in_buffer_.push_back({index, false, buffer_.size(), type_.size});
    buffer_.append(type_text_);
  }
  if (data_lines_ == 0) {
    ev.data = {};
  } else if (data_.at != nullptr) {
    ev.data = {data_.at, data_.size};
  } else {
    in_buffer_.push_back({index, true, buffer_.size(), data_.size});
    buffer_.append(data_text_);
  }
  events_.push_back(ev);
}

// Inlined: it runs once a line, and the call would cost as much as its work.
[[gnu::always_inline]] inline const char* EventStreamParser::line_done(std::string_view line, bool in_chunk) {
  if (line.empty()) {
    if (data_lines_ > 0 || type_.size > 0) dispatch();
    type_ = {};
    data_ = {};
    data_lines_ = 0;
    data_size_ = 0;
    return nullptr;
  }
  // Only two fields count: the name is the text before the first colon (the
  // whole line without one), so "data" and "event" are told by the line's
  // start, with no search for the colon. A comment (':' first) is neither.
  enum class Field { data, event, other } field = Field::other;
  std::size_t name = 0;
  // Fixed-size comparisons: the compiler makes each one load and compare.
  if (line.size() >= 4 && std::memcmp(line.data(), "data", 4) == 0) {
    field = Field::data;
    name = 4;
  } else if (line.size() >= 5 && std::memcmp(line.data(), "event", 5) == 0) {
    field = Field::event;
    name = 5;
  }
  std::string_view value;
  if (line.size() > name && field != Field::other) {
    if (line[name] != ':') return nullptr;  // a longer name: ignored
    value = line.substr(name + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == Field::data) {
    data_size_ += value.size() + 1;
    if (data_size_ > kDataLimit) return "event data over the limit";
    if (data_lines_ == 0 && in_chunk) {
      // Never a null pointer (that would mean data_text_), also for "data" alone.
      data_ = {line.data() + (line.size() - value.size()), value.size()};
    } else {
      // A second line, or one that is not in the chunk as it stands: joined here.
      if (data_lines_ == 0) {
        data_text_.clear();
      } else {
        if (data_.at != nullptr) data_text_.assign(data_.at, data_.size);
        data_text_.push_back('\n');
      }
      data_text_.append(value);
      data_ = {nullptr, data_text_.size()};
    }
    ++data_lines_;
  } else if (field == Field::event) {
    if (in_chunk || value.empty()) {
      type_ = {value.data(), value.size()};
    } else {
      type_text_.assign(value);
      type_ = {nullptr, value.size()};
    }
  }
  return nullptr;
}

void EventStreamParser::keep_pending() {
  // The chunk may go once this feed returns: what the pending event has in it is copied.
  if (type_.at != nullptr && type_.size > 0) {
    type_text_.assign(type_.at, type_.size);
    type_.at = nullptr;
  }
  if (data_lines_ > 0 && data_.at != nullptr) {
    data_text_.assign(data_.at, data_.size);
    data_.at = nullptr;
  }
}

void EventStreamParser::mark_lines(std::string_view chunk) {
  const std::size_t n = chunk.size();
  const std::size_t words = (n + 63) / 64;
  // Every word is written below: no need to clear them first.
  if (ends_.size() != words) {
    ends_.resize(words);
    highs_.resize(words);
  }
  std::uint64_t any_high = 0;
  for (std::size_t w = 0; w < words; ++w) {
    const char* p = chunk.data() + w * 64;
    const std::size_t size = std::min<std::size_t>(64, n - w * 64);
    // Gathered in locals: stores to the vectors could alias the chunk's bytes.
    std::uint64_t ends = 0, highs = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    auto bits = [&](const char* q, unsigned drop, std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const auto e = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))));
      const auto h = static_cast<unsigned>(_mm_movemask_epi8(v));
      ends |= static_cast<std::uint64_t>(e >> drop) << at;
      highs |= static_cast<std::uint64_t>(h >> drop) << at;
    };
    for (; i + 16 <= size; i += 16) bits(p + i, 0, i);
    // The last few bytes: one load that ends where the chunk does, its first
    // bytes (counted already) dropped.
    if (i < size && n >= 16) {
      bits(p + size - 16, static_cast<unsigned>(i + 16 - size), i);
      i = size;
    }
#endif
    for (; i < size; ++i) {
      const auto ch = static_cast<unsigned char>(p[i]);
      ends |= static_cast<std::uint64_t>(ch == '\n' || ch == '\r') << i;
      highs |= static_cast<std::uint64_t>(ch >> 7) << i;
    }
    ends_[w] = ends;
    highs_[w] = highs;
    any_high |= highs;
  }
  any_high_ = any_high != 0;
}

namespace {

// Whether a bit in [from, to) of a chunk's bits is set.
bool any_bit(const std::vector<std::uint64_t>& bits, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  std::size_t w = from / 64;
  std::uint64_t word = bits[w] >> (from % 64);
  std::size_t at = from;
  for (;;) {
    if (word != 0) return at + static_cast<std::size_t>(__builtin_ctzll(word)) < to;
    if (++w * 64 >= to) return false;
    word = bits[w];
    at = w * 64;
  }
}

}  // namespace

// The line [at, end) of the chunk read (end is its LF or CR); high: it has a
// byte from 0x80 up. Answers where the next line starts, and sets `broken`
// when the line ends the stream.
[[gnu::always_inline]] inline std::size_t EventStreamParser::take_line(std::string_view chunk, std::size_t at,
                                                                      std::size_t end, bool high,
                                                                      const char*& broken) {
  const std::size_t size = end - at;
  std::string_view line(chunk.data() + at, size);
  const bool gathered = !line_.empty();
  if (gathered) {
    if (line_.size() + size > kLineLimit) {
      broken = "line over the limit";
      return end;
    }
    line_.append(line);
    line = line_;
    high = high || line_high_;
  } else if (size > kLineLimit) {
    broken = "line over the limit";
    return end;
  }
  std::size_t next = end + 1;
  if (chunk[end] == '\r') {
    if (next == chunk.size()) after_cr_ = true;
    else if (chunk[next] == '\n') ++next;
  }
  if (high && !utf8::is_valid(line)) {
    // Repaired, the line has other bytes: read from its copy.
    const std::string repaired = utf8::lossy(line);
    broken = line_done(repaired, false);
  } else {
    broken = line_done(line, !gathered);
  }
  if (gathered) {
    line_.clear();
    line_high_ = false;
  }
  return next;
}

Result<std::span<const StreamEvent>, BrokenData> EventStreamParser::feed(std::string_view chunk) {
  events_.clear();
  in_buffer_.clear();
  buffer_.clear();
  if (!started_ && !chunk.empty()) {
    started_ = true;
    if (chunk.starts_with("\xEF\xBB\xBF")) chunk.remove_prefix(3);
  }
  const std::size_t n = chunk.size();
  std::size_t at = 0;
  if (after_cr_ && n > 0) {
    after_cr_ = false;
    if (chunk[0] == '\n') at = 1;
  }
  const char* broken = nullptr;
  bool high = false;  // of the bytes from `at` on, once the loop is done
  if (n < 64) {
    // A few bytes: one at a time costs less than marking them.
    for (std::size_t i = at; i < n; ++i) {
      const auto c = static_cast<unsigned char>(chunk[i]);
      if (c == '\n' || c == '\r') {
        at = take_line(chunk, at, i, high, broken);
        if (broken != nullptr) return fail(BrokenData{broken});
        i = at - 1;
        high = false;
      } else {
        high = high || c >= 0x80;
      }
    }
  } else {
    // The chunk's line ends and high bytes first, one bit a byte; its
    // lines are then taken from those bits, with no search (and no hard-to-
    // guess test) per line.
    mark_lines(chunk);
    // Locals, not members: they stay in registers across the calls below.
    const std::uint64_t* const ends = ends_.data();
    const std::size_t words = ends_.size();
    const bool any_high = any_high_;
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t m = ends[w]; m != 0; m &= m - 1) {
        const std::size_t end = w * 64 + static_cast<std::size_t>(__builtin_ctzll(m));
        if (end < at) continue;  // the LF of a CR LF
        at = take_line(chunk, at, end, any_high && any_bit(highs_, at, end), broken);
        if (broken != nullptr) return fail(BrokenData{broken});
      }
    }
    if (at < n) high = any_high && any_bit(highs_, at, n);
  }
  if (at < n) {
    // A line whose end comes in a later chunk.
    if (line_.size() + (n - at) > kLineLimit) return fail(BrokenData{"line over the limit"});
    line_high_ = line_high_ || high;
    // One byte (a stream read byte by byte) costs less pushed than appended.
    if (n - at == 1) line_.push_back(chunk[at]);
    else line_.append(chunk.data() + at, n - at);
  }
  if (type_.at != nullptr || data_.at != nullptr) keep_pending();
  for (const InBuffer& b : in_buffer_) {
    StreamEvent& ev = events_[b.event];
    (b.data ? ev.data : ev.type) = std::string_view(buffer_.data() + b.offset, b.size);
  }
  return std::span<const StreamEvent>(events_);
}

namespace {

// A member of a message as the class needs it.
struct Said {
  bool given = false;  // there, and not null
  bool text = false;   // a string
  std::string_view value;
};

// What a message's members e, n and w say to this worker.
[[gnu::always_inline]] inline EventClass message_class(const Said& e, const Said& n, const Said& w,
                                                       std::string_view worker_id) {
  if (e.text && is_word(e.value, "posture")) return EventClass::Ignore;
  if (n.given && !(n.text && id_text(n.value))) return EventClass::Ignore;
  if (w.given && !(w.text && id_text(w.value))) return EventClass::Ignore;
  if (w.given && same_text(w.value, worker_id)) return EventClass::ReadNow;
  if (n.given && same_text(n.value, worker_id)) return EventClass::ReadNow;
  return EventClass::Ignore;
}

}  // namespace

EventClass classify_signal_event(const StreamEvent& event, std::string_view worker_id) {
  const std::string_view type = event.type;
  // By length first: a message, the commonest, is then one comparison.
  switch (type.size()) {
    case 5: return is_word(type, "hello") ? EventClass::Hello : EventClass::Ignore;
    case 6: return is_word(type, "resync") ? EventClass::ReadNow : EventClass::Ignore;
    case 7:
      if (is_word(type, "message")) break;
      return is_word(type, "wyparty") ? EventClass::Displaced : EventClass::Ignore;
    default: return EventClass::Ignore;
  }
  if (worker_id.empty() || event.data.size() > kDataLimit) return EventClass::Ignore;
  // The service's messages are small objects of strings: read those inline
  // from their quotes' places, other small flat ones without a tree, and
  // only the rest through the JSON reader.
  {
    // Every member a string: only the values are kept (a member not given
    // stays a view with no data; a given one points into the text, even
    // when empty).
    std::string_view ev, nv, wv;
    if (json::visit_string_members(event.data, [&](std::string_view key, std::string_view value) {
          if (key.size() != 1) return;
          // A repeated key: the later one wins, as the reader reads it.
          if (key[0] == 'e') ev = value;
          else if (key[0] == 'n') nv = value;
          else if (key[0] == 'w') wv = value;
        })) {
      auto said = [](std::string_view v) { return Said{v.data() != nullptr, true, v}; };
      return message_class(said(ev), said(nv), said(wv), worker_id);
    }
  }
  Said e, n, w;
  auto keep = [&](std::string_view key, Said said) {
    if (key.size() != 1) return;
    if (key[0] == 'e') e = said;
    else if (key[0] == 'n') n = said;
    else if (key[0] == 'w') w = said;
  };
  if (auto flat = json::read_flat_object(event.data)) {
    for (std::size_t i = 0; i < flat->size; ++i) {
      const json::FlatMember& m = (*flat)[i];
      keep(m.key, {m.kind != json::FlatKind::null, m.kind == json::FlatKind::string, m.text});
    }
    return message_class(e, n, w, worker_id);
  }
  auto v = json::parse(event.data);
  if (!v || !v->is_object()) return EventClass::Ignore;
  auto said = [&](const char* key) -> Said {
    const json::Value* m = v->find(key);
    if (m == nullptr || m->is_null()) return {};
    if (!m->is_string()) return {true, false, {}};
    return {true, true, m->as_string()};
  };
  return message_class(said("e"), said("n"), said("w"), worker_id);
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
