// The unit tree against the reference importer run under Node (raw leaves,
// CIDv1, 262144-byte chunks, 174 links, balanced). scripts/setup installs the
// reference (`npm ci` in store-holder/tests/cid-crosscheck); without it the
// test is skipped, except under CI, where a skip would hide the check.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "test_support.h"

namespace quelvo::store_holder {
namespace {
using testing::TempDir;
using testing::write_file;

const std::filesystem::path kDir = QUELVO_HOLDER_CROSSCHECK_DIR;

// Bytes that look random but are the same on every run, from a 32-bit generator that relies on
// unsigned wrap-around. The top byte of the state is used because the low bits of such a generator
// repeat after short periods.
std::string content(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Runs the script through a shell and returns one string per output line, with the line ends
// stripped. When popen fails the result is empty, which the caller's size check turns into a test
// failure.
std::vector<std::string> reference_cids(const std::vector<std::filesystem::path>& files, std::size_t chunk) {
  std::string cmd = "CHUNK=" + std::to_string(chunk) + " node " + (kDir / "cids.mjs").string();
  for (const auto& f : files) cmd += " " + f.string();
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  ::pclose(p);
  return out;
}

TEST(CidCrosscheck, TreesMatchTheReferenceImporter) {
  if (!std::filesystem::exists(kDir / "node_modules" / "ipfs-unixfs-importer") || std::system("node --version >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    // The fatal failure returns from the test, so the skip below is reached only when CI is unset
    // or holds something other than exactly true.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "reference importer not installed in " << kDir;
    GTEST_SKIP() << "reference importer not installed in " << kDir;
  }
  // The sizes sit around the changes of tree shape. With one-byte chunks, 174 * 174 + 1 = 30277
  // bytes need a third level, and 174 * 174 * 2 + 175 = 60727 bytes leave a tail of 175 leaves,
  // which itself takes two nodes.
  struct Case {
    std::size_t bytes;
    std::size_t chunk;
  } cases[] = {{0, kChunkSize},           {3, kChunkSize},          {kChunkSize, kChunkSize},
               {kChunkSize + 1, kChunkSize}, {174 * kChunkSize, kChunkSize}, {175 * kChunkSize, kChunkSize},
               {174 * 174 + 1, 1},        {174 * 174 * 2 + 175, 1}};
  TempDir d;
  for (const auto& c : cases) {
    std::filesystem::path f = d.path() / ("u" + std::to_string(c.bytes));
    std::string bytes = content(c.bytes, static_cast<unsigned>(c.bytes));
    write_file(f, bytes);
    auto ref = reference_cids({f}, c.chunk);
    ASSERT_EQ(ref.size(), 1u) << c.bytes;
    UnitTree tree(c.chunk);
    tree.feed(bytes);
    EXPECT_EQ(cid_format(std::move(tree).finish().value()), ref[0]) << c.bytes << " bytes in chunks of " << c.chunk;
  }
}

}  // namespace
}  // namespace quelvo::store_holder
