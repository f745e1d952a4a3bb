/*
 * Decides whether an endpoint text names a usable sidecar address, and turns addresses and bridge
 * errors into text. check_sidecar_addr parses a literal without any name lookup and then demands
 * loopback, so a caller gets either an address or a bad_endpoint error. The launch token check
 * stands apart and looks at characters alone.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>

#include "quelvo/llm_bridge/llm_bridge.h"

namespace quelvo::llm_bridge {
namespace {

// Decimal digits only, as the literal form has them; no sign, no blanks.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v stays at or below 655359 and cannot wrap, however long the
    // text is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<SocketAddress> parse_literal(std::string_view text) {
  SocketAddress a;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before text[close + 1] and keeps that index in range.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    a.v6 = true;
  } else {
    // Splits at the last colon: "::1:5000" gives the host "::1", which then fails as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // inet_pton takes neither names nor blanks, and only the dotted quad for IPv4.
  if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
  // Only 1 means success. An IPv4 address fills just the first four bytes.
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  a.port = *p;
  return a;
}

bool is_loopback(const SocketAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kLoopback6;
}

}  // namespace

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string out = v6 ? "[" + std::string(buf) + "]" : std::string(buf);
  return out + ":" + std::to_string(port);
}

std::string LlmBridgeError::text() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::bad_endpoint: prefix = "bad sidecar endpoint: "; break;
    case Kind::unreachable: prefix = "inference sidecar unreachable: "; break;
    case Kind::connection_failed: prefix = "inference sidecar connection failed: "; break;
    case Kind::protocol: prefix = "inference sidecar protocol error: "; break;
  }
  return std::string(prefix) + message;
}

Result<SocketAddress, LlmBridgeError> check_sidecar_addr(std::string_view endpoint) {
  auto a = parse_literal(endpoint);
  if (!a) {
    return fail(LlmBridgeError{LlmBridgeError::Kind::bad_endpoint,
                               std::string(endpoint) + " is not a host:port address"});
  }
  // Quotes the canonical address, so "[0::0:2]:7" is shown as [::2]:7. The refusal above has no
  // parsed address and quotes the input.
  if (!is_loopback(*a)) {
    return fail(LlmBridgeError{
        LlmBridgeError::Kind::bad_endpoint,
        a->text() + " is not a loopback address; the inference sidecar is only ever reached on 127.0.0.1"});
  }
  return *a;
}

bool launch_token_well_formed(std::string_view token) {
  if (token.empty() || token.size() > 512) return false;
  // Explicit ranges do not depend on the locale, and bytes above 0x7F fail them whether char is
  // signed or not.
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

}  // namespace quelvo::llm_bridge
