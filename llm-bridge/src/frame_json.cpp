// The JSON forms of an answer frame, tagged by "type".
#include "quelvo/llm_bridge/llm_bridge.h"

namespace quelvo::llm_bridge {
namespace {

using json::Context;
using json::Record;
using json::Value;


// Reads in two steps: the type gives an index, then a Record with that frame's one field runs over
// the same value. Both name lists and the switch must keep the order delta 0, result 1, error 2.
Result<Frame, json::Error> read_frame(const Value& v, const Context& cx) {
  std::size_t type = 0;
  // In the array form element 0 is the type, so the field is read from element 1.
  auto read_member = [&](Record& rec) -> Result<void, json::Error> {
    if (v.is_array()) return rec.read_elements(v, 1);
    return rec.read(v);
  };
  if (v.is_array()) {
    // Must come before items()[0] is touched below.
    if (v.items().empty()) {
      return fail(json::error_at(json::ErrorKind::invalid_length, "invalid length 0, expected the frame's type",
                                 v, cx));
    }
    type = QUELVO_TRY(json::read_variant(v.items()[0], {"delta", "result", "error"}, cx));
  } else if (v.is_object()) {
    type = QUELVO_TRY(json::read_tag(v, "type", {"delta", "result", "error"}, cx));
  } else {
    return fail(json::invalid_type(v, "a frame object", cx));
  }
  switch (type) {
    case 0: {
      DeltaFrame d;
      Record rec("DeltaFrame", cx);
      rec.required("text", d.text);
      QUELVO_TRY_VOID(read_member(rec));
      return Frame(std::move(d));
    }
    case 1: {
      ResultFrame r;
      Record rec("ResultFrame", cx);
      rec.required("value", r.value);
      QUELVO_TRY_VOID(read_member(rec));
      return Frame(std::move(r));
    }
    default: {
      ErrorFrame e;
      Record rec("ErrorFrame", cx);
      rec.required("error", e.error);
      QUELVO_TRY_VOID(read_member(rec));
      return Frame(std::move(e));
    }
  }
}

}  // namespace

json::Value frame_to_json(const Frame& frame) {
  // Members in ascending key order, the result value's too.
  Value out = Value::object();
  // Appends without sorting or looking for repeats, so the order of the calls is the order of the
  // keys: "text" before "type", but "type" before "value".
  auto add = [&out](std::string key, Value v) {
    out.members().push_back(json::Member{std::move(key), std::move(v), {}});
  };
  if (const auto* d = std::get_if<DeltaFrame>(&frame)) {
    add("text", Value::from_string(d->text));
    add("type", Value::from_string("delta"));
  } else if (const auto* r = std::get_if<ResultFrame>(&frame)) {
    add("type", Value::from_string("result"));
    // Sorting works in place and the frame is const, so a copy is sorted.
    Value value = r->value;
    value.sort_keys();
    add("value", std::move(value));
  } else {
    add("error", Value::from_string(std::get<ErrorFrame>(frame).error));
    add("type", Value::from_string("error"));
  }
  return out;
}

// The whole line must be one JSON value; text after the frame is refused.
Result<Frame, json::Error> frame_from_json(std::string_view line) { return json::read_text(line, read_frame); }

}  // namespace quelvo::llm_bridge
