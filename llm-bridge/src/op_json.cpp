// The JSON forms of an operation: written with keys in ascending order, read
// from the object form or the array form. The sidecar reads its requests with
// this same reader.
#include <cmath>
#include <memory>

#include "quelvo/llm_bridge/llm_bridge.h"

namespace quelvo::llm_bridge {
namespace {

using json::Context;
using json::Record;
using json::Value;
using ReadResult = Result<void, json::Error>;

// The kinds in index order.
#define QUELVO_OP_KINDS {"generate", "cancel", "load", "unload", "status", "embed", "rerank"}
// Reads the kind from a bare string, as the array form has it. Sharing one list with read_kind_tag
// gives both forms the same index for a name.
Result<std::size_t, json::Error> read_kind(const Value& v, const Context& cx) {
  return json::read_variant(v, QUELVO_OP_KINDS, cx);
}
Result<std::size_t, json::Error> read_kind_tag(const Value& object, const Context& cx) {
  return json::read_tag(object, "kind", QUELVO_OP_KINDS, cx);
}
#undef QUELVO_OP_KINDS

// Copies the text, so the value does not depend on the view's storage.
Value str(std::string_view s) { return Value::from_string(std::string(s)); }

// The temperature travels as the f32 widened to f64; the writer gives the
// shortest form of that double (0.7f goes out as 0.699999988079071).
Value f32(float f) {
  // A default Value is null, which stands in for infinity and NaN because JSON has no number for
  // them.
  if (!std::isfinite(f)) return Value();
  return Value::from_double(static_cast<double>(f));
}

// Members are appended in ascending key order, so the value reads sorted
// however it is written.
struct Writer {
  Value out = Value::object();
  Writer& set(std::string key, Value v) {
    // Neither order nor repeats are checked here, so a set call in the wrong place shows up
    // directly in the output.
    out.members().push_back(json::Member{std::move(key), std::move(v), {}});
    return *this;
  }
};

// A JSON value field: null is no value.
Result<std::shared_ptr<const Value>, json::Error> read_schema(const Value& v, const Context& cx) {
  if (v.is_null()) return std::shared_ptr<const Value>();
  auto any = json::read_any(v, cx);
  if (!any) return fail(std::move(any).error());
  // The schema is const once read, so copies of a request can share it.
  return std::make_shared<const Value>(std::move(*any));
}

// Declares the kind's fields in declaration order and runs `run` over them.
Result<Op, json::Error> read_payload(std::size_t kind, const std::function<ReadResult(Record&)>& run,
                                     const Context& cx) {
  // The index follows the list of kinds, and default takes the last one, rerank. The Record writes
  // into the local struct, so run has to finish before that struct is moved into the Op.
  switch (kind) {
    case 0: {
      GenerateRequest g;
      Record rec("GenerateRequest", cx);
      // This order is also the element order of the array form: request_id is element 1, grammar
      // 4, schema 5, max_tokens 6 and seed 9. Moving a line changes what array texts mean but not
      // object texts. As max_tokens is required and follows two optional fields, an array must
      // hold null for those when they are unset.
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
      // Optional, so an object without model_id reads as an unload that names no model.
      rec.defaulted("model_id", u.model_id);
      QUELVO_TRY_VOID(run(rec));
      return Op(std::move(u));
    }
    case 4: {
      Record rec("Status", cx);
      // No fields are declared, but run is still called and its error, if there is one, is passed
      // on.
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
      // The one optional field comes last, so an array can simply end after the documents.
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

}  // namespace

json::Value op_to_json(const Op& op) {
  // In each branch below the calls must follow key order, with optional keys in their sorted
  // place: grammar before kind, schema and seed between request_id and stream.
  Writer w;
  if (const auto* g = std::get_if<GenerateRequest>(&op)) {
    if (g->grammar) w.set("grammar", str(*g->grammar));
    w.set("kind", str("generate"))
        .set("max_tokens", Value::from_u64(g->max_tokens))
        .set("model_id", str(g->model_id))
        .set("prompt", str(g->prompt))
        .set("request_id", str(g->request_id));
    if (g->schema) {
      // The request shares its schema as const, so the keys are sorted in a copy.
      Value schema = *g->schema;
      schema.sort_keys();
      w.set("schema", std::move(schema));
    }
    if (g->seed) w.set("seed", Value::from_u64(*g->seed));
    w.set("stream", Value::from_bool(g->stream)).set("temperature", f32(g->temperature));
  } else if (const auto* c = std::get_if<op::Cancel>(&op)) {
    w.set("kind", str("cancel")).set("request_id", str(c->request_id));
  } else if (const auto* l = std::get_if<op::Load>(&op)) {
    w.set("kind", str("load")).set("model_id", str(l->model_id));
  } else if (const auto* u = std::get_if<op::Unload>(&op)) {
    // Unlike the other optional members, an unset model is written as null and not left out.
    w.set("kind", str("unload")).set("model_id", u->model_id ? str(*u->model_id) : Value());
  } else if (std::holds_alternative<op::Status>(op)) {
    w.set("kind", str("status"));
  } else if (const auto* e = std::get_if<EmbedRequest>(&op)) {
    w.set("kind", str("embed"))
        .set("model_id", str(e->model_id))
        .set("request_id", str(e->request_id))
        .set("text", str(e->text));
  } else {
    const auto& r = std::get<RerankRequest>(op);
    Value docs = Value::array();
    // The documents keep the order of the request; only object keys are sorted.
    for (const auto& d : r.documents) docs.push(str(d));
    w.set("documents", std::move(docs))
        .set("kind", str("rerank"))
        .set("model_id", str(r.model_id))
        .set("query", str(r.query))
        .set("request_id", str(r.request_id));
    if (r.top_n) w.set("top_n", Value::from_u64(*r.top_n));
  }
  // A member of a local is not moved on return by itself, so without std::move the whole tree
  // would be copied.
  return std::move(w.out);
}

// Wraps the name in a string value and uses the array form's reader, so an unknown name gets the
// same list of expected kinds.
Result<std::size_t, json::Error> op_kind_from_str(std::string_view name) {
  return read_kind(str(name), Context::value());
}

Result<Op, json::Error> op_from_json(const json::Value& value, const json::Context& cx) {
  if (value.is_array()) {
    // An empty array has no kind to read, and items()[0] below relies on this check.
    if (value.items().empty()) {
      return fail(json::error_at(json::ErrorKind::invalid_length, "invalid length 0, expected the kind's name",
                                 value, cx));
    }
    auto kind = read_kind(value.items()[0], cx);
    if (!kind) return fail(std::move(kind).error());
    // Starts at element 1, just past the kind. The lambda holds references, which is enough
    // because read_payload calls it before returning.
    return read_payload(*kind, [&](Record& rec) { return rec.read_elements(value, 1); }, cx);
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "an operation object", cx));
  auto kind = read_kind_tag(value, cx);
  if (!kind) return fail(std::move(kind).error());
  return read_payload(*kind, [&](Record& rec) { return rec.read(value); }, cx);
}

// Without a context the value is read as if it came from text.
Result<Op, json::Error> op_from_json(const json::Value& value) { return op_from_json(value, Context::text()); }

std::string request_line(std::string_view token, const Op& op) {
  Value envelope = Value::object();
  envelope.members().push_back(json::Member{"op", op_to_json(op), {}});
  envelope.members().push_back(json::Member{"token", str(token), {}});
  std::string line = json::write_sorted(envelope, json::FloatStyle::signed_exponent);
  // Newlines inside strings are escaped by JSON, so a prompt of several lines still makes one
  // request line.
  line.push_back('\n');
  return line;
}

}  // namespace quelvo::llm_bridge
