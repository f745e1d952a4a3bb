/*
 * Assembles the JavaScript text a bundle host runs, by plain concatenation in an order the pieces
 * depend on. The prelude stores the bundle's data in a global, the surface script follows, and the
 * installer then reads both globals before the bootstrap runs. Bundle values pass through
 * append_js or the JSON quoting on the way in, so they arrive as literals and not as code.
 */
#include "quelvo/bundle_spec/boot_source.h"

#include <algorithm>

namespace quelvo::bundle_spec {

namespace {
constexpr std::string_view kPreludeHead = "globalThis.__QUELVO_BOOTSTRAP_DATA = {scriptId:";
// The leading semicolon ends whatever statement the surface script finished with; without it the
// opening parenthesis could be parsed as a call on that expression.
constexpr std::string_view kInstallerHead =
    ";(function () {\n"
    "  'use strict';\n"
    "  var api = globalThis.__QUELVO_CAPABILITY_SURFACE;\n"
    "  delete globalThis.__QUELVO_CAPABILITY_SURFACE;\n"
    "  if (!api) return;\n"
    "  var boot = globalThis.__QUELVO_BOOTSTRAP_DATA || {};\n"
    "  api.createCapabilitySurface({ caps: boot.caps, models: boot.session ? boot.session.models : undefined, "
    "machine: ";
constexpr std::string_view kInstallerTail = " }).installInto(process);\n})();\n";

void append_js(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::array: {
      out += '[';
      bool first = true;
      for (const json::Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        append_js(out, item);
      }
      out += ']';
      return;
    }
    case json::Type::object: {
      // The last value of a repeated key wins, as in the sorted JSON writer.
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.members()) {
        // A later duplicate replaces the pointer kept for its key, so {"b":1,"a":2,"b":3} comes
        // out as {"a":2,"b":3}.
        auto same = std::find_if(members.begin(), members.end(), [&](const json::Member* p) { return p->key == m.key; });
        if (same != members.end()) {
          *same = &m;
        } else {
          members.push_back(&m);
        }
      }
      std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const json::Member* m : members) {
        if (!first) out += ',';
        first = false;
        // In a literal, `"__proto__": x` sets the prototype; `["__proto__"]: x` defines a property.
        if (m->key == "__proto__") {
          out += "[\"__proto__\"]";
        } else {
          json::append_quoted(out, m->key);
        }
        out += ':';
        append_js(out, m->value);
      }
      out += '}';
      return;
    }
    default:
      // Only scalars get here, so no nested "__proto__" key can slip past the handling above.
      out += json::write(v);
      return;
  }
}
}  // namespace

json::Value runtime_caps_json(const records::AssetBundleCapabilities& caps) {
  json::Value out;
  if (caps.script) {
    out = records::capabilities_to_json_value(*caps.script);
  } else {
    out = json::Value::object();
    out.set("fs", json::Value::object().set("allow_read", json::Value::array()).set("allow_write", json::Value::array()));
    out.set("net", json::Value::object().set("allow_outbound", json::Value::array()));
  }
  out.set("privileged", json::Value::from_bool(caps.privileged.value_or(false)));
  // Sorts the top level only; the deny-all branch adds its nested keys already in order,
  // allow_read before allow_write.
  std::sort(out.members().begin(), out.members().end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return out;
}

std::string write_js_literal(const json::Value& v) {
  std::string out;
  append_js(out, v);
  return out;
}

std::string build_boot_source(const BootData& data, const BootScripts& scripts) {
  std::string out;
  out.reserve(scripts.capability_surface.size() + scripts.bootstrap.size() + 2048);
  out += kPreludeHead;
  json::append_quoted(out, data.script_id);
  out += ",caps:";
  append_js(out, data.caps);
  // With no session the key is left out, and the installer's test of boot.session then passes
  // models as undefined; a JSON null session ends the same way.
  if (data.session) {
    out += ",session:";
    append_js(out, *data.session);
  }
  out += "};\n";
  out += scripts.capability_surface;
  out += kInstallerHead;
  out += write_machine_state(data.machine);
  out += ", tuning: ";
  out += write_tuning(data.tuning);
  out += kInstallerTail;
  out += scripts.bootstrap;
  return out;
}

}  // namespace quelvo::bundle_spec
