/*
 * Pins the desktop answers for attestation and the work profile down to the exact error and JSON
 * text.
 */
#include "commands/attestation.h"

#include <gtest/gtest.h>

#include "commands/work_profile.h"

namespace quelvo::app::commands {
namespace {

TEST(DesktopBridge, AttestationAndProvisioningAreUnavailable) {
  EXPECT_EQ(attestation_generate("Y2hhbGxlbmdl").error(), "attestation: unavailable on desktop");
  // An empty challenge gets the same error as a filled one: the input is not checked first.
  EXPECT_EQ(attestation_generate("").error(), "attestation: unavailable on desktop");
  EXPECT_EQ(attestation_sign("cGF5bG9hZA==").error(), "attestation: unavailable on desktop");
  EXPECT_EQ(workprofile_request_provisioning().error(), "work-profile: unavailable on desktop");
}

TEST(DesktopBridge, WorkProfileIsNotSupportedWithEveryFlagFalse) {
  auto state = workprofile_get_state();
  ASSERT_TRUE(state) << state.error();
  // A default-made state has each flag false; the written form below also fixes the key names and
  // their order.
  EXPECT_EQ(*state, records::WorkProfileState{});
  EXPECT_EQ(records::write_work_profile_state(*state),
            R"({"supported":false,"active":false,"paused":false,"provisionable":false,"oemBlocked":false})");
}

}  // namespace
}  // namespace quelvo::app::commands
