/*
 * Computes download plans and turns model records into JSON. The put helpers write one complete
 * object into a writer they are handed, so the same code serves a whole document and a member of
 * the overview. The public writers create a writer, fill it and take its text at the end. The
 * bundle list is built as a JSON value instead, and its description reads such a value back
 * without relying on its shape.
 */
#include "quelvo/records/models.h"

#include <limits>

#include "quelvo/records/dynamic.h"
#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

// The test compares against max - b, which cannot go below zero, because a + b itself would wrap.
// With a at the maximum and b = 5, a is greater than max - 5 and the result stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void put_status(json::Writer& w, const ModelDownloadStatus& s) {
  w.begin_object()
      .field("running", s.running)
      .field("current_model", s.current_model)
      .field("current_downloaded", s.current_downloaded)
      .field("current_total", s.current_total)
      .field("completed", s.completed)
      .field("error", s.error)
      .field("error_code", s.error_code)
      .field("error_retryable", s.error_retryable)
      .end_object();
}

void put_plan(json::Writer& w, const DownloadPlan& p) {
  w.begin_object().key("items").begin_array();
  for (const PlanItem& i : p.items) {
    w.begin_object()
        .field("model_id", i.model_id)
        .field("label", i.label)
        .field("repo", i.repo)
        .field("size_bytes", i.size_bytes)
        .field("installed", i.installed)
        .field("resumable_bytes", i.resumable_bytes)
        .end_object();
  }
  w.end_array()
      .field("total_bytes", p.total_bytes)
      .field("bytes_to_download", p.bytes_to_download)
      .field("bytes_on_disk", p.bytes_on_disk)
      .end_object();
}

// Gives "?" for a value that is not an object, a missing key or a value that is not a string, so a
// malformed entry still shows up in the description. The object test comes first, and find is
// called only when it holds.
std::string text_or_unknown(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : "?";
}

}  // namespace

// Installed items count towards the total but not towards the download. Both sums stop at the
// 64-bit maximum.
DownloadPlan make_download_plan(std::vector<PlanItem> items, std::uint64_t bytes_on_disk) {
  DownloadPlan p;
  for (const PlanItem& i : items) {
    p.total_bytes = saturating_add(p.total_bytes, i.size_bytes);
    if (!i.installed) {
      // The sizes are unsigned, so a plain subtraction would wrap if more bytes were on hand than
      // the item has. Size 50 with 20 resumable leaves 30; size 50 with 60 leaves 0.
      std::uint64_t missing = i.size_bytes > i.resumable_bytes ? i.size_bytes - i.resumable_bytes : 0;
      p.bytes_to_download = saturating_add(p.bytes_to_download, missing);
    }
  }
  // The move has to follow the loop, which still reads the items.
  p.items = std::move(items);
  p.bytes_on_disk = bytes_on_disk;
  return p;
}

std::string write_model_download_status(const ModelDownloadStatus& s) {
  json::Writer w = record_writer();
  put_status(w, s);
  return std::move(w).take();
}

std::string write_download_plan(const DownloadPlan& p) {
  json::Writer w = record_writer();
  put_plan(w, p);
  return std::move(w).take();
}

std::string write_models_overview(const ModelsOverview& o) {
  json::Writer w = record_writer();
  w.begin_object().field("manifest_present", o.manifest_present).field("manifest_error", o.manifest_error).key("plan");
  // Without a plan the key stays and holds null, since key("plan") has already been written and
  // needs a value.
  if (o.plan) {
    put_plan(w, *o.plan);
  } else {
    w.null();
  }
  w.key("usage").begin_array();
  for (const ModelUsage& u : o.usage) {
    w.begin_object()
        .field("model_id", u.model_id)
        .field("revisions", u.revisions)
        .field("size_bytes", u.size_bytes)
        .end_object();
  }
  // The directory may hold bytes that are not UTF-8, so they are replaced before they go into JSON
  // text.
  w.end_array().field("bytes_on_disk", o.bytes_on_disk).field("models_dir", utf8_lossy(o.models_dir)).key("status");
  put_status(w, o.status);
  w.end_object();
  return std::move(w).take();
}

// Matches the whole id with case, and anything unknown counts as "generate", a misspelt id
// included.
std::string_view model_capability(std::string_view model_id) {
  if (model_id == "qwen3-embedding-06b") return "embed";
  if (model_id == "reranker") return "rerank";
  return "generate";
}

json::Value bundle_model_list(const std::vector<BundleModel>& models) {
  json::Value list = json::Value::array();
  for (const BundleModel& m : models) {
    json::Value o = json::Value::object();
    dynamic_set(o, "capability", json::Value::from_string(std::string(model_capability(m.id))));
    dynamic_set(o, "filename", json::Value::from_string(m.filename));
    dynamic_set(o, "hfRepo", json::Value::from_string(m.hf_repo));
    dynamic_set(o, "id", json::Value::from_string(m.id));
    dynamic_set(o, "revision", json::Value::from_string(m.revision));
    dynamic_set(o, "size_bytes", json::Value::from_u64(m.size_bytes));
    list.push(std::move(o));
  }
  return list;
}

std::string describe_bundle_models(const json::Value& list) {
  std::string out;
  // Anything but an array gives an empty string, the same as an empty list.
  if (!list.is_array()) return out;
  for (const json::Value& m : list.items()) {
    if (!out.empty()) out += ", ";
    out += text_or_unknown(m, "id") + " (" + text_or_unknown(m, "capability") + ")";
  }
  return out;
}

}  // namespace quelvo::records
