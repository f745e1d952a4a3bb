/*
 * Every operation but the version query fails at once through unavailable(), which copies the
 * constant text into the owned string that their Result carries, so calls have no side effects and
 * need no order.
 */
#include "core/llm/desktop.h"

namespace quelvo::app::core::llm {

namespace {
std::string unavailable() { return std::string(kDesktopLlmUnavailable); }
}  // namespace

std::optional<std::string> desktop_version() { return std::nullopt; }
Result<void, std::string> desktop_download_engine() { return fail(unavailable()); }
Result<void, std::string> desktop_download_model() { return fail(unavailable()); }
Result<void, std::string> desktop_load() { return fail(unavailable()); }
Result<void, std::string> desktop_unload() { return fail(unavailable()); }
Result<std::string, std::string> desktop_generate(std::string_view) { return fail(unavailable()); }

}  // namespace quelvo::app::core::llm
