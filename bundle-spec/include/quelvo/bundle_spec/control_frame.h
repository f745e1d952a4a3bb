#pragma once
// One line on the bundle host's control pipe: {"t": tag, "v": content}.

#include <string>
#include <string_view>
#include <variant>

#include "quelvo/base/json.h"
#include "quelvo/bundle_spec/machine_state.h"

namespace quelvo::bundle_spec {

struct TokenFrame {
  std::string token;
};
struct SessionFrame {
  json::Value session;  // any value, null included
};
struct StateFrame {
  MachineState state;
};

using ControlFrame = std::variant<TokenFrame, SessionFrame, StateFrame>;

// `t` is "token", "session" or "state"; `t` and `v` in either order, other
// keys skipped; a trailing line end is white space.
Result<ControlFrame, json::Error> read_control_frame_json(std::string_view line);

// The frames as the launcher writes them: one compact line without a line
// feed, "t" then "v"; a session's objects with their keys sorted.
std::string write_token_frame(std::string_view token);
std::string write_session_frame(const json::Value& session);
std::string write_state_frame(const MachineState& state);
// Any frame; fails only when the content cannot be written (a non-finite number).
Result<std::string, std::string> write_control_frame(const ControlFrame& frame);

}  // namespace quelvo::bundle_spec
