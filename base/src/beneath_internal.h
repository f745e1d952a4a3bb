#pragma once
// For the tests only: take the step-by-step walk, as on a kernel without
// openat2, even where openat2 exists.

namespace quelvo::fs::detail {

void walk_only(bool on);

}  // namespace quelvo::fs::detail
