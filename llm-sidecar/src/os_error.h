#pragma once
#include <cstring>
#include <string>

namespace quelvo::llm_sidecar {
// The system's message for `code` followed by " (os error N)".
inline std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}
}  // namespace quelvo::llm_sidecar
