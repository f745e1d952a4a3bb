#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "frames.h"
#include "intake.h"
#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/atomic_file.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/disk_space.h"
#include "quelvo/base/json.h"
#include "quelvo/base/log.h"
#include "quelvo/base/threads.h"
#include "quelvo/base/url.h"
#include "quelvo/base/websocket.h"
#include "quelvo/signed_payload/verify.h"
#include "shared.h"

namespace quelvo::asset_sync {

using ws_detail::kTarget;
using ws_detail::Shared;
namespace frames = ws_frames;
using Steady = std::chrono::steady_clock;

// ------------------------------------------------------------------- state

bool operator==(const WsState& a, const WsState& b) {
  if (a.kind != b.kind) return false;
  // The other kinds carry no data, so the kind alone decides. For set_ws_state this means that a
  // repeated connecting is silent, while a disconnected with a new delay or count is reported
  // again.
  if (a.kind != WsState::Kind::disconnected) return true;
  return a.reason == b.reason && a.backoff_secs == b.backoff_secs && a.reconnect_attempts == b.reconnect_attempts;
}

// Writes the kind for each state; reason, backoff_secs and reconnect_attempts appear for
// disconnected alone, so a reader must not expect them otherwise.
std::string serialize_ws_status(const WsState& state) {
  json::Writer w;
  w.begin_object();
  switch (state.kind) {
    case WsState::Kind::connecting: w.field("kind", "connecting"); break;
    case WsState::Kind::connected: w.field("kind", "connected"); break;
    case WsState::Kind::stopped: w.field("kind", "stopped"); break;
    case WsState::Kind::disconnected:
      w.field("kind", "disconnected").field("reason", state.reason).field("backoff_secs", state.backoff_secs);
      w.field("reconnect_attempts", state.reconnect_attempts);
      break;
  }
  w.end_object();
  return std::move(w).take();
}

namespace ws_detail {

void set_ws_state(Shared& shared, const std::function<void(const WsState&)>& hook, const WsState& next) {
  {
    std::lock_guard lock(shared.state_mu);
    if (shared.state == next) return;
    shared.state = next;
  }
  // Called after the lock is released, so a hook may call ws_state_snapshot, which takes the same
  // mutex, without deadlocking.
  if (hook) hook(next);
}

void store_reconnect_attempts(Shared& shared, std::uint32_t value) {
  std::lock_guard lock(shared.attempts_mu);
  shared.reconnect_attempts = value;
}

namespace {

json::Value outcome_json(const WsCommand& c) {
  json::Value v = json::Value::object();
  if (const auto* i = std::get_if<WsInstalled>(&c)) {
    v.set("type", json::Value::from_string("BUNDLE_INSTALLED"));
    v.set("bundle_id", json::Value::from_string(i->bundle_id));
    v.set("envelope_nonce", json::Value::from_string(i->envelope_nonce));
  } else if (const auto* f = std::get_if<WsFailed>(&c)) {
    v.set("type", json::Value::from_string("BUNDLE_FAILED"));
    v.set("bundle_id", json::Value::from_string(f->bundle_id));
    v.set("envelope_nonce", json::Value::from_string(f->envelope_nonce));
    v.set("reason", json::Value::from_string(f->reason));
  }
  return v;
}

std::optional<WsCommand> outcome_of(const json::Value& v) {
  auto text = [&v](std::string_view key) -> std::optional<std::string> {
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    if (!f || !f->is_string()) return std::nullopt;
    return f->as_string();
  };
  auto type = text("type"), id = text("bundle_id"), nonce = text("envelope_nonce");
  if (!type || !id || !nonce) return std::nullopt;
  if (*type == "BUNDLE_INSTALLED") return WsCommand(WsInstalled{*id, *nonce});
  auto reason = text("reason");
  if (*type == "BUNDLE_FAILED" && reason) return WsCommand(WsFailed{*id, *nonce, *reason});
  return std::nullopt;
}

}  // namespace

std::vector<WsCommand> Outbox::open(std::filesystem::path file) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
  items_.clear();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) return items_;
  auto text = quelvo::fs::read_file(file_);
  std::string why;
  std::optional<json::Value> parsed;
  if (!text) {
    why = text.error().message;
  } else if (auto p = json::parse(*text); !p) {
    why = p.error().message;
  } else if (!p->is_array()) {
    why = "not a list";
  } else {
    parsed = std::move(*p);
  }
  if (!parsed) {
    log::warn(kTarget, "ws source: the unsent outcomes in {} cannot be read ({}); they are set aside", file_.string(),
              why);
    std::filesystem::path aside = file_;
    aside += ".unreadable";
    std::filesystem::rename(file_, aside, ec);
    return items_;
  }
  for (const json::Value& item : parsed->items())
    if (auto c = outcome_of(item)) items_.push_back(std::move(*c));
  if (!items_.empty())
    log::info(kTarget, "ws source: {} outcome(s) of an earlier run not yet sent; they go out after the handshake",
              items_.size());
  return items_;
}

void Outbox::keep(const WsCommand& outcome) {
  std::lock_guard lock(mu_);
  items_.push_back(outcome);
  save_locked();
}

void Outbox::sent(const WsCommand& outcome) {
  std::lock_guard lock(mu_);
  auto it = std::find(items_.begin(), items_.end(), outcome);
  if (it == items_.end()) return;
  items_.erase(it);
  save_locked();
}

void Outbox::save_locked() {
  if (file_.empty()) return;
  json::Value list = json::Value::array();
  for (const WsCommand& c : items_) list.push(outcome_json(c));
  if (auto r = quelvo::fs::write_atomic(file_, json::write(list)); !r)
    log::warn(kTarget, "ws source: the unsent outcomes could not be kept on the disk: {}; they are held in memory",
              r.error().message);
}

}  // namespace ws_detail

// Decodes the seed and derives the key pair from it. Anything but 32 bytes is refused: "AAAA"
// decodes to 3 bytes and gives "got 3". The caller owns the returned secret key and has to wipe
// it, as handshake does.
Result<crypto::Ed25519KeyPair, std::string> load_device_signing_key(std::string_view seed_b64) {
  auto seed = base64::decode(seed_b64);
  if (!seed) return fail(std::string("device_signing_key_b64: invalid base64"));
  // Clears the decoded seed on each way out below, the wrong-length return included.
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  struct Wipe {
    std::vector<std::uint8_t>& b;
    ~Wipe() {
      if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
  } wipe{*seed};
  if (seed->size() != 32) return fail(fmt::format("device_signing_key_b64: expected 32-byte seed, got {}", seed->size()));
  auto key = crypto::ed25519_key_pair(*seed);
  if (!key) return fail(std::string("device_signing_key_b64: expected 32-byte seed, got 32"));
  return *key;
}

// ------------------------------------------------------------------ worker

namespace {

using ws_detail::set_ws_state;
using ws_detail::store_reconnect_attempts;

// How one connection ended: a reason (an orderly end) or an error.
struct End {
  // Decides how run goes on: an orderly end resets the failure count and an error raises it. Among
  // orderly ends, the text "shutdown" is the one that leaves the loop, so that string must match
  // the one in one_command.
  bool reason = false;
  std::string text;
};
End reason(std::string t) { return {true, std::move(t)}; }
End error(std::string t) { return {false, std::move(t)}; }

// A configured schedule equal to this list is treated as if none were set, so such a configuration
// gets the doubling delays of backoff_delay.
constexpr std::array<std::uint64_t, 8> kLegacySchedule = {1, 5, 15, 30, 60, 300, 900, 1800};

// Gives the delay before the next attempt after n failures. Without a schedule it doubles up to
// 30: n = 1, 2, 3, 4, 5 give 1, 2, 4, 8, 16, and n = 6 would be 32 and gives 30. With a schedule,
// n picks the entry and stays on the last one: {2, 10} gives 2, then 10 from there on.
std::uint64_t backoff_delay(const std::vector<std::uint64_t>& schedule, std::uint32_t n) {
  if (schedule.empty()) {
    if (n == 0) return 0;
    // The exponent is capped before the shift, since shifting a 64-bit value by 64 or more is
    // undefined and n keeps growing during a long outage.
    std::uint32_t exp = std::min<std::uint32_t>(n - 1, 31);
    return std::min<std::uint64_t>(std::uint64_t{1} << exp, 30);
  }
  std::size_t i = n == 0 ? 0 : std::min<std::size_t>(n - 1, schedule.size() - 1);
  return schedule[i];
}

struct Worker {
  std::shared_ptr<Shared> shared;
  WsSourceConfig config;
  // Empty means the doubling delays; run fills it when a schedule of its own was configured.
  std::vector<std::uint64_t> schedule;
  // Outcomes taken but not yet sent; they wait for the next connection.
  std::deque<WsCommand> unsent;
  bool held_nonces = false;  // the replay log holds nonces it could not write yet
  Steady::time_point last_held_write{};
  bool shutdown_seen = false;

  const WsTimings& t() const { return config.timings; }

  // Repeats connect, pump and wait until a shutdown arrives. Each turn reports connecting, then
  // disconnected with the delay and count, and stopped is reported once on the way out.
  void run() {
    log::warn(kTarget, "ws source: worker_loop ENTRY");
    if (!config.backoff_schedule_secs.empty() &&
        !std::ranges::equal(config.backoff_schedule_secs, kLegacySchedule))
      schedule = config.backoff_schedule_secs;
    std::uint32_t failures = 0;
    for (;;) {
      set_ws_state(*shared, config.on_ws_status_changed, WsState::connecting());
      End end = one_connection();
      if (end.reason) {
        if (end.text == "shutdown") {
          log::info(kTarget, "ws source: worker exiting on shutdown command");
          break;
        }
        log::info(kTarget, "ws source: connection closed: {}", end.text);
        // With the count at 0 the doubling delays give 0 seconds, so after an orderly close the
        // worker redials at once; a configured schedule still waits its first entry.
        failures = 0;
        store_reconnect_attempts(*shared, 0);
      } else {
        // An End carries text and no status code, so a rejected login is recognised by its
        // wording. Changing how connection errors are put into text can silence this hook.
        if (end.text.find("401 Unauthorized") != std::string::npos ||
            end.text.find("HTTP error: 401") != std::string::npos) {
          log::warn(kTarget, "ws source: backend returned 401 on handshake; emitting auth-refresh hook");
          if (config.on_ws_auth_rejected) config.on_ws_auth_rejected();
        }
        // The first three failures in a row are logged as warnings and later ones at debug level,
        // so a long outage does not flood the log.
        if (failures < 3)
          log::warn(kTarget, "ws source: connect/pump error: {}", end.text);
        else
          log::debug(kTarget, "ws source: connect/pump error (attempt {}): {}", failures, end.text);
        // Counted before the delay is worked out, so the first failure waits for n = 1. The check
        // keeps the count from wrapping to 0.
        if (failures < UINT32_MAX) ++failures;
        store_reconnect_attempts(*shared, failures);
      }
      std::uint64_t delay = backoff_delay(schedule, failures);
      set_ws_state(*shared, config.on_ws_status_changed, WsState::disconnected(delay, failures));
      if (!wait_out(delay)) break;
    }
    set_ws_state(*shared, config.on_ws_status_changed, WsState::stopped());
  }

  // False when Shutdown came during the wait.
  bool wait_out(std::uint64_t delay_secs) {
    // A delay too large for the clock saturates.
    const auto unit = t().backoff_second;
    // Limits the number of units so that the multiplication below cannot overflow: at 1000 ms a
    // unit, a delay of 30 becomes 30,000 ms, while a huge configured value is cut to about half
    // the millisecond range. The max with 1 avoids dividing by zero when a unit is set to 0.
    auto max_units = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2 /
                                                std::max<std::int64_t>(unit.count(), 1));
    auto total = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay_secs, max_units)) * unit.count());
    const auto start = Steady::now();
    // Adding a very long wait to the current time could overflow the clock, so the deadline is set
    // to the clock's maximum in that case.
    const auto deadline =
        total > std::chrono::milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::time_point::max() - start))
            ? Steady::time_point::max()
            : start + total;
    while (Steady::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      // Waits on the command queue instead of sleeping, so a shutdown ends the backoff at once. An
      // ack or nack that arrives meanwhile moves to unsent, in order.
      auto taken = shared->commands.take_for(std::min(left, t().pump_read));
      if (std::holds_alternative<WsCommand>(taken)) {
        auto& cmd = std::get<WsCommand>(taken);
        if (std::holds_alternative<WsShutdown>(cmd)) return false;
        unsent.push_back(std::move(cmd));  // kept for the next connection, not dropped
      } else if (std::holds_alternative<ws_detail::Queue<WsCommand>::Gone>(taken)) {
        // The sending side is closed and the queue is empty, so no shutdown can follow; the worker
        // ends as it would for one.
        return false;
      }
    }
    return true;
  }

  // What throws inside a connection (a hook, the intake) ends that
  // connection as an error; the worker reconnects as after any other.
  End one_connection() {
    try {
      return connect_and_pump();
    } catch (const std::exception& e) {
      return error(std::string("the connection failed: ") + e.what());
    } catch (...) {
      return error(std::string("the connection failed"));
    }
  }

  End connect_and_pump() {
    auto parsed = url::parse(config.ws_url);
    if (!parsed) return error("malformed ws url: " + parsed.error().message);
    std::string pair = "device_id=" + url::encode_query_value(config.device_id);
    // Keeps a query already in the configured address: "a=1" becomes "a=1&device_id=...", and an
    // empty or absent one becomes just the pair.
    parsed->query = parsed->query && !parsed->query->empty() ? *parsed->query + "&" + pair : pair;
    const std::string target = parsed->href();
    if (auto ok = websocket::check_url(target); !ok) {
      if (ok.error().kind == websocket::ErrorKind::insecure) return error(ok.error().message);
      return error("malformed url: " + ok.error().message);
    }
    websocket::ConnectOptions co;
    co.ca_file = config.ca_file;
    co.max_redirects = 3;
    if (config.bearer) {
      std::string value = "Bearer " + *config.bearer;
      // Refuses control characters other than tab. A line break in the token would otherwise end
      // the header and let the rest pass as further header lines.
      bool bad = std::ranges::any_of(value, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
      });
      if (bad) {
        OPENSSL_cleanse(value.data(), value.size());
        return error("bad bearer");
      }
      co.headers.push_back({"Authorization", std::move(value)});
    }
    auto conn = websocket::Connection::connect(target, co);
    // Runs before the result is looked at, so the header copies of the token are wiped whether or
    // not the connection came up.
    for (auto& h : co.headers) OPENSSL_cleanse(h.value.data(), h.value.size());
    if (!conn) return error("connect failed: " + conn.error().message);
    auto& ws = **conn;

    // An empty text means there is no end to report, so pump starts only after a completed
    // handshake.
    if (auto hs = handshake(ws); !hs.text.empty()) return hs;
    return pump(ws);
  }

  // An empty text: the handshake is complete.
  End handshake(websocket::Connection& ws) {
    frames::inbound::AuthChallenge challenge;
    for (;;) {
      auto m = ws.read(t().handshake_read);
      if (!m) {
        if (m.error().kind == websocket::ErrorKind::timeout) return error("handshake read timeout");
        return error("handshake read failed: " + m.error().message);
      }
      if (m->kind == websocket::MessageKind::ping) continue;  // answered by the client already
      if (m->kind != websocket::MessageKind::text) return error("non-text frame during handshake");
      auto f = frames::parse_inbound_frame(m->payload);
      if (!f) return error("parse handshake frame: " + f.error());
      if (!std::holds_alternative<frames::inbound::AuthChallenge>(*f))
        return error("expected AUTH_CHALLENGE, got: " + frames::describe_frame(*f));
      challenge = std::get<frames::inbound::AuthChallenge>(std::move(*f));
      break;
    }
    // Loaded for each handshake and wiped when it returns, so the secret key is not kept in memory
    // for the life of the connection.
    auto key = load_device_signing_key(config.device_signing_key_b64);
    if (!key) return error(key.error());
    struct Wipe {
      crypto::Ed25519KeyPair& k;
      ~Wipe() { OPENSSL_cleanse(k.secret_key.data(), k.secret_key.size()); }
    } wipe{*key};
    auto nonce = base64::decode(challenge.nonce_b64);
    if (!nonce) return error("challenge nonce_b64 not valid base64");
    // The device key signs exactly what the server sent. Insisting on 32 bytes keeps it from
    // putting its signature under a message of some other length.
    if (nonce->size() != 32)
      return error(fmt::format("challenge nonce must be exactly {} bytes, got {}; refusing to sign it", 32, nonce->size()));
    // Signs the decoded bytes, not the base64 text.
    auto signature = crypto::ed25519_sign(*key, *nonce);
    frames::outbound::AuthResponse resp{config.device_id, base64::encode(std::span<const std::uint8_t>(signature)),
                                        config.app_version, config.app_platform, config.app_semver};
    if (auto sent = frames::send_ws_frame(ws, resp); !sent) return error("send AUTH_RESPONSE: " + sent.error());
    // Connected is reported once the response is sent; no confirmation is read here. If the
    // backend turns the device down after that, it shows up in pump as a close or a failed read.
    set_ws_state(*shared, config.on_ws_status_changed, WsState::connected());
    store_reconnect_attempts(*shared, 0);
    log::info(kTarget, "ws source: connected + handshake-ok to {} (device_id={})", config.ws_url, config.device_id);
    return {};
  }

  // One pass sends at most one command, retries held nonces, sends a status report when due and
  // waits up to pump_read for one message. The short read limit is what keeps the other duties
  // going on a quiet connection, so raising it also delays outgoing answers and shutdown.
  End pump(websocket::Connection& ws) {
    auto last_message = Steady::now();
    auto last_report = last_message;
    for (;;) {
      // Any message counts as a sign of life, pings and pongs included. This catches a connection
      // that has died without an error, where reads would go on timing out for good.
      auto silent = Steady::now() - last_message;
      if (silent > t().silence_limit)
        return error(fmt::format("brak ramek od serwera przez {}s (ping serwera to 30s) — gniazdo uznane za martwe",
                                 std::chrono::duration_cast<std::chrono::seconds>(silent).count()));

      if (auto end = one_command(ws)) return std::move(*end);
      write_held_nonces();

      if (Steady::now() - last_report >= config.status_interval) {
        if (config.collect_status_report) {
          (void)frames::send_ws_frame(ws, frames::outbound::StatusReport{config.collect_status_report()});
        }
        // Moves on even without a report hook, and it is taken after the report is built, so a
        // slow hook cannot make reports follow each other without a pause.
        last_report = Steady::now();
      }

      auto m = ws.read(t().pump_read);
      if (!m) {
        // Nothing arrived within pump_read; this is the normal idle case and starts the next pass.
        if (m.error().kind == websocket::ErrorKind::timeout) continue;
        return error("read failed: " + m.error().message);
      }
      last_message = Steady::now();
      switch (m->kind) {
        case websocket::MessageKind::text: {
          auto f = frames::parse_inbound_frame(m->payload);
          if (!f) {
            // A frame that cannot be parsed costs only itself; the connection stays up.
            log::warn(kTarget, "ws source: dropping malformed frame: parse: {}", f.error());
            break;
          }
          if (auto end = dispatch(ws, std::move(*f))) return std::move(*end);
          break;
        }
        case websocket::MessageKind::binary: log::warn(kTarget, "ws source: ignoring binary frame"); break;
        case websocket::MessageKind::ping:  // answered by the client already
        case websocket::MessageKind::pong: break;
        case websocket::MessageKind::close: return reason("server-closed");
      }
    }
  }

  std::optional<End> send_outcome(websocket::Connection& ws, const WsCommand& cmd) {
    Result<void, std::string> sent;
    if (const auto* i = std::get_if<WsInstalled>(&cmd))
      sent = frames::send_ws_frame(ws, frames::outbound::BundleInstalled{i->bundle_id, i->envelope_nonce});
    else if (const auto* f = std::get_if<WsFailed>(&cmd))
      sent = frames::send_ws_frame(ws, frames::outbound::BundleFailed{f->bundle_id, f->envelope_nonce, f->reason});
    if (!sent) return error(sent.error());
    shared->outbox.sent(cmd);
    return std::nullopt;
  }

  std::optional<End> one_command(websocket::Connection& ws) {
    // Outcomes left over from an earlier connection go first, in order.
    if (!unsent.empty()) {
      // Removed only after a successful send. If the send fails, the outcome stays at the front
      // and goes first on the next connection.
      if (auto end = send_outcome(ws, unsent.front())) return end;
      unsent.pop_front();
      return std::nullopt;
    }
    // Does not wait, because the pause of each pass is the read in pump.
    auto taken = shared->commands.try_take();
    if (std::holds_alternative<ws_detail::Queue<WsCommand>::Gone>(taken)) return reason("cmd-channel-closed");
    if (!std::holds_alternative<WsCommand>(taken)) return std::nullopt;
    auto& cmd = std::get<WsCommand>(taken);
    // Tries to close the connection in an orderly way, but leaves whatever the result, since the
    // worker is ending.
    if (std::holds_alternative<WsShutdown>(cmd)) {
      auto began = Steady::now();
      (void)ws.close(t().pump_read);
      log::info(kTarget, "ws source: close frame sent after {}ms; leaving pump",
                std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began).count());
      return reason("shutdown");
    }
    if (auto end = send_outcome(ws, cmd)) {
      unsent.push_back(std::move(cmd));  // not lost: sent after the next handshake
      return end;
    }
    return std::nullopt;
  }

  template <class Frame>
  void lifecycle(const Frame& f, LifecycleOp::Kind kind, bool enabled) {
    if (!config.on_lifecycle_op) return;
    const auto& v = config.envelope_verifier;
    if (!v.replay_log) {
      log::warn(kTarget, "ws source: dropping malformed frame: no envelope verifier configured");
      return;
    }
    const Clock& clock = v.clock ? *v.clock : system_clock();
    auto ok = signed_payload::verify_envelope(f.envelope, v.key, *v.replay_log, clock);
    if (!ok && !carried_out_unrecorded(f, kind, ok.error()) && !unfinished_undeploy(f, kind, ok.error())) {
      log::warn(kTarget, "ws source: dropping malformed frame: {}", ok.error().text());
      return;
    }
    config.on_lifecycle_op(LifecycleOp{kind, f.bundle_id, f.script_id, f.envelope.nonce, enabled});
  }

  // A stop or an undeploy is what frees a full disk, and a full disk is what
  // keeps the replay log from taking its nonce. Such an order, verified in
  // every other way and never seen before, is carried out with its nonce
  // held in memory (refused as a replay meanwhile) and written once there is
  // room. Whether it was seen must be readable; otherwise it is refused.
  template <class Frame>
  bool carried_out_unrecorded(const Frame& f, LifecycleOp::Kind kind, const signed_payload::EnvelopeError& why) {
    // Any other fault, such as a bad signature or a nonce seen before, remains a refusal. Restart
    // and autostart orders are turned down next, since they free no space.
    if (why.kind != signed_payload::EnvelopeError::Kind::replay_log_failure) return false;
    if (kind != LifecycleOp::Kind::undeploy && kind != LifecycleOp::Kind::script_stop) return false;
    const auto& v = config.envelope_verifier;
    const Clock& clock = v.clock ? *v.clock : system_clock();
    // Checks the envelope again without the log, because the earlier result only says that the log
    // failed.
    if (!signed_payload::check_envelope(f.envelope, v.key, clock)) return false;
    // Two refusals in one: the log could not be read, or it answered that the nonce is already
    // known.
    if (auto held = v.replay_log->hold_unseen(f.envelope.nonce, f.envelope.expires_at); !held || !*held) return false;
    log::warn(kTarget,
              "ws source: the replay log cannot take the nonce of {} for bundle {} ({}); carrying it out and "
              "recording the nonce once there is room",
              kind == LifecycleOp::Kind::undeploy ? "BUNDLE_UNDEPLOY" : "SCRIPT_STOP", f.bundle_id, why.text());
    held_nonces = true;
    return true;
  }

  // An undeploy's nonce is recorded before it is carried out; one cut short
  // (a kill) leaves its bundle installed. The same order sent again finishes
  // it while the bundle is still installed; for anything else the nonce
  // stays a replay.
  template <class Frame>
  bool unfinished_undeploy(const Frame& f, LifecycleOp::Kind kind, const signed_payload::EnvelopeError& why) {
    if (why.kind != signed_payload::EnvelopeError::Kind::replay || kind != LifecycleOp::Kind::undeploy) return false;
    if (!config.bundle_installed || !config.bundle_installed(f.script_id)) return false;
    const auto& v = config.envelope_verifier;
    if (!signed_payload::check_envelope(f.envelope, v.key, v.clock ? *v.clock : system_clock())) return false;
    log::warn(kTarget, "ws source: BUNDLE_UNDEPLOY of '{}' was seen before, but the bundle is still installed; "
              "finishing it", f.script_id);
    return true;
  }

  // Writes held nonces, at most every few seconds while some are held.
  void write_held_nonces() {
    // The flag is set only after a replay log was found and used, so the log can be called below
    // without another check.
    if (!held_nonces || Steady::now() - last_held_write < t().held_nonce_retry) return;
    last_held_write = Steady::now();
    const auto& v = config.envelope_verifier;
    const std::size_t left = v.replay_log->write_held(v.clock ? *v.clock : system_clock());
    // While some nonces remain unwritten the flag stays set and the next try comes after
    // held_nonce_retry.
    if (left == 0) {
      held_nonces = false;
      log::info(kTarget, "ws source: the replay log took the nonces of the orders carried out while it could not");
    }
  }

  std::optional<End> dispatch(websocket::Connection& ws, frames::InboundFrame frame) {
    using namespace frames::inbound;
    if (std::holds_alternative<AuthChallenge>(frame)) return error("out-of-band AUTH_CHALLENGE — reconnecting");
    if (auto* d = std::get_if<Deploy>(&frame)) {
      ws_intake::DownloadOptions o{t().download_connect, t().download_idle, config.ca_file, ws_intake::kDeviceCapBytes};
      if (auto r = ws_intake::run_intake(*shared, *d, config.device_signing_key_b64, o); !r) {
        if (quelvo::fs::names_disk_full(r.error())) {
          // Not a bad frame: the backend is told, or it would wait for an outcome forever.
          log::warn(kTarget, "ws source: deploy of bundle {} failed on a full disk: {}; sending BUNDLE_FAILED",
                    d->bundle_id, r.error());
          WsCommand failed = WsFailed{d->bundle_id, d->envelope.nonce, r.error()};
          shared->outbox.keep(failed);
          (void)shared->commands.push(std::move(failed));
        } else {
          log::warn(kTarget, "ws source: dropping malformed frame: {}", r.error());
        }
      }
    } else if (auto* u = std::get_if<Undeploy>(&frame)) {
      lifecycle(*u, LifecycleOp::Kind::undeploy, false);
    } else if (auto* s = std::get_if<ScriptStop>(&frame)) {
      lifecycle(*s, LifecycleOp::Kind::script_stop, false);
    } else if (auto* r = std::get_if<ScriptRestart>(&frame)) {
      lifecycle(*r, LifecycleOp::Kind::script_restart, false);
    } else if (auto* a = std::get_if<SetAutostart>(&frame)) {
      lifecycle(*a, LifecycleOp::Kind::set_autostart, a->enabled);
    } else {
      (void)frames::send_ws_frame(ws, frames::outbound::HeartbeatAck{});
    }
    return std::nullopt;
  }
};

}  // namespace

// ----------------------------------------------------------------- the source

WebSocketBundleSource::WebSocketBundleSource(std::shared_ptr<ws_detail::Shared> shared) : shared_(std::move(shared)) {}

// Stop comes first because it queues the shutdown, and the queue still hands out waiting items
// after its sender is closed. Closing the bundle queue's receiver makes a worker that is still
// running drop later bundles instead of piling them up.
WebSocketBundleSource::~WebSocketBundleSource() {
  stop_ws_source(*this);
  shared_->commands.close_sender();
  shared_->bundles.close_receiver();
}

// Returns the next bundle still worth installing, or nothing when the queue is empty. Replaced
// deploys are passed over within the same call. The error appears once the worker has ended and
// the queue has been drained, so bundles staged before that can still be installed.
Result<std::optional<StagedBundle>, InstallError> WebSocketBundleSource::poll_pending() {
  for (;;) {
    auto taken = shared_->bundles.try_take();
    if (std::holds_alternative<ws_detail::Queue<ws_detail::QueuedBundle>::Gone>(taken))
      return fail(InstallError::layout("WebSocket worker exited unexpectedly"));
    if (!std::holds_alternative<ws_detail::QueuedBundle>(taken)) return std::optional<StagedBundle>();
    auto item = std::get<ws_detail::QueuedBundle>(std::move(taken));
    std::lock_guard lock(shared_->in_flight_mu);
    // Erases through the iterator to remove a single entry; erasing by value would remove every
    // equal entry of the multiset.
    if (auto it = shared_->queued_folders.find(item.folder); it != shared_->queued_folders.end())
      shared_->queued_folders.erase(it);
    auto entry = shared_->in_flight.find(item.staged.bundle_id);
    // A later deploy of the same id replaced this one: it is not installed.
    if (entry == shared_->in_flight.end() || entry->second.nonce != item.nonce) continue;
    // Remembers which deploy the installer holds. A newer deploy may overwrite in_flight before
    // the answer comes, and the answer must still carry this nonce.
    shared_->handed_out[item.staged.bundle_id] = ws_detail::InFlight{item.nonce, item.folder};
    return std::optional<StagedBundle>(std::move(item.staged));
  }
}

namespace {

// The nonce of the deploy being answered, or nothing when none is.
std::optional<std::string> answer(Shared& s, std::string_view bundle_id) {
  // The deploy handed to the installer has precedence over the newest one. With n1 handed out and
  // n3 in flight, the answer gets n1 and n3 stays for the next poll; with n3 in both maps, both
  // entries go.
  std::lock_guard lock(s.in_flight_mu);
  auto entry = s.in_flight.find(bundle_id);
  auto handed = s.handed_out.find(bundle_id);
  if (handed != s.handed_out.end()) {
    std::string nonce = handed->second.nonce;
    s.handed_out.erase(handed);
    // A newer deploy of the id stays in flight.
    if (entry != s.in_flight.end() && entry->second.nonce == nonce) s.in_flight.erase(entry);
    return nonce;
  }
  // Without a handed-out deploy the newest one is answered. Removing its entry also makes
  // poll_pending skip that bundle if it is still queued.
  if (entry == s.in_flight.end()) return std::nullopt;
  std::string nonce = entry->second.nonce;
  s.in_flight.erase(entry);
  return nonce;
}

}  // namespace

Result<void, InstallError> WebSocketBundleSource::ack(std::string_view bundle_id) {
  if (auto nonce = answer(*shared_, bundle_id)) {
    WsCommand installed = WsInstalled{std::string(bundle_id), std::move(*nonce)};
    shared_->outbox.keep(installed);
    (void)shared_->commands.push(std::move(installed));
  }
  return {};
}

Result<void, InstallError> WebSocketBundleSource::nack(std::string_view bundle_id, std::string_view why) {
  if (auto nonce = answer(*shared_, bundle_id)) {
    WsCommand failed = WsFailed{std::string(bundle_id), std::move(*nonce), std::string(why)};
    shared_->outbox.keep(failed);
    (void)shared_->commands.push(std::move(failed));
  }
  return {};
}

Result<std::shared_ptr<WebSocketBundleSource>, InstallError> start_ws_source(WsSourceConfig config) {
  std::error_code ec;
  std::filesystem::create_directories(config.staging_dir, ec);
  if (ec) return fail(InstallError::io(config.staging_dir, "create", ec));
  auto shared = std::make_shared<Shared>();
  shared->staging_dir = config.staging_dir;
  shared->timings = config.timings;
  auto earlier = shared->outbox.open(config.staging_dir / std::string(ws_detail::kOutboxFile));
  auto exit = std::make_shared<ws_detail::ExitSignal>();
  shared->worker_exit = exit;
  auto th = threads::start_thread("tavro-asset-sync-ws", [shared, exit, config = std::move(config),
                                                          earlier = std::move(earlier)]() mutable {
    auto failed = [&shared](std::string_view what) {
      log::error(kTarget, "ws source: the worker failed: {}; the channel stays down until it is dialled again", what);
      std::lock_guard lock(shared->state_mu);
      shared->state = WsState::stopped();
    };
    try {
      Worker w{shared, std::move(config), {}, std::deque<WsCommand>(earlier.begin(), earlier.end()), false};
      w.run();
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("an exception of unknown type");
    }
    // However the worker ended, its waiters are answered: the install side
    // finds the queue gone and stop finds the signal closed.
    shared->bundles.close_sender();
    exit->close();
  });
  if (!th) return fail(InstallError::io("spawn worker thread: " + th.error()));
  {
    std::lock_guard lock(shared->worker_mu);
    shared->worker = std::move(*th);
  }
  return std::make_shared<WebSocketBundleSource>(std::move(shared));
}

// Asks the worker to leave and waits for it up to stop_wait. It may be called again, as the
// destructor does after an explicit stop: the thread is already taken by then, and only the state
// is set once more.
void stop_ws_source(WebSocketBundleSource& source) {
  Shared& s = source.shared();
  const auto began = Steady::now();
  (void)s.commands.push(WsShutdown{});
  std::optional<std::thread> th;
  {
    std::lock_guard lock(s.worker_mu);
    // Takes the thread out under the lock, so that of two callers only one can join or detach it.
    th.swap(s.worker);
  }
  if (th) {
    bool closed = true;
    {
      std::lock_guard lock(s.exit_mu);
      if (s.worker_exit) {
        // A thread cannot be joined with a time limit, so the exit signal is awaited instead. Once
        // it is closed, the join below has almost nothing left to wait for.
        closed = s.worker_exit->wait_for(s.timings.stop_wait);
        if (closed) s.worker_exit.reset();
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began).count();
    if (closed) {
      if (th->joinable()) th->join();
      log::info(kTarget, "ws source: shutdown joined worker after {}ms", ms);
    } else {
      // A joinable std::thread must not be destroyed, as that ends the process. The detached
      // worker keeps its own reference to Shared and so can go on using it after the source is
      // gone.
      th->detach();
      log::warn(kTarget,
                "ws source: worker still inside the pump after {}ms — detaching it (one thread and its socket leak; "
                "teardown continues)",
                ms);
    }
  }
  std::lock_guard lock(s.state_mu);
  s.state = WsState::stopped();
}

WsState ws_state_snapshot(const WebSocketBundleSource& source) {
  std::lock_guard lock(source.shared().state_mu);
  return source.shared().state;
}

// Reads the count that run and handshake store: failures so far, back to 0 after a completed
// handshake or an orderly close.
std::uint32_t ws_reconnect_attempts(const WebSocketBundleSource& source) {
  std::lock_guard lock(source.shared().attempts_mu);
  return source.shared().reconnect_attempts;
}

}  // namespace quelvo::asset_sync
