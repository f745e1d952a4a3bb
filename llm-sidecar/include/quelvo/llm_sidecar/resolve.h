#pragma once
// How a model id becomes one file: models/<id>/<newest revision>/<the one .gguf>.

#include <filesystem>
#include <string_view>

#include "quelvo/llm_sidecar/engine.h"

namespace quelvo::llm_sidecar {

// 1 to 64 bytes of letters, digits, ".", "_" and "-", not starting with ".".
bool is_model_id(std::string_view id);
// The id as a quoted, escaped string for messages.
std::string quote_model_id(std::string_view id);

EngineResult<std::filesystem::path> sidecar_resolve_model(const std::filesystem::path& root, std::string_view id);

}  // namespace quelvo::llm_sidecar
