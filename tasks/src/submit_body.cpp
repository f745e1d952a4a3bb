/*
 * Builds submission JSON, either the texts as a bare array or the whole body with them nested
 * under "texts"; both paths share write_texts, so an entry looks the same in each.
 */
#include "quelvo/tasks/submit_body.h"

#include "quelvo/base/json.h"

namespace quelvo::tasks {
namespace {

void write_texts(json::Writer& w, const std::vector<SubmittedText>& texts) {
  w.begin_array();
  for (const SubmittedText& t : texts) {
    w.begin_object()
        .field("sha256", t.sha256)
        .field("engine", t.engine)
        .field("text", t.text)
        .field("ms", t.ms)
        .field("langs", t.langs)
        .field("os", t.os)
        .field_if("corrected", t.corrected);
    // Written only when true, so an absent key means the text was not truncated.
    if (t.truncated) w.field("truncated", true);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string write_submitted_texts(const std::vector<SubmittedText>& texts) {
  json::Writer w;
  write_texts(w, texts);
  return std::move(w).take();
}

std::string write_submit_body(const SubmitBody& body) {
  json::Writer w;
  w.begin_object()
      .field("device_id", body.device_id)
      .field("device_pubkey_b64", body.device_pubkey_b64)
      .field("manifest", body.manifest)
      .field("signature_b64", body.signature_b64);
  // Unset texts leave the key out, while a set but empty list still writes "texts":[].
  if (body.texts) {
    w.key("texts");
    write_texts(w, *body.texts);
  }
  w.end_object();
  return std::move(w).take();
}

}  // namespace quelvo::tasks
