/*
 * Builds, compares and converts the records around text recognition: the request a task makes, the
 * text kept for a file and the shortened form that is submitted. A task's request is read
 * leniently, with defaults standing in for unusable parts, while stored records are read strictly
 * and report an error. The writers and readers of stored records must stay in step, as what one
 * writes the other has to accept.
 */
#include "quelvo/tasks/ocr_records.h"

#include <algorithm>
#include <cmath>

#include "quelvo/tasks/text.h"

namespace quelvo::tasks {
namespace {

// Accepts 2 to 16 ASCII characters that start with a letter: "en" and "zh-Hant" pass, "e" and
// "1en" do not.
bool lang_tag_ok(std::string_view t) {
  if (t.size() < 2 || t.size() > 16) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(t.front())) return false;
  return std::all_of(t.begin(), t.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

void write_line(json::Writer& w, const TextLine& l) {
  w.begin_object().field("text", l.text).key("box").begin_array();
  for (double d : l.box) w.number(d);
  w.end_array();
  // Left out when unset; read_text_line then leaves it unset too.
  if (l.conf) w.key("conf").number(*l.conf);
  w.end_object();
}

void write_asked(json::Writer& w, const AskedFor& a) {
  w.begin_object().field("langs", a.langs).field("correction", a.correction).end_object();
}

Result<std::array<double, 4>, json::Error> read_box(const json::Value& v, const json::Context& cx) {
  // The length is checked first, as the loop below reads exactly four items.
  if (!v.is_array() || v.items().size() != 4)
    return fail(json::error_at(json::ErrorKind::invalid_length, "box must be an array of four numbers", v, cx));
  std::array<double, 4> box{};
  for (std::size_t i = 0; i < 4; ++i) box[i] = QUELVO_TRY(json::read_f64(v.items()[i], cx));
  return box;
}

}  // namespace

OcrRequest ocr_request_default() { return OcrRequest{}; }

// Gives nullopt just for a value that is not an object. Within an object, a field of the wrong
// type keeps its default and the rest still counts.
std::optional<OcrRequest> ocr_request_parse(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  OcrRequest r;
  if (const json::Value* langs = v.find("langs"); langs && langs->is_array()) {
    std::vector<std::string> kept;
    for (const json::Value& item : langs->items()) {
      if (!item.is_string()) continue;
      std::string_view t = trim_unicode(item.as_string());
      if (!lang_tag_ok(t)) continue;
      std::string lower = ascii_lower(t);
      // Compares without regard to case but keeps the first spelling: "pl", "PL" leaves "pl". Once
      // eight tags are kept, further ones are skipped.
      bool repeat = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return ascii_lower(k) == lower; });
      if (repeat || kept.size() >= 8) continue;
      kept.emplace_back(t);
    }
    // A list with no usable tag leaves the default languages in place.
    if (!kept.empty()) r.langs = std::move(kept);
  }
  if (const json::Value* t = v.find("timeout_ms"); t && t->is_number()) {
    auto d = json::read_f64(*t, json::Context::value());
    if (d && std::isfinite(*d)) {
      // Brings the number into range before the cast, since converting a double that does not fit
      // is undefined. The result is then held between 1 and 30 seconds: -5 gives 1000, 2500.7
      // gives 2500 and 1e30 gives 30000.
      double x = std::max(0.0, *d);
      std::uint64_t e = x >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(x);
      e = std::clamp<std::uint64_t>(e, 1000, 30000);
      r.timeout = std::chrono::milliseconds(e);
    }
  }
  if (const json::Value* c = v.find("correction"); c && c->is_bool()) r.correction = c->as_bool();
  return r;
}

// Uses the default when the task is not an object or its "ocr" is missing or not an object.
OcrRequest ocr_request_from_task(const json::Value& task) {
  if (task.is_object())
    if (const json::Value* ocr = task.find("ocr"))
      if (auto r = ocr_request_parse(*ocr)) return *r;
  return ocr_request_default();
}

AskedFor asked_for_from_request(const OcrRequest& r) { return AskedFor{r.langs, r.correction}; }

// A text without a recorded request fits any request. Otherwise the languages must be equal in
// order and case, so {"pl", "en"} does not fit {"en", "pl"}.
bool text_matches_request(const OcrRequest& r, const RecognizedText& t) {
  if (!t.asked) return true;
  return t.asked->correction == r.correction && t.asked->langs == r.langs;
}

std::string lang_primary(std::string_view tag) {
  // Without a separator the search returns npos, and the minimum then takes the whole tag. "en-US"
  // gives "en"; a tag that starts with a separator gives an empty string, which read_one skips.
  return ascii_lower(tag.substr(0, std::min(tag.find_first_of("-_"), tag.size())));
}

// Leaves corrected and asked unset for the caller to fill in.
RecognizedText recognized_text_new(std::string engine, std::vector<TextLine> lines, std::uint64_t ms,
                                   std::vector<std::string> langs, std::uint32_t width, std::uint32_t height,
                                   std::string os) {
  RecognizedText t;
  t.engine = std::move(engine);
  // Joins the lines with a newline between them, so "a" and "b" give "a\nb". This has to happen
  // before the lines are moved into the record.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) t.text += '\n';
    t.text += lines[i].text;
  }
  t.lines = std::move(lines);
  t.ms = ms;
  t.langs = std::move(langs);
  t.width = width;
  t.height = height;
  t.os = std::move(os);
  return t;
}

// Makes the record for submission without the lines or the image size.
SubmittedText submitted_text_from_stored(std::string_view sha256, const RecognizedText& t) {
  SubmittedText s;
  s.sha256 = std::string(sha256);
  s.engine = t.engine;
  // Measures characters, not bytes. A text exactly at the limit goes out whole and is not marked
  // as truncated.
  if (char_count(t.text) > kSubmittedTextMaxChars) {
    s.text = std::string(text_prefix_chars(t.text, kSubmittedTextMaxChars));
    s.truncated = true;
  } else {
    s.text = t.text;
  }
  s.ms = t.ms;
  s.langs = t.langs;
  s.os = t.os;
  s.corrected = t.corrected;
  return s;
}

std::string write_recognized_text(const RecognizedText& t) {
  json::Writer w;
  w.begin_object().field("engine", t.engine).field("text", t.text).key("lines");
  // Missing lines are written as null, while a missing request below is left out; the reader takes
  // both as unset.
  if (t.lines) {
    w.begin_array();
    for (const TextLine& l : *t.lines) write_line(w, l);
    w.end_array();
  } else {
    w.null();
  }
  w.field("ms", t.ms)
      .field("langs", t.langs)
      .field("width", t.width)
      .field("height", t.height)
      .field("os", t.os)
      .field_if("corrected", t.corrected);
  if (t.asked) {
    w.key("asked");
    write_asked(w, *t.asked);
  }
  w.end_object();
  return std::move(w).take();
}

std::string write_text_line(const TextLine& l) {
  json::Writer w;
  write_line(w, l);
  return std::move(w).take();
}

std::string write_asked_for(const AskedFor& a) {
  json::Writer w;
  write_asked(w, a);
  return std::move(w).take();
}

// Text and box are required; the confidence may be missing or null.
Result<TextLine, json::Error> read_text_line(const json::Value& v, const json::Context& cx) {
  TextLine l;
  std::optional<double> conf;
  QUELVO_TRY_VOID(json::Record("TextLine", cx)
                      .required("text", l.text)
                      .required("box", l.box, read_box)
                      .defaulted("conf", conf, json::nullable(json::read_f64))
                      .null_as_default()
                      .read(v));
  l.conf = conf;
  return l;
}

Result<AskedFor, json::Error> read_asked_for(const json::Value& v, const json::Context& cx) {
  AskedFor a;
  QUELVO_TRY_VOID(
      json::Record("AskedFor", cx).required("langs", a.langs).required("correction", a.correction).read(v));
  return a;
}

Result<RecognizedText, json::Error> read_recognized_text(const json::Value& v, const json::Context& cx) {
  // The optional fields are read into locals and moved into the record once the whole read has
  // succeeded. A record without "asked" is accepted and later fits any request.
  RecognizedText t;
  std::optional<std::vector<TextLine>> lines;
  std::optional<bool> corrected;
  std::optional<AskedFor> asked;
  QUELVO_TRY_VOID(json::Record("RecognizedText", cx)
                      .required("engine", t.engine)
                      .required("text", t.text)
                      .defaulted("lines", lines, json::nullable(json::array_of(read_text_line)))
                      .null_as_default()
                      .required("ms", t.ms)
                      .required("langs", t.langs)
                      .required("width", t.width)
                      .required("height", t.height)
                      .required("os", t.os)
                      .defaulted("corrected", corrected, json::nullable(json::read_bool))
                      .null_as_default()
                      .defaulted("asked", asked, json::nullable(read_asked_for))
                      .null_as_default()
                      .read(v));
  t.lines = std::move(lines);
  t.corrected = corrected;
  t.asked = std::move(asked);
  return t;
}

Result<RecognizedText, json::Error> parse_recognized_text(std::string_view text) {
  return json::read_text(text, read_recognized_text);
}

}  // namespace quelvo::tasks
