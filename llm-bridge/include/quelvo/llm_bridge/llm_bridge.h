#pragma once
// The client of the inference sidecar: the loopback endpoint check, one
// operation per call over a fresh loopback connection or over a locked pipe
// pair, and the JSON codecs of operations and frames in both directions
// (the relay reads operations and writes frames; the client does the reverse).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"
#include "quelvo/llm_bridge/records.h"

namespace quelvo::llm_bridge {

struct LlmBridgeError {
  enum class Kind { bad_endpoint, unreachable, connection_failed, protocol };
  Kind kind = Kind::protocol;
  std::string message;

  // The kind's fixed prefix followed by the message.
  std::string text() const;
  friend bool operator==(const LlmBridgeError&, const LlmBridgeError&) = default;
};

// A literal IPv4 or IPv6 socket address.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port", the address in canonical form.
  std::string text() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Only 127.0.0.0/8 and ::1 pass; no name is ever looked up.
Result<SocketAddress, LlmBridgeError> check_sidecar_addr(std::string_view endpoint);

// The token whoever launches the sidecar hands to it and to its clients:
// 1 to 512 ASCII letters, digits, "-" and "_". The one rule both sides
// check, so a token one side takes the other never refuses.
bool launch_token_well_formed(std::string_view token);

struct BridgeTransport;

// A shared handle: copies share one transport, which is released (a pipe
// pair closed) with the last copy.
class LlmBridge {
 public:
  const std::string& token() const { return token_; }

 private:
  friend LlmBridge llm_bridge_new(SocketAddress address, std::string token);
  friend LlmBridge llm_bridge_from_channel(int read_fd, int write_fd, std::string token);
  friend Result<Frame, LlmBridgeError> llm_bridge_call(const LlmBridge& bridge, const Op& op,
                                                       const std::function<void(std::string_view)>& on_delta);
  LlmBridge(std::string token, std::shared_ptr<BridgeTransport> transport)
      : token_(std::move(token)), transport_(std::move(transport)) {}

  std::string token_;
  std::shared_ptr<BridgeTransport> transport_;
};

// Opens nothing; `address` is one that passed check_sidecar_addr.
LlmBridge llm_bridge_new(SocketAddress address, std::string token);
// Takes over both descriptors.
LlmBridge llm_bridge_from_channel(int read_fd, int write_fd, std::string token);

// One request line out, answer lines in until a result or error frame, which
// is returned (an error frame is an answer, not a failure). Each delta's text
// goes to `on_delta` on the calling thread before the next line is read.
Result<Frame, LlmBridgeError> llm_bridge_call(const LlmBridge& bridge, const Op& op,
                                              const std::function<void(std::string_view)>& on_delta);

json::Value op_to_json(const Op& op);
Result<Op, json::Error> op_from_json(const json::Value& value);
// As above under a reading context of one's own (the sidecar reads its
// request lines under Context::text(), which the one-argument form uses).
Result<Op, json::Error> op_from_json(const json::Value& value, const json::Context& cx);
// generate 0, cancel 1, load 2, unload 3, status 4, embed 5, rerank 6.
Result<std::size_t, json::Error> op_kind_from_str(std::string_view name);

json::Value frame_to_json(const Frame& frame);
// One answer line, without its line feed.
Result<Frame, json::Error> frame_from_json(std::string_view line);

// The compact request line with keys sorted at every level, line feed included.
std::string request_line(std::string_view token, const Op& op);

}  // namespace quelvo::llm_bridge
