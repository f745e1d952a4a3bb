// A binding call whose host callback throws, whatever it throws, is answered
// with the binding's fallback: the script's callback runs and its promise
// settles. The runtime runs once per process, so one test drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "quelvo/node_host/runtime.h"

namespace {

using namespace quelvo::node_host;

std::atomic<int> g_calls{0};

// One call throws a standard exception, the other something else.
char* throwing_llm(const char*) {
  if (g_calls.fetch_add(1) == 0) throw std::runtime_error("the relay broke");
  throw 42;
}
void release(char*) {}

TEST(BindingCall, ACallbackThatThrowsAnythingIsAnsweredWithTheFallback) {
  // Exits 7 once both calls are answered with the fallback, 8 at another answer.
  const char* boot = R"(
    const llm = process._linkedBinding('quelvo_native_llm_engine');
    let answered = 0;
    const check = (answer) => {
      if (!answer.includes('bridge returned nothing')) process.exit(8);
      if (++answered === 2) process.exit(7);
    };
    llm.call('{"op":{"kind":"status"}}', check);
    llm.call('{"op":{"kind":"status"}}', check);
  )";
  char error[512] = {};
  const std::int32_t code = nodehost_run(boot, "/nonexistent/index.js", error, sizeof error, nullptr, nullptr,
                                         throwing_llm, release, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(code, 7) << error;
  EXPECT_EQ(g_calls.load(), 2);
}

}  // namespace
