/*
 * Describes the OCR engines this application can offer and hands that description to
 * tasks::ocr_engine, which makes the choice. Names and flags are filled in at once, while
 * languages, folders and recognizers sit behind callbacks that do their work only when called. The
 * folder that resource_folder finds is of the kind make_builtin expects as its argument.
 */
#include "commands/tasks/ocr/engine.h"

#include <quelvo/ocr_builtin/engine.h>
#ifdef QUELVO_HAVE_OCR_SYSTEM
#include <quelvo/ocr_windows/engine.h>
#endif

#include <filesystem>
#include <string_view>
#include <system_error>

#include "lib/paths.h"

#ifndef QUELVO_OCR_NODE
#define QUELVO_OCR_NODE ""
#endif

namespace quelvo::app::commands {

tasks::EngineCandidates app_engine_candidates() {
  tasks::EngineCandidates c;
  c.platform_text = tasks::linux_platform_text();
  c.builtin_name = std::string(ocr_builtin::kEngineName);
  c.force_fallback = tasks::force_fallback_asked();
#ifdef QUELVO_HAVE_OCR_SYSTEM
  c.system_name = std::string(ocr_windows::kEngineName);
  c.system_languages = []() -> Result<std::vector<std::string>, std::string> {
    auto langs = ocr_windows::ocr_windows_languages();
    if (!langs) return fail(langs.error().message());
    return std::move(*langs);
  };
  c.make_system = [](const std::string& platform) -> tasks::Recognizer {
    return std::make_shared<ocr_windows::WindowsRecognizer>(platform);
  };
#else
  // Only the name is set in this build; system_languages and make_system keep their defaults.
  c.system_name = "tesseract-ocr";
#endif
  c.resource_folder = []() -> Result<std::filesystem::path, std::string> {
    std::filesystem::path folder = paths::resource_dir() / "ocr";
    // With an error code, a failed lookup ends as the error text below instead of an exception.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return fail("no folder " + folder.string());
    return folder;
  };
  c.make_builtin = [](const std::filesystem::path& folder, const std::string& platform) -> tasks::Recognizer {
    ocr_builtin::EnginePaths p;
    p.model_dir = folder;
    // The worker is looked for beside the model folder, so the two must be packaged as siblings.
    std::filesystem::path worker = folder.parent_path() / "ocr-worker";
    p.worker_script = worker / "worker.js";
    // Found when the models load: the build's Node.js, the one on PATH, then
    // the embedded runtime's launcher beside this program.
    if (std::string_view build_node = QUELVO_OCR_NODE; build_node.starts_with('/')) p.node = build_node;
    std::error_code ec;
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec)
      p.embedded_node = exe.parent_path() / "quelvo-ocr-node";
    p.node_path = worker / "node_modules";
    return std::make_shared<ocr_builtin::BuiltinRecognizer>(std::move(p), platform);
  };
  return c;
}

// Passes the function itself, so ocr_engine decides when the candidates are built.
tasks::Recognizer app_ocr_engine() { return tasks::ocr_engine(app_engine_candidates); }

}  // namespace quelvo::app::commands
