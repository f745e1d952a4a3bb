/*
 * Decodes a bundle's capability record from JSON, in object or array form. Text and already parsed
 * values go through one field table, so both accept the same fields; they differ in the context
 * handed down, which decides whether an error names a line and column. The first refusal ends the
 * read and is returned instead of a record.
 */
#include "quelvo/records/asset_bundle.h"

#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

using json::Context;
using json::Value;

Result<AssetBundleCapabilities, json::Error> read_record(const Value& v, const Context& cx) {
  AssetBundleCapabilities r;
  // The grant is read in the outer record's context, so a refusal inside script is reported in the
  // same way as one outside it.
  auto script = [](const Value& x, const Context& c) { return read_capabilities(x, c); };
  // Fields 6 to 11 may be left off the end of the array form; the first six
  // must be there (null for none).
  QUELVO_TRY_VOID(json::Record("AssetBundleCapabilities", cx)
                      .required("bundle_id", r.bundle_id)
                      .required("destination", r.destination)
                      .required("version", r.version)
                      .required("bundle_size_max", r.bundle_size_max)
                      .optional("serve_path", r.serve_path)
                      .optional("public_hostname", r.public_hostname)
                      .defaulted("auto_start", r.auto_start)
                      .defaulted("schedule", r.schedule)
                      .defaulted("entry", r.entry)
                      .defaulted("script", r.script, json::nullable(script))
                      .defaulted("privileged", r.privileged)
                      .defaulted("policy", r.policy)
                      .read(v));
  return r;
}

}  // namespace

Result<AssetBundleCapabilities, json::Error> read_asset_bundle_capabilities(std::string_view text) {
  return json::read_text(text, read_record);
}

Result<AssetBundleCapabilities, json::Error> parse_asset_bundle_capabilities(const Value& capabilities) {
  return read_record(capabilities, parsed_value_context());
}

}  // namespace quelvo::records
