/*
 * Keeps a server event stream open that tells when this computer's lease should be read again, and
 * pokes the lease watch when such events arrive. One loop thread gets a ticket, opens the stream
 * with it, judges how the stream ended and waits out a back-off before the next round. A separate
 * reader thread does the blocking reads and passes head, chunks and end through a shared Feed, so
 * the loop can race them against its timers. Without the channel the lease is still read on its
 * schedule.
 */
#include "core/fenrow/channel.h"

#include <quelvo/base/log.h>
#include <quelvo/base/url.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <thread>

#include "core/fenrow/policy.h"
#include "core/runtime_watch.h"

namespace quelvo::app::core::fenrow {

using namespace std::chrono_literals;
using Mono = Clock::MonoTime;

namespace {

// What the reader thread hands the loop: the head, the chunks, the end.
struct Feed {
  Signal signal;
  // Atomic and outside mu, because the HTTP client polls it through the request's cancelled
  // callback during a blocking open or read.
  std::atomic<bool> cancel{false};
  std::mutex mu;
  bool head_seen = false;                // guarded by mu
  std::optional<http::ResponseHead> head;  // guarded by mu; none: the open failed
  std::deque<std::string> chunks;        // guarded by mu
  bool ended = false;                    // guarded by mu
};

// Body of the reader thread: opens the stream, posts the head, then passes on chunks until the
// end, an error or a cancel. The lock is taken after a read returns, so the loop is not held up
// while the server is quiet.
void run_reader(const http::Client& client, http::Request request, const std::shared_ptr<Feed>& feed) {
  request.cancelled = [feed] { return feed->cancel.load(); };
  auto opened = client.open(std::move(request));
  {
    std::lock_guard lock(feed->mu);
    feed->head_seen = true;
    if (opened) feed->head = opened->head();
    if (!opened) feed->ended = true;
  }
  feed->signal.notify();
  if (!opened) return;
  const auto& head = opened->head();
  // Must stay the same test as in end_stream, which leaves by itself on such a head. If the two
  // differed, the loop would wait for chunks that do not come.
  if (head.status != 200 || !accepts_event_stream(head.header("Content-Type").value_or(""))) return;
  std::string buffer(16384, '\0');
  for (;;) {
    auto n = opened->read(std::span<char>(buffer.data(), buffer.size()));
    std::lock_guard lock(feed->mu);
    // A read error and a regular end look the same to the loop; both just set ended.
    if (!n || *n == 0) {
      feed->ended = true;
      feed->signal.notify();
      return;
    }
    feed->chunks.emplace_back(buffer.data(), *n);
    feed->signal.notify();
  }
}

// Folds the client's error kinds into a few words for the log; a failed name look-up or TLS
// handshake, for example, both read "connect".
std::string transport_kind(const http::Error& e) {
  switch (e.kind) {
    case http::ErrorKind::timeout: return "timeout";
    case http::ErrorKind::connect:
    case http::ErrorKind::dns:
    case http::ErrorKind::tls: return "connect";
    case http::ErrorKind::too_large: return "body";
    default: return "request";
  }
}

// Holds the loop's state between streams. It lives on one thread and the reader gets no pointer to
// it, so its members need no lock.
class Channel {
 public:
  Channel(std::shared_ptr<LeaseState> s, const ChannelSettings& settings)
      : s_(std::move(s)), settings_(settings), client_(make_client(settings)) {}

  void run() {
    next_attempt_ = clock().monotonic();
    // The first attempt comes 5 s after the start. next_attempt_ was taken before this sleep, so
    // the first cycle does not wait again.
    clock().sleep_for(5s);
    while (!stopping()) cycle();
  }

 private:
  static http::ClientOptions make_client(const ChannelSettings& settings) {
    http::ClientOptions o;
    o.connect_timeout = 10s;
    // No overall limit is set here, because the stream is meant to stay open until a timer in
    // end_stream closes it. The ticket request sets its own 8 s.
    o.timeout = 0ms;
    o.tcp_keepalive = 20s;
    o.ca_file = settings.ca_file;
    o.loopback_hosts = settings.loopback_hosts;
    return o;
  }
  Clock& clock() const { return s_->clock(); }
  bool stopping() const { return settings_.stopping && settings_.stopping(); }

  // One round: waits for next_attempt_, reads the credentials afresh, then streams with the ticket
  // in hand or fetches a new one. Without credentials it looks again after 5 s.
  void cycle() {
    const auto now = clock().monotonic();
    if (next_attempt_ > now) clock().sleep_for(next_attempt_ - now);
    creds_ = credentials_unless_idle(*s_);
    if (!creds_) {
      clock().sleep_for(5s);
      return;
    }
    // A ticket is reused for the worker it was issued to and before its renewal time. This is what
    // lets a dropped stream reconnect without another ticket request.
    if (ticket_ && ticket_worker_ == creds_->worker_id && clock().monotonic() < renew_at_) {
      stream();
      return;
    }
    ticket_.reset();
    fetch_ticket();
  }

  // Asks for a ticket and streams with it at once. The other outcomes just set next_attempt_ and
  // return to the loop.
  void fetch_ticket() {
    http::Request r;
    r.url = s_->deps.base_url() + "/api/device/worker/signal-ticket?worker_id=" +
            url::encode_query_value(creds_->worker_id);
    r.headers = {{"Authorization", "Bearer " + creds_->bearer}};
    r.timeout = 8s;
    // The request carries the bearer token, which thus goes to this address and is not taken along
    // to a redirect target.
    r.follow_redirects = false;
    auto answer = client_.send(std::move(r));
    // Starts as Invalid, so a transport failure falls through to the same back-off as an unusable
    // answer.
    TicketAnswer parsed = Invalid{};
    if (!answer) {
      log::info(kTarget, "[fenrow] ticket failed in transport: {}", transport_kind(answer.error()));
    } else {
      if (answer->status == 401) auth_refresh_needed_throttled(*s_);
      std::optional<json::Value> body;
      if (answer->status == 200) body = read_json_response(*answer);
      parsed = parse_signal_ticket(answer->status, body, settings_.service_domain);
    }
    if (auto* t = std::get_if<SignalTicket>(&parsed)) {
      ticket_failures_ = 0;
      const std::int64_t until_renew = t->exp - clock().unix_seconds() - 60;
      // Renewal is planned 60 s before expiry and kept between 300 and 3540 s. A ticket with 1800
      // s left is renewed after 1740 s, one with two hours left after 3540 s. The expiry is
      // wall-clock time, but the result is a monotonic instant, so a later clock change does not
      // move it.
      renew_at_ = clock().monotonic() + std::chrono::seconds(std::clamp<std::int64_t>(until_renew, 300, 3540));
      ticket_ = *t;
      ticket_worker_ = creds_->worker_id;
      stream();
      return;
    }
    if (std::holds_alternative<NotFound>(parsed)) {
      // Being switched off on the server is an answer and not a failure, so the ladder below
      // starts over at 5 s next time.
      ticket_failures_ = 0;
      log::info(kTarget,
                "[fenrow] off on the server (SIGNAL_OFF): asking again in {} min; the lease is read on its schedule "
                "meanwhile",
                30);
      next_attempt_ = clock().monotonic() + 1800s;
      return;
    }
    if (answer) log::info(kTarget, "[fenrow] ticket: HTTP {}", answer->status);
    // Failures in a row wait 5 s, then 30 s, then 300 s from the third on. The counter stops at
    // its maximum instead of wrapping to 0, which would restart the ladder.
    const std::int64_t wait = ticket_failures_ == 0 ? 5 : ticket_failures_ == 1 ? 30 : 300;
    if (ticket_failures_ < UINT32_MAX) ++ticket_failures_;
    log::info(kTarget, "[fenrow] no ticket: asking again in {} s", wait);
    next_attempt_ = clock().monotonic() + std::chrono::seconds(wait);
  }

  // Runs one stream from opening to close. end_stream fills in how it ended, and signal_backoff
  // turns that into the next delay and says whether the ticket must go.
  void stream() {
    const Mono start = clock().monotonic();
    StreamOutcome out;
    out.kind = CloseKind::Ended;
    auto feed = std::make_shared<Feed>();
    http::Request r;
    r.url = ticket_->url;
    r.headers = {{"Authorization", "Bearer " + ticket_->ticket}, {"Accept", "text/event-stream"}};
    r.follow_redirects = false;
    // Only the reader thread holds the Stream; the loop ends it through `cancel`.
    auto reader = settings_.start_thread(
        "fenrow-reader", [client = client_, r = std::move(r), feed]() mutable { run_reader(client, std::move(r), feed); });
    if (!reader) {
      // As a stream that got no answer: the same back-off, the same ticket.
      auto decision = signal_backoff(backoff_, out, s_->deps.random());
      log::warn(kTarget, "[fenrow] no thread to read the stream ({}): again in {} s", reader.error(),
                std::chrono::duration_cast<std::chrono::seconds>(decision.delay).count());
      next_attempt_ = clock().monotonic() + decision.delay;
      return;
    }
    end_stream(start, out, *feed);
    // The order matters: join would block while the reader sits in a read, so cancel is set first.
    // Joining here also means that no two readers run at once.
    feed->cancel.store(true);
    reader->join();
    out.age_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock().monotonic() - start).count());
    auto decision = signal_backoff(backoff_, out, s_->deps.random());
    // Dropping the ticket makes the next cycle fetch a new one; otherwise the same ticket is tried
    // again after the delay.
    if (decision.renew) ticket_.reset();
    signal_close_reason(out, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(decision.delay).count()));
    next_attempt_ = clock().monotonic() + decision.delay;
  }

  // Races the stream against its timers until one ends it.
  void end_stream(Mono start, StreamOutcome& out, Feed& feed) {
    const Mono head_deadline = start + 50s;
    for (;;) {  // the head
      {
        std::lock_guard lock(feed.mu);
        if (feed.head_seen) break;
      }
      const auto now = clock().monotonic();
      if (now >= head_deadline || stopping()) {
        out.kind = CloseKind::Silent;
        return;
      }
      (void)clock().wait(feed.signal, head_deadline - now);
    }
    {
      std::lock_guard lock(feed.mu);
      // The open failed, so out keeps kind Ended and has no status for the back-off to look at.
      if (!feed.head) return;  // no answer
      out.status = feed.head->status;
      if (feed.head->status != 200 || !accepts_event_stream(feed.head->header("Content-Type").value_or(""))) {
        if (auto ra = feed.head->header("Retry-After")) out.retry_after = parse_retry_after(*ra);
        return;
      }
    }
    EventStreamParser parser;
    // The timers count from here and not from the request, so a slow head does not eat into the
    // first silence limit.
    const Mono accepted = clock().monotonic();
    Mono silence_at = accepted + 50s;
    Mono tick_at = accepted + 5s;
    // Plain instants with flags: gcc misreads optional time points here.
    bool idle = false, burst = false;
    Mono idle_since{}, burst_first{}, burst_last{};
    // A burst of events leads to one poke, 500 ms after the last event but at most 2000 ms after
    // the first. A single event at 0 pokes at 500 ms; events every 400 ms keep moving the first
    // limit, and the second one pokes at 2000 ms.
    auto poke_due = [&]() -> std::optional<Mono> {
      if (!burst) return std::nullopt;
      return std::min(burst_first + 2000ms, burst_last + 500ms);
    };
    auto poke = [&] {
      burst = false;
      poke_runtime_watch(*s_);
    };
    // Its destructor runs on each return below, so a burst still waiting for its quiet time is
    // poked even when the stream ends. It is declared after burst and poke, which it refers to,
    // and so is destroyed before them.
    struct PokeLeft {
      std::function<void()> f;
      ~PokeLeft() { f(); }
    } poke_left{[&] {
      if (burst) poke();
    }};
    for (;;) {
      std::deque<std::string> chunks;
      bool ended = false;
      {
        std::lock_guard lock(feed.mu);
        // The chunks are taken out in one go and parsed without the lock. ended is read under the
        // same lock, so chunks that came before the end are handled before the loop returns.
        chunks.swap(feed.chunks);
        ended = feed.ended;
      }
      for (auto& chunk : chunks) {
        // Any bytes count as a sign of life, even if they do not complete an event.
        silence_at = clock().monotonic() + 50s;
        auto events = parser.feed(chunk);
        if (!events) {
          out.kind = CloseKind::BrokenData;
          return;
        }
        for (auto& ev : *events) {
          switch (classify_signal_event(ev, ticket_worker_)) {
            case EventClass::Hello:
              if (!out.hello) {
                out.hello = true;
                // The server has greeted us on this ticket, so earlier 401 answers no longer count
                // as a run.
                backoff_.consecutive_401 = 0;
                ++connections_;
                log::info(kTarget, "[fenrow] connected (connection {}): a change of this computer's lease is read at once",
                          connections_);
              }
              break;
            case EventClass::Displaced: out.displaced = true; return;
            case EventClass::ReadNow: {
              log::debug(kTarget, "[fenrow] event: {}", ev.type);
              const auto t = clock().monotonic();
              if (!burst) burst_first = t;
              burst = true;
              burst_last = t;
              break;
            }
            case EventClass::Ignore: break;
          }
        }
      }
      if (ended || stopping()) return;
      const auto now = clock().monotonic();
      if (auto due = poke_due(); due && now >= *due) poke();
      if (now >= silence_at) {
        out.kind = CloseKind::Silent;
        return;
      }
      if (now >= renew_at_) {
        out.kind = CloseKind::RenewTicket;
        return;
      }
      if (now >= tick_at) {
        // Every 5 s from the acceptance: a late pass must not push the later ticks (and the idle close) back.
        while (tick_at <= now) tick_at += 5s;
        // Someone else being signed in ends the stream at once, because the ticket belongs to the
        // earlier worker. Missing credentials must last 60 s: first missed at the tick at 10 s,
        // they close the stream at about 70 s, and one tick with credentials starts the count
        // over.
        auto c = credentials_unless_idle(*s_);
        if (c && c->worker_id != ticket_worker_) {
          out.kind = CloseKind::NobodyReacts;
          return;
        }
        if (!c) {
          if (!idle) idle_since = now;
          idle = true;
          if (now - idle_since >= 60s) {
            out.kind = CloseKind::NobodyReacts;
            return;
          }
        } else {
          idle = false;
        }
      }
      // Sleeps until the nearest timer or until the reader signals. tick_at is at most 5 s away,
      // so a request to stop is noticed here within that time as well.
      Mono next = std::min({silence_at, renew_at_, tick_at});
      if (auto due = poke_due()) next = std::min(next, *due);
      if (next > now) (void)clock().wait(feed.signal, next - now);
    }
  }

  std::shared_ptr<LeaseState> s_;
  ChannelSettings settings_;
  http::Client client_;
  std::optional<WatchCredentials> creds_;
  std::optional<SignalTicket> ticket_;
  // The worker the ticket was issued for. creds_ is read anew in each cycle and may already name
  // another, so events and ticks are compared with this one.
  std::string ticket_worker_;
  // Means something only while ticket_ is set; it both limits reuse and closes a running stream
  // for renewal.
  Mono renew_at_{};
  std::uint32_t ticket_failures_ = 0;
  // Lives across streams, so that repeated failures can lengthen the delay; a greeting from the
  // server clears its count of 401 answers.
  BackoffState backoff_;
  Mono next_attempt_{};
  std::uint64_t connections_ = 0;
};

}  // namespace

void signal_channel_loop(const std::shared_ptr<LeaseState>& s, const ChannelSettings& settings) {
  Channel(s, settings).run();
}

void start_signal_channel(const std::shared_ptr<LeaseState>& s, ChannelSettings settings) {
  // One start per LeaseState. The flag stays set when the switch turns the channel off or the
  // thread cannot be made, so a later call does not try again.
  if (s->channel_started.exchange(true)) return;
  if (signal_env_switch(std::getenv("QUELVO_SIGNAL"))) {
    log::info(kTarget, "[fenrow] off by {}: the lease is read on its schedule only", "QUELVO_SIGNAL");
    return;
  }
  // Copied out first, because settings is moved into the closure that this same function is called
  // with.
  auto starter = settings.start_thread;
  auto started = starter("fenrow", [s, settings = std::move(settings)] { signal_channel_loop(s, settings); });
  if (!started) {
    log::warn(kTarget, "[fenrow] no thread for the channel ({}); the lease is read on its schedule only",
              started.error());
    return;
  }
  // Nobody joins this thread. Its closure owns a share of the state and its own settings, so both
  // last as long as the loop runs.
  started->detach();
}

}  // namespace quelvo::app::core::fenrow
