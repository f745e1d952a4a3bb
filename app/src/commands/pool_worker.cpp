/*
 * Talks to the deployment backend about devices: registers this one as a pool worker, renews a
 * pool token and asks for a device's deletion. The requests take their address from
 * read_backend_url and check the reply in one order: transport, then status, then, where a body is
 * expected, its parse. Of these requests only registration goes on to change local state, saving
 * the address and writing a marker, and pool_worker_clear removes that marker. The bound commands
 * parse their arguments, call these functions and turn the result into an answer.
 */
#include "commands/pool_worker.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/base64.h>
#include <quelvo/base/log.h>
#include <quelvo/base/url.h>
#include <quelvo/base/utf8.h>

#include <array>

#include "commands/asset_sync/asset_sync.h"
#include "commands/attestation.h"
#include "commands/device_identity.h"
#include "commands/dispatcher.h"
#include "context/config.h"
#include "core/device_identity.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/shell_state.h"

namespace quelvo::app::commands {

namespace {

constexpr std::string_view kTarget = kPoolWorkerTarget;

// Paths are appended with a leading slash, so trailing ones are dropped here: `host//` becomes
// `host`. Works on a copy, so callers keep the address as configured.
std::string request_base(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// An error here means that the exchange itself failed; a 4xx or 5xx is still a response, so
// callers must test ok_status.
Result<http::Response, http::Error> post_json(const std::string& url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return identity_http_client().send(std::move(r));  // a fresh 10 s client per request
}

bool ok_status(int s) { return s >= 200 && s <= 299; }

}  // namespace

std::filesystem::path backend_url_path() { return paths::data_dir() / "backend_url.txt"; }
std::filesystem::path pool_worker_marker_path() { return paths::data_dir() / "pool_worker_active"; }

// Tries the address in use, then the saved file, then the built-in default. Once the in-use holder
// exists the file is no longer consulted: a holder without an address goes straight to the
// default.
std::string read_backend_url(App& app) {
  // Once bundle scheduling holds the address in use, that one: the file may
  // be older (an address that could not be saved).
  if (auto sync = app.asset_sync.get(); sync && sync->backend_address)
    return sync->backend_address->address().value_or(std::string(config::deployment_backend()));
  if (auto text = fs::read_file(backend_url_path())) {
    // A file holding only white space counts as no address.
    std::string_view t = utf8::trim_unicode_space(*text);
    if (!t.empty()) return std::string(t);
  }
  return std::string(config::deployment_backend());
}

Result<records::PoolWorkerRegisterResponse, std::string> pool_worker_register(
    App& app, const records::PoolWorkerRegisterArgs& args) {
  // Read once and used for both the request and configure_backend, so the address saved is the one
  // that accepted the device, even if the address in use changes meanwhile.
  const std::string address = read_backend_url(app);  // 1
  auto service = app.device_identity.get();        // 2
  if (!service)
    return fail(std::string("pool-worker register: device identity unavailable: the identity service is not set up"));
  auto identity = service->device_signing_key_load();
  if (!identity) return fail("pool-worker register: device identity unavailable: " + identity.error());

  auto request = records::make_pool_worker_register_request(identity->pubkey_b64, args, std::nullopt);  // 3, 5
  if (request.platform == "ios") {  // 4
    const std::array<std::uint8_t, 32> zeros{};
    auto attested = attestation_unavailable(base64::encode(zeros));
    // Missing attestation does not stop the registration; the request still goes out and the
    // backend decides.
    if (!attested) {
      log::warn(kTarget,
                "pool-worker register: App Attest unavailable on this build ({}); iOS pool registration will fail "
                "until a release-signed build is used",
                attested.error());
    } else {
      request.cert_chain_b64 = std::move(attested->cert_chain_b64);
    }
  }

  auto answer = post_json(request_base(address) + "/device/register-pool-worker",  // 6, no Authorization
                          records::write_pool_worker_register_request(request));
  if (!answer) return fail("pool-worker register: HTTP error: " + answer.error().message);  // 7
  if (!ok_status(answer->status))
    return fail(fmt::format("pool-worker register: backend rejected ({}): {}", answer->status, answer->body));
  // Parsed before the local effects, so a 2xx with an unreadable body changes nothing here.
  auto response = records::parse_pool_worker_register_response(answer->body);  // 8
  if (!response) return fail("pool-worker register: malformed response: " + response.error().text());

  // Accepted: now the local effects, each failure only logged.
  if (auto configured = app.seams().configure_backend(app, address); !configured)  // 9
    log::warn(kTarget, "pool-worker register: failed to persist backend URL (non-fatal): {}", configured.error());
  const auto marker = pool_worker_marker_path();  // 10, written in place
  auto written = fs::ensure_directory(marker.parent_path(), 0700);
  // Tried only if the folder is ready; written keeps the first failure, so one log line covers
  // both steps.
  if (written) written = fs::write_synced(marker, "1");
  if (!written) log::warn(kTarget, "pool-worker register: marker write failed: {}", written.error().message);
  log::info(kTarget, "pool-worker registered: worker_id={} existing={} attestation_level={}",  // 11
            response->worker_id, response->existing, response->attestation_level);
  return std::move(*response);
}

// Needs no device key and stores nothing: the result is handed back to the caller, and only the
// worker id is logged.
Result<records::PoolWorkerRefreshResponse, std::string> pool_worker_refresh(App& app, const records::PoolWorkerRefreshArgs& args) {
  const std::string address = read_backend_url(app);
  auto answer = post_json(request_base(address) + "/device/refresh-pool-token",
                          records::write_pool_worker_refresh_request({args.refresh_token}));
  if (!answer) return fail("pool-worker refresh: HTTP error: " + answer.error().message);
  if (!ok_status(answer->status))
    return fail(fmt::format("pool-worker refresh: backend rejected ({}): {}", answer->status, answer->body));
  auto response = records::parse_pool_worker_refresh_response(answer->body);
  if (!response) return fail("pool-worker refresh: malformed response: " + response.error().text());
  log::debug(kTarget, "pool-worker refreshed: worker_id={}", response->worker_id);
  return std::move(*response);
}

// Local only; the backend is not told. The bearer is cleared first, so a marker that cannot be
// removed, which is only logged, does not hold that up.
void pool_worker_clear() {
  state::clear_user_bearer();
  std::error_code ec;
  std::filesystem::remove(pool_worker_marker_path(), ec);  // a missing marker is no error
  if (ec) log::warn(kTarget, "pool_worker_clear: marker remove failed: {}", ec.message());
}

// Repeating a delete succeeds, since 404 is accepted along with 2xx. The bearer comes from args,
// not from stored state, and nothing local is changed.
Result<void, std::string> device_soft_delete(App& app, const records::DeviceSoftDeleteArgs& args) {
  http::Request r;
  r.method = "DELETE";
  // Encoded so that an id containing `&` or `=` stays a single query value.
  r.url = request_base(read_backend_url(app)) + "/device/delete?id=" + url::encode_query_value(args.device_id);
  r.headers = {{"Authorization", "Bearer " + args.jwt}};
  auto answer = identity_http_client().send(std::move(r));
  if (!answer) return fail("device soft-delete: HTTP error: " + answer.error().message);
  if (ok_status(answer->status) || answer->status == 404) {
    // A device the backend no longer knows counts as deleted.
    log::info(kTarget, "device soft-delete: backend acknowledged {} ({})", args.device_id, answer->status);
    return {};
  }
  return fail(fmt::format("device soft-delete: backend rejected ({}): {}", answer->status, answer->body));
}

void bind_pool_worker(Dispatcher& d) {
  // Turns a parsing function into a check: the parsed record is dropped and only success or the
  // error text is kept. That is why the handlers below parse the same argument again.
  auto reader = [](auto read) {
    return [read](const json::Value& v) -> Result<void, std::string> {
      if (auto r = read(v); !r) return fail(r.error().text());
      return {};
    };
  };
  d.bind_record_reader("PoolWorkerRegisterArgs", reader(records::read_pool_worker_register_args));
  d.bind_record_reader("PoolWorkerRefreshArgs", reader(records::read_pool_worker_refresh_args));
  d.bind_record_reader("DeviceSoftDeleteArgs", reader(records::read_device_soft_delete_args));

  (void)d.bind("pool_worker_register", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto args = records::read_pool_worker_register_args(*a.value("args"));
    if (!args) return shell::answer_error_text(args.error().text());
    auto r = pool_worker_register(*c.app, *args);
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_pool_worker_register_response(*r));
  });
  (void)d.bind("pool_worker_refresh", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto args = records::read_pool_worker_refresh_args(*a.value("args"));
    if (!args) return shell::answer_error_text(args.error().text());
    auto r = pool_worker_refresh(*c.app, *args);
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_pool_worker_refresh_response(*r));
  });
  (void)d.bind("pool_worker_clear", [](const CommandContext&, const Args&) -> shell::Answer {
    // Answers null even when the marker could not be removed.
    pool_worker_clear();
    return shell::answer_null();
  });
  (void)d.bind("device_soft_delete", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto args = records::read_device_soft_delete_args(*a.value("args"));
    if (!args) return shell::answer_error_text(args.error().text());
    auto r = device_soft_delete(*c.app, *args);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
