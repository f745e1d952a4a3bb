#include "quelvo/llm_sidecar/wire.h"

#include <memory>

namespace quelvo::llm_sidecar {
namespace {

using json::Context;
using json::Record;
using json::Value;
using ReadResult = Result<void, json::Error>;

// A JSON value field: null is no value.
Result<std::shared_ptr<const Value>, json::Error> read_schema(const Value& v, const Context& cx) {
  if (v.is_null()) return std::shared_ptr<const Value>();
  auto any = json::read_any(v, cx);
  if (!any) return fail(std::move(any).error());
  return std::make_shared<const Value>(std::move(*any));
}

// Declares a variant's fields on `rec`, in declaration order, and reads it.
Result<Op, json::Error> read_variant_fields(std::size_t kind, const std::function<ReadResult(Record&)>& run,
                                            const Context& cx) {
  switch (kind) {
    case 0: {
      GenerateRequest g;
      Record rec("GenerateRequest", cx);
      rec.required("request_id", g.request_id)
          .required("model_id", g.model_id)
          .required("prompt", g.prompt)
          .defaulted("grammar", g.grammar)
          .defaulted("schema", g.schema, read_schema)
          .required("max_tokens", g.max_tokens)
          .defaulted("stream", g.stream)
          .defaulted("temperature", g.temperature)
          .defaulted("seed", g.seed);
      QUELVO_TRY_VOID(run(rec));
      return Op(std::move(g));
    }
    case 1: {
      op::Cancel c;
      Record rec("Cancel", cx);
      rec.required("request_id", c.request_id);
      QUELVO_TRY_VOID(run(rec));
      return Op(std::move(c));
    }
    case 2: {
      op::Load l;
      Record rec("Load", cx);
      rec.required("model_id", l.model_id);
      QUELVO_TRY_VOID(run(rec));
      return Op(std::move(l));
    }
    case 3: {
      op::Unload u;
      Record rec("Unload", cx);
      rec.defaulted("model_id", u.model_id);
      QUELVO_TRY_VOID(run(rec));
      return Op(std::move(u));
    }
    case 4: {
      Record rec("Status", cx);
      QUELVO_TRY_VOID(run(rec));
      return Op(op::Status{});
    }
    case 5: {
      EmbedRequest e;
      Record rec("EmbedRequest", cx);
      rec.required("request_id", e.request_id).required("model_id", e.model_id).required("text", e.text);
      QUELVO_TRY_VOID(run(rec));
      return Op(std::move(e));
    }
    default: {
      RerankRequest r;
      Record rec("RerankRequest", cx);
      rec.required("request_id", r.request_id)
          .required("model_id", r.model_id)
          .required("query", r.query)
          .required("documents", r.documents)
          .defaulted("top_n", r.top_n);
      QUELVO_TRY_VOID(run(rec));
      return Op(std::move(r));
    }
  }
}

json::Error bad(const Value& at, const Context& cx) {
  return json::error_at(json::ErrorKind::other, "not an op", at, cx);
}

Result<std::size_t, json::Error> read_kind(const Value& v, const Context& cx) {
  return json::read_variant(v, {"generate", "cancel", "load", "unload", "status", "embed", "rerank"}, cx);
}

Result<Op, json::Error> read_op(const Value& v, const Context& cx) {
  if (v.is_object()) {
    const Value* kind_value = nullptr;
    for (const auto& m : v.members()) {
      if (m.key != "kind") continue;
      if (kind_value != nullptr) return fail(bad(m.value, cx));
      kind_value = &m.value;
    }
    if (kind_value == nullptr) return fail(bad(v, cx));
    auto kind = read_kind(*kind_value, cx);
    if (!kind) return fail(std::move(kind).error());
    return read_variant_fields(*kind, [&](Record& rec) { return rec.read(v); }, cx);
  }
  if (v.is_array()) {
    if (v.items().empty()) return fail(bad(v, cx));
    auto kind = read_kind(v.items()[0], cx);
    if (!kind) return fail(std::move(kind).error());
    if (*kind == 4 && v.items().size() != 1) return fail(bad(v, cx));
    return read_variant_fields(*kind, [&](Record& rec) { return rec.read_elements(v, 1); }, cx);
  }
  return fail(bad(v, cx));
}

Result<Envelope, json::Error> read_envelope(const Value& v, const Context& cx) {
  if (!v.is_object() && !v.is_array()) return fail(bad(v, cx));
  Envelope e;
  QUELVO_TRY_VOID(Record("Envelope", cx).required("token", e.token).required("op", e.op, read_op).read(v));
  return e;
}

json::WriteOptions wire_options() {
  json::WriteOptions o;
  o.floats = json::FloatStyle::signed_exponent;
  o.non_finite = json::NonFinite::null;
  o.keys = json::KeyOrder::sorted;
  return o;
}

Value f32_value(float f) { return Value::from_double(static_cast<double>(f)); }

}  // namespace

std::optional<Envelope> sidecar_parse_request_line(std::string_view line) {
  auto e = json::read_text(line, read_envelope);
  if (!e) return std::nullopt;
  return std::move(*e);
}

Result<std::string, json::Error> frame_to_json(const Frame& frame) {
  json::Writer w(wire_options());
  w.begin_object();
  if (const auto* d = std::get_if<DeltaFrame>(&frame)) {
    w.field("type", "delta").field("text", d->text);
  } else if (const auto* r = std::get_if<ResultFrame>(&frame)) {
    w.field("type", "result").field("value", r->value);
  } else {
    w.field("type", "error").field("error", std::get<ErrorFrame>(frame).error);
  }
  w.end_object();
  return std::move(w).finish();
}

std::string frame_to_line(const Frame& frame) {
  auto j = frame_to_json(frame);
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
