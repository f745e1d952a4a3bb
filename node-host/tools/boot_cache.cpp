// quelvo-boot-cache <surface.js> <bootstrap.js> <surface.cache> <bootstrap.cache>
//
// Build step: runs the boot source once in the runtime the host links, set
// up as the host sets it up, over a deny-all grant and an empty entry, and
// writes the compiled form of its two fixed scripts for the host to carry.
#include <node.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot_script.h"
#include "quelvo/bundle_spec/boot_source.h"

namespace {

namespace fs = std::filesystem;
using quelvo::node_host::BootCaches;
using quelvo::node_host::BootPiece;

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const fs::path& path, const std::string& bytes) {
  fs::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  return !ec;
}

// The outputs named on the command line, for a failure to leave empty.
std::vector<fs::path> g_outputs;

// A cache that cannot be made is no reason to fail the build: the host then
// compiles the scripts at every start. Said once, loudly, and empty caches.
int fail(const std::string& text) {
  std::fprintf(stderr, "quelvo-boot-cache: WARNING %s; the bundle host will compile its boot scripts at every start\n",
               text.c_str());
  for (const fs::path& out : g_outputs) write_file(out, "");
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: quelvo-boot-cache <surface.js> <bootstrap.js> <surface.cache> <bootstrap.cache>\n");
    return 2;
  }
  g_outputs = {argv[3], argv[4]};
  std::string surface, bootstrap;
  if (!read_file(argv[1], surface)) return fail(std::string("cannot read ") + argv[1]);
  if (!read_file(argv[2], bootstrap)) return fail(std::string("cannot read ") + argv[2]);
  const fs::path surface_out = argv[3], bootstrap_out = argv[4];

  // An empty entry beside the output, so the hand-off runs too.
  const fs::path entry = surface_out.parent_path() / "boot-cache-entry" / "index.js";
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec || !write_file(entry, "")) return fail("cannot write " + entry.string());

  quelvo::bundle_spec::BootData data{"boot-cache", quelvo::bundle_spec::runtime_caps_json({}), std::nullopt, {}, std::nullopt};
  const std::string source = quelvo::bundle_spec::build_boot_source(data, {surface, bootstrap});
  const std::vector<BootPiece> pieces = quelvo::node_host::split_boot_source(source, surface, {}, bootstrap, {});
  if (pieces.size() != 4) return fail("the boot source does not hold the two scripts where the host looks for them");

  // The host's own set-up: a cache is refused by a runtime whose flags differ.
  ::unsetenv("NODE_OPTIONS");
  std::vector<std::string> args{"quelvo-bundle-host", "--preserve-symlinks"};
  auto init = node::InitializeOncePerProcess(args, {node::ProcessInitializationFlags::kNoInitializeV8,
                                                    node::ProcessInitializationFlags::kNoInitializeNodeV8Platform});
  if (!init || init->early_return()) return fail("InitializeOncePerProcess failed");
  auto platform = node::MultiIsolatePlatform::Create(4);
  v8::V8::InitializePlatform(platform.get());
  v8::V8::Initialize();
  std::vector<std::string> errors;
  auto setup = node::CommonEnvironmentSetup::Create(
      platform.get(), &errors, std::vector<std::string>{"node", entry.string()}, std::vector<std::string>{},
      static_cast<node::EnvironmentFlags::Flags>(node::EnvironmentFlags::kNoCreateInspector));
  if (!setup || !errors.empty()) return fail("CommonEnvironmentSetup failed");

  v8::Isolate* isolate = setup->isolate();
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Context::Scope context_scope(setup->context());
  v8::TryCatch try_catch(isolate);
  BootCaches made;
  BootCaches checked;
  bool ran = !node::LoadEnvironment(setup->env(), [&](const node::StartExecutionCallbackInfo& info) -> v8::MaybeLocal<v8::Value> {
                v8::MaybeLocal<v8::Value> r = quelvo::node_host::run_boot_pieces(info, pieces, &made);
                if (r.IsEmpty() || made.caches.size() != 4) return r;
                // Each cache read back by this runtime, as the host will read it.
                v8::Local<v8::String> params[] = {v8::String::NewFromUtf8Literal(isolate, "process"),
                                                  v8::String::NewFromUtf8Literal(isolate, "require")};
                for (std::size_t i : {std::size_t{1}, std::size_t{3}}) {
                  const std::string& script = i == 1 ? surface : bootstrap;
                  v8::Local<v8::String> text =
                      v8::String::NewFromUtf8(isolate, script.data(), v8::NewStringType::kNormal, static_cast<int>(script.size()))
                          .ToLocalChecked();
                  auto* cached = new v8::ScriptCompiler::CachedData(
                      reinterpret_cast<const std::uint8_t*>(made.caches[i].data()), static_cast<int>(made.caches[i].size()));
                  v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8Literal(isolate, "quelvo:boot-cache-check"));
                  v8::ScriptCompiler::Source src(text, origin, cached);
                  if (v8::ScriptCompiler::CompileFunction(isolate->GetCurrentContext(), &src, 2, params, 0, nullptr,
                                                          v8::ScriptCompiler::kConsumeCodeCache)
                          .IsEmpty() ||
                      src.GetCachedData()->rejected) {
                    ++checked.rejected;
                  }
                }
                return r;
              }).IsEmpty();
  if (!ran) {
    std::string why = "the boot source threw";
    if (try_catch.HasCaught()) {
      v8::String::Utf8Value what(isolate, try_catch.Exception());
      if (*what != nullptr) why += std::string(": ") + *what;
    }
    return fail(why);
  }
  if (made.caches.size() != 4 || made.caches[1].empty() || made.caches[3].empty()) return fail("no code cache was made");
  if (checked.rejected != 0) return fail("this runtime refuses the code cache it made");
  if (!write_file(surface_out, made.caches[1]) || !write_file(bootstrap_out, made.caches[3])) {
    return fail("cannot write the code cache");
  }
  std::fflush(nullptr);
  ::_exit(0);
}
