#include "commands/work_profile.h"

namespace quelvo::app::commands {

Result<records::WorkProfileState, std::string> workprofile_get_state() {
  auto ok = records::parse_workprofile_state_reply(kWorkProfileStateReply);
  if (!ok) return fail(std::move(ok).error());
  return records::work_profile_state(*ok);
}

Result<void, std::string> workprofile_request_provisioning() {
  auto ok = records::parse_workprofile_provisioning_reply(kWorkProfileProvisioningReply);
  if (!ok) return fail(std::move(ok).error());
  return {};
}

}  // namespace quelvo::app::commands
