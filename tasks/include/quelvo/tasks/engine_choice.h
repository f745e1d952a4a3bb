#pragma once
// The one-time, process-wide choice of the text-recognition engine: the
// operating system's when it has recognizer languages, else the built-in
// one when its model files are packaged, else none (files go without text).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/tasks/recognizer.h"

namespace quelvo::tasks {

inline constexpr std::string_view kForceFallbackVariable = "QUELVO_OCR_FORCE_FALLBACK";

// What the choice needs to know and make; the application fills it.
struct EngineCandidates {
  std::string platform_text;
  std::string system_name;   // the operating system's engine's name
  std::string builtin_name;  // the built-in engine's name
  bool force_fallback = false;  // the variable held exactly "1"
  std::function<Result<std::vector<std::string>, std::string>()> system_languages;
  std::function<Recognizer(const std::string& platform_text)> make_system;
  // The packaged "ocr" folder, or why it could not be found.
  std::function<Result<std::filesystem::path, std::string>()> resource_folder;
  std::function<Recognizer(const std::filesystem::path& folder, const std::string& platform_text)> make_builtin;
};

// Whether the force-fallback variable holds exactly "1" (read, never set).
bool force_fallback_asked();

// Runs the choice once, logging as it goes; none when no engine can read.
Recognizer ocr_engine_choose(const EngineCandidates& c);

// The process-wide slot: the first call chooses, later calls answer the
// same recognizer; "no engine" is logged once.
Recognizer ocr_engine(const std::function<EngineCandidates()>& candidates);

}  // namespace quelvo::tasks
