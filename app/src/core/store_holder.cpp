#include "core/store_holder.h"

#include <pthread.h>
#include <quelvo/base/log.h>
#include <quelvo/store_holder/device_facts.h>
#include <quelvo/store_holder/gateway.h>
#include <quelvo/store_holder/ops.h>
#include <quelvo/store_holder/outbox.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "context/config.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/purge_hooks.h"
#include "lib/threads.h"

namespace quelvo::app::core {

namespace fsys = std::filesystem;
namespace sh = store_holder;

namespace {

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

sh::DeviceFacts measure(const HolderEnvironment& env, const fsys::path& folder) {
  FactsReadings r{env.link_metered_override(), env.power_status(), env.link_cost(), env.network_type()};
  return facts_from(r, free_bytes_near(folder, env.free_bytes));
}

void facts_worker(std::weak_ptr<sh::Holder> weak, HolderEnvironment env, fsys::path folder) {
  std::optional<sh::DeviceFacts> previous;
  Signal never;  // nothing wakes the worker early; its period is the clock's
  for (;;) {
    // A strong reference is taken for one measurement only; when that fails, the last owner is
    // gone and the thread ends.
    std::shared_ptr<sh::Holder> holder = weak.lock();
    if (!holder) break;
    sh::DeviceFacts facts = measure(env, folder);
    if (facts_line_due(previous, facts)) log::info(kStoreHolderTarget, "{}", facts_line(facts));
    // Copied before the move below takes the contents. The next round thus compares with the last
    // measurement, whether or not it was logged.
    previous = facts;
    holder->set_device_facts(std::move(facts));
    // Released before the wait, otherwise this thread would keep the holder alive for a whole
    // period after its owners let go.
    holder.reset();
    env.clock->wait(never, kFactsPeriod);
  }
  log::debug(kStoreHolderTarget, "store: facts worker stopped");
}

struct PresenceContext {
  std::shared_ptr<sh::Holder> holder;
  std::shared_ptr<const sh::TransferSettings> settings;
  std::shared_ptr<WakeChannel> wake;
  Clock* clock;
  Clock::MonoTime started;
};

void presence_worker(PresenceContext cx) {
  // Beacons and pushes share this one gate, so both are subject to the same interval state.
  sh::IntervalGate gate;
  std::atomic<bool> beacon_noted{false};
  Clock& clock = *cx.clock;
  // Counted from the moment the context was built, so a slow thread start does not push the first
  // beacon back.
  Clock::MonoTime due = cx.started + kFirstBeacon;
  for (;;) {
    WakeChannel::Got got = cx.wake->wait_until(clock, due);
    if (got == WakeChannel::Got::closed) break;
    if (got == WakeChannel::Got::timeout) {
      // Timed from when the beacon went out, not from when its answer came.
      const Clock::MonoTime sent_at = clock.monotonic();
      bool accepted = presence_beacon(*cx.holder, cx.settings->client, gate);
      // The left side is tested first, so the flag flips on the first accepted beacon and the line
      // is logged once per thread.
      if (accepted && !beacon_noted.exchange(true))
        log::info(kStoreHolderTarget,
                  "store: presence beacon accepted — the gateway now knows this device's address and failure domain");
      // A beacon that was not accepted also waits a full period; there is no quicker retry.
      due = sent_at + kBeaconPeriod;
      continue;
    }
    // The pause lets ops that follow closely gather, so that one flush serves them together.
    clock.sleep_for(kPushDelay);
    // Drained before the flush, not after: a message that arrives during the flush stays pending
    // and brings another round, so its events are not left waiting.
    cx.wake->drain();
    const Clock::MonoTime sent_at = clock.monotonic();
    std::size_t pushed = flush_after_op(*cx.holder, cx.settings->client, gate);
    if (pushed > 0) {
      log::info(kStoreHolderTarget, "store: {} inventory event(s) pushed to the gateway after an op", pushed);
      // Only a push that sent something postpones the beacon; after an empty or failed one the old
      // due time stands.
      due = sent_at + kBeaconPeriod;
    }
  }
  log::debug(kStoreHolderTarget, "store: presence worker stopped");
}

}  // namespace

// ------------------------------------------------------------ HolderLog

void HolderLog::info(std::string_view text) { log::info(kStoreHolderTarget, "{}", text); }
void HolderLog::warn(std::string_view text) { log::warn(kStoreHolderTarget, "{}", text); }

// ------------------------------------------------------------ WakeChannel

void WakeChannel::send() {
  {
    // The count is raised before the signal, so a waiter that wakes finds the message.
    std::lock_guard lock(mu_);
    ++pending_;
  }
  signal_.notify();
}

// Checks in a fixed order: message, closed, timeout. Messages sent before close() are still
// delivered, and a deadline already past still yields a waiting message. After each wake-up the
// loop checks again, since a signal alone does not prove that a message is left.
WakeChannel::Got WakeChannel::wait_until(Clock& clock, Clock::MonoTime deadline) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (pending_ > 0) {
        --pending_;
        return Got::message;
      }
      if (closed_) return Got::closed;
    }
    auto now = clock.monotonic();
    if (now >= deadline) return Got::timeout;
    clock.wait(signal_, deadline - now);
  }
}

std::size_t WakeChannel::drain() {
  std::lock_guard lock(mu_);
  // Sets the count to zero and returns the old one, in one step under the lock.
  return std::exchange(pending_, 0);
}

void WakeChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  signal_.notify();
}

std::size_t WakeChannel::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool WakeChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

StoreHolderState::~StoreHolderState() {
  // Closing ends the presence thread's wait and lets it drop its reference to the holder. The
  // pointer is null in a state that was never filled in.
  if (wake) wake->close();
}

// ------------------------------------------------------------ facts

sh::DeviceFacts facts_from(const FactsReadings& r, std::optional<std::uint64_t> free_bytes) {
  sh::DeviceFacts f;
  // The user's choice wins over any measurement, and the source field records which of the two
  // decided.
  switch (r.preference) {
    case LinkMeteredOverride::metered:
      f.link_metered = sh::LinkMetered::yes;
      f.link_metered_source = sh::LinkMeteredSource::user;
      break;
    case LinkMeteredOverride::unmetered:
      f.link_metered = sh::LinkMetered::no;
      f.link_metered_source = sh::LinkMeteredSource::user;
      break;
    case LinkMeteredOverride::automatic:
      // A cost counts only if it is known and was really measured. A metered value from another
      // source becomes unknown in both fields, so a guess is not passed on as a measurement.
      if (r.cost.metered == sh::LinkMetered::unknown || r.cost.source != sh::LinkMeteredSource::measured) {
        f.link_metered = sh::LinkMetered::unknown;
        f.link_metered_source = sh::LinkMeteredSource::unknown;
      } else {
        f.link_metered = r.cost.metered;
        f.link_metered_source = sh::LinkMeteredSource::measured;
      }
      break;
  }
  f.on_battery = r.power.on_battery;
  f.battery_low = r.power.battery_low;
  f.network_type = r.network_type;
  f.max_storage_bytes = sh::kDeviceStorageCeiling;
  f.background_execution_supported = true;
  f.free_bytes = free_bytes;
  return f;
}

// Free space is left out of the comparison, so a change in free bytes alone logs no line.
bool facts_line_due(const std::optional<sh::DeviceFacts>& previous, const sh::DeviceFacts& now) {
  if (!previous) return true;
  return previous->network_type != now.network_type || previous->on_battery != now.on_battery ||
         previous->battery_low != now.battery_low || previous->link_metered != now.link_metered ||
         previous->link_metered_source != now.link_metered_source;
}

std::string facts_line(const sh::DeviceFacts& f) {
  return fmt::format("store: device facts — network={}, metered={} ({}), on_battery={}, battery_low={}, free_bytes={}",
                     f.network_type, sh::link_metered_text(f.link_metered),
                     sh::link_metered_source_text(f.link_metered_source), bool_text(f.on_battery),
                     bool_text(f.battery_low), f.free_bytes ? std::to_string(*f.free_bytes) : std::string("core"));
}

// Measures at the nearest existing ancestor, because the folder may not have been created yet. For
// /a/b/store with only /a present it climbs through /a/b and asks about /a.
std::optional<std::uint64_t> free_bytes_near(const fsys::path& folder, const FreeBytesFn& free_bytes) {
  fsys::path at = folder;
  std::error_code ec;
  // With an error code this returns false on failure instead of throwing, so an unreadable level
  // is climbed past like a missing one.
  while (!fsys::exists(at, ec)) {
    // Stops at the root, or at the empty path that a relative folder ends in; without this the
    // loop would not end.
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
  auto got = free_bytes(at);
  if (!got) {
    log::warn(kStoreHolderTarget, "store: statvfs failed for {} (os error {}) — free space stays unknown", at.string(),
              got.error());
    return std::nullopt;
  }
  return *got;
}

// ------------------------------------------------------------ pushes

std::size_t flush_after_op(sh::Holder& holder, const http::Client& client, sh::IntervalGate& gate) {
  sh::FlushOutcome out = sh::store_holder_flush_events(holder, client, gate, false);
  // Any outcome other than sent counts as 0, so callers cannot tell a failure from having nothing
  // to send.
  return out.kind == sh::FlushKind::sent ? out.count : 0;
}

bool presence_beacon(sh::Holder& holder, const http::Client& client, sh::IntervalGate& gate) {
  // Judged by the kind alone: a beacon that went out counts even if it carried no events.
  return sh::store_holder_flush_events(holder, client, gate, true).kind == sh::FlushKind::sent;
}

// ------------------------------------------------------------ start

void store_holder_start(const HolderEnvironment& env, Slot<sh::StoreRelayTarget>& relay_target,
                        Slot<StoreHolderState>& state) {
  // 1
  if (state.filled()) return;
  // 2
  auto local = env.local_data_dir();
  // Up to the open below, a failure returns with no thread started and both slots empty, so a
  // later call can try again.
  if (!local) {
    log::error(kStoreHolderTarget, "store: no app_local_data_dir ({}); holder not opened", local.error());
    return;
  }
  const fsys::path folder = *local / "store";
  // 3
  LinkMeteredOverride preference = env.link_metered_override();
  log::info(kStoreHolderTarget, "store: link cost preference = {} (settings key `{}`)",
            link_metered_override_text(preference), kLinkMeteredKey);
  // 4
  sh::Config config = sh::store_holder_config_new(folder);
  // Measured once here so the holder opens with real facts instead of waiting for the worker's
  // first round.
  config.facts = facts_from(FactsReadings{preference, env.power_status(), env.link_cost(), env.network_type()},
                            free_bytes_near(folder, env.free_bytes));
  // A gateway setting that is no https origin is left out: nothing is sent to
  // it, and the holder's open warns that it has no list of gateways.
  if (auto origin = sh::gateway_origin(env.gateway_base)) {
    config.gateway_base = env.gateway_base;
    config.allowed_gateways = std::vector<std::string>{env.gateway_base};
  }
  config.log = std::make_shared<HolderLog>();
  config.session_tokens = env.session_tokens;
  config.clock = env.clock;
  // 5
  const std::string folder_text = folder.string();
  auto opened = sh::Holder::open(config);
  if (!opened) {
    log::error(kStoreHolderTarget, "store: Holder::open({}) failed: {}; this device holds nothing", folder_text,
               opened.error().display());
    return;
  }
  // Built from the opened holder's own config, not from the local copy, then shared read-only by
  // the ops and the presence thread.
  auto settings = std::make_shared<const sh::TransferSettings>(sh::transfer_settings_from((*opened)->config()));
  sh::install_holder_ops(**opened, settings);
  // 6
  std::shared_ptr<sh::Holder> holder = std::move(*opened);
  auto wake = std::make_shared<WakeChannel>();
  auto endpoint = sh::HolderEndpoint::for_holder(holder, [wake] { wake->send(); });
  // 7
  if (auto started = start_detached("quelvo-store-facts",
                                    [weak = std::weak_ptr<sh::Holder>(holder), env, folder] {
                                      // The closure holds a weak pointer plus copies of the
                                      // environment and the folder, so the thread does not depend
                                      // on this call's locals.
                                      facts_worker(weak, env, folder);
                                    });
      !started) {
    log::warn(kStoreHolderTarget,
              "store: facts worker did not start ({}); network type, link cost and battery state stay frozen at "
              "whatever this device measured on startup",
              started.error());
  }
  // 8
  if (auto started = start_detached("quelvo-store-presence",
                                    [cx = PresenceContext{holder, settings, wake, env.clock, env.clock->monotonic()}] {
                                      // The context carries strong references, so the holder lives
                                      // at least until this worker returns.
                                      presence_worker(cx);
                                    })) {
    log::info(kStoreHolderTarget,
              "store: presence beacon every {}s (first in {}s; storage is automatic, no switch), events flushed {}s "
              "after each op",
              kBeaconPeriod.count(), kFirstBeacon.count(), kPushDelay.count());
  } else {
    log::warn(kStoreHolderTarget,
              "store: presence worker did not start ({}); the gateway will not learn this device's failure domain "
              "until the app restarts",
              started.error());
  }
  // 9
  auto target = std::make_shared<sh::StoreRelayTarget>(endpoint);
  // Stays null when the token or the listener fails. The holder is still published and its workers
  // keep running; only the port and token are withheld from the session.
  std::unique_ptr<sh::LoopbackRelay> relay;
  auto token = sh::loopback_token();
  if (!token) {
    log::warn(kStoreHolderTarget, "store: loopback bind failed: {}; the bundle will see no __quelvo.store",
              token.error().message);
  } else if (auto listening = env.listen(target, *token); !listening) {
    log::warn(kStoreHolderTarget, "store: loopback bind failed: {}; the bundle will see no __quelvo.store",
              listening.error());
  } else {
    relay = std::move(*listening);
    // Shifting right by 30 turns bytes into whole GiB, since 2^30 bytes are one GiB.
    log::info(kStoreHolderTarget,
              "store: holder open at {} (loopback 127.0.0.1:{}; storage {}, automatic, device ceiling {} GiB)",
              folder_text, relay->port(), "on", sh::kDeviceStorageCeiling >> 30);
    json::Value extras = json::Value::object();
    extras.set("storePort", json::Value::from_u64(relay->port()));
    extras.set("storeToken", json::Value::from_string(*token));
    // Set only after listening succeeded, because the port is read from the running relay.
    env.set_session_extras(std::move(extras));
  }
  // 10
  relay_target.fill(target);
  auto managed = std::make_shared<StoreHolderState>();
  managed->folder = folder;
  managed->holder = holder;
  managed->endpoint = endpoint;
  managed->relay = std::move(relay);
  managed->wake = wake;
  // Filled last, so whoever finds the slot filled gets a complete state. That state now owns the
  // relay and closes the channel when it is destroyed.
  state.fill(std::move(managed));
}

HolderEnvironment holder_environment(App& app) {
  HolderEnvironment env;
  env.local_data_dir = paths::resolve_local_data_dir;
  env.gateway_base = app.storage_gateway_override.value_or(std::string(config::storage_gateway()));
  // These closures refer to the App, and the facts thread keeps a copy of them, so the App has to
  // outlive that thread.
  env.link_metered_override = [&app] { return link_metered_override(app); };
  env.power_status = power_status_windows;
  env.link_cost = link_cost_windows;
  env.network_type = network_type_windows;
  env.free_bytes = sh::free_bytes_of;
  env.session_tokens = [&app] { return app.seams().session_tokens(app); };
  env.set_session_extras = [&app](json::Value fields) { app.seams().set_session_extras(app, std::move(fields)); };
  env.listen = [](std::shared_ptr<sh::StoreRelayTarget> target, std::string token) {
    return sh::store_loopback_listen(std::move(target), std::move(token));
  };
  return env;
}

void store_holder_start(App& app) {
  store_holder_start(holder_environment(app), app.store_relay_target, app.store_holder);
  // Around the purge's removal no op runs on the folder, and the holder opens
  // afresh on the new one for the next account.
  if (auto s = app.store_holder.get())
    app.purge_hooks.add(reopening_hook("the storage holder", std::weak_ptr<sh::Holder>(s->holder)));
}

// ------------------------------------------------------------ purge and exit

std::optional<fsys::path> store_holder_account_purge(Slot<StoreHolderState>& state) {
  auto s = state.get();
  if (!s) return std::nullopt;
  s->holder->cancel_for_purge();
  log::info(kStoreHolderTarget, "account_purge_local: store holder cancelled; {} goes with the account",
            s->folder.string());
  return s->folder;
}

std::optional<fsys::path> store_holder_account_purge(App& app) { return store_holder_account_purge(app.store_holder); }

void store_holder_exit(Slot<StoreHolderState>& state) {
  auto s = state.get();
  if (!s) return;
  // Only transfers are cancelled here; the detached workers are not joined and the channel is not
  // closed.
  s->holder->cancel_transfers();
  log::info(kStoreHolderTarget, "exit: store holder asked to cancel any transfer in flight");
}

}  // namespace quelvo::app::core
