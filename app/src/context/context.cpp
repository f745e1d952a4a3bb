/*
 * Assembles the application context from the configuration and the caller's inputs, on a thread
 * with its own stack size, and ends the process if that fails. The calling thread lends a job
 * record to the worker, waits for it, and only then reads the result. Inside, each parse failure
 * travels back as a text, which the caller prints before exiting.
 */
#include "context/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace quelvo::app {

// The application's mark on its background colour, fully opaque.
std::vector<std::uint8_t> default_icon() {
  std::vector<std::uint8_t> px(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      int dx = x - 16, dy = y - 16;
      int r2 = dx * dx + dy * dy;
      // The ring covers distances 9 to 13 from (16, 16), compared as squares (81 and 169) to stay
      // in integers.
      bool ring = r2 >= 81 && r2 <= 169;
      // The squared difference is at most 2 only when x and y differ by 0 or 1, which makes a
      // diagonal stroke three pixels wide.
      bool tail = x >= 19 && x <= 26 && y >= 19 && y <= 26 && (x - y) * (x - y) <= 2;
      bool mark = ring || tail;
      p[0] = mark ? 0x3D : 0x01;
      p[1] = mark ? 0xE0 : 0x0E;
      p[2] = mark ? 0xC8 : 0x10;
      p[3] = 0xFF;
    }
  }
  return px;
}

namespace {

// Lives on the caller's stack, which is sound because the caller joins the thread before
// returning. The result starts as a failure, so it never reads as a built context by default.
struct ThreadJob {
  const ContextInputs* inputs;
  Result<Context, std::string> result = fail(std::string("not built"));
};

}  // namespace

Result<Context, std::string> generated_context(const ContextInputs& inputs) {
  Context c;
  c.window = config::main_window();
  c.csp = config::csp_directives();
  c.dev_server = QUELVO_TRY(config::parse_dev_server(inputs.dev_server));
  c.updater = config::updater();
  auto version = config::parse_version(inputs.version);
  if (!version) return fail(version.error());
  c.package = PackageIdentity{std::string(config::kProductName), *version, std::string(config::kPackageName)};
  if (inputs.window_pattern.empty()) return fail(std::string("empty window pattern in the access rules"));
  c.assets = inputs.assets;
  c.icon_rgba = default_icon();
  return c;
}

Context build_context_or_exit(const ContextInputs& inputs) {
  ThreadJob job{&inputs};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<ThreadJob*>(arg);
        pthread_setname_np(pthread_self(), "gen-context");
        try {
          j->result = generated_context(*j->inputs);
        } catch (const std::exception& e) {
          // An exception leaving a thread's start function would terminate the process without the
          // message below.
          j->result = fail(std::string(e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n", job.result.error().c_str());
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors and need not flush streams, hence the
    // explicit flush before it.
    std::_Exit(kContextFailedExit);
  }
  return std::move(*job.result);
}

}  // namespace quelvo::app
