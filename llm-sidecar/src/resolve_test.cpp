/*
 * Tests model lookup against real folders built under a fresh temporary root for each test. One
 * test covers which ids are refused and how they are quoted, the other which revision wins and
 * which error each unusable layout gives.
 */
#include "quelvo/llm_sidecar/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quelvo::llm_sidecar {
namespace {

namespace fs = std::filesystem;

class ResolveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this test's own: runs from other build folders share the temp folder.
    std::string tmpl = (fs::path(::testing::TempDir()) / "resolve-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl itself, so root is set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path touch(const fs::path& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
    return root / rel;
  }
  // Call it after the last touch() in a folder, since creating a file there renews the folder's
  // write time.
  void age(const fs::path& rel, int seconds_ago) {
    fs::last_write_time(root / rel, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }
  fs::path root;
};

TEST_F(ResolveFixture, IdRules) {
  // The 65-character id is one over the limit; "é" fails because its bytes are not ASCII letters.
  for (const std::string& bad : std::vector<std::string>{"a/b", "a\\b", ".hidden", "", std::string(65, 'a'), "a b", "é"}) {
    auto r = sidecar_resolve_model(root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "EMODEL: " + quote_model_id(bad) +
                                    " is not a model id — ids are plain path components (`extractor`, `agent`, …), "
                                    "never paths");
  }
  EXPECT_EQ(quote_model_id("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  // 1 + 59 + 4 = 64 characters, exactly the limit, with each allowed kind of character present.
  const std::string longest = "A" + std::string(59, 'z') + "9._-";
  ASSERT_EQ(longest.size(), 64u);
  EXPECT_TRUE(is_model_id(longest));
}

TEST_F(ResolveFixture, NewestRevisionAndOneGguf) {
  // The older folder sorts last by name, so choosing by name would fail this test.
  touch("m/zzz-old/a.gguf");
  const auto want = touch("m/aaa-new/model.GGUF");
  age("m/zzz-old", 100);
  age("m/aaa-new", 10);
  EXPECT_EQ(*sidecar_resolve_model(root, "m"), want);

  touch("two/r/a.gguf");
  touch("two/r/b.gguf");
  EXPECT_EQ(sidecar_resolve_model(root, "two").error().message,
            "2 .gguf files in " + (root / "two/r").string() + " — ambiguous");
  touch("none/r/readme.txt");
  EXPECT_EQ(sidecar_resolve_model(root, "none").error().message, "no .gguf in " + (root / "none/r").string());
  // A .gguf directly under the model folder is not inside a revision, so it is not found.
  touch("flat/file.gguf");
  EXPECT_EQ(sidecar_resolve_model(root, "flat").error().message,
            "no revision installed under " + (root / "flat").string() + " — has the model set been materialised?");
  EXPECT_THAT(sidecar_resolve_model(root, "missing").error().message,
              ::testing::StartsWith((root / "missing").string() + ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace quelvo::llm_sidecar
