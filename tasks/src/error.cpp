/*
 * Builds a TasksError and flattens one into a single line, skipping unset parts: a full one reads
 * like "CODE (HTTP 404) [file 2]: message".
 */
#include "quelvo/tasks/error.h"

#include <fmt/format.h>

namespace quelvo::tasks {

TasksError tasks_error(std::string code, std::string message) {
  TasksError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

std::string error_text(const TasksError& e) {
  std::string out = e.code;
  if (e.status) out += fmt::format(" (HTTP {})", *e.status);
  if (e.file_position) out += fmt::format(" [file {}]", *e.file_position);
  if (e.message) out += fmt::format(": {}", *e.message);
  return out;
}

}  // namespace quelvo::tasks
