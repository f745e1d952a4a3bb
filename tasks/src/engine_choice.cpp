/*
 * Decides which text recognizer the process uses and logs the reason. The system's engine wins
 * when it lists at least one language. A forced fallback, a failed listing or an empty one leads
 * to the app's own engine instead, which yields null unless both model files are present. The
 * first caller's candidates settle the choice, which is then kept for the life of the process.
 */
#include "quelvo/tasks/engine_choice.h"

#include <cstdlib>
#include <mutex>

#include "quelvo/base/log.h"

namespace quelvo::tasks {
namespace {

constexpr std::string_view kLog = "quelvo_app_ui_lib::commands::tasks::ocr";

// Looks for the model files before calling the factory, so a missing one ends here with a warning
// and a null recognizer. An unset resolver takes the same path as a failed lookup.
Recognizer builtin(const EngineCandidates& c) {
  auto folder = c.resource_folder ? c.resource_folder() : fail(std::string("no resolver"));
  if (!folder) {
    log::warn(kLog, "tasks: ocr {}: no resource directory ({}) — files go without text", c.builtin_name,
              folder.error());
    return nullptr;
  }
  for (const char* f : {"text-detection.onnx", "text-recognition.onnx"}) {
    std::error_code ec;
    if (!std::filesystem::exists(*folder / f, ec)) {
      log::warn(kLog, "tasks: ocr {}: {} is not in the package — files go without text", c.builtin_name, f);
      return nullptr;
    }
  }
  log::info(kLog, "tasks: ocr {}: the app's own engine, {}", c.builtin_name, c.platform_text);
  return c.make_builtin ? c.make_builtin(*folder, c.platform_text) : nullptr;
}

}  // namespace

bool force_fallback_asked() {
  const char* v = std::getenv(std::string(kForceFallbackVariable).c_str());
  return v && std::string_view(v) == "1";
}

// A null from make_system is returned as it is, without trying the built-in engine.
Recognizer ocr_engine_choose(const EngineCandidates& c) {
  if (c.force_fallback) {
    log::info(kLog, "tasks: ocr: {}=1 — {} is not asked, the app's own engine ({}) reads", kForceFallbackVariable,
              c.system_name, c.builtin_name);
    return builtin(c);
  }
  auto langs = c.system_languages ? c.system_languages() : fail(std::string("no system engine"));
  if (!langs) {
    log::warn(kLog, "tasks: ocr {}: the OCR languages could not be listed: {} — the app's own engine ({}) reads",
              c.system_name, langs.error(), c.builtin_name);
    return builtin(c);
  }
  if (langs->empty()) {
    log::info(kLog, "tasks: ocr {}: no OCR language on this machine — the app's own engine ({}) reads", c.system_name,
              c.builtin_name);
    return builtin(c);
  }
  std::string tags;
  for (const auto& t : *langs) tags += (tags.empty() ? "" : ",") + t;
  log::info(kLog, "tasks: ocr {}: {}, OCR languages {}", c.system_name, c.platform_text, tags);
  return c.make_system ? c.make_system(c.platform_text) : nullptr;
}

Recognizer ocr_engine(const std::function<EngineCandidates()>& candidates) {
  static std::once_flag once;
  static Recognizer chosen;
  static std::once_flag told;
  // If candidates() throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(once, [&] { chosen = ocr_engine_choose(candidates()); });
  // A null choice is kept as well, so this message needs its own flag to appear once rather than
  // at each call.
  if (!chosen)
    std::call_once(told, [] {
      log::info(kLog, "tasks: ocr: this platform has no text recognition engine — files go without text");
    });
  return chosen;
}

}  // namespace quelvo::tasks
