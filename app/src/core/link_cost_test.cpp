/*
 * Checks how stored values become a link-cost preference, first against a real settings file and
 * then against a reader that fails each time. The two tests share the process-wide warning flag
 * behind link_metered_override_from, so the second one needs that flag still unset when it starts.
 */
#include "core/link_cost.h"

#include <gtest/gtest.h>
#include <quelvo/base/log.h>
#include <quelvo/shell/store.h>
#include <stdlib.h>

#include <filesystem>

namespace quelvo::app::core {
namespace {

TEST(LinkMeteredOverride, FromTheSettingsStore) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "link-cost-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
  // writable buffer.
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  shell::SettingsStore store(dir / "store.json");
  LinkMeteredReader read = [&store]() -> Result<std::optional<json::Value>, std::string> {
    return store.get(kLinkMeteredKey);
  };
  // The table covers the absent key, both exact words, a word in the wrong case, the unrecognised
  // "auto", and JSON that is not a string, including an array holding a valid word.
  struct Case {
    const char* value;  // JSON text; nullptr: no key
    LinkMeteredOverride expected;
  } cases[] = {
      {nullptr, LinkMeteredOverride::automatic},        {R"("metered")", LinkMeteredOverride::metered},
      {R"("unmetered")", LinkMeteredOverride::unmetered}, {R"("Metered")", LinkMeteredOverride::automatic},
      {R"("auto")", LinkMeteredOverride::automatic},      {"true", LinkMeteredOverride::automatic},
      {R"(["metered"])", LinkMeteredOverride::automatic}, {"null", LinkMeteredOverride::automatic},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ASSERT_TRUE(store.remove(kLinkMeteredKey));
    } else {
      ASSERT_TRUE(store.set(std::string(kLinkMeteredKey), *json::parse(c.value)));
    }
    // Read back from the file, as a fresh start would.
    shell::SettingsStore reopened(dir / "store.json");
    EXPECT_EQ(link_metered_override_from([&] { return Result<std::optional<json::Value>, std::string>(
                                                    reopened.get(kLinkMeteredKey)); }),
              c.expected)
        << (c.value ? c.value : "(absent)");
    // The store that made the change must agree with the reopened one.
    EXPECT_EQ(link_metered_override_from(read), c.expected);
  }
  std::filesystem::remove_all(dir);
}

TEST(LinkMeteredOverride, UnreadableStoreWarnsOnTheFirstFailureOnly) {
  log::Capture capture;
  LinkMeteredReader broken = []() -> Result<std::optional<json::Value>, std::string> {
    return fail(std::string("Permission denied"));
  };
  EXPECT_EQ(link_metered_override_from(broken), LinkMeteredOverride::automatic);
  EXPECT_EQ(link_metered_override_from(broken), LinkMeteredOverride::automatic);
  EXPECT_EQ(link_metered_override_from(broken), LinkMeteredOverride::automatic);
  // Filtering by target keeps other log lines out of the count; three failed reads must leave one
  // message.
  std::vector<std::string> lines = capture.messages(kLinkCostTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "store: store.json unreadable (Permission denied); link cost stays automatic");
}

}  // namespace
}  // namespace quelvo::app::core
