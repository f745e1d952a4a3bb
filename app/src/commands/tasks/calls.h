#pragma once
// The jobs-server requests the task commands run under the single retry, each
// with its local effects: a fetch prunes drafts of assignments no longer
// active and refreshes their recognition requests, an accept registers its
// request, a release clears its draft, a submission signs with the device key.

#include <quelvo/base/json.h>
#include <quelvo/tasks/submission.h>

#include <string>
#include <vector>

#include "commands/tasks/access.h"

namespace quelvo::app::commands {

TasksResult<json::Value> tasks_fetch_call(const JobsCallContext& cx, const std::string& bearer, bool manual);
TasksResult<json::Value> tasks_accept_call(const JobsCallContext& cx, const std::string& bearer,
                                           const std::string& assignment_id);
TasksResult<> tasks_release_call(const JobsCallContext& cx, const std::string& bearer,
                                 const std::string& assignment_id);
TasksResult<json::Value> tasks_set_platforms_call(const JobsCallContext& cx, const std::string& bearer,
                                                  const std::vector<std::string>& platforms);
TasksResult<tasks::SubmitOutcome> tasks_submit_call(const JobsCallContext& cx, const std::string& bearer,
                                                    const tasks::SubmitRequest& request);

// One information line when the fetch's outcome differs from the last one
// ("first answer" after start, then "changed"); nothing else changes.
void platform_choice_log(TasksEnv& env, const TasksResult<json::Value>& outcome);

}  // namespace quelvo::app::commands
