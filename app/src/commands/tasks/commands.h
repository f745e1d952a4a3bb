#pragma once
// The task commands of the page, bound into the dispatcher: each reads its
// arguments (the dispatcher's own argument errors stay texts), makes its own
// checks in order, runs its body (the dispatcher runs every command with a
// body wholly on the blocking pool) and answers JSON, null, bytes or the
// TasksError object.

#include <quelvo/shell/bridge.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/tasks/access.h"

namespace quelvo::app {
class Dispatcher;
struct CommandContext;
}  // namespace quelvo::app

namespace quelvo::app::commands {

// The env a handler works with: the given one (tests), else the application's.
using EnvResolver = std::function<TasksEnv*(const CommandContext&)>;
EnvResolver env_resolver(std::shared_ptr<TasksEnv> env);

// Runs a body; one that throws answers INTERNAL "worker thread: " and its text.
template <class F>
auto run_body(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(tasks::tasks_error("INTERNAL", std::string("worker thread: ") + e.what()));
  } catch (...) {
    return fail(tasks::tasks_error("INTERNAL", "worker thread: the task ended without a result"));
  }
}

// The error answer of a task command.
shell::Answer answer_task_error(TasksError e);

// The page's presence words: trimmed, then exactly "screen" or "app"; anything else is background.
tasks::Presence presence_parse(const std::optional<std::string>& text);

// Every task command but the share intake and the native push ones. Without
// `env` each handler uses the application's TasksEnv.
void bind_tasks(Dispatcher& d, std::shared_ptr<TasksEnv> env = nullptr);

}  // namespace quelvo::app::commands
