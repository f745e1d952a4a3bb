/*
 * Turns request lines into envelopes and the sidecar's results and frames into JSON text. A
 * request line can be read in two ways: strictly, giving the whole envelope or nothing, or by a
 * light scan that yields just the token when the outer shape is right, even if the operation
 * inside would not parse. On the way out, result structs first become JSON values; a result frame
 * carries such a value, and the frame writer encodes it under one shared set of options.
 */
#include "quelvo/llm_sidecar/wire.h"

#include <memory>

#include "quelvo/llm_bridge/llm_bridge.h"

namespace quelvo::llm_sidecar {
namespace {

using json::Context;
using json::Record;
using json::Value;

json::Error bad(const Value& at, const Context& cx) {
  return json::error_at(json::ErrorKind::other, "not an op", at, cx);
}

// The operation reader is the client library's, so both ends accept the same records.
Result<Op, json::Error> read_op(const Value& v, const Context& cx) { return llm_bridge::op_from_json(v, cx); }

// Token and op are declared in the order in which the positional array form carries them; the scan
// in sidecar_presented_token relies on the same order.
Result<Envelope, json::Error> read_envelope(const Value& v, const Context& cx) {
  if (!v.is_object() && !v.is_array()) return fail(bad(v, cx));
  Envelope e;
  QUELVO_TRY_VOID(Record("Envelope", cx).required("token", e.token).required("op", e.op, read_op).read(v));
  return e;
}

// Sorting applies to values: a status built as llama, backend, devices, resident goes out as
// backend, devices, llama, resident. The frame's own fields keep the order they are written in, so
// type stays first. JSON has no NaN or infinity, so such floats are written as null.
json::WriteOptions wire_options() {
  json::WriteOptions o;
  o.floats = json::FloatStyle::signed_exponent;
  o.non_finite = json::NonFinite::null;
  o.keys = json::KeyOrder::sorted;
  return o;
}

// Widening is exact, so 0.1f is carried as about 0.10000000149, not as the double nearest 0.1.
Value f32_value(float f) { return Value::from_double(static_cast<double>(f)); }

}  // namespace

std::optional<Envelope> sidecar_parse_request_line(std::string_view line) {
  auto e = json::read_text(line, read_envelope);
  if (!e) return std::nullopt;
  return std::move(*e);
}

namespace {

// A forward walk over JSON text that checks only what it needs: the outer
// level's shape. Values it passes over are bracket-matched, not validated.
class OuterScan {
 public:
  explicit OuterScan(std::string_view t) : t_(t) {}
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // On a mismatch only blanks have been consumed, so the caller can go on to test for another
  // character at the same place.
  bool eat(char c) {
    blanks();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  char peek() {
    blanks();
    return i_ < t_.size() ? t_[i_] : '\0';
  }
  bool at_end() {
    blanks();
    return i_ == t_.size();
  }
  // A string with its escapes decoded as the strict reader decodes them;
  // nullopt when there is none or it is malformed.
  std::optional<std::string> string() {
    blanks();
    return json::read_string_at(t_, i_);
  }
  // Passes over one value of any kind; false when the text ends inside it.
  bool skip_value() {
    blanks();
    if (i_ >= t_.size()) return false;
    const char first = t_[i_];
    if (first == '"') return skip_string();
    if (first != '{' && first != '[') {
      // A scalar runs to the next delimiter and its spelling is not checked: 12x passes. It must
      // have at least one character, so the gap in {"a":,"b":1} is refused.
      const std::size_t start = i_;
      while (i_ < t_.size() && !ends_scalar(t_[i_])) ++i_;
      return i_ > start;
    }
    // Both bracket kinds share one counter, so [} counts as closed. For {"a":[1]} the depth goes
    // 1, 2, 1, 0 and the walk stops just past the last brace. The first character is an opener, so
    // the depth is at least 1 before any closer lowers it.
    std::size_t depth = 0;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      // Strings are stepped over whole so that brackets inside them are not counted; i_ must still
      // be on the opening quote here, which is why it advances only afterwards.
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  static bool ends_scalar(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  // Expects i_ on the opening quote and leaves it just past the closing one.
  bool skip_string() {
    ++i_;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '\\') {
        // Steps over the escaped character so that \" does not end the string. A backslash as the
        // last byte takes i_ one past the end; the loop test then stops and the result is false.
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // A view, not a copy: the line must outlive the scan.
  std::string_view t_;
  std::size_t i_ = 0;
};

// An operation is an object or its positional array form.
bool opens_op(char c) { return c == '{' || c == '['; }

}  // namespace

// Gives back the token as presented, without comparing it to anything.
// {"token":"x","op":{"kind":"nope"}} yields x, because the operation is only bracket-matched.
std::optional<std::string> sidecar_presented_token(std::string_view line) {
  OuterScan s(line);
  std::optional<std::string> token;
  if (s.peek() == '[') {
    s.eat('[');
    token = s.string();
    // Exactly two elements, token then op. Each test moves the scan forward, so their order is the
    // grammar.
    if (!token || !s.eat(',') || !opens_op(s.peek()) || !s.skip_value() || !s.eat(']')) return std::nullopt;
  } else {
    if (!s.eat('{')) return std::nullopt;
    bool op = false;
    if (!s.eat('}')) {
      do {
        // A key is required after each comma, so a trailing comma before the closing brace is
        // refused.
        auto key = s.string();
        if (!key || !s.eat(':')) return std::nullopt;
        if (*key == "token") {
          // A second token refuses the line instead of letting the first or last one win; op is
          // held to the same rule below. Other keys may repeat, as their values are just passed
          // over.
          if (token || s.peek() != '"') return std::nullopt;
          token = s.string();
          if (!token) return std::nullopt;
        } else {
          if (*key == "op") {
            if (op || !opens_op(s.peek())) return std::nullopt;
            op = true;
          }
          if (!s.skip_value()) return std::nullopt;
        }
      } while (s.eat(','));
      if (!s.eat('}')) return std::nullopt;
    }
    // An empty object ends up here too, with neither field seen.
    if (!token || !op) return std::nullopt;
  }
  if (!s.at_end()) return std::nullopt;
  return token;
}

Result<std::string, json::Error> frame_to_json(const Frame& frame) {
  json::Writer w(wire_options());
  w.begin_object();
  if (const auto* d = std::get_if<DeltaFrame>(&frame)) {
    w.field("type", "delta").field("text", d->text);
  } else if (const auto* r = std::get_if<ResultFrame>(&frame)) {
    w.field("type", "result").field("value", r->value);
  } else {
    // ErrorFrame is taken to be the one alternative left; std::get would throw if the variant held
    // anything else.
    w.field("type", "error").field("error", std::get<ErrorFrame>(frame).error);
  }
  w.end_object();
  return std::move(w).finish();
}

std::string frame_to_line(const Frame& frame) {
  auto j = llm_sidecar::frame_to_json(frame);  // not the client's sorted value form
  // The encoding error is dropped and a fixed line takes its place, so the caller has a line to
  // send either way.
  if (!j) return std::string(kUnencodableFrameLine);
  return std::move(*j);
}

Result<json::Value, json::Error> generate_result_to_value(const GenerateResult& r) {
  Value v = Value::object();
  v.set("text", Value::from_string(r.text));
  v.set("cancelled", Value::from_bool(r.cancelled));
  v.set("stop_reason", Value::from_string(r.stop_reason));
  v.set("prompt_tokens", Value::from_u64(r.prompt_tokens));
  v.set("generated_tokens", Value::from_u64(r.generated_tokens));
  v.set("decode_calls", Value::from_u64(r.decode_calls));
  v.set("total_ms", Value::from_u64(r.total_ms));
  // Left out when unset, not written as null.
  if (r.stopped_after_us) v.set("stopped_after_us", Value::from_u64(*r.stopped_after_us));
  v.set("backend", Value::from_string(r.backend));
  v.set("gpu_offload", Value::from_bool(r.gpu_offload));
  v.set("gpu_layers", Value::from_u64(r.gpu_layers));
  v.set("n_ubatch", Value::from_u64(r.n_ubatch));
  return v;
}

Result<json::Value, json::Error> embed_result_to_value(const EmbedResult& r) {
  Value vec = Value::array();
  for (float f : r.vector) vec.push(f32_value(f));
  Value v = Value::object();
  v.set("vector", std::move(vec));
  v.set("dimensions", Value::from_u64(r.dimensions));
  v.set("prompt_tokens", Value::from_u64(r.prompt_tokens));
  v.set("backend", Value::from_string(r.backend));
  v.set("gpu_offload", Value::from_bool(r.gpu_offload));
  v.set("gpu_layers", Value::from_u64(r.gpu_layers));
  v.set("total_ms", Value::from_u64(r.total_ms));
  return v;
}

json::Value rerank_score_to_value(const RerankScore& s) {
  return Value::object().set("index", Value::from_u64(s.index)).set("score", f32_value(s.score));
}

Result<json::Value, json::Error> rerank_result_to_value(const RerankResult& r) {
  Value scores = Value::array();
  // Scores keep the engine's order; each carries its own index, so the position in the array need
  // not match the document.
  for (const auto& s : r.scores) scores.push(rerank_score_to_value(s));
  Value v = Value::object();
  v.set("scores", std::move(scores));
  v.set("backend", Value::from_string(r.backend));
  v.set("gpu_offload", Value::from_bool(r.gpu_offload));
  v.set("gpu_layers", Value::from_u64(r.gpu_layers));
  v.set("total_ms", Value::from_u64(r.total_ms));
  return v;
}

json::Value device_to_value(const DeviceInfo& d) {
  return Value::object()
      .set("name", Value::from_string(d.name))
      .set("type", Value::from_string(d.type))
      .set("free_bytes", Value::from_u64(d.free_bytes))
      .set("total_bytes", Value::from_u64(d.total_bytes));
}

json::Value status_to_value(const SidecarStatus& s) {
  Value v = Value::object();
  v.set("llama", Value::from_bool(s.llama));
  v.set("backend", Value::from_string(s.backend));
  if (s.gpu_offload) v.set("gpu_offload", Value::from_bool(*s.gpu_offload));
  // Two layers of optional: with the outer one unset the key is left out, with only the inner one
  // unset it is null, and 20 is written as 20. backend_line shows the null case as "all".
  if (s.gpu_layers) v.set("gpu_layers", *s.gpu_layers ? Value::from_u64(**s.gpu_layers) : Value());
  if (s.n_ubatch) v.set("n_ubatch", Value::from_u64(*s.n_ubatch));
  if (s.n_ctx) v.set("n_ctx", Value::from_u64(*s.n_ctx));
  Value devices = Value::array();
  for (const auto& d : s.devices) devices.push(device_to_value(d));
  v.set("devices", std::move(devices));
  Value resident = Value::array();
  for (const auto& id : s.resident) resident.push(Value::from_string(id));
  v.set("resident", std::move(resident));
  return v;
}

}  // namespace quelvo::llm_sidecar
