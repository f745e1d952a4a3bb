#pragma once
// How a bundle's inference requests reach the sidecar: one bridge, chosen at
// start-up from the command line and kept for the life of the process, and
// the entry that turns each request text from the runtime into one operation
// over that bridge and one answer text back.
//
// The request names an operation and its data only; the host alone decides
// where it goes, which token it carries and which models embed and rank.

#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"
#include "quelvo/llm_bridge/llm_bridge.h"
#include "quelvo/node_host/options.h"

namespace quelvo::node_host {

// The token of every relayed bridge. It says "relayed" and grants nothing:
// the relay ignores it and holds the real launch token itself.
inline constexpr std::string_view RELAYED_TOKEN_PLACEHOLDER = "relayed_via_desktop";
// Every bundle embeds into the same vector space and ranks with one model.
inline constexpr std::string_view EMBEDDER_MODEL_ID = "qwen3-embedding-06b";
inline constexpr std::string_view RERANKER_MODEL_ID = "reranker";
inline constexpr std::size_t kRerankMaxDocuments = 64;

// ----------------------------------------------------------- the bridge

// "<read>,<write>" of inherited descriptors, used as they are (never
// duplicated or probed); the bridge closes both when it goes.
Result<llm_bridge::LlmBridge, std::string> llm_relay_pipes(std::string_view value);
llm_bridge::LlmBridge llm_bridge_relayed(int read_fd, int write_fd, std::string token);
// A loopback address only (no name lookup); nothing is connected yet.
Result<llm_bridge::LlmBridge, llm_bridge::LlmBridgeError> llm_endpoint_bridge(std::string_view endpoint,
                                                                              std::string token);

inline constexpr std::string_view kLaunchTokenMalformed = "launch token is not [0-9a-zA-Z_-]{1,512}";

// The process's slot: filled at most once, never emptied. Answers whether
// `bridge` was taken (a refused one is dropped, closing what it holds).
bool install_llm_bridge(llm_bridge::LlmBridge bridge);
// The installed bridge, or null; safe from any thread once start-up is over.
const llm_bridge::LlmBridge* installed_llm_bridge();

// The start-up step: `--llm-channel <read>,<write>` first; only without it
// `--llm-endpoint <addr>` with the token the control pipe delivered. Reports
// one line on standard output (installed) or standard error (not), never the
// token, and never stops the start-up.
void open_inference_channel(const Args& args, const std::optional<std::string>& token);

// ---------------------------------------------------------- the requests

// The runtime's callback: `request` is a NUL-terminated text (null reads as
// empty). Answers a malloc'd NUL-terminated JSON answer for release_answer
// (std::free); blocks its thread for the whole exchange and never throws.
char* llm_engine_call(const char* request) noexcept;

// The answer to one request text over `bridge` (null: no bridge configured):
// {"ok":true,"text":…,"value":…} or {"error":"[__quelvo.llm] <reason>","ok":false}.
std::string llm_answer(std::string_view request, const llm_bridge::LlmBridge* bridge);

std::string llm_error_answer(std::string_view reason);

// "<pid>-<n>", n from one process-wide counter starting at 0.
std::string next_request_id();

}  // namespace quelvo::node_host
