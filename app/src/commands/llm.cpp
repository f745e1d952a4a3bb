/*
 * Binds the llm commands to the desktop backend's functions and turns each result into an answer
 * for the page, logging the failures of those that can fail.
 */
#include "commands/llm.h"

#include "commands/dispatcher.h"
#include "core/llm/desktop.h"
#include "quelvo/base/log.h"

namespace quelvo::app::commands {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::llm";

// For commands whose success carries no value: the page gets null, or the error text after it was
// logged under the command's name.
template <class R>
shell::Answer failed_or_null(std::string_view command, const R& r) {
  if (r) return shell::answer_null();
  log::error(kTarget, "{} - {}", command, r.error());
  return shell::answer_error_text(r.error());
}

}  // namespace

void bind_llm(Dispatcher& d) {
  namespace llm = core::llm;
  (void)d.bind("llm_version", [](const CommandContext&, const Args&) -> shell::Answer {
    // The version has no failure branch, so nothing is logged here.
    return answer_opt_text(llm::desktop_version());
  });
  (void)d.bind("llm_download_engine", [](const CommandContext&, const Args&) {
    return failed_or_null("llm_download_engine", llm::desktop_download_engine());
  });
  (void)d.bind("llm_download_model", [](const CommandContext&, const Args&) {
    return failed_or_null("llm_download_model", llm::desktop_download_model());
  });
  (void)d.bind("llm_load", [](const CommandContext&, const Args&) {
    return failed_or_null("llm_load", llm::desktop_load());
  });
  (void)d.bind("llm_unload", [](const CommandContext&, const Args&) {
    return failed_or_null("llm_unload", llm::desktop_unload());
  });
  (void)d.bind("llm_generate", [](const CommandContext&, const Args& a) -> shell::Answer {
    // The only command here that reads an argument. It cannot use failed_or_null, which would drop
    // the generated text.
    auto r = llm::desktop_generate(a.text("prompt"));
    if (r) return shell::answer_json(json::Value::from_string(std::move(*r)));
    log::error(kTarget, "llm_generate - {}", r.error());
    return shell::answer_error_text(r.error());
  });
}

}  // namespace quelvo::app::commands
