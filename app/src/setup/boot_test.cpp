/*
 * Checks two text outputs of the boot: the banner's exact shape, and that logged deep links carry
 * no more than scheme and host.
 */
#include "setup/boot.h"

#include <gtest/gtest.h>
#include <quelvo/base/log.h>

namespace quelvo::app {
namespace {

TEST(Boot, TheBannerNamesTheReleaseAndTheRevision) {
  std::string b = banner();
  EXPECT_TRUE(b.starts_with("quelvo-desktop 2.1.8 (commit ")) << b;
  // The text around the revision is fixed, so the total length pins the revision to exactly 40
  // characters.
  EXPECT_EQ(b.size(), std::string("quelvo-desktop 2.1.8 (commit )").size() + 40);
}

TEST(Boot, DeepLinksAreLoggedBySchemeAndHostOnly) {
  log::Capture logs;
  log_deep_link_urls(*json::parse(R"(["quelvo://pair/x?code=secret#frag","quelvo:nohost","https://u:p@h.example:8443/p"])"));
  EXPECT_EQ(logs.messages(kSetupTarget),
            (std::vector<std::string>{"deep link arrived: quelvo://pair (query redacted)",
                                      "deep link arrived: quelvo:// (query redacted)",
                                      "deep link arrived: https://h.example (query redacted)"}));
  EXPECT_FALSE(logs.contains("secret"));
  logs.clear();
  log_deep_link_urls(*json::parse(R"({"url":"quelvo://x"})"));
  // One element that is not a string silences the whole array, including the valid link before it.
  log_deep_link_urls(*json::parse(R"(["quelvo://x", 5])"));
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace quelvo::app
