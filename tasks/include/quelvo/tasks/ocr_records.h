#pragma once
// What a task asks of text recognition, what a reading produced, and the
// reduced form that travels with a submission.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/tasks/submit_body.h"

namespace quelvo::tasks {

struct OcrRequest {
  std::vector<std::string> langs{"pl", "en"};
  std::chrono::milliseconds timeout{10'000};  // 1 to 30 seconds
  bool correction = false;

  friend bool operator==(const OcrRequest&, const OcrRequest&) = default;
};

struct TextLine {
  std::string text;
  std::array<double, 4> box{};  // x, y, width, height as fractions of the image
  std::optional<double> conf;

  friend bool operator==(const TextLine&, const TextLine&) = default;
};

struct AskedFor {
  std::vector<std::string> langs;
  bool correction = false;

  friend bool operator==(const AskedFor&, const AskedFor&) = default;
};

struct RecognizedText {
  std::string engine;
  std::string text;
  std::optional<std::vector<TextLine>> lines;  // written as null when absent
  std::uint64_t ms = 0;
  std::vector<std::string> langs;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string os;
  std::optional<bool> corrected;
  std::optional<AskedFor> asked;

  friend bool operator==(const RecognizedText&, const RecognizedText&) = default;
};

OcrRequest ocr_request_default();
// None unless `v` is an object; each member falls back to its default on its own.
std::optional<OcrRequest> ocr_request_parse(const json::Value& v);
// The request under the task's "ocr" member, or the default one.
OcrRequest ocr_request_from_task(const json::Value& task);

AskedFor asked_for_from_request(const OcrRequest& r);
// A text without "asked" answers every request; otherwise langs (case and
// order) and correction must be the same.
bool text_matches_request(const OcrRequest& r, const RecognizedText& t);
// "en-US" -> "en"; "-x" -> "".
std::string lang_primary(std::string_view tag);

RecognizedText recognized_text_new(std::string engine, std::vector<TextLine> lines, std::uint64_t ms,
                                   std::vector<std::string> langs, std::uint32_t width, std::uint32_t height,
                                   std::string os);

inline constexpr std::size_t kSubmittedTextMaxChars = 20'000;
SubmittedText submitted_text_from_stored(std::string_view sha256, const RecognizedText& t);

// Compact JSON in key order; non-finite numbers as null.
std::string write_recognized_text(const RecognizedText& t);
std::string write_text_line(const TextLine& l);
std::string write_asked_for(const AskedFor& a);

// Objects with members in any order (unknown skipped, repeats refused) or
// arrays of the values in key order.
Result<RecognizedText, json::Error> read_recognized_text(const json::Value& v, const json::Context& cx);
Result<TextLine, json::Error> read_text_line(const json::Value& v, const json::Context& cx);
Result<AskedFor, json::Error> read_asked_for(const json::Value& v, const json::Context& cx);
Result<RecognizedText, json::Error> parse_recognized_text(std::string_view text);

}  // namespace quelvo::tasks
