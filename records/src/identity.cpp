/*
 * Converts the records for token refresh, worker registration, device registration and attestation
 * between structs and JSON. Reply bodies arrive as text and go through json::read_text into a
 * reader in the unnamed namespace. Argument readers get a value that is already parsed and run the
 * same kind of field list on it directly. Writers emit members in the order of their calls. The
 * functions share no state, so each can be used alone.
 */
#include "quelvo/records/identity.h"

#include <cctype>

#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

using json::Context;
using json::Value;

// The error member is optional, so a body of {} still reads successfully and just has no error to
// show.
Result<AuthErrorBody, json::Error> read_auth_error(const Value& v, const Context& cx) {
  AuthErrorBody r;
  // A failed read leaves the function here with the error, so a partly filled record is never
  // returned.
  QUELVO_TRY_VOID(json::Record("AuthErrorBody", cx).optional("error", r.error).read(v));
  return r;
}

Result<RefreshResponse, json::Error> read_refresh_response(const Value& v, const Context& cx) {
  RefreshResponse r;
  // alias belongs to the field declared just before it and must stay directly behind expiresIn. It
  // lets a reply use expires_in for that field, while the two tokens are accepted under one
  // spelling each.
  QUELVO_TRY_VOID(json::Record("RefreshResponse", cx)
                      .required("accessToken", r.access_token)
                      .required("refreshToken", r.refresh_token)
                      .required("expiresIn", r.expires_in)
                      .alias("expires_in")
                      .read(v));
  return r;
}

// All seven members are required, so a reply lacking one of them is refused as a whole.
Result<PoolWorkerRegisterResponse, json::Error> read_register_response(const Value& v, const Context& cx) {
  PoolWorkerRegisterResponse r;
  QUELVO_TRY_VOID(json::Record("PoolWorkerRegisterResponse", cx)
                      .required("worker_id", r.worker_id)
                      .required("existing", r.existing)
                      .required("user_key", r.user_key)
                      .required("jwt", r.jwt)
                      .required("refresh_token", r.refresh_token)
                      .required("jwt_expires_at", r.jwt_expires_at)
                      .required("attestation_level", r.attestation_level)
                      .read(v));
  return r;
}

// A refresh reply needs only the worker id, the two tokens and the expiry; existing, user_key and
// attestation_level belong to the registration reply alone.
Result<PoolWorkerRefreshResponse, json::Error> read_refresh_pool_response(const Value& v, const Context& cx) {
  PoolWorkerRefreshResponse r;
  QUELVO_TRY_VOID(json::Record("PoolWorkerRefreshResponse", cx)
                      .required("worker_id", r.worker_id)
                      .required("jwt", r.jwt)
                      .required("refresh_token", r.refresh_token)
                      .required("jwt_expires_at", r.jwt_expires_at)
                      .read(v));
  return r;
}

std::string ascii_lower(std::string s) {
  // The cast keeps negative char values away from tolower, where the result would be undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Derives platform and kind from the caller's arguments. "iOS" becomes platform "ios" and kind
// "Mobile", "Windows" becomes "windows" and "Unknown", and with no platform given they are
// "unknown" and "Unknown".
PoolWorkerRegisterRequest make_pool_worker_register_request(std::string pubkey_b64, const PoolWorkerRegisterArgs& args,
                                                            std::optional<std::vector<std::string>> cert_chain_b64) {
  std::string platform = args.platform ? ascii_lower(*args.platform) : "unknown";
  // The comparison relies on the platform already being in lower case, and it must come before the
  // return, which moves the string away.
  std::string kind = platform == "ios" || platform == "android" ? "Mobile" : "Unknown";
  return {std::move(pubkey_b64), args.label, std::move(kind), std::move(platform), std::move(cert_chain_b64)};
}

Result<AuthErrorBody, json::Error> parse_auth_error_body(std::string_view body) {
  return json::read_text(body, read_auth_error);
}

Result<RefreshResponse, json::Error> parse_refresh_response(std::string_view body) {
  return json::read_text(body, read_refresh_response);
}

Result<PoolWorkerRegisterResponse, json::Error> parse_pool_worker_register_response(std::string_view body) {
  return json::read_text(body, read_register_response);
}

Result<PoolWorkerRefreshResponse, json::Error> parse_pool_worker_refresh_response(std::string_view body) {
  return json::read_text(body, read_refresh_pool_response);
}

// The text is a bare array of strings, so the general vector reader is enough and no record is
// declared.
Result<std::vector<std::string>, json::Error> parse_string_list(std::string_view text) {
  return json::read_text(text, json::read<std::vector<std::string>>);
}

// Both arguments may be left out. A missing platform stays unset here and gets its "unknown" only
// in make_pool_worker_register_request.
Result<PoolWorkerRegisterArgs, json::Error> read_pool_worker_register_args(const Value& args) {
  PoolWorkerRegisterArgs r;
  QUELVO_TRY_VOID(json::Record("PoolWorkerRegisterArgs", parsed_value_context())
                      .optional("label", r.label)
                      .optional("platform", r.platform)
                      .read(args));
  return r;
}

Result<PoolWorkerRefreshArgs, json::Error> read_pool_worker_refresh_args(const Value& args) {
  PoolWorkerRefreshArgs r;
  QUELVO_TRY_VOID(
      json::Record("PoolWorkerRefreshArgs", parsed_value_context()).required("refreshToken", r.refresh_token).read(args));
  return r;
}

// Both the device id and the token are required, so a call lacking either is refused before there
// is anything to act on.
Result<DeviceSoftDeleteArgs, json::Error> read_device_soft_delete_args(const Value& args) {
  DeviceSoftDeleteArgs r;
  QUELVO_TRY_VOID(json::Record("DeviceSoftDeleteArgs", parsed_value_context())
                      .required("deviceId", r.device_id)
                      .required("jwt", r.jwt)
                      .read(args));
  return r;
}

// Only backendUrl must be present; the label and the two flags may be omitted.
Result<RegisterDeviceArgs, json::Error> read_register_device_args(const Value& args) {
  RegisterDeviceArgs r;
  QUELVO_TRY_VOID(json::Record("RegisterDeviceArgs", parsed_value_context())
                      .required("backendUrl", r.backend_url)
                      .optional("label", r.label)
                      .optional("attested", r.attested)
                      .optional("strongbox", r.strongbox)
                      .read(args));
  return r;
}

// This request uses camel case names, while the worker refresh request sends its token as
// refresh_token. The spellings are part of each format and can't be unified on one side only.
std::string write_refresh_request(const RefreshRequest& r) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("grantType", r.grant_type)
      .field("clientId", r.client_id)
      .field("refreshToken", r.refresh_token)
      .end_object();
  // take is called on the moved writer and hands over its text, so the writer must not be used
  // afterwards.
  return std::move(w).take();
}

std::string write_tokens_refreshed(const TokensRefreshed& r) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("accessToken", r.access_token)
      .field("refreshToken", r.refresh_token)
      .field("expiresAt", r.expires_at)
      .field("persisted", r.persisted)
      .end_object();
  return std::move(w).take();
}

// The certificate chain goes through field_if, so the member is left out when no chain is set. The
// other four members are written each time.
std::string write_pool_worker_register_request(const PoolWorkerRegisterRequest& r) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("pubkey_b64", r.pubkey_b64)
      .field("label", r.label)
      .field("kind", r.kind)
      .field("platform", r.platform)
      .field_if("cert_chain_b64", r.cert_chain_b64)
      .end_object();
  return std::move(w).take();
}

// Names and order match read_register_response, so a written response can be read back; a renamed
// member has to change in both places.
std::string write_pool_worker_register_response(const PoolWorkerRegisterResponse& r) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("worker_id", r.worker_id)
      .field("existing", r.existing)
      .field("user_key", r.user_key)
      .field("jwt", r.jwt)
      .field("refresh_token", r.refresh_token)
      .field("jwt_expires_at", r.jwt_expires_at)
      .field("attestation_level", r.attestation_level)
      .end_object();
  return std::move(w).take();
}

std::string write_pool_worker_refresh_request(const PoolWorkerRefreshRequest& r) {
  json::Writer w = record_writer();
  w.begin_object().field("refresh_token", r.refresh_token).end_object();
  return std::move(w).take();
}

// Uses the same four names that read_refresh_pool_response requires, so the two must be changed
// together.
std::string write_pool_worker_refresh_response(const PoolWorkerRefreshResponse& r) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("worker_id", r.worker_id)
      .field("jwt", r.jwt)
      .field("refresh_token", r.refresh_token)
      .field("jwt_expires_at", r.jwt_expires_at)
      .end_object();
  return std::move(w).take();
}

std::string write_device_registration(const DeviceRegistration& r) {
  json::Writer w = record_writer();
  w.begin_object().field("deviceId", r.device_id).field("existing", r.existing).end_object();
  return std::move(w).take();
}

std::string write_device_public_identity(const DevicePublicIdentity& r) {
  json::Writer w = record_writer();
  w.begin_object().field("deviceId", r.device_id).field("pubkeyB64", r.pubkey_b64).end_object();
  return std::move(w).take();
}

// The chain and key are named in camel case here, but a registration request carries them as
// cert_chain_b64 and pubkey_b64, so this text can't stand in for part of that request.
std::string write_attestation_result(const AttestationResult& r) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("certChainB64", r.cert_chain_b64)
      .field("pubkeyB64", r.pubkey_b64)
      .field("attestationLevel", r.attestation_level)
      .end_object();
  return std::move(w).take();
}

}  // namespace quelvo::records
