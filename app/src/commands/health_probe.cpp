/*
 * Runs a loop that asks a backend's health address and schedules itself through a small file. Each
 * turn reads the last check, waits out the rest of its interval, sends the request, writes the
 * outcome and pauses; the next turn starts from what this one wrote. The loop runs on a thread
 * that borrows its stop signal from HealthProbe::State, so the destructor of HealthProbe raises
 * the signal and joins before that state can go.
 */
#include "commands/health_probe.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/http.h>
#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>

#include <pthread.h>

#include <thread>

#include "lib/app.h"
#include "lib/threads.h"

namespace quelvo::app::commands {

namespace {

using Seconds = std::int64_t;

// The last second RFC 3339 can write: 9999-12-31T23:59:59Z.
constexpr Seconds kLastDateSecond = 253'402'300'799;

// A wait that never ends in practice, and that a condition variable's deadline still holds.
constexpr Clock::Duration kForever = std::chrono::hours(24 * 365 * 100);

// From now until `due`, at most kForever.
Clock::Duration until(const rfc3339::Instant& due, Clock& clock) {
  const rfc3339::Instant now = rfc3339::from_time_point(clock.now());
  constexpr Seconds kMax = std::chrono::duration_cast<std::chrono::seconds>(kForever).count();
  Seconds diff = due.seconds - now.seconds;
  // Clamping in whole seconds comes before the conversion to nanoseconds, which could overflow for
  // distant dates. The limit of 3,153,600,000 s is about 3.15e18 ns and still fits in 64 bits.
  if (diff >= kMax) return kForever;
  if (diff <= -kMax) return Clock::Duration::zero();
  // The nanosecond part may be negative, hence the signed casts: from 9.7 s to 10.2 s gives 1 s
  // minus 0.5 s. A due time already past can give a negative result, which the loop treats as no
  // wait.
  return std::chrono::seconds(diff) + std::chrono::nanoseconds(static_cast<std::int64_t>(due.nanos % 1'000'000'000) -
                                                               static_cast<std::int64_t>(now.nanos % 1'000'000'000));
}

}  // namespace

bool health_result_is_healthy(std::string_view result) {
  if (result.starts_with('+')) result.remove_prefix(1);
  // Sixteen digits at most keep the value below 10^16, so a 64-bit unsigned long cannot overflow
  // in the loop below.
  if (result.empty() || result.size() > 16) return false;
  unsigned long value = 0;
  for (char c : result) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 200 && value < 400;
}

std::optional<HealthLastCheck> read_health_last_check(const std::filesystem::path& data_dir) {
  auto text = fs::read_file(data_dir / kHealthLastCheckFile);
  if (!text) return std::nullopt;
  std::string_view line = utf8::trim_unicode_space(*text);
  auto tab = line.find('\t');
  // Without a tab, substr(0, npos) takes the whole line as the time, and the result stays
  // "unreachable", which means the one-hour interval.
  std::string_view time = utf8::trim_unicode_space(line.substr(0, tab));
  std::string_view result = "unreachable";
  if (tab != std::string_view::npos) {
    result = line.substr(tab + 1);
    // Anything after a second tab is ignored.
    result = result.substr(0, result.find('\t'));
  }
  auto at = rfc3339::parse(time);
  if (!at) return std::nullopt;
  return HealthLastCheck{*at, health_result_is_healthy(result)};
}

void write_health_last_check(const std::filesystem::path& data_dir, std::string_view result, Clock& clock) {
  std::string line = fmt::format("{}\t{}\n", rfc3339::format(rfc3339::from_time_point(clock.now()), rfc3339::Suffix::offset), result);
  if (auto w = fs::write_atomic(data_dir / kHealthLastCheckFile, line); !w)
    log::warn(kHealthProbeTarget, "health-probe: failed to write last-check file: {}", w.error().message);
}

std::string health_url(std::string_view backend_url) {
  while (backend_url.ends_with('/')) backend_url.remove_suffix(1);
  return std::string(backend_url) + "/health";
}

void health_probe_loop(HealthProbeConfig config, Signal& stop) {
  Clock& clock = *config.clock;
  http::ClientOptions options;
  options.timeout = config.request_timeout;
  options.follow_redirects = false;  // a 3xx is an answer
  http::Client client(options);
  const std::string url = health_url(config.backend_url);
  // Taken out of the config so that it can be emptied once it has fired.
  std::function<void()> on_healthy = std::move(config.on_healthy);

  for (;;) {
    auto last = read_health_last_check(config.data_dir);
    std::optional<Clock::Duration> wait;
    if (last) {
      rfc3339::Instant due = last->at;
      due.seconds += std::chrono::seconds(last->healthy ? kHealthyInterval : kUnhealthyInterval).count();
      // A check stored at 9999-12-31T23:00:00Z plus 24 hours passes the last date. wait then stays
      // empty and the request goes out at once.
      if (due.seconds <= kLastDateSecond) {
        wait = until(due, clock);
      } else {
        log::warn(kHealthProbeTarget, "health-probe: last check at {} cannot be scheduled; checking now",
                  rfc3339::format(last->at, rfc3339::Suffix::offset));
        last.reset();
      }
    }
    // The state comes from the file, so it also covers an earlier run: after a stored failure,
    // even a 503, an unreachable backend is logged at debug level only.
    std::optional<bool> last_state;
    if (last) last_state = last->healthy;
    // A true answer from the wait ends the loop. An overdue check skips this wait, so stop is
    // first looked at in the pause below.
    if (wait && wait->count() > 0 && clock.wait(stop, *wait)) return;

    http::Request request;
    request.url = url;
    auto answer = client.send(std::move(request));
    if (answer) {
      const int status = answer->status;
      const bool healthy = status >= 200 && status < 400;
      log::info(kHealthProbeTarget, "health-probe: {} → {} (next in {})", url, status, healthy ? "24h" : "1h");
      write_health_last_check(config.data_dir, std::to_string(status), clock);
      if (healthy && on_healthy) {
        log::info(kHealthProbeTarget, "health-probe: backend reachable for the first time — unlocking WSS source");
        // A moved-from std::function has an unspecified state, so it is cleared explicitly before
        // the call to keep later healthy answers from firing again.
        auto fire = std::move(on_healthy);
        on_healthy = nullptr;
        fire();
      }
    } else {
      if (last_state == false)
        log::debug(kHealthProbeTarget, "health-probe: {} still unreachable ({})", url, answer.error().message);
      else
        log::warn(kHealthProbeTarget, "health-probe: {} → unreachable ({}) (next in 1h)", url, answer.error().message);
      write_health_last_check(config.data_dir, "unreachable", clock);
    }
    // The pause also limits the request rate when the file could not be written, since the next
    // turn may then find nothing to wait for. It counts towards the interval: after a healthy
    // check the next wait is 24 h minus 60 s.
    if (clock.wait(stop, kHealthPause)) return;
  }
}

struct HealthProbe::State {
  Signal stop;
  std::thread thread;
};

HealthProbe::~HealthProbe() {
  // The order matters: without the notify, the join would wait on a loop that keeps running. A
  // request under way finishes first.
  state_->stop.notify();
  if (state_->thread.joinable()) state_->thread.join();
}

std::shared_ptr<HealthProbe> start_health_probe(HealthProbeConfig config) {
  if (utf8::trim_unicode_space(config.backend_url).empty()) {
    log::info(kHealthProbeTarget, "health-probe: backend_url empty, loop not spawned");
    return nullptr;
  }
  log::info(kHealthProbeTarget, "health-probe: starting (24h healthy / 1h unhealthy) against {}", config.backend_url);
  auto state = std::make_shared<HealthProbe::State>();
  // The constructor is private, so make_shared could not call it.
  auto probe = std::shared_ptr<HealthProbe>(new HealthProbe(state));
  auto cfg = std::make_shared<HealthProbeConfig>(std::move(config));
  // The raw pointer stays valid because probe owns the state and joins the thread before releasing
  // it. Going through cfg lets the const lambda still move the config out.
  auto started = start_thread("health-probe", [cfg, s = state.get()] { health_probe_loop(std::move(*cfg), s->stop); });
  if (!started) {
    log::warn(kHealthProbeTarget, "health-probe: could not start: {}", started.error());
    return nullptr;
  }
  // The loop may already be running here, which is fine as it uses only stop and not this member.
  state->thread = std::move(*started);
  return probe;
}

void start_health_probe(App& app, const std::filesystem::path& data_dir, std::string_view backend_url,
                        std::function<void()> on_healthy) {
  HealthProbeConfig config;
  config.data_dir = data_dir;
  config.backend_url = std::string(backend_url);
  config.on_healthy = std::move(on_healthy);
  config.clock = app.clock;
  if (auto probe = start_health_probe(std::move(config))) app.health_probe.fill(std::move(probe));
}

}  // namespace quelvo::app::commands
