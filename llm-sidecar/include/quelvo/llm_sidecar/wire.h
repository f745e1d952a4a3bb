#pragma once
// The JSON forms of the sidecar's records: the strict request reader and the
// frame writer. Requests are only read and frames only written here.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"
#include "quelvo/llm_sidecar/records.h"

namespace quelvo::llm_sidecar {

inline constexpr std::string_view kNotARequestFrame = "EPROTO: not a request frame";
inline constexpr std::string_view kEmptyRequestId = "EINVAL: request_id is required so a cancel has something to name";
inline constexpr std::string_view kWrongToken = "EAUTH: this endpoint requires the launch token";
inline constexpr std::string_view kTooManyConnections = "EBUSY: too many connections";
inline constexpr std::string_view kUnencodableFrameLine =
    R"({"type":"error","error":"EPROTO: the sidecar could not encode its own answer"})";

// One request line as read (its line feed included). Every failure is the
// same: no detail reaches the client.
std::optional<Envelope> sidecar_parse_request_line(std::string_view line);

// The token a request line presents, found by walking the envelope's outer
// level without reading its operation, so a line's cost before the token is
// compared stays small whatever the operation holds: time linear in the line,
// memory of the token. nullopt when the line is not shaped as an envelope (an
// object with one string `token` and one `op` object or array, or an array of
// a string and an op). Every line sidecar_parse_request_line reads as an
// envelope presents that envelope's token here.
std::optional<std::string> sidecar_presented_token(std::string_view line);

// Compact JSON with `type` first and result values' keys sorted at every level.
Result<std::string, json::Error> frame_to_json(const Frame& frame);
// frame_to_json, or the fixed error line when that fails (no line feed).
std::string frame_to_line(const Frame& frame);

Result<json::Value, json::Error> generate_result_to_value(const GenerateResult& r);
Result<json::Value, json::Error> embed_result_to_value(const EmbedResult& r);
Result<json::Value, json::Error> rerank_result_to_value(const RerankResult& r);
json::Value rerank_score_to_value(const RerankScore& s);
json::Value device_to_value(const DeviceInfo& d);
json::Value status_to_value(const SidecarStatus& s);

}  // namespace quelvo::llm_sidecar
