/*
 * Reads the requests sent to a store and builds the answers that go back. A request line is
 * trimmed, parsed and reduced to a kind with, for an op, its body text. An answer is a status with
 * a body, and a body over the size limit is swapped for an error answer before it is written.
 */
#include "quelvo/bundle_spec/store_records.h"

#include "quelvo/base/utf8.h"

namespace quelvo::bundle_spec {

namespace {

Result<StoreRequest, json::Error> read_request(const json::Value& v, const json::Context& cx) {
  // The array form must have both elements, so ["declaration"] is refused although the object form
  // may omit v.
  if (v.is_array() && v.items().size() != 2)
    return fail(json::error_at(json::ErrorKind::invalid_length,
                               "invalid length " + std::to_string(v.items().size()) + ", expected a [tag, content] pair",
                               v, cx));
  std::size_t tag = 0;
  std::optional<json::Value> content;
  QUELVO_TRY_VOID(json::Record("StoreRequest", cx)
                      .required("t", tag,
                                [](const json::Value& x, const json::Context& c) {
                                  return json::read_variant(x, {"op", "declaration"}, c);
                                })
                      .optional("v", content)
                      .read(v));
  // A new StoreRequest is already a declaration with an empty body, so only an op fills in fields.
  StoreRequest r;
  if (tag == 1) return r;  // a declaration's content, if any, is null
  r.kind = StoreRequest::Kind::op;
  // v was read as optional because a declaration may lack it; for an op its presence and type are
  // checked here.
  if (!content) return fail(json::error_at(json::ErrorKind::missing_field, "missing field `v`", v, cx));
  if (!content->is_string()) return fail(json::invalid_type(*content, "a string", cx));
  r.body = content->as_string();
  return r;
}

}  // namespace

Result<StoreRequest, json::Error> read_store_request(std::string_view line) {
  return json::read_text(utf8::trim_unicode_space(line), read_request);
}

StoreAnswer store_answer_from_body(std::string body) {
  if (body.size() > kMaxStoreResult) return store_error_answer(500, "result_too_large");
  return StoreAnswer{200, std::move(body)};
}

StoreAnswer store_error_answer(std::uint16_t status, std::string_view code) {
  json::Writer w;
  w.begin_object().field("error", code).field("ok", false).end_object();
  return StoreAnswer{status, std::move(w).take()};
}

// The body goes in as a string, so a body that is itself JSON ends up encoded twice and the
// receiver must parse it separately.
std::string write_store_answer(const StoreAnswer& answer) {
  json::Writer w;
  w.begin_object().field("status", answer.status).field("body", answer.body).end_object();
  return std::move(w).take();
}

}  // namespace quelvo::bundle_spec
