#pragma once
// Bodies of the device identity, the refreshed compute token pair and the
// pool-worker registration, between the web interface, the desktop
// application, the deployment backend (snake_case) and the auth manager
// (camelCase).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::records {

// Body of POST /labeler/token.
struct RefreshRequest {
  std::string grant_type = "refresh_token";
  std::string client_id;
  std::string refresh_token;
};

// The auth manager's 2xx answer; `expiresIn` is also read under `expires_in`.
struct RefreshResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;  // seconds
  friend bool operator==(const RefreshResponse&, const RefreshResponse&) = default;
};

// The auth manager's 401 answer.
struct AuthErrorBody {
  std::optional<std::string> error;
  // Only the exact text "SESSION_SUPERSEDED" makes a rejection superseded.
  bool superseded() const { return error == "SESSION_SUPERSEDED"; }
};

// Payload of the event auth_token_refreshed.
struct TokensRefreshed {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
  bool persisted = false;
};

struct PoolWorkerRegisterArgs {
  std::optional<std::string> label;
  std::optional<std::string> platform;
  friend bool operator==(const PoolWorkerRegisterArgs&, const PoolWorkerRegisterArgs&) = default;
};

// Body of POST /device/register-pool-worker.
struct PoolWorkerRegisterRequest {
  std::string pubkey_b64;
  std::optional<std::string> label;  // written as null when absent
  std::string kind;                  // "Mobile" or "Unknown"
  std::string platform;              // lower case; "unknown" when none was given
  std::optional<std::vector<std::string>> cert_chain_b64;  // left out when absent
};

// The request for `args`: `platform` in lower case ("unknown" when absent),
// `kind` "Mobile" for ios and android and "Unknown" otherwise.
PoolWorkerRegisterRequest make_pool_worker_register_request(std::string pubkey_b64, const PoolWorkerRegisterArgs& args,
                                                            std::optional<std::vector<std::string>> cert_chain_b64);

struct PoolWorkerRegisterResponse {
  std::string worker_id;
  bool existing = false;
  std::string user_key;
  std::string jwt;
  std::string refresh_token;
  std::string jwt_expires_at;  // the backend's own time text, passed on as it came
  std::string attestation_level;
  friend bool operator==(const PoolWorkerRegisterResponse&, const PoolWorkerRegisterResponse&) = default;
};

struct PoolWorkerRefreshArgs {
  std::string refresh_token;
  friend bool operator==(const PoolWorkerRefreshArgs&, const PoolWorkerRefreshArgs&) = default;
};

// Body of POST /device/refresh-pool-token.
struct PoolWorkerRefreshRequest {
  std::string refresh_token;
};

struct PoolWorkerRefreshResponse {
  std::string worker_id;
  std::string jwt;
  std::string refresh_token;
  std::string jwt_expires_at;
  friend bool operator==(const PoolWorkerRefreshResponse&, const PoolWorkerRefreshResponse&) = default;
};

struct DeviceSoftDeleteArgs {
  std::string device_id;
  std::string jwt;
  friend bool operator==(const DeviceSoftDeleteArgs&, const DeviceSoftDeleteArgs&) = default;
};

struct RegisterDeviceArgs {
  std::string backend_url;
  std::optional<std::string> label;
  std::optional<bool> attested;
  std::optional<bool> strongbox;
  friend bool operator==(const RegisterDeviceArgs&, const RegisterDeviceArgs&) = default;
};

struct DeviceRegistration {
  std::string device_id;
  bool existing = false;
};

struct DevicePublicIdentity {
  std::string device_id;
  std::string pubkey_b64;
};

struct AttestationResult {
  std::vector<std::string> cert_chain_b64;
  std::string pubkey_b64;
  std::string attestation_level;
};

// Readers of response bodies and files: an object or an array of the values
// in declared order, only white space after it; errors end with the line and
// column.
Result<AuthErrorBody, json::Error> parse_auth_error_body(std::string_view body);
Result<RefreshResponse, json::Error> parse_refresh_response(std::string_view body);
Result<PoolWorkerRegisterResponse, json::Error> parse_pool_worker_register_response(std::string_view body);
Result<PoolWorkerRefreshResponse, json::Error> parse_pool_worker_refresh_response(std::string_view body);
// The tombstone list: a JSON array of strings.
Result<std::vector<std::string>, json::Error> parse_string_list(std::string_view text);

// Readers of a command's `args` value: errors carry no position.
Result<PoolWorkerRegisterArgs, json::Error> read_pool_worker_register_args(const json::Value& args);
Result<PoolWorkerRefreshArgs, json::Error> read_pool_worker_refresh_args(const json::Value& args);
Result<DeviceSoftDeleteArgs, json::Error> read_device_soft_delete_args(const json::Value& args);
Result<RegisterDeviceArgs, json::Error> read_register_device_args(const json::Value& args);

// Writers: compact JSON, members in declared order.
std::string write_refresh_request(const RefreshRequest& r);
std::string write_tokens_refreshed(const TokensRefreshed& r);
std::string write_pool_worker_register_request(const PoolWorkerRegisterRequest& r);
std::string write_pool_worker_register_response(const PoolWorkerRegisterResponse& r);
std::string write_pool_worker_refresh_request(const PoolWorkerRefreshRequest& r);
std::string write_pool_worker_refresh_response(const PoolWorkerRefreshResponse& r);
std::string write_device_registration(const DeviceRegistration& r);
std::string write_device_public_identity(const DevicePublicIdentity& r);
std::string write_attestation_result(const AttestationResult& r);

}  // namespace quelvo::records
