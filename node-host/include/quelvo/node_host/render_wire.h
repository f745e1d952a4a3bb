#pragma once
// The render relay: each admitted scrape is one request line to the render
// host over two inherited pipes and exactly one answer line back, handed to
// the caller unchanged. Requests and answers pair strictly in order.

#include <cstdint>
#include <string>
#include <string_view>

namespace quelvo::node_host {

// Installs the wire over the two handles (an earlier one is closed first).
void attach_render_wire(int read_fd, int write_fd);
bool render_wire_attached();

// The request line without its line feed; members sorted by name.
std::string render_request_line(std::string_view url, std::string_view script, std::int64_t timeout_ms,
                                std::int64_t warmup_ms, bool block_resources);

// Asks the crawl rate limiter first; the answer is the render host's line, or
// {"error":"<text>","ok":false}. Never throws.
std::string render_wire_scrape(std::string_view url, std::string_view script, std::int64_t timeout_ms,
                               std::int64_t warmup_ms, bool block_resources);

}  // namespace quelvo::node_host
