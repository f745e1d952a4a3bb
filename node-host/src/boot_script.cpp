/*
 * Cuts the boot text at its two fixed scripts and runs the resulting pieces as functions in the
 * current V8 context. The split yields four pieces when every boundary is exactly as expected, and
 * otherwise one uncached piece, so a cache is offered only with the text it is passed in for. The
 * runner takes the pieces in order, stops at the first failure, and makes new caches only after
 * the last piece has returned.
 */
#include "boot_script.h"

#include <memory>

namespace quelvo::node_host {

namespace {

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The data pieces are whole statements that declare nothing: run apart
// from the scripts they behave as they do joined to them.
bool is_data_prelude(std::string_view s) {
  return starts_with(s, "globalThis.__QUELVO_BOOTSTRAP_DATA = {") && ends_with(s, "};\n");
}
bool is_installer(std::string_view s) { return starts_with(s, ";(function () {\n") && ends_with(s, "})();\n"); }

}  // namespace

// The pieces are views into the arguments, so the source, scripts and caches must outlive the
// returned vector.
std::vector<BootPiece> split_boot_source(std::string_view source, std::string_view surface,
                                         std::string_view surface_cache, std::string_view bootstrap,
                                         std::string_view bootstrap_cache) {
  std::vector<BootPiece> whole{{"quelvo:boot", source, {}}};
  // An empty script would match anywhere, so it counts as not found.
  if (surface.empty() || bootstrap.empty() || !ends_with(source, bootstrap)) return whole;
  const std::size_t at = source.find(surface);
  // The surface must end before the bootstrap starts, or the installer length below would wrap.
  // With a 100-byte source, a 20-byte surface and a 30-byte bootstrap, `at` may be at most 50; at
  // 40 the installer is 10 bytes.
  if (at == std::string_view::npos || at + surface.size() > source.size() - bootstrap.size()) return whole;
  std::string_view data = source.substr(0, at);
  std::string_view installer = source.substr(at + surface.size(), source.size() - bootstrap.size() - at - surface.size());
  if (!is_data_prelude(data) || !is_installer(installer)) return whole;
  return {{"quelvo:boot-data", data, {}},
          {"quelvo:capability-surface", surface, surface_cache},
          {"quelvo:boot-installer", installer, {}},
          {"quelvo:bootstrap", bootstrap, bootstrap_cache}};
}

v8::MaybeLocal<v8::Value> run_boot_pieces(const node::StartExecutionCallbackInfo& info,
                                          const std::vector<BootPiece>& pieces, BootCaches* made) {
  v8::Isolate* isolate = info.process_object->GetIsolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::String> params[] = {v8::String::NewFromUtf8Literal(isolate, "process"),
                                    v8::String::NewFromUtf8Literal(isolate, "require")};
  v8::Local<v8::Value> args[] = {info.process_object, info.native_require};
  v8::Local<v8::Value> last = v8::Undefined(isolate);
  std::vector<v8::Local<v8::Function>> ran;
  for (const BootPiece& piece : pieces) {
    // Lengths are passed explicitly because a string_view need not end in a NUL.
    v8::Local<v8::String> text, name;
    if (!v8::String::NewFromUtf8(isolate, piece.text.data(), v8::NewStringType::kNormal, static_cast<int>(piece.text.size()))
             .ToLocal(&text) ||
        !v8::String::NewFromUtf8(isolate, piece.name.data(), v8::NewStringType::kNormal, static_cast<int>(piece.name.size()))
             .ToLocal(&name)) {
      return {};
    }
    v8::ScriptOrigin origin(isolate, name);
    // The source owns the record; the bytes stay with the program.
    auto* cached = piece.cache.empty() ? nullptr
                                       : new v8::ScriptCompiler::CachedData(
                                             reinterpret_cast<const std::uint8_t*>(piece.cache.data()),
                                             static_cast<int>(piece.cache.size()));
    v8::ScriptCompiler::Source source(text, origin, cached);
    v8::Local<v8::Function> fn;
    // Each piece becomes the body of its own function, so a top-level `var` in one is invisible to
    // the next; pieces can share values only through globals.
    if (!v8::ScriptCompiler::CompileFunction(context, &source, 2, params, 0, nullptr,
                                             cached != nullptr ? v8::ScriptCompiler::kConsumeCodeCache
                                                               : v8::ScriptCompiler::kNoCompileOptions)
             .ToLocal(&fn)) {
      return {};
    }
    // A refused cache (another runtime's build) only costs the compile.
    if (cached != nullptr && source.GetCachedData()->rejected && made != nullptr) ++made->rejected;
    ran.push_back(fn);
    // A throw returns before any cache is made, leaving `made->caches` as it was, though
    // `rejected` may already have been counted.
    if (!fn->Call(context, v8::Undefined(isolate), 2, args).ToLocal(&last)) return {};
  }
  // After the whole boot, so the functions it ran are compiled in too.
  if (made != nullptr) {
    for (v8::Local<v8::Function> fn : ran) {
      std::unique_ptr<v8::ScriptCompiler::CachedData> data(v8::ScriptCompiler::CreateCodeCacheForFunction(fn));
      // A function that yields no cache still adds an empty string, so index n in `caches` always
      // belongs to piece n.
      made->caches.emplace_back(data ? std::string(reinterpret_cast<const char*>(data->data), static_cast<std::size_t>(data->length))
                                     : std::string());
    }
  }
  // The value must be escaped, as the scope's other handles die on return.
  return scope.Escape(last);
}

}  // namespace quelvo::node_host
