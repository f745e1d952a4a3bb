#include "commands/backend_config.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/disk_space.h>
#include <quelvo/base/log.h>
#include <quelvo/base/rfc3339.h>
#include <quelvo/base/url.h>
#include <quelvo/base/utf8.h>

#include <atomic>
#include <cstring>

#include "commands/device_identity.h"
#include "commands/dispatcher.h"
#include "commands/scheduling_links.h"
#include "context/config.h"
#include "lib/app.h"
#include "lib/runtime.h"
#include "lib/shell_state.h"

namespace quelvo::app::commands {

namespace {

constexpr std::string_view T = kAssetSyncTarget;
constexpr std::string_view kMissing = kAssetSyncMissing;

// Shared by the whole process: true from arming until the wait is over, so at most one watchdog is
// waiting at a time.
std::atomic<bool> g_watchdog_armed{false};

std::int64_t ms_since(Clock& clock, Clock::MonoTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - since).count();
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim_unicode_space(s)); }

// Why a save failed, in the words the person is shown.
std::string save_failure(const fs::FileError& e) {
  if (fs::is_disk_full(e.os_error)) return std::string(fs::kDiskFullText);
  return e.os_error != 0 ? std::string(std::strerror(e.os_error)) : e.message;
}

}  // namespace

BackendLinks default_backend_links() {
  // Until the asset-sync state is registered, configure_backend stops at its first check and
  // touches nothing. Registration and key loading already work, as they need only the app.
  BackendLinks l;
  l.asset_sync_ctx_clone = [](App&) -> std::optional<BackendStateView> { return std::nullopt; };
  l.derive_ws_url = [](std::string_view) -> Result<std::string, std::string> { return fail(std::string(kMissing)); };
  l.built_in_backend_url = [](App&) { return std::string(config::deployment_backend()); };
  l.start_ws_source = [](WsSourceConfig) -> Result<WsSourceHandle, std::string> {
    return fail(std::string("deploy channel not part of this build"));
  };
  l.stop_ws_source = [](const WsSourceHandle&) {};
  l.register_device = [](App& app, const std::string& url) {
    return commands::register_device(app, url, std::string("tavro-device"), std::nullopt, std::nullopt);
  };
  l.device_signing_key_load = [](App& app) -> Result<core::DeviceIdentity, std::string> {
    auto id = app.device_identity.get();
    if (!id) return fail(std::string("device identity not initialised"));
    return id->device_signing_key_load();
  };
  return l;
}

bool ws_url_is_cleartext_remote(std::string_view ws_url) {
  auto u = url::parse(ws_url);
  if (!u) return !ws_url.starts_with("wss://");
  // A wss address gives false for any host, ws on a loopback host gives false, and ws on a remote
  // host gives true. Any other scheme is treated like ws.
  return u->scheme != "wss" && !url::is_loopback_host(*u);
}

// ------------------------------------------------------------- configuring

Result<void, std::string> configure_backend(App& app, const std::string& address) {
  auto& links = app.backend;
  auto ctx = links.asset_sync_ctx_clone(app);  // 1
  if (!ctx) return fail(std::string(kMissing));
  Clock& clock = *app.clock;
  const std::string url = trimmed(address);  // 2
  const auto started = clock.monotonic();

  std::lock_guard configuring(*ctx->configure_lock);  // 3
  log::info(T, "configure_backend: lock acquired after {}ms", ms_since(clock, started));

  if (WsSourceHandle old = ctx->take_ws_source()) {  // 4, 5
    const auto stop_began = clock.monotonic();
    links.stop_ws_source(old);
    log::info(T, "configure_backend: previous ws source shut down after {}ms", ms_since(clock, stop_began));
  }

  const std::filesystem::path stopped_marker = ctx->backend_url_path.parent_path() / kBackendUrlStoppedFile;
  if (url.empty()) {  // 6
    ctx->backend_address->clear();
    // The marker first, then the address goes: a start that finds both dials
    // the address, so a save that fails half-way leaves it as it was, never
    // neither file (which would dial the built-in address).
    std::optional<std::string> not_saved;
    const std::string now = rfc3339::format(rfc3339::from_time_point(clock.now()), rfc3339::Suffix::offset);
    if (auto w = fs::write_atomic(stopped_marker, now); !w) {
      log::warn(T, "asset-sync: could not persist the stop ({}): {}", stopped_marker.string(), w.error().message);
      not_saved = save_failure(w.error());
    } else if (std::error_code ec; !std::filesystem::remove(ctx->backend_url_path, ec) && ec) {
      log::warn(T, "asset-sync: could not persist the stop ({}): {}", ctx->backend_url_path.string(), ec.message());
      not_saved = ec.message();
    }
    // What the next start will find, whatever failed.
    if (auto next = BackendAddress::read(ctx->backend_url_path)->to_use(links.built_in_backend_url(app))) {
      const std::string text =
          fmt::format("the stop was not saved: {}; the next start dials {}", not_saved.value_or("unknown"), *next);
      log::warn(T, "asset-sync: backend URL cleared, WS source stopped; {}", text);
      return fail(text);
    }
    log::info(T, "asset-sync: backend URL cleared, WS source stopped");
    return {};
  }

  // A plain ws:// channel to a host that is not this machine would carry the
  // person's bearer in the clear, and so would the registration: neither
  // happens, the address is kept as for any address that fails to dial.
  auto derived = links.derive_ws_url(url);
  const bool refused = derived && ws_url_is_cleartext_remote(*derived);
  if (!refused) {  // 7
    const auto began = clock.monotonic();
    if (auto reg = links.register_device(app, url))
      log::info(T, "asset-sync: device registered with backend (existing={}) after {}ms", reg->existing,
                ms_since(clock, began));
    else
      log::warn(T, "asset-sync: device-register failed (continuing — handshake will retry): {}", reg.error());
  }

  // 8: the channel was stopped above; an address that cannot be saved (a
  // full disk) is dialled all the same, or the node would stay without a
  // channel until someone configured it again. It is the address in use from
  // here on, for every later dial; the next configuration that finds room
  // saves it.
  ctx->backend_address->set(url);
  std::optional<std::string> not_saved;
  if (auto w = fs::write_atomic(ctx->backend_url_path, url); !w) {
    not_saved = "the address was not saved: " + save_failure(w.error());
    log::warn(T, "asset-sync: {} ({}); dialling {} all the same", *not_saved, w.error().message, url);
  }
  std::error_code ec;
  std::filesystem::remove(stopped_marker, ec);  // 9

  if (refused)
    return fail(fmt::format(
        "backend address refused: {} is neither https nor a loopback host (the bearer would travel in the clear)", url));

  const auto dial_began = clock.monotonic();  // 10
  auto source = dial_ws_source(app, url, ctx->staged_ws_dir);
  if (!source) return fail(source.error());
  log::info(T, "configure_backend: ws source spawned after {}ms (total {}ms)", ms_since(clock, dial_began),
            ms_since(clock, started));  // 11
  ctx->put_ws_source(std::move(*source));  // 12
  log::info(T, "asset-sync: backend URL set to {}, WS source spawned", url);  // 13
  if (not_saved) return fail(std::move(*not_saved));
  return {};
}

Result<WsSourceHandle, std::string> dial_ws_source(App& app, const std::string& address,
                                                   const std::filesystem::path& staging_dir) {
  auto& links = app.backend;
  auto identity = links.device_signing_key_load(app);  // 2
  if (!identity) return fail(identity.error());
  auto hint = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();  // 3
  auto hint_lock = std::make_shared<std::mutex>();
  auto ws_url = links.derive_ws_url(address);  // 4
  if (!ws_url) return fail(ws_url.error());
  log::info(T, "asset-sync: dialing WSS at {}", *ws_url);  // 5
  auto bearer = state::cached_user_bearer();  // 6
  if (bearer)
    log::info(T, "asset-sync: WSS handshake will carry user JWT bearer");
  else
    log::warn(T,
              "asset-sync: no user JWT cached — WSS handshake will 401 until auth_set_token is called from JS "
              "(post-loginWorker)");

  WsSourceConfig c;  // 7
  c.ws_url = *ws_url;
  c.staging_dir = staging_dir;
  c.device_id = identity->device_id;
  c.device_signing_key_b64 = identity->signing_seed;
  c.bearer = std::move(bearer);
  c.app_version = std::string(config::kVersion);
  c.app_platform = std::string("linux");
  c.app_semver = std::string(config::kVersion);
  c.status_interval = std::chrono::seconds(30);
  c.on_ws_status_changed = [&app](const WsStatus& s) { on_ws_status_changed(app, s); };
  c.collect_status_report = [&app] { return collect_status_report(app); };
  c.on_lifecycle_op = [&app](LifecycleOp op) { on_lifecycle_op(app, std::move(op)); };
  c.bundle_installed = [&app](const std::string& id) {
    auto store = app.scheduling_links.manifest_store(app);
    if (!store) return false;
    auto row = store->get_installed_bundle(id);
    return row && row->has_value();
  };
  c.on_ws_auth_rejected = [&app, hint, hint_lock] { on_ws_auth_rejected(app, hint, hint_lock); };
  c.verification_key = app.verification_key.get() ? *app.verification_key.get()
                                                  : app.verification_key_override.value_or(
                                                        signed_payload::built_in_bundle_verification_key());
  if (auto sp = app.signed_payload.get()) c.replay_log = sp->replay_log;
  c.ca_file = app.ca_file_override.value_or(std::string());
  return links.start_ws_source(std::move(c));
}

// ------------------------------------------------------------------ hooks

void on_ws_status_changed(App& app, const WsStatus& s) {
  // A failed emit is only logged, and the event is recorded below either way.
  if (auto sent = app.emit(std::string(kBundleSourceStatusEvent), s.json); !sent)
    log::warn(T, "asset-sync: failed to emit bundle_source_status_changed: {}", sent.error());
  switch (s.kind) {
    case WsStatus::Kind::connecting: state::record_recent_event("debug", "websocket", "WSS connecting"); break;
    case WsStatus::Kind::connected: state::record_recent_event("info", "websocket", "WSS connected"); break;
    case WsStatus::Kind::disconnected:
      state::record_recent_event("warn", "websocket",
                                 fmt::format("WSS disconnected ({}); retry in {}s (attempt {})", s.reason,
                                             s.backoff_secs, s.reconnect_attempts));
      break;
    case WsStatus::Kind::stopped: state::record_recent_event("info", "websocket", "WSS source stopped"); break;
  }
}

// Each list is filled independently: if the store or the script query fails, that list stays empty
// and the report still goes out.
StatusReport collect_status_report(App& app) {
  StatusReport r;
  if (auto store = app.scheduling_links.manifest_store(app)) {
    if (auto rows = store->list_installed_bundles())
      for (const auto& b : *rows) r.installed_bundles.push_back(b.id);
  }
  if (auto running = app.scheduling_links.list_running_scripts(app)) r.running_scripts = std::move(*running);
  return r;
}

// Asks the interface for a fresh bearer, at most once per window for each dial, because a channel
// that keeps retrying can be refused again and again.
void on_ws_auth_rejected(App& app, const std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>>& last,
                         const std::shared_ptr<std::mutex>& hint_lock) {
  {
    // Guards the time of the last hint; the scope ends before the emit, so the lock is not held
    // while the app is being called.
    std::lock_guard lock(*hint_lock);
    const auto now = app.clock->monotonic();
    if (*last) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - **last).count();
      // Whole seconds, rounded down: 29.9 s counts as 29 and is suppressed, 30.0 s passes. A
      // suppressed call leaves the stored time alone, so refusals at 0, 20 and 31 s give hints at
      // 0 and 31.
      if (secs < kAuthHintWindow.count()) {
        log::debug(T, "asset-sync: auth-refresh-needed suppressed ({}s since the last hint)", secs);
        return;
      }
    }
    *last = now;
  }
  if (auto sent = app.emit(std::string(kAuthRefreshNeededEvent), json::Value()); !sent)
    log::warn(T, "asset-sync: failed to emit auth-refresh-needed: {}", sent.error());
  state::record_recent_event("warn", "websocket", "WSS handshake returned 401 — auth-refresh-needed emitted");
}

// --------------------------------------------------------------- triggers

std::function<void()> on_backend_healthy(App& app, std::string address) {
  // The address is copied once more into the pool task, which may still run after this callback
  // has been destroyed.
  return [&app, address = std::move(address)] {
    app.runtime().spawn_blocking([&app, address] {
      // The address in use since the boot wins over the one probed (set but
      // not saved, or cleared).
      auto ctx = app.backend.asset_sync_ctx_clone(app);
      // With no state registered the probed address is passed on, and configure_backend then
      // reports the missing state.
      const auto url = ctx && ctx->backend_address ? ctx->backend_address->to_use(address) : address;
      if (!url) {
        log::info(T, "asset-sync: backend healthy, but the backend address was cleared since; nothing to dial");
        return;
      }
      backend_auto_configure(app, *url);
    });
  };
}

void backend_auto_configure(App& app, const std::string& address) {
  log::info(T, "asset-sync: backend healthy → auto-configure with {}", address);
  // No caller is waiting for a result here, so the log is the only place a failure shows.
  if (auto ok = configure_backend(app, address); !ok) log::warn(T, "asset-sync: configure_backend failed: {}", ok.error());
}

void start_ws_watchdog(App& app) {
  // Setting and testing in one atomic step lets only one of several simultaneous callers start the
  // wait.
  if (g_watchdog_armed.exchange(true)) return;
  app.runtime().spawn_blocking([&app] { ws_watchdog(app); });
}

void ws_watchdog(App& app) {
  app.clock->sleep_for(kWatchdogDelay);
  // Cleared before the checks, so a bearer that changes while this run is checking or dialling can
  // arm a fresh watchdog, and the early returns do not leave it armed.
  g_watchdog_armed.store(false);
  auto ctx = app.backend.asset_sync_ctx_clone(app);
  if (!ctx) return;
  const auto url = ctx->backend_address->to_use(app.backend.built_in_backend_url(app));
  // Only a probe for a configuration in progress. It must be released at once, because
  // configure_backend below takes the same lock on this thread. If another configuration begins in
  // between, the call below waits its turn.
  bool configuring = !ctx->configure_lock->try_lock();
  if (!configuring) ctx->configure_lock->unlock();
  const bool signed_in = state::cached_user_bearer().has_value();
  const bool ws_up = ctx->ws_source_is_up();
  // A dial needs all four: an address not cleared, a cached bearer, no configuration under way and
  // no source running.
  if (!url || !signed_in || configuring || ws_up) {
    log::info(T, "asset-sync watchdog: nothing to dial (signed_in={}, ws_up={}, configuring={}, url={})", signed_in,
              ws_up, configuring, url.has_value());
    return;
  }
  log::info(T, "asset-sync watchdog: signed in, no WS source, no stop in force — dialing {}", *url);
  if (auto ok = configure_backend(app, *url); !ok)
    log::warn(T, "asset-sync watchdog: configure_backend failed: {}", ok.error());
}

// Goes through the whole configuration with the address unchanged, so the old source is stopped
// first and the new one picks up the bearer cached by then.
void auth_token_ws_reconfigure(App& app) {
  auto ctx = app.backend.asset_sync_ctx_clone(app);
  if (!ctx) {
    log::warn(kAuthTokenLogTarget, "auth-token: WS reconfigure failed: {}", kMissing);
    return;
  }
  // The address the channel runs on, saved or not; the built-in one is not
  // consulted here.
  const auto url = ctx->backend_address->address();
  if (!url) return;
  if (auto ok = configure_backend(app, *url); !ok)
    log::warn(kAuthTokenLogTarget, "auth-token: WS reconfigure failed: {}", ok.error());
  else
    log::info(kAuthTokenLogTarget, "auth-token: WS reconfigured with the new bearer");
}

void bind_backend_config(Dispatcher& d) {
  (void)d.bind("asset_set_backend_url", [](const CommandContext& c, const Args& a) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("the application is not running");
    // Returns only when the configuration is over, so the answer carries the outcome of the dial.
    auto r = configure_backend(*c.app, a.text("url"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
