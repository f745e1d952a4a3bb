/*
 * Converts control frames between one-line JSON objects and the ControlFrame variant. In each
 * frame t names the kind and v carries the content. Reading picks the kind from t first and then
 * reads v with the type that belongs to it. Separate writers build each kind directly, and
 * write_control_frame chooses among them for a whole variant, with its own path for sessions.
 */
#include "quelvo/bundle_spec/control_frame.h"

namespace quelvo::bundle_spec {

namespace {
Result<ControlFrame, json::Error> read_frame(const json::Value& v, const json::Context& cx) {
  auto tag = json::read_tag(v, "t", {"token", "session", "state"}, cx);
  if (!tag) return fail(std::move(tag).error());
  // The tag is the index into the list above, so the cases must keep that order; default is index
  // 2, state.
  switch (*tag) {
    case 0: {
      TokenFrame f;
      QUELVO_TRY_VOID(json::Record("ControlFrame", cx).required("v", f.token).read(v));
      return f;
    }
    case 1: {
      SessionFrame f;
      QUELVO_TRY_VOID(json::Record("ControlFrame", cx).required("v", f.session).read(v));
      return f;
    }
    default: {
      StateFrame f;
      QUELVO_TRY_VOID(json::Record("ControlFrame", cx)
                          .required("v", f.state,
                                    [](const json::Value& x, const json::Context& c) { return read_machine_state(x, c); })
                          .read(v));
      return f;
    }
  }
}
}  // namespace

Result<ControlFrame, json::Error> read_control_frame_json(std::string_view line) {
  return json::read_text(line, read_frame);
}

std::string write_token_frame(std::string_view token) {
  return "{\"t\":\"token\",\"v\":" + json::quote(token) + "}";
}

// Keys are sorted at every depth, so equal sessions give the same text whatever order they were
// built in.
std::string write_session_frame(const json::Value& session) {
  return "{\"t\":\"session\",\"v\":" + json::write_sorted(session) + "}";
}

std::string write_state_frame(const MachineState& state) {
  return "{\"t\":\"state\",\"v\":" + write_machine_state(state) + "}";
}

// Only the session branch can return an error.
Result<std::string, std::string> write_control_frame(const ControlFrame& frame) {
  if (const auto* t = std::get_if<TokenFrame>(&frame)) return write_token_frame(t->token);
  if (const auto* st = std::get_if<StateFrame>(&frame)) return write_state_frame(st->state);
  const auto& session = std::get<SessionFrame>(frame).session;
  json::WriteOptions options;
  options.keys = json::KeyOrder::sorted;
  // JSON has no spelling for NaN or infinity, so a session holding one gives an error here instead
  // of a frame.
  options.non_finite = json::NonFinite::fail;
  json::Writer w(options);
  w.begin_object().field("t", "session").field("v", session).end_object();
  auto text = std::move(w).finish();
  if (!text) return fail(text.error().text());
  return std::move(*text);
}

}  // namespace quelvo::bundle_spec
