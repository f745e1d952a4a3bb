/*
 * Turns a model id into the path of a single .gguf file under a root laid out as
 * root/id/revision/file. The id is checked before it is joined to the root, then the revision
 * folder with the latest write time is picked, and only that folder is searched. A stage that
 * finds nothing, or more than one .gguf, ends in a model error; an older revision is not tried
 * instead.
 */
#include "quelvo/llm_sidecar/resolve.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "os_error.h"

namespace quelvo::llm_sidecar {

namespace fs = std::filesystem;

// Refusing slashes and a leading dot keeps the id one path component, so "../x" cannot step out of
// the root.
bool is_model_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string quote_model_id(std::string_view id) {
  std::string out = "\"";
  for (char ch : id) {
    // Plain char may be signed: byte 0xC3 would then be negative and pass the < 0x20 test, so
    // UTF-8 text would be escaped instead of copied.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

bool has_gguf_extension(const fs::path& p) {
  // A file named just ".gguf" has an empty extension here, so it does not count.
  const std::string ext = p.extension().string();
  if (ext.size() != 5) return false;
  std::string lower;
  for (char c : ext) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == ".gguf";
}

}  // namespace

EngineResult<fs::path> sidecar_resolve_model(const fs::path& root, std::string_view id) {
  if (!is_model_id(id)) {
    return fail(EngineError::model(quote_model_id(id) +
                                   " is not a model id — ids are plain path components (`extractor`, `agent`, …), "
                                   "never paths"));
  }
  const fs::path model_dir = root / std::string(id);
  std::error_code ec;
  fs::directory_iterator it(model_dir, ec);
  if (ec) return fail(EngineError::model(model_dir.string() + ": " + os_error_text(ec.value())));
  std::optional<fs::path> chosen;
  fs::file_time_type chosen_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Loose files and entries whose type cannot be read are passed over.
    if (!it->is_directory(e2) || e2) continue;
    auto t = fs::last_write_time(it->path(), e2);
    // An unreadable time counts as 1970, so such a revision still wins when it is the only one.
    if (e2) t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    if (!chosen || t >= chosen_time) {  // on equal times the one listed later wins
      chosen = it->path();
      chosen_time = t;
    }
  }
  if (!chosen) {
    return fail(EngineError::model("no revision installed under " + model_dir.string() +
                                   " — has the model set been materialised?"));
  }
  fs::directory_iterator rev(*chosen, ec);
  if (ec) return fail(EngineError::model(chosen->string() + ": " + os_error_text(ec.value())));
  std::vector<fs::path> candidates;
  for (; rev != fs::directory_iterator(); rev.increment(ec)) {
    if (ec) break;
    if (has_gguf_extension(rev->path().filename())) candidates.push_back(rev->path());
  }
  if (candidates.empty()) return fail(EngineError::model("no .gguf in " + chosen->string()));
  if (candidates.size() > 1) {
    return fail(EngineError::model(std::to_string(candidates.size()) + " .gguf files in " + chosen->string() +
                                   " — ambiguous"));
  }
  return candidates.front();
}

}  // namespace quelvo::llm_sidecar
