/*
 * Tests the intake limits at their edges, mostly with one input that just fits and one that is
 * just too big. The stateless checks are called directly with literal inputs or small bodies, in
 * memory or in a temporary file. The Uploads fixture drives upload_chunk_accept on a table of its
 * own and passes the time in, so expiry and eviction are tested without waiting.
 */
#include "commands/tasks/intake.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <quelvo/base/base64.h>

namespace quelvo::app::commands {
namespace {

using namespace std::chrono_literals;

TEST(ChunkDecode, LengthFirstThenStrictPaddedBase64ThenTheDecodedSize) {
  // 1,048,576 bytes are 349,525 groups of three and one byte over, so the text has 349,526 groups
  // of four characters, the last padded with two equals signs.
  const std::string mib = base64::encode(std::string(kMaxChunkBytes, 'x'));
  ASSERT_EQ(mib.size(), 1'398'104u);
  const std::string mib_plus = base64::encode(std::string(kMaxChunkBytes + 1, 'x'));
  // An empty message marks a case that must decode; otherwise it is the exact error text expected.
  struct Case {
    std::string text, message, why;
  };
  const std::string too_big = "a chunk may carry at most 1 MiB";
  const std::string not_b64 = "a chunk must be standard, padded base64";
  const std::vector<Case> cases = {
      {mib, "", "exactly 1 MiB"},
      {"", "", "an empty chunk"},
      {mib_plus, too_big, "1,398,108 characters are refused before decoding"},
      {std::string(1'398'108, '!'), too_big, "length is checked before the alphabet"},
      {std::string(1'398'104, 'A'), too_big, "1,398,104 unpadded characters decode past 1 MiB"},
      {"AAE", not_b64, "without its padding"},
      {"AAE=\nAAAA", not_b64, "a line break"},
      {"AA E=", not_b64, "a blank"},
      {"AAF=", not_b64, "non-zero trailing bits"},
      {"AA-_", not_b64, "the URL-safe alphabet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = chunk_decode(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message.value_or("");
      // Accepted cases are compared with the library decoder by size only, not by content.
      auto expect = base64::decode(c.text);
      EXPECT_EQ(r->size(), expect->size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "BAD_ARGUMENT");
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(RawBodyCheck, RawBytesUpTo25MiB) {
  auto json_call = raw_body_check(nullptr);
  ASSERT_FALSE(json_call);
  EXPECT_EQ(json_call.error().message,
            "the body must be the file's raw bytes; use tasks_draft_add_chunk on this platform");
  shell::RawBody body;
  // Fills the body to exactly the limit, so the single push_back below is what crosses it.
  body.bytes.assign(kMaxFileBytes, 1);
  EXPECT_EQ(raw_body_check(&body)->size(), kMaxFileBytes);
  body.bytes.push_back(1);
  auto over = raw_body_check(&body);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "FILE_TOO_LARGE");
  EXPECT_EQ(over.error().message, "The file is larger than 25 MB.");
  body.bytes.clear();
  // An empty body is accepted here as a file of size 0.
  EXPECT_EQ(raw_body_check(&body)->size(), 0u);
}

// A body the shell kept in a file: the same limits, counted on the file.
TEST(RawBodyCheck, ASpooledBodyIsMeasuredAndReadFromItsFile) {
  // The recorded size is given apart from the content, so the limits can be tested without writing
  // 25 MiB and a file can be made shorter than it claims.
  auto spooled = [](std::string_view content, std::uint64_t size) {
    FILE* f = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), f);
    // The bytes must leave the stdio buffer before they are read through the duplicated
    // descriptor.
    std::fflush(f);
    shell::RawBody body;
    // The duplicate stays open after fclose and keeps the temporary file readable, although its
    // name is gone by then.
    body.spooled = std::make_shared<const shell::SpooledBody>(::dup(::fileno(f)), size);
    std::fclose(f);
    return body;
  };
  // An empty file is enough, because raw_body_check looks at the recorded size and does not read.
  auto whole = spooled("", kMaxFileBytes);
  auto file = raw_body_check(&whole);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->spooled, whole.spooled.get());
  EXPECT_EQ(file->size(), kMaxFileBytes);
  auto over = spooled("", kMaxFileBytes + 1);
  EXPECT_EQ(raw_body_check(&over).error().code, "FILE_TOO_LARGE");

  auto chunk = spooled("chunk bytes", 11);
  EXPECT_EQ(raw_chunk_check(chunk).value(), "chunk bytes");
  auto big_chunk = spooled("", kMaxChunkBytes + 1);
  EXPECT_EQ(raw_chunk_check(big_chunk).error().message, "a chunk may carry at most 1 MiB");
  // The first pread returns 3 of the 10 bytes and the next returns 0, which ends the read with an
  // error instead of a short chunk.
  auto short_file = spooled("abc", 10);
  EXPECT_EQ(raw_chunk_check(short_file).error().code, "INTERNAL");
}

TEST(RawChunks, IndexHeaderAndSize) {
  // 4294967296 has ten digits and fails only the final range check, while 00000000001 is worth 1
  // but has eleven digits and fails on length.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint32_t>>> cases = {
      {"0", 0u}, {"17", 17u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {" 1", std::nullopt}, {"1e3", std::nullopt}, {"00000000001", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(chunk_index_header(header), want) << header.value_or("<none>");
  shell::RawBody body;
  body.bytes.assign(kMaxChunkBytes, 7);
  EXPECT_EQ(raw_chunk_check(body)->size(), kMaxChunkBytes);
  body.bytes.push_back(7);
  EXPECT_EQ(raw_chunk_check(body).error().message, "a chunk may carry at most 1 MiB");
}

TEST(Headers, UsableValuesAndFileTypes) {
  EXPECT_TRUE(header_usable(""));
  EXPECT_TRUE(header_usable("image/png,\timage/jpeg ~"));
  // Both bytes of the accented letter are above 0x7E.
  EXPECT_FALSE(header_usable("caf\xc3\xa9"));
  EXPECT_FALSE(header_usable("a\x7f"));
  EXPECT_FALSE(header_usable("a\nb"));

  using Types = std::optional<std::vector<std::string>>;
  EXPECT_EQ(file_types_header(std::nullopt), Types());
  EXPECT_EQ(file_types_header(" , ,,  "), Types());
  // The header splits into four pieces, one blank and one empty; the two that remain are trimmed
  // and keep their case.
  EXPECT_EQ(file_types_header(" image/PNG , ,image/webp,"), (Types{{"image/PNG", "image/webp"}}));
  // Builds t0 to t19 with a trailing comma; the limit of 16 keeps t0 to t15.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "t" + std::to_string(i) + ",";
  auto cut = file_types_header(twenty);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 16u);
  EXPECT_EQ(cut->back(), "t15");
  EXPECT_EQ(file_types_normalize(std::nullopt), Types());
  // The no-break space and the ideographic space are trimmed as well, not just ASCII blanks.
  EXPECT_EQ(file_types_normalize(Types{{"  ", "\u00a0png\u3000"}}), (Types{{"png"}}));

  shell::RawBody raw;
  raw.headers = {{"X-File-Types", "png\x01"}, {"X-Assignment-Id", ""}};
  // The lower-case lookup also matches the mixed-case name. The first header is refused for its
  // control byte, while the second is present and empty, which is not the same as none.
  EXPECT_EQ(usable_header(raw, "x-file-types"), std::nullopt);
  EXPECT_EQ(usable_header(raw, "x-assignment-id"), std::optional<std::string>(""));
}

// Gives each test a fresh table and three keys of one account. The at argument of put is an offset
// from t0, so idle times are exact.
struct Uploads : ::testing::Test {
  std::map<UploadKey, UploadSession> table;
  Clock::MonoTime t0{std::chrono::hours(1)};
  UploadKey a{"acct", "a", "1"}, b{"acct", "b", "2"}, c{"acct", "c", "3"};

  tasks::TasksResult<std::optional<std::string>> put(const UploadKey& k, std::uint32_t index, bool last,
                                                     std::string bytes, Clock::Duration at) {
    return upload_chunk_accept(table, k, index, last, std::move(bytes), t0 + at);
  }
  // Success becomes a fixed text, so a chunk accepted by mistake shows up as a plain mismatch and
  // error() is not called on a value.
  std::string error(const tasks::TasksResult<std::optional<std::string>>& r) {
    return r ? "<ok>" : r.error().code + ": " + r.error().message.value_or("");
  }
};

constexpr std::string_view kNoSession =
    "BAD_ARGUMENT: no such upload in progress (expired or never started); start again from chunk 0";
constexpr std::string_view kOrder = "BAD_ARGUMENT: chunks must arrive in order, from 0";

TEST_F(Uploads, JoinsInOrderAndHandsOverTheWholeFile) {
  // The arrow reaches through the outer result, so this checks that the chunk was accepted and
  // that no whole file came back yet.
  EXPECT_EQ(put(a, 0, false, "ab", 0s)->has_value(), false);
  EXPECT_EQ(put(a, 1, false, "", 1s)->has_value(), false);  // an empty chunk only advances the index
  auto whole = put(a, 2, true, "cd", 2s);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, "abcd");
  EXPECT_TRUE(table.empty());
  // Chunk 0 may also be the last, so a small file is started and handed over in one call.
  EXPECT_EQ(**put(b, 0, true, "one", 3s), "one");
}

TEST_F(Uploads, IdleTimeCountsInWholeSeconds) {
  ASSERT_TRUE(put(a, 0, false, "x", 0s));
  ASSERT_TRUE(put(a, 1, false, "y", 119s + 900ms));  // 119.9 s: still 119
  // The accepted chunk moved the idle start to 119.9 s, so this one comes exactly 120 s later and
  // the session is swept.
  EXPECT_EQ(error(put(a, 2, false, "z", 119s + 900ms + 120s)), kNoSession);
  ASSERT_TRUE(put(b, 0, false, "x", 300s));
  // Any upload's call sweeps: b is gone when a new chunk of a arrives later.
  ASSERT_TRUE(put(a, 0, false, "x", 419s));  // b idle 119 s: kept
  EXPECT_EQ(table.size(), 2u);
  // At 420 s b has been idle for exactly 120 s and goes, while a has been idle for 1 s and stays.
  ASSERT_TRUE(put(a, 1, false, "x", 420s));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.contains(b));
}

TEST_F(Uploads, ChunkZeroStartsOverAndOrderFaultsEndTheSession) {
  ASSERT_TRUE(put(a, 0, false, "first", 0s));
  ASSERT_TRUE(put(a, 0, false, "second", 1s));
  // The restart threw away the first bytes and set the expected index back to 1.
  EXPECT_EQ(**put(a, 1, true, "!", 2s), "second!");

  ASSERT_TRUE(put(a, 0, false, "x", 3s));
  // Index 2 arrives where 1 is due and ends the session, so even the right index finds nothing
  // afterwards.
  EXPECT_EQ(error(put(a, 2, false, "x", 4s)), kOrder);
  EXPECT_EQ(error(put(a, 1, false, "x", 5s)), kNoSession);
  EXPECT_EQ(error(put(b, 1, false, "x", 5s)), kNoSession);
}

TEST_F(Uploads, AThirdUploadEvictsTheOneWithTheOldestChunk) {
  ASSERT_TRUE(put(a, 0, false, "x", 0s));
  ASSERT_TRUE(put(b, 0, false, "x", 1s));
  ASSERT_TRUE(put(a, 1, false, "x", 2s));  // b's last chunk is now the oldest
  // a was last touched at 2 s and b at 1 s, so b makes room for c although a started earlier.
  ASSERT_TRUE(put(c, 0, false, "x", 3s));
  EXPECT_EQ(error(put(b, 1, false, "x", 4s)), kNoSession);
  EXPECT_TRUE(put(a, 2, false, "x", 5s));
  EXPECT_TRUE(put(c, 1, false, "x", 6s));
}

TEST_F(Uploads, TheJoinedSizeCeiling) {
  const std::string mib(kMaxChunkBytes, 'x');
  // 24 chunks here and the last one below make 25 times 1,048,576, which is 26,214,400 bytes,
  // exactly the limit.
  for (std::uint32_t i = 0; i < 24; ++i) ASSERT_TRUE(put(a, i, false, mib, 0s));
  auto whole = put(a, 24, true, mib, 0s);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), kMaxFileBytes);

  // All 25 chunks fit because none is marked last; the one extra byte then fails and takes the
  // session with it.
  for (std::uint32_t i = 0; i < 25; ++i) ASSERT_TRUE(put(b, i, false, mib, 0s));
  EXPECT_EQ(error(put(b, 25, true, "x", 0s)), "FILE_TOO_LARGE: The file is larger than 25 MB.");
  EXPECT_FALSE(table.contains(b));
}

}  // namespace
}  // namespace quelvo::app::commands
