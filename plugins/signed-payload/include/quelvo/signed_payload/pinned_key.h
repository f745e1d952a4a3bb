#pragma once
// The pinned key against which every envelope verifies: the public half of
// the network backend's signing key, fixed when the program is built
// (QUELVO_BUNDLE_VERIFICATION_KEY) and not changeable at run time.

#include <array>
#include <cstdint>

namespace quelvo::signed_payload {

using BundleVerificationKey = std::array<std::uint8_t, 32>;

const BundleVerificationKey& built_in_bundle_verification_key();

}  // namespace quelvo::signed_payload
