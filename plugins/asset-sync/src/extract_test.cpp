/*
 * Feeds archives to extract_bundle_zip and checks the error text, the names left on disk and, in
 * the table, the log lines. Most cases come from a table run against one destination folder that
 * is emptied before each case; the other tests cover bad input, the limits, memory use and an
 * archive made by an outside tool. Failed cases in the table are checked for leftovers too,
 * because the extractor does not remove what it wrote before the error.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "quelvo/base/log.h"
#include "quelvo/testing/zip_writer.h"
#include "test_support.h"

namespace quelvo::asset_sync {
namespace {

using test::slurp;
using testing::ZipWriter;
namespace stdfs = std::filesystem;

// Sorted, because directory iteration has no fixed order. Folders end in "/" so that an empty
// folder and a file of the same name differ.
std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).native() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

struct Case {
  std::string name;
  ZipWriter zip;
  std::string error;  // empty: success
  // Must be listed in the sorted order of tree(), as the two vectors are compared whole.
  std::vector<std::string> files;
};

std::vector<Case> cases() {
  ZipWriter::Options deflate;
  deflate.deflate = true;
  ZipWriter::Options bad_crc;
  bad_crc.wrong_crc = true;
  ZipWriter::Options encrypted;
  encrypted.encrypted_flag = true;
  ZipWriter::Options odd_method;
  odd_method.method = 97;
  std::vector<Case> c;
  c.push_back({"content prefix stripped",
               ZipWriter().add("content/index.js", "i").add("content/lib/a.js", "a", deflate),
               "", {"index.js", "lib/", "lib/a.js"}});
  c.push_back({"mixed roots keep their names", ZipWriter().add("index.js", "i").add("content/a.js", "a"), "",
               {"content/", "content/a.js", "index.js"}});
  // Folder entries are skipped when the prefix is judged, so with no file seen "content/" is kept.
  c.push_back({"folders only", ZipWriter().add_dir("content/").add_dir("x/y/"), "", {"content/", "x/", "x/y/"}});
  c.push_back({"backslash separators", ZipWriter().add("lib\\a.js", "a").add_dir("lib\\deep\\"), "",
               {"lib/", "lib/a.js", "lib/deep/"}});
  // The components a, .., b resolve to b before any mkdir, so no folder "a" appears.
  c.push_back({"dot-dot inside", ZipWriter().add("a/../b", "b"), "", {"b"}});
  c.push_back({"later entry overwrites", ZipWriter().add("x", "1").add("./x", "2"), "", {"x"}});
  const std::vector<std::string> bad_names = {"/etc/x", "\\x", "C:x", "c:\\x", "a/../../b", "../x",
                                              std::string("a\0b", 3)};
  for (const std::string& bad : bad_names)
    {
    // Found by the first pass, which goes on while names lie under content/.
    c.push_back({"rejected " + bad, ZipWriter().add("content/ok.js", "ok").add(bad, "x"),
                 "zip entry 1: rejected name", {}});
    // Here ok.js lies outside content/, which ends the first pass; the bad name is met in the
    // second, after ok.js was written.
    c.push_back({"rejected late " + bad, ZipWriter().add("ok.js", "ok").add(bad, "x"), "zip entry 1: rejected name",
                 {"ok.js"}});
  }
  // The depth runs 1, 0, 1, so the name itself passes. With the prefix stripped, "../x" has
  // nothing to pop and is refused, after a.js was written.
  c.push_back({"traversal after the prefix", ZipWriter().add("content/a.js", "a").add("content/../x", "x"),
               "zip entry 1: path traversal", {"a.js"}});
  // The output file is created before the entry's data is read, so it stays behind.
  c.push_back({"wrong CRC", ZipWriter().add("a", "payload", bad_crc), "read zip entry 0: CRC error", {"a"}});
  // The first pass opens each file entry it visits, so this one and the next fail before anything
  // is created.
  c.push_back({"encrypted", ZipWriter().add("a", "payload", encrypted), "zip entry: No password provided", {}});
  c.push_back({"unsupported method", ZipWriter().add("a", "payload", odd_method),
               "zip entry: Compression method not supported", {}});
  return c;
}

class ExtractTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  stdfs::path dest = dir.path() / "content";
  void SetUp() override { stdfs::create_directories(dest); }
};

TEST_F(ExtractTest, Table) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    log::Capture capture;
    auto r = extract_bundle_zip(c.zip.finish(), dest);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // ASSERT leaves the whole test, so the cases after a wrong success do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(tree(dest), c.files);
    // The prefix is logged between the two passes, so a case that fails in the second still logs
    // it.
    const bool stripped = c.name == "content prefix stripped" || c.name == "traversal after the prefix";
    EXPECT_EQ(capture.messages("asset_sync"),
              stripped ? std::vector<std::string>{"asset-sync extract: stripping redundant 'content/' prefix"}
                       : std::vector<std::string>{});
  }
}

TEST_F(ExtractTest, NotAnArchive) {
  auto r = extract_bundle_zip("definitely not a zip archive", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open zip: Not a zip archive");
}

TEST_F(ExtractTest, TooManyEntries) {
  ZipWriter z;
  // i runs from 0 to 65536, which makes 65537 entries, one over the limit.
  for (int i = 0; i <= 65'536; ++i) z.add_dir("d" + std::to_string(i) + "/");
  auto r = extract_bundle_zip(z.finish(), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zip has more than 65536 entries");
  EXPECT_TRUE(stdfs::is_empty(dest));
}

TEST_F(ExtractTest, AHighRatioEntryIsRefusedAtTheCapWithBoundedMemory) {
  const std::string archive = ZipWriter().add("small", "x").add_zeros("bomb", kMaxUnpackedBytes + (1u << 20)).finish();
  ASSERT_LT(archive.size(), 8u << 20);
  // ru_maxrss is the peak so far, not current use. The archive is built before the first reading,
  // so the difference shows only how far extraction raised the peak.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto r = extract_bundle_zip(archive, dest);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zip entry 1: unpacked size exceeds the device cap of 1073741824 bytes");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB: far below the entry's size
  EXPECT_EQ(slurp(dest / "small"), "x");
  EXPECT_FALSE(stdfs::exists(dest / "bomb"));  // refused on its header, nothing written
}

TEST_F(ExtractTest, ArchivesOfDebiansZipUnpack) {
  const stdfs::path src = dir.path() / "src";
  test::write(src / "content" / "index.js", "console.log(1)");
  // Larger than the extractor's 64 KiB buffer, so the entry takes at least four reads.
  test::write(src / "content" / "lib" / "big.txt", std::string(200'000, 'z'));
  const stdfs::path zip = dir.path() / "b.zip";
  const std::string cmd = "cd '" + src.native() + "' && zip -qr '" + zip.native() + "' content";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = extract_bundle_zip(slurp(zip), dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"index.js", "lib/", "lib/big.txt"}));
  EXPECT_EQ(slurp(dest / "lib" / "big.txt"), std::string(200'000, 'z'));
}

}  // namespace
}  // namespace quelvo::asset_sync
