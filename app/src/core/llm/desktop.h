#pragma once
// The desktop inference backend behind the llm_* commands. The desktop does
// no inference of its own (bundles reach the sidecar through the host
// launcher's relay): the version query answers none, every other operation
// its one error text.

#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::app::core::llm {

inline constexpr std::string_view kDesktopLlmUnavailable =
    "desktop LLM is not implemented yet \u2014 the Ollama path was removed; see (the local-inference design record, "
    "the inference research notes and the planned llama.cpp inference sidecar)";

std::optional<std::string> desktop_version();
Result<void, std::string> desktop_download_engine();
Result<void, std::string> desktop_download_model();
Result<void, std::string> desktop_load();
Result<void, std::string> desktop_unload();
// The prompt is not read.
Result<std::string, std::string> desktop_generate(std::string_view prompt);

}  // namespace quelvo::app::core::llm
