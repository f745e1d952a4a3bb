/*
 * Converts capability grants between JSON and the Capabilities struct. Each block has a small
 * reader that binds member names to fields, and read_capabilities joins these into one record; the
 * text and parsed-value entry points both end there and differ in the context they pass. How a
 * member is bound decides whether it may be absent, null or left off the end of an array. Writing
 * goes the other way through dynamic_set, which keeps the members of each object sorted by key.
 */
#include "quelvo/records/capabilities.h"

#include "quelvo/records/dynamic.h"
#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

using json::Context;
using json::Value;

// Either limit may be null or absent in the object form, which leaves the optional empty. The
// array form must still have both elements: [1] is refused with an invalid length, while [1,2]
// gives 1 second and 2 MB.
Result<RuntimeCaps, json::Error> read_runtime(const Value& v, const Context& cx) {
  RuntimeCaps r;
  QUELVO_TRY_VOID(json::Record("RuntimeCaps", cx)
                      .optional("max_runtime_seconds", r.max_runtime_seconds)
                      .optional("max_memory_mb", r.max_memory_mb)
                      .read(v));
  return r;
}

// Once the block is present, both lists must be there. Leaving out fs altogether is fine and gives
// empty lists, but {"fs":{}} fails on allow_read, the first member bound.
Result<FsCaps, json::Error> read_fs(const Value& v, const Context& cx) {
  FsCaps r;
  QUELVO_TRY_VOID(json::Record("FsCaps", cx).required("allow_read", r.allow_read).required("allow_write", r.allow_write).read(v));
  return r;
}

// The single list is required, so both {} and [] are refused for a net block that is present.
Result<NetCaps, json::Error> read_net(const Value& v, const Context& cx) {
  NetCaps r;
  QUELVO_TRY_VOID(json::Record("NetCaps", cx).required("allow_outbound", r.allow_outbound).read(v));
  return r;
}

// The order of the bindings is also the order of the array form, so moving one changes what
// existing arrays mean. For example [null,true] leaves enabled empty and sets generate.
Result<LlmCaps, json::Error> read_llm(const Value& v, const Context& cx) {
  LlmCaps r;
  // Optional flags are "defaulted" to an empty optional so that the array
  // form may leave them off the end as well.
  QUELVO_TRY_VOID(json::Record("LlmCaps", cx)
                      .defaulted("enabled", r.enabled)
                      .defaulted("generate", r.generate)
                      .defaulted("load_models", r.load_models)
                      .defaulted("allowed_models", r.allowed_models)
                      .defaulted("auto_load", r.auto_load)
                      .defaulted("embed", r.embed)
                      .defaulted("rerank", r.rerank)
                      .read(v));
  return r;
}

// Both members have defaults, so an empty object is accepted and yields a present block, which is
// not the same as no block.
Result<ScrapeCaps, json::Error> read_scrape(const Value& v, const Context& cx) {
  ScrapeCaps r;
  QUELVO_TRY_VOID(
      json::Record("ScrapeCaps", cx).defaulted("enabled", r.enabled).defaulted("allow_outbound", r.allow_outbound).read(v));
  return r;
}

// Shared by blocks whose one member is enabled. The name is handed to the record reader, which
// uses it in messages such as "expected struct RuntimeCaps".
template <class T>
Result<T, json::Error> read_enabled_only(const Value& v, const Context& cx, std::string_view name) {
  T r;
  QUELVO_TRY_VOID(json::Record(name, cx).defaulted("enabled", r.enabled).read(v));
  return r;
}

// An empty limit becomes a JSON null and not a missing member, so both runtime keys are written
// whatever is set.
Value optional_u64(const std::optional<std::uint64_t>& v) { return v ? Value::from_u64(*v) : Value(); }

}  // namespace

// Each member has a default, so {} and [] both give a default Capabilities. Binding order fixes
// the array positions: runtime, fs, net, allow_native_modules and so on. Unknown members are
// skipped.
Result<Capabilities, json::Error> read_capabilities(const Value& v, const Context& cx) {
  Capabilities c;
  // These wrappers fix the struct name, which leaves the two-argument shape that a member reader
  // must have.
  auto sign = [](const Value& x, const Context& y) { return read_enabled_only<SignCaps>(x, y, "SignCaps"); };
  auto pause = [](const Value& x, const Context& y) { return read_enabled_only<PauseCaps>(x, y, "PauseCaps"); };
  // Only the four optional blocks go through nullable, where null means no block. A null for
  // runtime, fs, net or a plain flag is a type error.
  QUELVO_TRY_VOID(json::Record("Capabilities", cx)
                      .defaulted("runtime", c.runtime, read_runtime)
                      .defaulted("fs", c.fs, read_fs)
                      .defaulted("net", c.net, read_net)
                      .defaulted("allow_native_modules", c.allow_native_modules)
                      .defaulted("allow_child_process", c.allow_child_process)
                      .defaulted("llm", c.llm, json::nullable(read_llm))
                      .defaulted("scrape", c.scrape, json::nullable(read_scrape))
                      .defaulted("sign", c.sign, json::nullable(sign))
                      .defaulted("pause", c.pause, json::nullable(pause))
                      .read(v));
  return c;
}

Result<Capabilities, json::Error> read_capabilities(std::string_view text) {
  // The lambda picks the overload that takes a value; the bare name is overloaded and could not be
  // passed to a template.
  return json::read_text(text, [](const Value& v, const Context& cx) { return read_capabilities(v, cx); });
}

// For a value that has already been parsed. The context changes the wording of some errors: an
// array that is too long reports its length here, where the text reader reports trailing
// characters.
Result<Capabilities, json::Error> parse_capabilities(const Value& v) {
  return read_capabilities(v, parsed_value_context());
}

// The runtime, fs and net blocks and the two plain flags are written in any case, while the other
// four blocks appear only when present. The order of the calls does not shape the output, because
// dynamic_set places each key. Callers may add further members to the result in the same way.
Value capabilities_to_json_value(const Capabilities& caps) {
  Value out = Value::object();
  Value runtime = Value::object();
  dynamic_set(runtime, "max_runtime_seconds", optional_u64(caps.runtime.max_runtime_seconds));
  dynamic_set(runtime, "max_memory_mb", optional_u64(caps.runtime.max_memory_mb));
  dynamic_set(out, "runtime", std::move(runtime));

  Value fs = Value::object();
  dynamic_set(fs, "allow_read", Value::from_strings(caps.fs.allow_read));
  dynamic_set(fs, "allow_write", Value::from_strings(caps.fs.allow_write));
  dynamic_set(out, "fs", std::move(fs));

  Value net = Value::object();
  dynamic_set(net, "allow_outbound", Value::from_strings(caps.net.allow_outbound));
  dynamic_set(out, "net", std::move(net));

  dynamic_set(out, "allow_native_modules", Value::from_bool(caps.allow_native_modules));
  dynamic_set(out, "allow_child_process", Value::from_bool(caps.allow_child_process));

  if (caps.llm) {
    const LlmCaps& l = *caps.llm;
    Value llm = Value::object();
    dynamic_set(llm, "generate", Value::from_bool(l.generate));
    dynamic_set(llm, "load_models", Value::from_bool(l.load_models));
    dynamic_set(llm, "allowed_models", Value::from_strings(l.allowed_models));
    dynamic_set(llm, "auto_load", Value::from_bool(l.auto_load));
    // The test is whether the flag was given, not its value, so an explicit false is written and
    // an unset flag leaves no key. An empty llm block therefore has just the four members above.
    if (l.enabled) dynamic_set(llm, "enabled", Value::from_bool(*l.enabled));
    if (l.embed) dynamic_set(llm, "embed", Value::from_bool(*l.embed));
    if (l.rerank) dynamic_set(llm, "rerank", Value::from_bool(*l.rerank));
    dynamic_set(out, "llm", std::move(llm));
  }
  if (caps.scrape) {
    Value scrape = Value::object();
    dynamic_set(scrape, "enabled", Value::from_bool(caps.scrape->enabled));
    dynamic_set(scrape, "allow_outbound", Value::from_strings(caps.scrape->allow_outbound));
    dynamic_set(out, "scrape", std::move(scrape));
  }
  // One member has no order to keep, so plain set is enough. A block that holds enabled false is
  // still written, which keeps it apart from an absent block.
  if (caps.sign) dynamic_set(out, "sign", std::move(Value::object().set("enabled", Value::from_bool(caps.sign->enabled))));
  if (caps.pause)
    dynamic_set(out, "pause", std::move(Value::object().set("enabled", Value::from_bool(caps.pause->enabled))));
  return out;
}

}  // namespace quelvo::records
