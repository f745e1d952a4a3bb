// The first start's line on the road without user namespaces: what the
// filter holds where Landlock checks nothing, and what a path still tells.
#include "fence_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quelvo::sandbox_host::detail {
namespace {

using ::testing::HasSubstr;

TEST(FenceRoad, TheFirstStartsLineNamesWhatOnlyTheFilterHoldsAndWhatAPathStillTells) {
  const char* held[] = {
      "files' owners, times and attributes through a descriptor",
      "modes that let another user write or set a set-id or sticky bit",
      "leases and change notices on files",
      "device requests other than the few the bundle host makes",
      "watching folders",
      "netlink sockets",
      "binding socket names",
  };
  for (int version : {1, 2, 3, 5, 6, 7, 11}) {
    SCOPED_TRACE(version);
    const std::string line = landlock_road_summary(version);
    const auto filter = line.find("; the system-call filter keeps them from ");
    ASSERT_NE(filter, std::string::npos) << line;
    // Said of Landlock's folders, not claimed of the filter.
    EXPECT_THAT(line.substr(0, filter),
                HasSubstr("(of a path of the person's outside them they can still learn whether it exists, its size, "
                          "mode, owner and times, never its contents or its folder's list)"));
    for (const char* what : held) EXPECT_THAT(line.substr(filter), HasSubstr(what));
  }
}

}  // namespace
}  // namespace quelvo::sandbox_host::detail
