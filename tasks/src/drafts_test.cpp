/*
 * Exercises the draft folder functions against real files in a temporary directory. A fixture
 * hands a test its own root folder and a Drafts object over it; the test then adds, lists, orders,
 * reads, removes or prunes images and checks both the returned values and what lies on disk. An
 * image is stored under its SHA-256 digest inside a folder named by the assignment id, and
 * draft.json there holds the order. Several tests change those files directly, so the digest names
 * and the index layout are part of what is pinned here.
 */
#include "quelvo/tasks/drafts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "quelvo/base/crypto.h"

namespace quelvo::tasks {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;

// The same id as kId in upper case. Tests mix the two to show that letter case does not select a
// different draft.
constexpr std::string_view kUpper = "0B5E8A8C-1D2E-4F30-9A1B-2C3D4E5F6A7B";
constexpr std::string_view kId = "0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b";

// The smallest bytes that pass as a PNG: the eight-byte signature, then a tail that makes the
// content, and so the digest, differ. Sizes follow from this: png("a") is 9 bytes, jpeg("b") is 4.
std::string png(std::string_view tail) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tail); }
std::string jpeg(std::string_view tail) { return "\xFF\xD8\xFF" + std::string(tail); }

// The root carries a random UUID, so tests running at the same time do not share drafts or delete
// each other's folders in TearDown.
struct DraftsTest : ::testing::Test {
  void SetUp() override {
    auto name = crypto::random_uuid_v4();
    root = fsys::temp_directory_path() / ("quelvo-drafts-" + *name);
    drafts = std::make_unique<Drafts>(root);
  }
  void TearDown() override { fsys::remove_all(root); }
  // Built from the lower-case id, because that is the folder name used even when the caller passes
  // kUpper.
  fsys::path dir() const { return root / std::string(kId); }
  fsys::path root;
  std::unique_ptr<Drafts> drafts;
};

// Bytes in an unlinked file, as the shell keeps a large request body.
struct Source {
  explicit Source(std::string_view bytes) : file(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // The add reads through the descriptor, not through this FILE. Without the flush, bytes still
    // in the stdio buffer would be missing from the file.
    std::fflush(file);
    source = DraftSource{::fileno(file), bytes.size()};
  }
  // Closes the descriptor held in source too, so a Source must outlive the add that reads from it.
  ~Source() { std::fclose(file); }
  // A copy would hold the same FILE and close it a second time.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  FILE* file;
  DraftSource source;
};

std::string read_all(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ImageSniff, Table) {
  struct Case {
    std::string bytes;
    std::optional<std::string> mime;
  };
  // Samples with zero bytes give their length explicitly, since a plain literal would stop at the
  // first zero. The HEIC literal is split after \x18 because the f of ftyp is a hex digit and
  // would be taken into the escape. The 11-byte RIFF sample is one byte short of a full WEBP tag
  // and must not match.
  const Case cases[] = {
      {png(""), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {std::string("\0\0\0\x18" "ftypheic", 12), "image/heic"},
      {std::string("\0\0\0\x18" "ftypavif", 12), std::nullopt},
      {"GIF89a......", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(image_mime_sniff(c.bytes), c.mime) << c.bytes;
}

TEST(AcceptedTypes, NormalisesAndMessages) {
  EXPECT_EQ(accepted_mime_types(std::nullopt), std::nullopt);
  // A list naming no supported type gives the same result as no list at all.
  EXPECT_EQ(accepted_mime_types(std::vector<std::string>{"image/gif", "x"}), std::nullopt);
  // Case and surrounding space are normalised, repeats collapse, and the first-seen order is kept.
  EXPECT_THAT(*accepted_mime_types(std::vector<std::string>{"image/png", "image/png", "IMAGE/JPEG "}),
              ElementsAre("image/png", "image/jpeg"));
  EXPECT_EQ(file_types_message({"image/png"}), "This task takes PNG screenshots.");
  EXPECT_EQ(file_types_message({"image/png", "image/jpeg"}), "This task takes PNG or JPEG screenshots.");
  EXPECT_EQ(file_types_message({"image/png", "image/jpeg", "image/webp"}),
            "This task takes PNG, JPEG or WebP screenshots.");
}

TEST_F(DraftsTest, AddListReadRemove) {
  auto a = draft_file_add(*drafts, kUpper, png("a"), std::nullopt);
  ASSERT_TRUE(a) << error_text(a.error());
  EXPECT_EQ(a->sha256, sha256_hex(png("a")));
  EXPECT_EQ(a->mime, "image/png");
  auto b = draft_file_add(*drafts, kId, jpeg("b"), std::nullopt);
  ASSERT_TRUE(b);
  // Upper- and lower-case ids address the same folder.
  EXPECT_TRUE(fsys::exists(dir() / a->sha256));
  auto list = draft_files_list(*drafts, kUpper);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].sha256, b->sha256);
  // Compares the index text exactly: key order, two-space indent and no final newline. A change in
  // how it is written shows up here.
  EXPECT_EQ(read_all(dir() / "draft.json"), "[\n  {\n    \"sha256\": \"" + a->sha256 +
                                                "\",\n    \"size\": 9,\n    \"mime\": \"image/png\"\n  },\n  {\n"
                                                "    \"sha256\": \"" +
                                                b->sha256 + "\",\n    \"size\": 4,\n    \"mime\": \"image/jpeg\"\n  }\n]");

  EXPECT_EQ(*draft_file_read(*drafts, kId, a->sha256), png("a"));
  // Offset 8 skips the signature, and the requested 100 bytes are cut to the one that remains.
  // Offset 9, the exact end, is a valid empty read; 10 is an error.
  auto chunk = draft_file_read_chunk(*drafts, kId, a->sha256, 8, 100);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->bytes, "a");
  EXPECT_EQ(chunk->total, 9u);
  EXPECT_EQ(draft_file_read_chunk(*drafts, kId, a->sha256, 9, 1)->bytes, "");
  EXPECT_EQ(draft_file_read_chunk(*drafts, kId, a->sha256, 10, 1).error().message,
            "offset is past the end of the file");

  // Puts a file where the image's stored text lives, to check that removing the image takes it
  // along.
  std::ofstream(dir() / (a->sha256 + ".text.json")) << "{}";
  ASSERT_TRUE(draft_file_remove(*drafts, kId, a->sha256));
  EXPECT_FALSE(fsys::exists(dir() / a->sha256));
  EXPECT_FALSE(fsys::exists(dir() / (a->sha256 + ".text.json")));
  EXPECT_EQ(draft_files_list(*drafts, kId)->size(), 1u);
  // Not listed: still succeeds.
  EXPECT_TRUE(draft_file_remove(*drafts, kId, a->sha256));
  EXPECT_EQ(draft_file_read(*drafts, kId, a->sha256).error().message, "no such file in the draft");
}

TEST_F(DraftsTest, AddRefusals) {
  struct Case {
    std::string bytes;
    std::optional<std::vector<std::string>> types;
    std::string code, message;
  };
  const Case cases[] = {
      {"GIF89a", std::nullopt, "UNSUPPORTED_FILE_TYPE", "Only PNG, JPEG, WebP and HEIC images can be added."},
      {"GIF89a", std::vector<std::string>{"image/jpeg"}, "FILE_TYPE_NOT_TAKEN", "This task takes JPEG screenshots."},
      {png("x"), std::vector<std::string>{"image/jpeg"}, "FILE_TYPE_NOT_TAKEN", "This task takes JPEG screenshots."},
      {png(std::string(kDraftMaxFileBytes - 7, 'x')), std::nullopt, "FILE_TOO_LARGE", "The file is larger than 25 MB."},
  };
  for (const Case& c : cases) {
    // From memory, and from a file as a large request body arrives.
    Source file(c.bytes);
    // Both overloads must refuse with the same code and message. Neither may store anything, or
    // the second call would report a duplicate instead.
    for (auto r : {draft_file_add(*drafts, kId, c.bytes, c.types), draft_file_add(*drafts, kId, file.source, c.types)}) {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The signature adds 8 bytes, so this file is exactly at the limit and is accepted; the table's
  // last case, with a tail one byte longer, is refused.
  EXPECT_TRUE(draft_file_add(*drafts, kId, png(std::string(kDraftMaxFileBytes - 8, 'x')), std::nullopt));
  // The right length and number of dashes, but the last dash stands one place late, so the
  // positions must be checked too.
  EXPECT_EQ(draft_file_add(*drafts, "0b5e8a8c-1d2e-4f30-9a1b2-c3d4e5f6a7b", png(""), std::nullopt).error().message,
            "assignment id must be a UUID");
}

TEST_F(DraftsTest, AnAddFromAFileStoresItsBytesUnderTheirDigest) {
  const std::string bytes = png(std::string(3 << 20, 'f'));
  Source file(bytes);
  auto added = draft_file_add(*drafts, kId, file.source, std::vector<std::string>{"image/png"});
  ASSERT_TRUE(added) << added.error().message.value_or("");
  EXPECT_EQ(added->sha256, sha256_hex(bytes));
  EXPECT_EQ(added->size, bytes.size());
  EXPECT_EQ(added->mime, "image/png");
  EXPECT_EQ(read_all(dir() / added->sha256), bytes);
  EXPECT_FALSE(fsys::exists(dir() / (added->sha256 + ".part")));
  // The same content from memory meets the copy added from a file, as both ways in use one digest.
  EXPECT_EQ(draft_file_add(*drafts, kId, bytes, std::nullopt).error().code, "DUPLICATE_FILE");
  // A source shorter than it claims stores nothing.
  Source short_file(png("short"));
  // The file holds 13 bytes and now claims 113, so reading runs out early. The listing below still
  // has only the first image.
  short_file.source.size += 100;
  EXPECT_EQ(draft_file_add(*drafts, kId, short_file.source, std::nullopt).error().code, "INTERNAL");
  EXPECT_EQ(draft_files_list(*drafts, kId)->size(), 1u);
}

TEST_F(DraftsTest, FullDraftAndDuplicates) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(draft_file_add(*drafts, kId, png(std::to_string(i)), std::nullopt));
  EXPECT_EQ(draft_file_add(*drafts, kId, png("30"), std::nullopt).error().code, "DRAFT_FULL");
  // The draft is full here as well, so this also pins that a duplicate is reported ahead of a full
  // draft.
  EXPECT_EQ(draft_file_add(*drafts, kId, png("3"), std::nullopt).error().code, "DUPLICATE_FILE");
}

TEST_F(DraftsTest, IndexDropsMissingContentAndRewritesOnNextChange) {
  auto a = *draft_file_add(*drafts, kId, png("a"), std::nullopt);
  auto b = *draft_file_add(*drafts, kId, png("b"), std::nullopt);
  // Deletes the content without touching the index, which still names it. Listing leaves the entry
  // out, and the order below is accepted with b alone because it is checked against the files that
  // remain.
  fsys::remove(dir() / a.sha256);
  auto list = *draft_files_list(*drafts, kId);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(draft_order_set(*drafts, kId, {b.sha256}));
  EXPECT_EQ(read_all(dir() / "draft.json").find(a.sha256), std::string::npos);

  // Valid JSON whose entry lacks size and mime. It must give an error, not pass for an empty
  // draft.
  std::ofstream(dir() / "draft.json") << "[{\"sha256\":\"x\"}]";
  EXPECT_TRUE(draft_files_list(*drafts, kId).error().message->starts_with("draft index is unreadable: "));
}

TEST_F(DraftsTest, OrderMustBeAPermutation) {
  auto a = *draft_file_add(*drafts, kId, png("a"), std::nullopt);
  auto b = *draft_file_add(*drafts, kId, png("b"), std::nullopt);
  const std::string other(64, 'c');
  // In turn: the right count with a repeat, too few, the right count with an unknown digest, and
  // the full set plus an extra. A check of the count or of membership alone would let some of
  // these through.
  for (const auto& order : std::vector<std::vector<std::string>>{{a.sha256, a.sha256}, {a.sha256}, {a.sha256, other},
                                                                 {a.sha256, b.sha256, other}})
    EXPECT_EQ(draft_order_set(*drafts, kId, order).error().message,
              "order must be a permutation of the files in the draft");
  // One digest for a two-file draft is no permutation either, so the message shows that the format
  // is checked first.
  EXPECT_EQ(draft_order_set(*drafts, kId, {std::string(64, 'A')}).error().message,
            "sha256 must be 64 lowercase hex characters");
  ASSERT_TRUE(draft_order_set(*drafts, kId, {b.sha256, a.sha256}));
  EXPECT_EQ(draft_files_list(*drafts, kId)->front().sha256, b.sha256);
}

TEST_F(DraftsTest, ReadNoticesAChangedFile) {
  auto a = *draft_file_add(*drafts, kId, png("a"), std::nullopt);
  // The temporary stream closes at the end of this statement, so the new bytes are on file before
  // the read below.
  std::ofstream(dir() / a.sha256, std::ios::binary) << png("changed");
  EXPECT_EQ(draft_file_read(*drafts, kId, a.sha256).error().message, "draft file no longer matches its digest");
}

TEST_F(DraftsTest, ClearAndPrune) {
  constexpr std::string_view other = "11111111-2222-3333-4444-555555555555";
  ASSERT_TRUE(draft_file_add(*drafts, kId, png("a"), std::nullopt));
  ASSERT_TRUE(draft_file_add(*drafts, other, png("a"), std::nullopt));
  fsys::create_directories(root / "not-a-uuid");
  std::ofstream(root / "66666666-2222-3333-4444-555555555555") << "file";
  // The active list matches kId despite its upper case, and an entry that is no UUID does no harm.
  // Only the folder of the other id goes: a folder without a UUID name and a plain file with one
  // both stay.
  auto pruned = drafts_prune_inactive(*drafts, {std::string(kUpper), "junk"}, std::nullopt);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  EXPECT_TRUE(fsys::exists(dir()));
  EXPECT_FALSE(fsys::exists(root / std::string(other)));
  EXPECT_TRUE(fsys::exists(root / "not-a-uuid"));
  EXPECT_TRUE(fsys::exists(root / "66666666-2222-3333-4444-555555555555"));
  // A cutoff older than the draft keeps it.
  EXPECT_EQ(*drafts_prune_inactive(*drafts, {}, fsys::file_time_type::min()), 0u);
  EXPECT_EQ(*drafts_prune_inactive(*drafts, {}, std::nullopt), 1u);
  EXPECT_TRUE(draft_clear(*drafts, kId));  // already gone: fine
  Drafts missing(root / "none");
  // A root that was never created counts as having no drafts, not as a failure.
  EXPECT_EQ(*drafts_prune_inactive(missing, {}, std::nullopt), 0u);
  EXPECT_TRUE(draft_files_list(missing, kId)->empty());
}

TEST_F(DraftsTest, ConcurrentAddsAndRemovesKeepTheIndexWhole) {
  // Six threads adding five images make 30, exactly what a draft holds, so no add can be refused
  // as full however late the removals run. The thread and step numbers in the bytes keep the
  // digests distinct.
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string bytes = png(std::to_string(t) + "-" + std::to_string(i));
        auto added = draft_file_add(*drafts, kId, bytes, std::nullopt);
        ASSERT_TRUE(added) << error_text(added.error());
        // Steps 1 and 3 remove what they added, leaving three images per thread, 18 in all.
        if (i % 2 == 1) {
          ASSERT_TRUE(draft_file_remove(*drafts, kId, added->sha256));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = *draft_files_list(*drafts, kId);
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kThreads * 3));
  for (const DraftFile& f : list) EXPECT_TRUE(fsys::exists(dir() / f.sha256));
  // Content files are told apart by their 64-character digest names, which draft.json does not
  // have. Equal counts, with the listed files found above, mean no content is left without an
  // index entry.
  std::size_t content_files = 0;
  for (const auto& e : fsys::directory_iterator(dir()))
    if (e.path().filename().string().size() == 64) ++content_files;
  EXPECT_EQ(content_files, list.size());
}

}  // namespace
}  // namespace quelvo::tasks
