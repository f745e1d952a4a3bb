#pragma once
// The sidecar's own lines: lifecycle lines on standard output, diagnostics on
// standard error, one whole line per call. A line that cannot be written is
// dropped; a writer never waits long on a full pipe, so no line can keep the
// process from exiting.

#include <functional>
#include <string>
#include <string_view>

namespace quelvo::llm_sidecar {

// A lifecycle line ("SIDECAR_START ...") on standard output.
void announce(std::string_view line);
// A diagnostic line ("SIDECAR_INFO ...") on standard error.
void diag(std::string_view line);

// For tests: while alive, every line goes to `sink` (with its stream: 1 or 2)
// instead of the process's streams.
class LineCapture {
 public:
  explicit LineCapture(std::function<void(int stream, std::string_view line)> sink);
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
};

}  // namespace quelvo::llm_sidecar
