// quelvo-llm-sidecar: reads a launch token, starts the engine and answers
// token-guarded requests on a loopback port until standard input ends.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lines.h"
#include "quelvo/base/threads.h"
#include "quelvo/llm_sidecar/gentle.h"
#include "quelvo/llm_sidecar/server.h"
#ifdef QUELVO_WITH_LLAMA
#include "llama_engine.h"
#endif

// Drivers of machines with switchable graphics read these to pick the discrete GPU.
extern "C" {
__attribute__((visibility("default"), used)) std::uint32_t NvOptimusEnablement = 1;
__attribute__((visibility("default"), used)) std::uint32_t AmdPowerXpressRequestHighPerformance = 1;
}

namespace {

using namespace quelvo::llm_sidecar;

[[noreturn]] void exit_now(int code) { std::_Exit(code); }

std::shared_ptr<Engine> make_engine(const Options& o) {
  EngineConfig config{o.models_dir, o.n_ctx, o.n_ubatch, o.gpu_layers};
#ifdef QUELVO_WITH_LLAMA
  auto engine = new_llama_engine(config);
  if (engine) return *engine;
  diag("SIDECAR_WARN llama.cpp unavailable: " + engine.error().text());
#else
  diag("SIDECAR_WARN llama.cpp unavailable: " + EngineError::not_implemented().text());
#endif
  return std::make_shared<NullEngine>();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that went away must never end the process
  // Request lines of up to 4 MiB come and go with their connections: blocks
  // that large are mapped for each and returned when freed, rather than kept
  // in the heap once a first one was freed (the allocator's default).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  apply_priority_plan(Plan{});
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Options options = read_options(args);
  announce("SIDECAR_START pid=" + std::to_string(::getpid()));

  auto token = check_launch_token(read_token_line(STDIN_FILENO));
  if (!token) {
    announce("SIDECAR_NO_TOKEN " + token.error());
    exit_now(2);
  }

  std::shared_ptr<Engine> engine = make_engine(options);
  announce(backend_line(engine->status(), options));

  const std::uint32_t port_as_read = read_port(args);
  const auto port = static_cast<std::uint16_t>(port_as_read > 65535 ? 0 : port_as_read);
  auto listener = bind_loopback(port);
  if (!listener && port_as_read != 0) {
    diag("SIDECAR_WARN port " + std::to_string(port_as_read) + " unavailable (" + listener.error() +
         "); taking an ephemeral one");
    listener = bind_loopback(0);
  }
  if (!listener) {
    announce("SIDECAR_BIND_FAILED " + listener.error());
    exit_now(3);
  }
  auto address = local_address(*listener);
  if (!address) {
    announce("SIDECAR_BIND_FAILED " + address.error());
    exit_now(3);
  }
  announce("SIDECAR_LISTENING " + *address);

  if (!quelvo::threads::start_detached("parent-watch", [] {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
          if (n > 0) continue;
          if (n < 0 && errno == EINTR) continue;
          break;  // the end, or a read error
        }
        // The sidecar ends with its parent, whatever the telling does.
        try {
          announce("SIDECAR_PARENT_GONE");
        } catch (...) {
        }
        exit_now(0);
      }))
    exit_now(4);

  auto state = std::make_shared<ServerState>();
  state->token = std::move(*token);
  state->engine = std::move(engine);
  state->line_time = options.line_timeout;
  accept_loop(state, *listener);
  exit_now(5);
}
