#pragma once
// The one error record of the tasks feature: the client, the drafts store,
// the submission and the command layer all answer it.

#include <cstdint>
#include <string>

#include "quelvo/base/result.h"
#include "quelvo/records/tasks.h"

namespace quelvo::tasks {

// code, message, status, file_position, links_rejected.
using TasksError = records::TaskCommandError;

template <class T = void>
using TasksResult = Result<T, TasksError>;

// An error with a code and a message only.
TasksError tasks_error(std::string code, std::string message);

// For log lines: "CODE (HTTP 401) [file 2]: message", each part only when present.
std::string error_text(const TasksError& e);

}  // namespace quelvo::tasks
