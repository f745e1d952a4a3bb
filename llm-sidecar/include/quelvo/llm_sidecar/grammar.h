#pragma once
// Which grammar constrains a generation, and our translator from the narrow,
// pinned-down subset of JSON Schema to one GBNF text whose start rule is root.
// Refusals are texts saying why; choose_grammar turns them into ESCHEMA.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"
#include "quelvo/llm_sidecar/engine.h"

namespace quelvo::llm_sidecar {

// No grammar, the grammar text, or ESCHEMA.
EngineResult<std::optional<std::string>> choose_grammar(const GenerateRequest& req);

// The largest grammar the translator produces; nested counts multiply copies.
inline constexpr std::size_t kMaxGrammarBytes = 1 << 20;
// The most copies "minItems" may ask for when there is no "maxItems".
inline constexpr std::uint64_t kMaxMinItems = 64;

using Refusal = std::string;
Result<std::string, Refusal> schema_to_gbnf(const json::Value& schema);
Result<std::string, Refusal> schema_node_to_gbnf(const json::Value& node, std::uint32_t depth);
Result<std::string, Refusal> gbnf_array(const std::string& item, std::uint64_t min,
                                        std::optional<std::uint64_t> max);
std::string gbnf_quote(std::string_view text);

}  // namespace quelvo::llm_sidecar
