/*
 * Turns the results of task commands into JSON text, and builds two of them from or as JSON
 * values. Lists and single records go through the templates, which pick the put overload for the
 * element type; other records are written field by field in their own function. Absent optional
 * values are treated in two ways: field writes null, while field_if leaves out the key. A submit
 * result is first drawn from the server's answer, keeping only usable parts, and then written.
 */
#include "quelvo/records/tasks.h"

#include "quelvo/records/dynamic.h"
#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

// The put overloads must stand above the templates that call them. They live in an unnamed
// namespace, where argument-dependent lookup does not find them, so one declared further down
// would be missed.
void put(json::Writer& w, const DraftFile& f) {
  w.begin_object().field("sha256", f.sha256).field("size", f.size).field("mime", f.mime).end_object();
}

void put(json::Writer& w, const SharedFile& f) {
  w.begin_object().field("id", f.id).field("name", f.name).field("mime", f.mime).field("bytes", f.bytes).end_object();
}

void put(json::Writer& w, const SharedLink& l) {
  w.begin_object().field("url", l.url).field("previewText", l.preview_text).end_object();
}

void put(json::Writer& w, const FileText& t) {
  w.begin_object().field("sha256", t.sha256).field("text", t.text).end_object();
}

// The message key is left out when there is none, unlike previewText above, which is written as
// null.
void put(json::Writer& w, const AttachFailure& f) {
  w.begin_object().field("index", f.index).field("code", f.code).field_if("message", f.message).end_object();
}

// Writes the brackets too, so it can follow a key as well as form a whole document; an empty list
// gives [].
template <class T>
void put_list(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) put(w, item);
  w.end_array();
}

template <class T>
std::string write_one(const T& record) {
  json::Writer w = record_writer();
  put(w, record);
  return std::move(w).take();
}

template <class T>
std::string write_list(const std::vector<T>& list) {
  json::Writer w = record_writer();
  put_list(w, list);
  return std::move(w).take();
}

}  // namespace

// Never fails: an answer of the wrong shape leaves the fields unset. A count given as 1.5 or "3"
// is ignored, and so is a rejected list that is empty or not an array.
SubmitResult make_submit_result(const json::Value& answer) {
  SubmitResult r;
  if (!answer.is_object()) return r;
  // The tests run from left to right, and each one makes the next legal: the pointer before the
  // type, the type before the number.
  if (const json::Value* accepted = answer.find("links_accepted");
      accepted != nullptr && accepted->is_number() && accepted->as_number().is_integer()) {
    r.links_accepted = accepted->as_number().as_u64();  // empty for a negative integer
  }
  if (const json::Value* rejected = answer.find("links_rejected");
      rejected != nullptr && rejected->is_array() && !rejected->items().empty()) {
    r.links_rejected = make_dynamic(*rejected);
  }
  return r;
}

// The order of the calls does not set the order of the keys, as dynamic_set keeps them ascending:
// file_position is set after status but stands before message.
json::Value task_error_value(const TaskCommandError& e) {
  json::Value o = json::Value::object();
  dynamic_set(o, "code", json::Value::from_string(e.code));
  if (e.message) dynamic_set(o, "message", json::Value::from_string(*e.message));
  if (e.status) dynamic_set(o, "status", json::Value::from_u64(*e.status));
  // Tests whether a position is there, not its value, so position 0 is still written.
  if (e.file_position) dynamic_set(o, "file_position", json::Value::from_u64(*e.file_position));
  if (e.links_rejected) dynamic_set(o, "links_rejected", make_dynamic(*e.links_rejected));
  return o;
}

std::string write_draft_file(const DraftFile& f) { return write_one(f); }
std::string write_draft_files(const std::vector<DraftFile>& list) { return write_list(list); }
std::string write_shared_files(const std::vector<SharedFile>& list) { return write_list(list); }
std::string write_shared_links(const std::vector<SharedLink>& list) { return write_list(list); }
std::string write_file_texts(const std::vector<FileText>& list) { return write_list(list); }

std::string write_share_attach_result(const ShareAttachResult& r) {
  json::Writer w = record_writer();
  w.begin_object().field("cancelled", r.cancelled).key("added");
  put_list(w, r.added);
  w.key("failed");
  put_list(w, r.failed);
  w.end_object();
  return std::move(w).take();
}

std::string write_read_chunk(const ReadChunk& c) {
  json::Writer w = record_writer();
  w.begin_object().field("dataB64", c.data_b64).field("total", c.total).end_object();
  return std::move(w).take();
}

// The status is a fixed word, so even a result with neither count nor rejections writes
// {"status":"submitted"}.
std::string write_submit_result(const SubmitResult& r) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("status", "submitted")
      .field_if("linksAccepted", r.links_accepted)
      .field_if("linksRejected", r.links_rejected)
      .end_object();
  return std::move(w).take();
}

std::string write_push_register_result(const PushRegisterResult& r) {
  json::Writer w = record_writer();
  w.begin_object().field("registered", r.registered).end_object();
  return std::move(w).take();
}

// The two flags appear only when true, so a token with nothing set is written as {} and a reader
// must take a missing flag as false.
std::string write_native_push_token(const NativePushToken& t) {
  json::Writer w = record_writer();
  w.begin_object().field_if("token", t.token).field_if("environment", t.environment);
  if (t.unavailable) w.field("unavailable", true);
  if (t.denied) w.field("denied", true);
  w.end_object();
  return std::move(w).take();
}

std::string write_push_open(const PushOpen& p) {
  json::Writer w = record_writer();
  w.begin_object().field("open", p.open).end_object();
  return std::move(w).take();
}

std::string write_tasks_status(const TasksStatus& s) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("configured", s.configured)
      .field("harness", s.harness)
      .field("rawIpc", s.raw_ipc)
      .field("nativePicker", s.native_picker)
      .field("pushPlatform", s.push_platform)
      .field("ocrEngine", s.ocr_engine)
      .end_object();
  return std::move(w).take();
}

// The whole document is a bare JSON string or null, which keeps an empty text ("") apart from no
// text.
std::string write_optional_text(const std::optional<std::string>& text) {
  json::Writer w = record_writer();
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
  return std::move(w).take();
}

}  // namespace quelvo::records
