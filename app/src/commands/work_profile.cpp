/*
 * Answers the two work profile commands from constant replies. Each reply still goes through its
 * records parser, and a parse failure travels back as the command's error text. The bind function
 * only turns the results of the two plain functions into shell answers.
 */
#include "commands/work_profile.h"

#include "commands/dispatcher.h"

namespace quelvo::app::commands {

Result<records::WorkProfileState, std::string> workprofile_get_state() {
  auto ok = records::parse_workprofile_state_reply(kWorkProfileStateReply);
  if (!ok) return fail(std::move(ok).error());
  return records::work_profile_state(*ok);
}

Result<void, std::string> workprofile_request_provisioning() {
  // The parsed value is not used; only whether parsing succeeded matters, and success is answered
  // with null.
  auto ok = records::parse_workprofile_provisioning_reply(kWorkProfileProvisioningReply);
  if (!ok) return fail(std::move(ok).error());
  return {};
}

}  // namespace quelvo::app::commands

namespace quelvo::app::commands {

void bind_work_profile(Dispatcher& d) {
  (void)d.bind("workprofile_get_state", [](const CommandContext&, const Args&) -> shell::Answer {
    auto r = workprofile_get_state();
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_work_profile_state(*r));
  });
  (void)d.bind("workprofile_request_provisioning", [](const CommandContext&, const Args&) -> shell::Answer {
    auto r = workprofile_request_provisioning();
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
