// quelvo-bench-bare-embedder <script text>
//
// The least a libnode 18 embedder does to run one script: the same process
// initialisation, platform and environment as the bundle host, and nothing
// else (no boot source, no bindings, no probes, no verification).
#include <node.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args{"bare"};
  auto init = node::InitializeOncePerProcess(
      args, {node::ProcessInitializationFlags::kNoInitializeV8, node::ProcessInitializationFlags::kNoInitializeNodeV8Platform});
  if (!init || init->early_return()) return 1;
  auto platform = node::MultiIsolatePlatform::Create(4);
  v8::V8::InitializePlatform(platform.get());
  v8::V8::Initialize();
  int code = 0;
  {
    std::vector<std::string> errors;
    auto setup = node::CommonEnvironmentSetup::Create(platform.get(), &errors, std::vector<std::string>{"node"},
                                                      std::vector<std::string>{},
                                                      static_cast<node::EnvironmentFlags::Flags>(node::EnvironmentFlags::kNoCreateInspector));
    if (!setup) return 1;
    v8::Isolate* isolate = setup->isolate();
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handle_scope(isolate);
    v8::Context::Scope context_scope(setup->context());
    if (node::LoadEnvironment(setup->env(), argv[1]).IsEmpty()) return 1;
    code = node::SpinEventLoop(setup->env()).FromMaybe(1);
  }
  std::fflush(nullptr);
  ::_exit(code);
}
