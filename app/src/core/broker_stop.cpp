// Holds, stop notices, take-downs and restarts, sleep, the pause watcher and
// the exit's notice.
#include "core/broker_stop.h"

#include <quelvo/base/json.h>
#include <quelvo/base/log.h>
#include <quelvo/base/url.h>

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "commands/compute_lifecycle.h"
#include "lib/runtime.h"

namespace quelvo::app::core {

using namespace std::chrono_literals;
namespace cl = commands;

namespace {

constexpr auto kTarget = kBrokerStopTarget;

// Detached threads and pool jobs can outlive the caller's reference, so they capture this pointer
// to keep the Compute alive until they end. It needs a Compute that a shared_ptr already owns;
// otherwise shared_from_this throws.
std::shared_ptr<Compute> owned(Compute& c) { return c.shared_from_this(); }

// A one-shot completion signal shared by a worker thread and its waiter.
struct Completion {
  Signal signal;
};

// The browser takeover is left out on purpose of both users of this test: it does not count as
// held with start intent, and at the exit it does not by itself cause an app_close notice.
bool sleep_or_yield(const Hold& h) { return h.kind == HoldKind::Sleep || h.kind == HoldKind::Yield; }

}  // namespace

// --- holds ----------------------------------------------------------------------

Hold read_hold(const Compute& c) { return c.hold.read(); }

// Decides whether a start may go ahead. The pause and the age of the sleep are read first, then
// the hold is judged and rewritten inside one update. For example, a Sleep hold 61 s old counts as
// lifted, but if the pause reason is battery it becomes Yield with detail 4 and the start is still
// deferred.
bool defer_start_for_hold(Compute& c) {
  const auto snapshot = c.deps.launcher.compute_pause_reason();
  const bool stale = c.sleep_start.stale(c.clock().monotonic());
  const auto reason = yield_reason_of_pause(snapshot);
  enum class Outcome { free, held, yielding };
  const Outcome outcome = c.hold.update([&](Hold& h) {
    // A start may pass a Sleep hold that is stale or already woken (detail 1), so a missed wake
    // cannot block starts for good. Yield and BrowserTakeover stay as they are here, whatever
    // their age.
    const bool lifted = h.kind == HoldKind::None || (h.kind == HoldKind::Sleep && (stale || h.detail == 1));
    if (!lifted) return Outcome::held;
    if (reason) {
      // The detail of a Yield hold is the number of its StopReason; the pause watcher casts it
      // back when it needs a reason.
      h = Hold{HoldKind::Yield, static_cast<std::uint8_t>(*reason)};
      return Outcome::yielding;
    }
    h = Hold{};
    return Outcome::free;
  });
  switch (outcome) {
    case Outcome::free: return false;
    case Outcome::held:
      log::info(kTarget, "[v88] start deferred: the node is held ({})", hold_name(read_hold(c)));
      return true;
    case Outcome::yielding: {
      log::info(kTarget, "[v88] start deferred: the machine is yielding ({}); Stop instead of a start",
                stop_reason_word(*reason));
      // The notice waits for the gate and the network, so it runs on the blocking pool. The reason
      // is captured by value because this frame is gone by then.
      c.runtime().spawn_blocking([self = owned(c), r = *reason] { yield_stop_notice(*self, r); });
      return true;
    }
  }
  return true;
}

bool held_with_start_intent(const Compute& c) {
  return sleep_or_yield(read_hold(c)) && cl::user_intent_is_start(c);
}

// A Yield hold can itself stand for a browser takeover, when the pause reason says so; that one is
// excluded, just like the BrowserTakeover kind.
bool held_for_machine_reason(const Compute& c) {
  const Hold h = read_hold(c);
  return h.kind == HoldKind::Sleep ||
         (h.kind == HoldKind::Yield && h.detail != static_cast<std::uint8_t>(StopReason::browser_takeover));
}

// The hold is judged before the node: a takeover gives 3 even while a node still runs, and under
// Sleep or Yield only the user's intent decides between 2 and 0. Whether the node runs matters
// only without a hold.
int compute_status_code(Compute& c) {
  const Hold h = read_hold(c);
  if (h.kind == HoldKind::BrowserTakeover) return 3;
  if (h.kind == HoldKind::None) return cl::node_manager_running(c) ? 1 : 0;
  return cl::user_intent_is_start(c) ? 2 : 0;
}

void emit_compute_yield_changed(Compute& c) {
  // Looks at the kind alone: a Yield hold whose detail is browser_takeover is sent as false.
  c.deps.emit("compute_yield_changed", json::Value::from_bool(read_hold(c).kind == HoldKind::BrowserTakeover));
}

// --- the stop notice ---------------------------------------------------------------

std::string broker_base_url(const std::optional<std::string>& blob, const std::string& default_base) {
  std::string base = default_base;
  if (blob) {
    if (auto v = json::parse(*blob); v && v->is_object()) {
      if (const auto* t = v->find("taskbrokerUrl"); t && t->is_string()) {
        const std::string& s = t->as_string();
        if (s.starts_with("https://")) {
          base = s;
        } else if (s.starts_with("http://")) {
          // In the clear only to this machine: the bearer rides along.
          if (auto u = url::parse(s); u && url::is_loopback_host(*u)) base = s;
        }
      }
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The slashes are trimmed from the default too, so that a path starting with "/" can be
  // appended. A base made of slashes alone ends up empty.
  return base;
}

// Statuses without a word of their own fall through to the last line: 503 gives server_error,
// while 302 and 404 give refused.
std::string_view stop_outcome_word(int status) {
  if (status >= 200 && status <= 299) return "accepted";
  switch (status) {
    case 401: return "unauthorized";
    case 410: return "not_attached";
    case 413: return "too_large";
    case 415: return "unsupported_media_type";
    case 421: return "wrong_shard";
    case 429: return "rate_limited";
    default: break;
  }
  return status >= 500 ? "server_error" : "refused";
}

namespace {

// A name that does not resolve is reported like a refused connection. The word goes into the log
// only; it does not affect the retry.
std::string_view transport_word(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::timeout: return "timeout";
    case http::ErrorKind::connect:
    case http::ErrorKind::dns: return "connect";
    default: return "transport";
  }
}

}  // namespace

// Sends one notice and blocks until it is answered or given up. The timeout applies to each
// attempt, so 5 s with one retry can take about 5 + 0.3 + 5 s. Callers that need the gate must
// take it first, as nothing here does.
void broker_stop_request(Compute& c, StopReason reason, std::chrono::milliseconds timeout, std::uint8_t retries) {
  const auto word = stop_reason_word(reason);
  auto token = c.deps.session.session_access_token();
  // After a sign-out the session has no token any more, but the stop that belongs to it must still
  // be authorised; hence the second source.
  if (!token) token = c.deps.session.recently_cleared_token();
  if (!token) {
    log::info(kTarget, "[v88] stop reason={} not sent: no entity token", word);
    return;
  }
  const std::string url = broker_base_url(c.deps.session.current_session_blob(), c.deps.default_broker_base) + "/v1/me/stop";
  json::Writer body;
  body.begin_object().key("reason").string(word).end_object();
  const std::string text = std::move(body).take();
  const int attempts = 1 + retries;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The request is built anew in each round because send takes it by move; the address, the
    // token and the body stay the same for every attempt.
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    req.body = text;
    req.timeout = timeout;
    auto answer = c.broker_client().send(std::move(req));
    // Any HTTP answer ends the loop, even a 503: the broker has received the notice. Only a
    // failure without an answer reaches the retry below.
    if (answer) {
      const int status = answer->status;
      if (status >= 200 && status <= 299)
        log::info(kTarget, "[v88] stop reason={} status={} {}", word, status, stop_outcome_word(status));
      else
        log::warn(kTarget, "[v88] stop reason={} status={} {}; dropped", word, status, stop_outcome_word(status));
      return;
    }
    const auto kind = transport_word(answer.error().kind);
    if (attempt < attempts) {
      log::warn(kTarget, "[v88] stop reason={} network error ({}); one retry", word, kind);
      c.clock().sleep_for(300ms);
      continue;
    }
    log::warn(kTarget, "[v88] stop reason={} not delivered: network error ({})", word, kind);
  }
}

// The permit, if there is one, is held through the 250 ms and the whole request. Without one the
// notice still goes out, and nothing is released, so the gate never gains a permit it did not hand
// out.
void user_stop_notice(Compute& c, std::optional<StopPermit> permit, StopReason reason) {
  c.clock().sleep_for(250ms);
  broker_stop_request(c, reason, 5s, 1);
  if (permit) permit->release();
}

void yield_stop_notice(Compute& c, StopReason reason) {
  // Held until the function returns, so this notice does not overlap another one that holds the
  // gate.
  StopPermit permit = c.gate.acquire();
  broker_stop_request(c, reason, 5s, 1);
}

void take_down_stop_notice(Compute& c, StopReason reason, std::chrono::milliseconds timeout, std::uint8_t retries) {
  StopPermit permit = c.gate.acquire();
  broker_stop_request(c, reason, timeout, retries);
}

// --- taking the node down and bringing it back -----------------------------------------

void take_node_down(Compute& c, StopReason reason, const TakeDown& d) {
  // The hosts are halted before the notice goes out, so that the broker is not told of a stop
  // while the node is still working. The notice follows even if some hosts are not gone in time;
  // the log line says so.
  const auto halted = cl::halt_node_hosts(c, false, d.host_wait);
  log::info(kTarget, "[v88] {}: node taken down first ({} host(s), gone={})", stop_reason_word(reason), halted.count,
            halted.all_gone);
  // The pause follows only a real halt; with no hosts there is nothing to settle and the notice
  // goes at once.
  if (halted.count > 0) c.clock().sleep_for(d.pause);
  take_down_stop_notice(c, reason, d.notice_timeout, d.retries);
}

// Callers lift the hold first. The start needs all three conditions: the intent is Start, the
// pairing still exists and no remote stop is pending. A failed start is logged and not tried again
// here.
void start_again(Compute& c, const std::string& label) {
  if (cl::user_intent_is_start(c) && !cl::pairing_removed(c) && !cl::is_remote_stop_pending(c)) {
    if (auto started = cl::compute_user_start(c, StartCause::BootResume))
      log::info(kTarget, "[v88] {}: node started again", label);
    else
      log::warn(kTarget, "[v88] {}: start failed: {}", label, started.error());
    return;
  }
  log::info(kTarget, "[v88] {}: not starting (intent is Stop, device removed, or stopped remotely)", label);
}

void resume_after_wake(Compute& c) {
  c.clock().sleep_for(3s);
  // The hold is checked again after the 3 s, since a start or a takeover may have replaced it
  // meanwhile. Only the job that actually lifts it starts the node, so the node is not started
  // twice for one wake.
  const bool lifted = c.hold.update([](Hold& h) {
    if (h.kind != HoldKind::Sleep || h.detail != 1) return false;
    h = Hold{};
    return true;
  });
  if (lifted) start_again(c, "wake");
}

std::string_view yield_outcome_name(YieldOutcome outcome) {
  switch (outcome) {
    case YieldOutcome::TookDown: return "TookDown";
    case YieldOutcome::Converted: return "Converted";
    case YieldOutcome::HeldIdle: return "HeldIdle";
    case YieldOutcome::AlreadyYielded: return "AlreadyYielded";
  }
  return "AlreadyYielded";
}

// The outcome is chosen inside the update from the previous hold: None gives TookDown or HeldIdle
// depending on the node, Sleep or Yield gives Converted. All three go on to the take-down and the
// notice; only a repeated takeover returns early.
YieldOutcome yield_to_other_runtime(Compute& c) {
  const bool running = cl::node_manager_running(c);
  const YieldOutcome outcome = c.hold.update([&](Hold& h) {
    if (h.kind == HoldKind::BrowserTakeover) return YieldOutcome::AlreadyYielded;
    const bool was_none = h.kind == HoldKind::None;
    // Replacing a Sleep or Yield hold also cancels its way back: the wake and the end of a pause
    // look for their own kind and will no longer restart the node.
    h = Hold{HoldKind::BrowserTakeover, 0};
    if (!was_none) return YieldOutcome::Converted;
    return running ? YieldOutcome::TookDown : YieldOutcome::HeldIdle;
  });
  if (outcome == YieldOutcome::AlreadyYielded) return outcome;
  log::info(kTarget,
            "[etap2] yield ({}): another runtime holds the worker; node down first, then Stop browser_takeover (user "
            "intent untouched)",
            yield_outcome_name(outcome));
  take_node_down(c, StopReason::browser_takeover, kYieldTakeDown);
  return outcome;
}

void will_sleep(Compute& c) {
  if (!cl::node_manager_running(c)) {
    log::info(kTarget, "[v88] will-sleep: node not running; nothing to stop");
    return;
  }
  // The hold is set before the node goes down, so a start that arrives during the take-down is
  // already deferred. An existing hold of any kind is kept.
  const bool took = c.hold.update([](Hold& h) {
    if (h.kind != HoldKind::None) return false;
    h = Hold{HoldKind::Sleep, 0};
    return true;
  });
  if (!took) {
    log::info(kTarget, "[v88] will-sleep: already held; nothing more to do");
    return;
  }
  // Marked only by the call that set the hold, so a repeated sleep report does not make it look
  // younger to the staleness test.
  c.sleep_start.mark(c.clock().monotonic());
  // Shared by both sides: the waiter may give up first, and the worker must still have a signal to
  // notify.
  auto done = std::make_shared<Completion>();
  auto started = start_detached("v88-sleep", [self = owned(c), done] {
    take_node_down(*self, StopReason::sleep, kSleepTakeDown);
    done->signal.notify();
  });
  if (!started) {
    log::warn(kTarget, "[v88] {}: could not start the worker thread: {}", "sleep", started.error());
    return;
  }
  // The system does not wait long before sleeping. The take-down's own limits add up to 600 + 100
  // + 900 ms = 1.6 s, which leaves 0.2 s for the gate. After the 1.8 s the worker simply goes on.
  if (!c.clock().wait(done->signal, 1800ms))
    log::warn(kTarget, "[v88] {}: not finished within {}; not waiting longer", "sleep", "1.8s");
}

void wake_after_sleep(Compute& c) {
  const bool due = c.hold.update([](Hold& h) {
    if (h.kind != HoldKind::Sleep || h.detail != 0) return false;
    // Moving the detail from 0 to 1 makes a second wake report find nothing to do. It also lets a
    // start pass the hold at once, without waiting for the 3 s.
    h.detail = 1;
    return true;
  });
  if (!due) {
    log::debug(kTarget, "[v88] wake: nothing was held for sleep");
    return;
  }
  log::info(kTarget, "[v88] wake: the node ran before sleep; starting it in {}", "3s");
  c.runtime().spawn_blocking([self = owned(c)] { resume_after_wake(*self); });
}

void start_pause_watcher(Compute& c) {
  if (c.pause_watcher_started.exchange(true)) return;
  auto started = start_detached("v88-watch", [self = owned(c)] {
    for (;;) {
      self->clock().sleep_for(2s);
      pause_watch_pass(*self);
    }
  });
  if (!started) log::error(kTarget, "[v88] could not start the pause watcher: {}", started.error());
}

void pause_watch_pass(Compute& c) {
  // Whatever a pass throws ends that pass alone: the watcher is the only
  // thing that ends a pause.
  try {
    pause_watch_step(c);
  } catch (const std::exception& e) {
    log::error(kTarget, "[v88] pause watcher: a pass failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "[v88] pause watcher: a pass failed");
  }
}

// One pass works from readings taken at its start. Other threads may change the hold in between,
// so each change checks the kind again inside its update.
void pause_watch_step(Compute& c) {
  const Hold h = read_hold(c);
  const bool running = cl::node_manager_running(c);
  const auto snapshot = c.deps.launcher.compute_pause_reason();
  const auto r = yield_reason_of_pause(snapshot);

  switch (h.kind) {
    case HoldKind::None: {
      // A pause without a running node sets no hold here; a later start meets the same pause in
      // defer_start_for_hold and is turned into a Yield there.
      if (!running || !r) return;
      const bool set = c.hold.update([&](Hold& now) {
        if (now.kind != HoldKind::None) return false;
        now = Hold{HoldKind::Yield, static_cast<std::uint8_t>(*r)};
        return true;
      });
      if (!set) return;
      log::info(kTarget, "[v88] pause {}: the machine is yielding; node down first, then Stop", stop_reason_word(*r));
      take_node_down(c, *r, kWatcherTakeDown);
      return;
    }
    case HoldKind::Sleep:
    case HoldKind::BrowserTakeover: {
      // These two holds do not depend on the pause, so its end lifts neither of them; the pass
      // only takes down a node that runs in spite of them.
      if (!running) return;
      const StopReason name = h.kind == HoldKind::Sleep ? StopReason::sleep : StopReason::browser_takeover;
      log::warn(kTarget, "[v88] {}: a node came up while held; down again, Stop again", stop_reason_word(name));
      c.hold.update([&](Hold& now) {
        if (now.kind == HoldKind::Yield) now.detail = static_cast<std::uint8_t>(name);
      });
      take_node_down(c, name, kWatcherTakeDown);
      return;
    }
    case HoldKind::Yield: {
      // The test is for the end of the pause, not for a missing reason: a pause whose reason is
      // not recognised keeps the hold.
      if (!snapshot.paused) {
        const bool lifted = c.hold.update([](Hold& now) {
          if (now.kind != HoldKind::Yield) return false;
          now = Hold{};
          return true;
        });
        if (!lifted) return;
        log::info(kTarget, "[v88] pause over: starting the node again");
        resume_after_pause(c, "pause over");
        return;
      }
      if (running) {
        // Without a recognised reason the one stored in the hold is used again, so the notice
        // still has a word.
        const StopReason name = r ? *r : static_cast<StopReason>(h.detail);
        log::warn(kTarget, "[v88] {}: a node came up while held; down again, Stop again", stop_reason_word(name));
        c.hold.update([&](Hold& now) {
          if (now.kind == HoldKind::Yield) now.detail = static_cast<std::uint8_t>(name);
        });
        take_node_down(c, name, kWatcherTakeDown);
        return;
      }
      // With no node running only the stored reason changes, for example from 4 (battery) to 5
      // (gpu); the broker gets no further notice.
      if (r && static_cast<std::uint8_t>(*r) != h.detail) {
        c.hold.update([&](Hold& now) {
          if (now.kind == HoldKind::Yield) now.detail = static_cast<std::uint8_t>(*r);
        });
        log::info(kTarget, "[v88] pause goes on, now for {}", stop_reason_word(*r));
      }
      return;
    }
  }
}

// --- the exit ------------------------------------------------------------------------

void app_close_stop_notice(Compute& c) {
  StopPermit permit = c.gate.acquire();
  broker_stop_request(c, StopReason::app_close, 1500ms, 0);
}

// The lease is released on a thread of its own, next to the take-down, so that their times overlap
// instead of adding up.
void app_close_worker(Compute& c, const AppCloseWork& work) {
  std::shared_ptr<Completion> released;
  if (work.release_lease) {
    auto done = std::make_shared<Completion>();
    auto started = start_detached("v88-app-close-release", [self = owned(c), done] {
      // The callback may be unset. The signal is given in either case, or the worker would wait
      // for nothing.
      if (self->deps.lease.release_within) self->deps.lease.release_within(1500ms);
      done->signal.notify();
    });
    // Set only when the thread runs; otherwise nobody would give the signal.
    if (started) released = done;
  }
  if (work.node_running) {
    take_node_down(c, StopReason::app_close, kAppCloseTakeDown);
  } else if (work.held_not_running) {
    log::info(kTarget, "[v88] app close during a hold: app_close without a take-down");
    app_close_stop_notice(c);
  }
  // The release bounds itself to 1.5 s; a little more covers its thread's start.
  if (released) c.clock().wait(released->signal, 2s);
}

void broker_stop_on_exit(Compute& c) {
  // Checked before anything else, because an update must neither send a notice nor give up the
  // lease.
  if (c.deps.launcher.update_draining()) {
    log::info(kTarget, "[v88] app exit for an update: no Stop, lease kept");
    return;
  }
  const bool running = cl::node_manager_running(c);
  const bool held = sleep_or_yield(read_hold(c));
  if (!running && !held) log::info(kTarget, "[v88] app close: node not running; no Stop");
  // A running node takes precedence over a hold, so at most one of the first two flags is set.
  // With neither set the worker still runs, to release the lease.
  const AppCloseWork work{running, held && !running, true};
  auto done = std::make_shared<Completion>();
  auto started = start_detached("v88-app-close", [self = owned(c), work, done] {
    app_close_worker(*self, work);
    done->signal.notify();
  });
  if (!started) {
    log::warn(kTarget, "[v88] {}: could not start the worker thread: {}", "app-close", started.error());
    return;
  }
  // The take-down's limits are 1 + 0.1 + 1.5 = 2.6 s, within the 3 s. A busy gate can exceed that;
  // the exit then leaves the worker behind.
  if (!c.clock().wait(done->signal, 3s))
    log::warn(kTarget, "[v88] {}: not finished within {}; not waiting longer", "app-close", "3s");
}

}  // namespace quelvo::app::core
