/*
 * Serves the public device identity and registers the device with a backend over HTTP. Both
 * commands turn a failed Result into an error text and a good one into a written record. A
 * registration reads the cached bearer, queues on the shared RegistrationState, and tries its
 * one-entry cache before loading the key and posting. After a 2xx answer that parses, it emits an
 * event and stores the entry, so a failed call leaves the cache as it was.
 */
#include "commands/device_identity.h"

#include <quelvo/base/log.h>

#include "commands/dispatcher.h"
#include "lib/app.h"
#include "lib/shell_state.h"
#include "setup/crash_reporting.h"

namespace quelvo::app::commands {

Result<records::DevicePublicIdentity, std::string> device_get_identity(core::DeviceIdentityService& identity) {
  auto loaded = identity.device_signing_key_load();
  if (!loaded) return fail(std::move(loaded).error());
  return records::DevicePublicIdentity{std::move(loaded->device_id), std::move(loaded->pubkey_b64)};
}

}  // namespace quelvo::app::commands

namespace quelvo::app::commands {

void bind_device_identity(Dispatcher& d) {
  (void)d.bind("device_get_identity", [](const CommandContext& c, const Args&) -> shell::Answer {
    // The service is looked up on each call, so the command answers with an error text until the
    // slot is filled.
    auto identity = c.app ? c.app->device_identity.get() : nullptr;
    if (!identity) return shell::answer_error_text("device identity: the identity service is not set up");
    auto r = device_get_identity(*identity);
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_device_public_identity(*r));
  });
  // Keeps nothing of the parsed record but its error; the command below reads the same argument
  // again to get the values.
  d.bind_record_reader("RegisterDeviceArgs", [](const json::Value& v) -> Result<void, std::string> {
    if (auto r = records::read_register_device_args(v); !r) return fail(r.error().text());
    return {};
  });
  (void)d.bind("device_register_with_backend", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto args = records::read_register_device_args(*a.value("args"));
    if (!args) return shell::answer_error_text(args.error().text());
    auto r = register_device(*c.app, args->backend_url, args->label, args->attested, args->strongbox);
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_device_registration(*r));
  });
}

}  // namespace quelvo::app::commands

// ---------------------------------------------------------------- registration

namespace quelvo::app::commands {

namespace {

std::int64_t ms_since(const Clock& clock, Clock::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count();
}

// The members are written in alphabetical order, and an absent label is written as null rather
// than left out.
std::string register_body(const core::DeviceIdentity& identity, const std::optional<std::string>& label, bool attested,
                          bool strongbox) {
  json::Writer w;
  w.begin_object()
      .field("attested", attested)
      .field("device_id", identity.device_id)
      .field("kind", "Desktop")
      .field("label", label)
      .field("pubkey_b64", identity.pubkey_b64)
      .field("strongbox", strongbox)
      .end_object();
  return std::move(w).take();
}

// An empty bearer counts as none. Otherwise the request would carry "Bearer " with nothing after
// it, and the cache key would be an empty string instead of kNoTokenKey.
std::optional<std::string> usable(std::optional<std::string> bearer) {
  if (bearer && bearer->empty()) return std::nullopt;
  return bearer;
}

}  // namespace

http::Client identity_http_client() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  return http::Client(o);
}

// The slot is read again after filling instead of handing back the new object, so the caller gets
// the state the application holds. The lock works only if callers share that one state.
std::shared_ptr<RegistrationState> registration_state(App& app) {
  if (auto s = app.registration.get()) return s;
  auto fresh = std::make_shared<RegistrationState>();
  fresh->report_failure = crash::report_register_failure;
  app.registration.fill(std::move(fresh));
  return app.registration.get();
}

Result<records::DeviceRegistration, std::string> register_device(App& app, const std::string& backend_url,
                                                                 const std::optional<std::string>& label,
                                                                 std::optional<bool> attested,
                                                                 std::optional<bool> strongbox) {
  Clock& clock = *app.clock;
  const auto start = clock.monotonic();
  // A caller that queues behind a slow registration keeps the bearer it arrived with, for its
  // cache key and its first request alike.
  std::optional<std::string> bearer = usable(state::cached_user_bearer());  // 1, before the lock
  const std::string bearer_key = bearer ? *bearer : std::string(kNoTokenKey);

  auto reg = registration_state(app);
  // Holding the lock across the network lets a second identical call find the cache filled instead
  // of posting too. The price is a long wait: two requests of up to 10 s each and the 5 s bearer
  // wait between them.
  std::unique_lock held(reg->lock);  // 2: for the whole call, the 401 wait included
  log::info(kDeviceIdentityTarget, "device-identity: register lock after {}ms", ms_since(clock, start));

  if (reg->cache && reg->cache->address == backend_url && reg->cache->bearer_key == bearer_key) {  // 3
    log::info(kDeviceIdentityTarget, "device-identity: register cache hit for {} (existing={}), skipping POST",
              reg->cache->address, reg->cache->existing);
    return records::DeviceRegistration{reg->cache->device_id, reg->cache->existing};
  }

  auto identity_service = app.device_identity.get();  // 4
  if (!identity_service) return fail(std::string("device identity: the identity service is not set up"));
  auto identity = identity_service->device_signing_key_load();
  if (!identity) return fail(std::move(identity).error());
  log::info(kDeviceIdentityTarget, "device-identity: ensure_identity after {}ms (blocking keystore read)",
            ms_since(clock, start));

  std::string base = backend_url;  // 5
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/device/register";
  const std::string body = register_body(*identity, label, attested.value_or(false), strongbox.value_or(false));
  log::debug(kDeviceIdentityTarget,  // 6
             "device-identity: attestation unavailable on this platform — registering software-only without "
             "fetching a challenge");

  http::Response answer;
  // The body is the same in both rounds, but the request is built anew because the bearer may have
  // changed and the previous request was moved into send.
  for (int round = 0;; ++round) {  // 7, and once more after a 401 with a new bearer
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    if (bearer) {
      request.headers.push_back({"Authorization", "Bearer " + *bearer});
    } else {
      log::warn(kDeviceIdentityTarget, "device-identity: no user JWT cached — POST {} will 401 in release builds", url);
    }
    request.body = body;
    auto sent = identity_http_client().send(std::move(request));
    if (!sent) return fail("device-register http: " + sent.error().message);  // 8
    answer = std::move(*sent);
    // A 401 in round 0 goes on to the wait below. In round 1 any status leaves the loop, so a
    // second 401 is handled as an ordinary failure.
    if (answer.status != 401 || round > 0) break;

    // 9: wait up to 5 s for a different bearer.
    const auto sent_bearer = bearer;
    std::optional<std::string> fresh;
    // 20 sleeps of 250 ms make the 5 s. Each sleep comes before its look at the bearer, and a
    // bearer that was removed meanwhile does not count as a fresh one.
    for (int i = 0; i < 20 && !fresh; ++i) {
      clock.sleep_for(std::chrono::milliseconds(250));
      auto now = usable(state::cached_user_bearer());
      if (now && (!sent_bearer || *now != *sent_bearer)) fresh = std::move(now);
    }
    if (!fresh) {
      log::warn(kDeviceIdentityTarget,
                "device-identity: 401 and the cached JWT did not change within 5s — reporting the failure rather "
                "than retrying with the same token");
      // The answer still holds the 401, so the status check after the loop reports it and returns
      // the error.
      break;
    }
    log::info(kDeviceIdentityTarget, "device-identity: 401 with a stale JWT; retrying once with the refreshed one");
    bearer = std::move(fresh);
  }

  // Reached once per call at most, after any repeat. Transport failures have returned earlier and
  // are not reported.
  if (answer.status < 200 || answer.status > 299) {  // 10
    if (reg->report_failure) reg->report_failure(static_cast<std::uint16_t>(answer.status), answer.body);
    return fail(fmt::format("device-register {}: {}", answer.status, answer.body));
  }
  auto parsed = json::parse(answer.body);  // 11
  if (!parsed) return fail("device-register response parse: " + parsed.error().text());
  // The local id stands unless the answer has a string device_id. In the same way, an "existing"
  // that is missing or not a boolean, such as "yes", counts as false.
  std::string device_id = identity->device_id;
  if (const json::Value* id = parsed->find("device_id"); id != nullptr && id->is_string()) device_id = id->as_string();
  const json::Value* ex = parsed->find("existing");
  const bool existing = ex != nullptr && ex->is_bool() && ex->as_bool();
  log::info(kDeviceIdentityTarget, "device-identity: registered with backend at {} (existing={})", url, existing);  // 12

  json::Value payload = json::Value::object();  // 13
  payload.set("device_id", json::Value::from_string(device_id));
  payload.set("existing", json::Value::from_bool(existing));
  // The backend has accepted the device by now, so a failed emit is logged and the call still
  // succeeds.
  if (auto ok = app.emit("device-register-completed", std::move(payload)); !ok)
    log::warn(kDeviceIdentityTarget, "device-identity: emit(device-register-completed) failed: {}", ok.error());

  // The key is the bearer from the start of the call, even if the repeat used a newer one, so the
  // next call with the newer bearer posts again. The new entry replaces the old: registering at A,
  // B and A again sends three requests.
  reg->cache = RegistrationState::Entry{backend_url, bearer_key, device_id, existing};  // 14
  return records::DeviceRegistration{std::move(device_id), existing};
}

}  // namespace quelvo::app::commands
