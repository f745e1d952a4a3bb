/*
 * Runs the stored text functions against a real draft directory holding two small images. Each
 * test gets its own random directory, removed afterwards, so tests cannot see each other's files.
 * Some cases write the files by hand, bypassing the functions, to imitate damaged or unusual
 * contents.
 */
#include "quelvo/tasks/stored_texts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quelvo/base/crypto.h"

namespace quelvo::tasks {
namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kId = "0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b";

struct StoredTextsTest : ::testing::Test {
  void SetUp() override {
    root = fsys::temp_directory_path() / ("quelvo-texts-" + *crypto::random_uuid_v4());
    drafts = std::make_unique<Drafts>(root);
    // The two images share the PNG signature and differ in the last byte, which gives them
    // distinct digests; digests[0] belongs to "a" and digests[1] to "b".
    for (std::string tail : {"a", "b"})
      digests.push_back(draft_file_add(*drafts, kId, std::string("\x89PNG\r\n\x1a\n", 8) + tail, std::nullopt)->sha256);
  }
  void TearDown() override { fsys::remove_all(root); }
  fsys::path file(const std::string& name) const { return root / std::string(kId) / name; }
  fsys::path root;
  std::unique_ptr<Drafts> drafts;
  std::vector<std::string> digests;
};

std::string slurp(const fsys::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(StoredTextsTest, StoreReplaceCollect) {
  RecognizedText t = recognized_text_new("e", {{"one", {0, 0, 1, 1}, std::nullopt}}, 1, {"en"}, 1, 1, "o");
  EXPECT_FALSE(*draft_text_read(*drafts, kId, digests[0]));
  ASSERT_TRUE(*draft_text_store(*drafts, kId, digests[1], t));
  // Only the text field changes, so reading "two" back proves that the second store replaced the
  // first.
  t.text = "two";
  ASSERT_TRUE(*draft_text_store(*drafts, kId, digests[1], t));
  EXPECT_EQ((*draft_text_read(*drafts, kId, digests[1]))->text, "two");
  // The damaged file belongs to a listed image, yet collecting skips it and still returns the good
  // text of the other.
  std::ofstream(file(digests[0] + ".text.json")) << "{broken";
  auto all = *draft_texts_collect(*drafts, kId);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].sha256, digests[1]);
  EXPECT_TRUE(draft_texts_collect(*drafts, "11111111-2222-3333-4444-555555555555")->empty());
}

TEST_F(StoredTextsTest, StoreForARemovedImageWritesNothing) {
  // Once the image has left the index, storing reports false and noting an attempt reports 0, and
  // neither leaves a file behind.
  ASSERT_TRUE(draft_file_remove(*drafts, kId, digests[0]));
  EXPECT_FALSE(*draft_text_store(*drafts, kId, digests[0], recognized_text_new("e", {}, 0, {}, 0, 0, "o")));
  EXPECT_FALSE(fsys::exists(file(digests[0] + ".text.json")));
  EXPECT_EQ(*draft_text_attempt_note(*drafts, kId, digests[0]), 0u);
  EXPECT_FALSE(fsys::exists(file(digests[0] + ".tries")));
}

TEST_F(StoredTextsTest, AttemptCounts) {
  struct Case {
    std::optional<std::string> before;
    std::uint32_t after;
  };
  // Garbage, a sign of minus and a value past 32 bits all restart at 1, while the largest 32-bit
  // value stays where it is. No value before means the file does not exist.
  const Case cases[] = {{std::nullopt, 1}, {"2", 3}, {"+2", 3}, {" 7\n", 8}, {"abc", 1}, {"-1", 1},
                        {"4294967296", 1}, {"4294967295", 4294967295u}};
  const std::string tries = file(digests[0] + ".tries");
  for (const Case& c : cases) {
    fsys::remove(tries);
    if (c.before) std::ofstream(tries) << *c.before;
    EXPECT_EQ(*draft_text_attempt_note(*drafts, kId, digests[0]), c.after) << c.before.value_or("none");
    // The file must hold the bare number, with no newline.
    EXPECT_EQ(slurp(tries), std::to_string(c.after));
  }
}

}  // namespace
}  // namespace quelvo::tasks
