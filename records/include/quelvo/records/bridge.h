#pragma once
// Replies of the platform services that only some devices have (key
// attestation, the managed work profile), the work-profile state the web
// interface gets, and the web interface's window observation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::records {

struct OkAttestation {
  std::vector<std::string> cert_chain_b64;
  std::string pubkey_b64;
  std::string attestation_level;
  friend bool operator==(const OkAttestation&, const OkAttestation&) = default;
};

struct OkSignature {
  std::string signature_b64;
  friend bool operator==(const OkSignature&, const OkSignature&) = default;
};

struct OkState {
  bool supported = false;
  bool active = false;
  bool paused = false;
  bool provisionable = false;
  bool oem_blocked = false;  // false when the reply leaves it out
  friend bool operator==(const OkState&, const OkState&) = default;
};

struct OkLaunched {
  bool launched = false;
  friend bool operator==(const OkLaunched&, const OkLaunched&) = default;
};

struct BridgeError {
  std::string error;
};

// A reply is read in three stages: the text is parsed as one JSON value; an
// object whose `ok` is exactly true is read as the ok record; anything else
// is read as a BridgeError, whose `error` text is then the answer, unchanged.
// A failure in a stage answers "<operation>: bridge JSON parse: ",
// "<operation>: ok-envelope shape: " or "<operation>: err-envelope shape: "
// followed by the reader's text.
Result<OkAttestation, std::string> parse_attestation_generate_reply(std::string_view reply);
Result<OkSignature, std::string> parse_attestation_sign_reply(std::string_view reply);
Result<OkState, std::string> parse_workprofile_state_reply(std::string_view reply);
Result<OkLaunched, std::string> parse_workprofile_provisioning_reply(std::string_view reply);

// The answer of workprofile_get_state.
struct WorkProfileState {
  bool supported = false;
  bool active = false;
  bool paused = false;
  bool provisionable = false;
  bool oem_blocked = false;
  friend bool operator==(const WorkProfileState&, const WorkProfileState&) = default;
};

WorkProfileState work_profile_state(const OkState& state);
// {"supported":…,"active":…,"paused":…,"provisionable":…,"oemBlocked":…}
std::string write_work_profile_state(const WorkProfileState& state);

// The argument `observation` of runtime_watch_observe.
struct WindowObservation {
  std::optional<std::string> active_runtime;
  std::optional<std::string> active_runtime_id;
  std::optional<std::string> caller_runtime_id;
  std::optional<bool> draining;
  std::optional<double> asked_at_ms;  // any JSON number
  friend bool operator==(const WindowObservation&, const WindowObservation&) = default;
};

// An object (every key may be absent) or an array of exactly five values,
// each of which may be null.
Result<WindowObservation, json::Error> read_window_observation(const json::Value& v);

}  // namespace quelvo::records
