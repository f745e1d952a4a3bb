/*
 * Writes bundle records, install outcomes and schedule entries as JSON, and reads one installed
 * bundle back. The put functions write into a writer that the caller owns, so a bundle has the
 * same fields alone, in a list or inside an outcome. A writer is turned into a string only after
 * the last put has succeeded; on failure it is dropped with whatever it held. Only a bundle's path
 * can make writing fail here, which is why the schedule entries return a plain string.
 */
#include "quelvo/records/bundles.h"

#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

Result<void, std::string> put_installed(json::Writer& w, const InstalledBundle& b) {
  const std::string& path = b.installed_path.native();
  // A file system path may hold arbitrary bytes, but JSON text must be UTF-8. The check comes
  // before begin_object, so a refused bundle adds nothing to the writer.
  if (!valid_utf8(path)) return fail(std::string("path contains invalid UTF-8 characters"));
  w.begin_object()
      .field("id", b.id)
      .field("kind", wire_name(b.kind))
      .field("version", b.version)
      .field("payload_hash", b.payload_hash)
      .field("installed_path", path)
      .field("envelope_nonce", b.envelope_nonce)
      .field("capabilities_json", b.capabilities_json)
      .field("installed_at", format_rfc3339(b.installed_at, UtcSuffix::z))
      .field("auto_start", b.auto_start)
      .field("schedule", b.schedule)
      .field("serve_path", b.serve_path)
      .field("public_hostname", b.public_hostname)
      .field("auto_start_remote_override", b.auto_start_remote_override)
      .end_object();
  return {};
}

Result<void, std::string> put_outcome(json::Writer& w, const InstallOutcome& o) {
  // The key is written first, so both branches must supply exactly one value: the bundle or null.
  w.begin_object().field("sourceToken", o.source_token).key("installed");
  if (o.installed) {
    QUELVO_TRY_VOID(put_installed(w, *o.installed));
  } else {
    w.null();
  }
  w.field("error", o.error).end_object();
  return {};
}

template <class T, class F>
Result<std::string, std::string> write_list(const std::vector<T>& list, F put) {
  json::Writer w = record_writer();
  w.begin_array();
  // The first item that fails ends the whole list: with three bundles and a bad path in the
  // second, the caller gets the error and no partial array.
  for (const T& item : list) QUELVO_TRY_VOID(put(w, item));
  w.end_array();
  return std::move(w).take();
}

}  // namespace

Result<std::string, std::string> write_installed_bundle(const InstalledBundle& b, int indent) {
  json::Writer w = record_writer(indent);
  QUELVO_TRY_VOID(put_installed(w, b));
  return std::move(w).take();
}

Result<std::string, std::string> write_installed_bundles(const std::vector<InstalledBundle>& list) {
  return write_list(list, put_installed);
}

Result<std::string, std::string> write_install_outcomes(const std::vector<InstallOutcome>& list) {
  return write_list(list, put_outcome);
}

std::string write_cron_entries(const std::vector<CronEntry>& list) {
  json::Writer w = record_writer();
  w.begin_array();
  for (const CronEntry& e : list) {
    w.begin_object().field("bundleId", e.bundle_id).field("schedule", e.schedule).key("nextFire");
    if (e.next_fire) {
      // This time ends in +00:00, unlike installed_at, which put_installed writes with Z.
      w.string(format_rfc3339(*e.next_fire, UtcSuffix::offset));
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

Result<InstalledBundle, json::Error> read_installed_bundle(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(std::move(v).error());
  const json::Context cx = json::Context::text();
  InstalledBundle b;
  // The JSON value is a string and the field a file system path, so the text is read into this
  // local and moved into the record once the whole read has succeeded.
  std::string path;
  QUELVO_TRY_VOID(json::Record("InstalledBundle", cx)
                      .required("id", b.id)
                      .required("kind", b.kind, read_bundle_kind)
                      .required("version", b.version)
                      .required("payload_hash", b.payload_hash)
                      .required("installed_path", path)
                      .required("envelope_nonce", b.envelope_nonce)
                      .required("capabilities_json", b.capabilities_json)
                      .required("installed_at", b.installed_at, read_timestamp)
                      .required("auto_start", b.auto_start)
                      .optional("schedule", b.schedule)
                      .optional("serve_path", b.serve_path)
                      .optional("public_hostname", b.public_hostname)
                      .optional("auto_start_remote_override", b.auto_start_remote_override)
                      .read(*v));
  b.installed_path = std::move(path);
  return b;
}

}  // namespace quelvo::records
