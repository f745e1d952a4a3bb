#pragma once
// The one interface behind which every text-recognition engine stands, and
// the platform text each reading records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/tasks/bands.h"
#include "quelvo/tasks/ocr_records.h"

namespace quelvo::tasks {

struct EngineReading {
  std::vector<TextLine> lines;     // no confidence
  std::vector<std::string> langs;  // what the engine read with
  std::uint32_t width = 0;         // orientation applied
  std::uint32_t height = 0;
  std::optional<bool> corrected;  // unknown for both engines
};

enum class RecognizeFailure { unopenable, too_large, engine_failed };

// "the image could not be opened", "the image is past the size ceiling", "the engine failed".
std::string_view failure_reason(RecognizeFailure f);

// Shared between the queue's worker and the per-reading engine threads;
// recognize() may run on two threads at once.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  virtual std::string name() const = 0;
  virtual std::string os() const = 0;
  virtual Result<EngineReading, RecognizeFailure> recognize(std::string_view bytes,
                                                            const std::vector<std::string>& langs) const = 0;
};

using Recognizer = std::shared_ptr<const TextRecognizer>;

// "linux" followed by a blank and the kernel release ("linux 6.1.0-18-amd64");
// "linux" alone when it cannot be read.
std::string linux_platform_text();

// Merged lines as TextLines with their boxes and no confidence.
std::vector<TextLine> text_lines_from(const std::vector<MergedLine>& merged);

}  // namespace quelvo::tasks
