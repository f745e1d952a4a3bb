/*
 * Supplies the wording for recognition failures, the platform string, and the conversion of merged
 * lines into text lines.
 */
#include "quelvo/tasks/recognizer.h"

#include <sys/utsname.h>

namespace quelvo::tasks {

std::string_view failure_reason(RecognizeFailure f) {
  switch (f) {
    case RecognizeFailure::unopenable:
      return "the image could not be opened";
    case RecognizeFailure::too_large:
      return "the image is past the size ceiling";
    case RecognizeFailure::engine_failed:
      // Leaves the switch for the shared return, which also answers for a value outside the enum.
      break;
  }
  return "the engine failed";
}

std::string linux_platform_text() {
  struct utsname u {};
  if (uname(&u) != 0 || u.release[0] == '\0') return "linux";
  return std::string("linux ") + u.release;
}

std::vector<TextLine> text_lines_from(const std::vector<MergedLine>& merged) {
  std::vector<TextLine> out;
  out.reserve(merged.size());
  // Merged lines bring no confidence here, so it stays unset.
  for (const MergedLine& m : merged) out.push_back({m.text, {m.x, m.y, m.width, m.height}, std::nullopt});
  return out;
}

}  // namespace quelvo::tasks
