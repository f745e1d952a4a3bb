/*
 * Runs the optional native dependencies for real, so that a library which links but cannot start
 * is noticed. Each test is compiled only when its QUELVO_WITH_ macro is defined. The Node test
 * brings V8 up and down by hand around one environment; the llama test loads back-ends from a
 * folder and looks for a CPU device.
 */
#include <gtest/gtest.h>

#include <string>

#ifdef QUELVO_WITH_LIBNODE
#include <node.h>
#include <uv.h>
#endif
#ifdef QUELVO_WITH_LLAMA
#include <ggml-backend.h>
#include <llama.h>
#endif

namespace {

#ifdef QUELVO_WITH_LIBNODE
// The embedder sequence the bundle host will use: one process-wide platform,
// one environment, a script that reaches a built-in module and a linked value.
TEST(Dependencies, EmbeddedNodeRunsAScript) {
  ASSERT_EQ(NODE_MAJOR_VERSION, 18);
  std::vector<std::string> args{"quelvo-deps-test"};
  // Both flags leave V8 and its platform to the calls below, since the environment setup needs the
  // platform passed in.
  auto init = node::InitializeOncePerProcess(
      args, {node::ProcessInitializationFlags::kNoInitializeV8, node::ProcessInitializationFlags::kNoInitializeNodeV8Platform});
  ASSERT_TRUE(init->errors().empty());
  auto platform = node::MultiIsolatePlatform::Create(2);
  v8::V8::InitializePlatform(platform.get());
  v8::V8::Initialize();
  std::string result;
  {
    std::vector<std::string> errors;
    auto setup = node::CommonEnvironmentSetup::Create(platform.get(), &errors, init->args(), init->exec_args());
    ASSERT_TRUE(setup) << (errors.empty() ? "" : errors[0]);
    v8::Isolate* isolate = setup->isolate();
    {
      // Entering the context creates handles, so the lock, isolate and handle scopes come first;
      // the block closes them all before setup is destroyed.
      v8::Locker locker(isolate);
      v8::Isolate::Scope isolate_scope(isolate);
      v8::HandleScope handle_scope(isolate);
      v8::Context::Scope context_scope(setup->context());
      auto loaded = node::LoadEnvironment(
          setup->env(),
          "const assert = require('assert');"
          "assert.strictEqual(typeof require('url').URL, 'function');"
          "globalThis.answer = [1, 2, 3].map((x) => x * 2).join(',');");
      ASSERT_FALSE(loaded.IsEmpty());
      // An empty result becomes 1, so a loop that ends without an exit code fails like a non-zero
      // exit.
      EXPECT_EQ(node::SpinEventLoop(setup->env()).FromMaybe(1), 0);
      auto value = setup->context()->Global()->Get(setup->context(), v8::String::NewFromUtf8Literal(isolate, "answer"));
      v8::String::Utf8Value text(isolate, value.ToLocalChecked());
      // Copied out because the UTF-8 buffer dies with this block.
      result = *text;
    }
  }  // the environment goes before the platform, or the process crashes at exit
  v8::V8::Dispose();
  v8::V8::DisposePlatform();
  node::TearDownOncePerProcess();
  EXPECT_EQ(result, "2,4,6");
}
#endif

#ifdef QUELVO_WITH_LLAMA
TEST(Dependencies, LlamaLoadsTheCpuBackendFromItsFolder) {
  // Devices can be counted only once their back-ends are registered, so loading comes first.
  ggml_backend_load_all_from_path(QUELVO_GGML_BACKEND_DIR);
  llama_backend_init();
  bool cpu = false;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) cpu = true;
  }
  EXPECT_TRUE(cpu) << "no CPU back-end found in " << QUELVO_GGML_BACKEND_DIR;
  EXPECT_NE(std::string(llama_print_system_info()).find("CPU"), std::string::npos);
  llama_backend_free();
}
#endif

}  // namespace
