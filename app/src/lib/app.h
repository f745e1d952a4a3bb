#pragma once
// The running application as its handlers see it: the shell, the runtime,
// the settings store and the built context.

#include <quelvo/shell/shell.h>
#include <quelvo/shell/store.h>

#include <memory>
#include <string>

namespace quelvo::app {

struct Context;
class Runtime;

class App {
 public:
  App(shell::Shell& shell, Runtime& runtime, std::shared_ptr<shell::SettingsStore> store, const Context& context)
      : shell_(shell), runtime_(runtime), store_(std::move(store)), context_(context) {}

  shell::Shell& shell() { return shell_; }
  Runtime& runtime() { return runtime_; }
  shell::SettingsStore& store() { return *store_; }
  const Context& context() const { return context_; }

  // Sends `event` to every listener of the page; deep-link events are also
  // recorded in the log (scheme and host only).
  Result<void, std::string> emit(const std::string& event, json::Value payload);

 private:
  shell::Shell& shell_;
  Runtime& runtime_;
  std::shared_ptr<shell::SettingsStore> store_;
  const Context& context_;
};

// The entry of quelvo-app-ui: builds the context, engages the instance guard,
// assembles and builds the application and runs its event loop. Never
// returns: the process ends with the event loop's exit code, as a second
// instance (0) or with a failed context (101).
[[noreturn]] void run(int argc, char** argv);

}  // namespace quelvo::app
