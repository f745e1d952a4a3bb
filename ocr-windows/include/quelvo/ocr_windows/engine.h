#pragma once
// The operating system's text recognition, on Linux: Tesseract 5 stands in
// for Windows.Media.Ocr. The shape is the same (recognizer languages as
// BCP-47 tags, the same matching, the same limit, bands and errors); the
// languages are Tesseract's installed trained data mapped to tags.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/tasks/bands.h"
#include "quelvo/tasks/recognizer.h"

namespace quelvo::ocr_windows {

// Our own name: this is not the Windows engine, and readings must say so.
inline constexpr std::string_view kEngineName = "tesseract-ocr";
// The width and band height no engine call exceeds (the Windows default).
inline constexpr std::uint32_t kImageLimit = 2600;

struct WindowsOcrError {
  enum class Kind { unopenable, too_large, no_language, call_failed };
  Kind kind = Kind::call_failed;
  std::string call;         // for call_failed
  std::uint32_t code = 0;   // the failing call's status, shown as eight hex digits
  std::string message() const;
};

struct WindowsReading {
  std::vector<tasks::MergedLine> lines;
  std::string language;  // the tag the engine read with
  std::uint32_t bands = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool scaled = false;
};

// Where the trained data lives: TESSDATA_PREFIX when set (read, never
// written), else Debian's folder.
std::string tessdata_dir();

// Tesseract's code for a tag's language ("en-US" -> "eng"), and back ("eng" -> "en").
std::optional<std::string> tesseract_code(std::string_view tag);
std::optional<std::string> tag_for_code(std::string_view code);

// The tags of the installed trained data (osd and unknown codes left out), sorted by code.
Result<std::vector<std::string>, WindowsOcrError> ocr_windows_languages(const std::string& datapath = tessdata_dir());

// Available tags in request order: exact (after "_" -> "-" and lower-casing), else by primary subtag; each once.
std::vector<std::string> ocr_windows_match_languages(const std::vector<std::string>& requested,
                                                     const std::vector<std::string>& available);

struct WordRect {
  float x = 0, y = 0, width = 0, height = 0;
};
struct LineBox {
  double x = 0, y = 0, width = 0, height = 0;
};
// The union of the finite, non-negative rectangles; none when none is left.
std::optional<LineBox> ocr_line_box(const std::vector<WordRect>& words);

// Premultiplied BGRA composited over white, in place.
void ocr_bgra_flatten(std::span<std::uint8_t> bgra);
// Box-filter downscale; none for a bad size or an upscale.
std::optional<std::vector<std::uint8_t>> ocr_bgra_scale(std::span<const std::uint8_t> bgra, std::uint32_t w,
                                                        std::uint32_t h, std::uint32_t w2, std::uint32_t h2);

// Decodes, checks the ceiling (16384 a side, 50,000,000 pixels), picks the
// engine's language from the candidates, and reads the image in bands.
Result<WindowsReading, WindowsOcrError> ocr_windows_recognize(std::string_view bytes,
                                                              const std::vector<std::string>& candidates,
                                                              const std::string& datapath = tessdata_dir());

// The adapter behind the recognizer interface. One Tesseract instance per
// reading thread and language; nothing else is shared.
class WindowsRecognizer : public tasks::TextRecognizer {
 public:
  explicit WindowsRecognizer(std::string platform_text, std::string datapath = tessdata_dir());
  std::string name() const override { return std::string(kEngineName); }
  std::string os() const override { return platform_; }
  Result<tasks::EngineReading, tasks::RecognizeFailure> recognize(
      std::string_view bytes, const std::vector<std::string>& langs) const override;

 private:
  std::string platform_;
  std::string datapath_;
};

}  // namespace quelvo::ocr_windows
