#pragma once
// The render relay: each admitted scrape is one request line to the render
// host over two inherited pipes and exactly one answer line back, handed to
// the caller unchanged. Requests and answers pair strictly in order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::node_host {

// What the relay waits for an answer beyond the request's own limit: the
// render host's settling, a fresh web process after a stuck one, a large
// answer on its way.
inline constexpr std::chrono::milliseconds kRenderRelayMargin{30000};

// Installs the wire over the two handles (an earlier one is closed first).
void attach_render_wire(int read_fd, int write_fd, std::chrono::milliseconds margin = kRenderRelayMargin);
bool render_wire_attached();

// The plain reason this host has no render host: started without network
// (the fence hands it in as QUELVO_FENCE_NO_NETWORK where user namespaces
// are refused), or its render host could not start (QUELVO_RENDER_REFUSAL,
// from the launcher). A scrape is answered with it.
std::optional<std::string> render_refusal();

// How long the relay waits for one answer: the render host's own limits for
// the request (timeout_ms for the navigation, warmup_ms, timeout_ms again for
// the extraction, each zero when not positive) plus `margin`; saturates.
std::chrono::milliseconds render_relay_limit(std::int64_t timeout_ms, std::int64_t warmup_ms,
                                             std::chrono::milliseconds margin);

// The request line without its line feed; members sorted by name.
std::string render_request_line(std::string_view url, std::string_view script, std::int64_t timeout_ms,
                                std::int64_t warmup_ms, bool block_resources);

// Asks the crawl rate limiter first; the answer is the render host's line, or
// {"error":"<text>","ok":false}. A render host that gives no answer within
// render_relay_limit is taken for dead: the answer is "render host is gone:
// no answer within <n>ms", and the wire is closed as after any failure of
// the render host. Never throws.
std::string render_wire_scrape(std::string_view url, std::string_view script, std::int64_t timeout_ms,
                               std::int64_t warmup_ms, bool block_resources);

}  // namespace quelvo::node_host
