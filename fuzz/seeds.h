#pragma once
// The test key and the envelopes signed with it that the envelope target's
// corpus holds; seeds.cpp writes them out (quelvo_fuzz_seeds <dir>).
#include <chrono>
#include <vector>

#include "quelvo/base/clock.h"
#include "quelvo/testing/envelope_signer.h"

namespace quelvo::fuzz {

// 2025-03-01T10:00:00Z: inside every seed envelope's window.
inline const Clock::WallTime kSeedClock{std::chrono::seconds(1'740'823'200)};

testing::EnvelopeSigner seed_signer();
std::vector<testing::EnvelopeFields> seed_envelope_fields();

}  // namespace quelvo::fuzz
