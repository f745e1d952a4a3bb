#include "utf8.h"

#include "quelvo/base/utf8.h"

namespace quelvo::llm_sidecar {

std::string Utf8Assembler::push(std::string_view piece) {
  pending_.append(piece);
  std::string out;
  std::string_view rest = pending_;
  for (;;) {
    const utf8::ValidPrefix whole = utf8::valid_prefix(rest);
    out.append(rest.substr(0, whole.length));
    rest.remove_prefix(whole.length);
    // Nothing left, or a character the next piece may finish: wait for it.
    if (rest.empty() || whole.can_complete) break;
    // A byte that can never start or continue a character goes out as
    // U+FFFD at once, so the text after it is not held up.
    out.append("\xEF\xBF\xBD");
    rest.remove_prefix(1);
  }
  pending_.erase(0, pending_.size() - rest.size());
  return out;
}

std::string sanitize_utf8(std::string_view s) {
  Utf8Assembler a;
  std::string out = a.push(s);
  if (a.has_pending()) out.append("\xEF\xBF\xBD");
  return out;
}

}  // namespace quelvo::llm_sidecar
