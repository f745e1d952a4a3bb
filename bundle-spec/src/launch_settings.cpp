/*
 * Reads three launch arguments given as JSON text and writes the tuning object back out. The parse
 * functions share read_arg, which runs a reader over the text and reduces a failure to its
 * message. The readers differ in what may be left out: a policy falls back to defaults, while a
 * coexistence field simply stays unset.
 */
#include "quelvo/bundle_spec/launch_settings.h"

namespace quelvo::bundle_spec {

namespace {
// The array form has exactly three elements (each null or a value): fewer or
// more is an invalid length, so a short array is never read as a full one.
Result<Coexistence, json::Error> read_coexistence(const json::Value& v, const json::Context& text) {
  // The flag is changed on a copy, so the caller's context stays as it was.
  json::Context cx = text;
  cx.extra_is_trailing = false;
  Coexistence c;
  // Array elements are matched to the fields in this order, so [1,null,2] sets the release to 1,
  // leaves the quiet time unset and sets the share to 2.0.
  QUELVO_TRY_VOID(json::Record("Coexistence", cx)
                      .optional("residentReleaseMs", c.resident_release_ms)
                      .optional("resumeQuietMs", c.resume_quiet_ms)
                      .optional("linkShare", c.link_share)
                      .read(v));
  return c;
}

Result<RateLimitPolicy, json::Error> read_policy(const json::Value& v, const json::Context& cx) {
  // Fields not given keep the values p starts with: [5] yields 5 requests and a 60000 ms window.
  // An explicit null for maxRequests is refused.
  RateLimitPolicy p;
  QUELVO_TRY_VOID(json::Record("Policy", cx)
                      .defaulted("maxRequests", p.max_requests)
                      .defaulted("windowMs", p.window_ms)
                      .read(v));
  return p;
}

template <class T, class F>
Result<T, std::string> read_arg(std::string_view text, F reader) {
  auto r = json::read_text(text, reader);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}
}  // namespace

Result<MachineState, std::string> parse_machine_state_arg(std::string_view text) {
  return read_arg<MachineState>(text, [](const json::Value& v, const json::Context& cx) { return read_machine_state(v, cx); });
}

Result<Coexistence, std::string> parse_coexistence_arg(std::string_view text) {
  return read_arg<Coexistence>(text, read_coexistence);
}

Result<RateLimitPolicy, std::string> parse_rate_limit_arg(std::string_view text) {
  return read_arg<RateLimitPolicy>(text, read_policy);
}

// Unset fields are left out, not written as null.
std::string write_tuning(const std::optional<Coexistence>& tuning) {
  if (!tuning) return "{}";
  json::Writer w;
  w.begin_object()
      .field_if("residentReleaseMs", tuning->resident_release_ms)
      .field_if("resumeQuietMs", tuning->resume_quiet_ms)
      .field_if("linkShare", tuning->link_share)
      .end_object();
  return std::move(w).take();
}

}  // namespace quelvo::bundle_spec
