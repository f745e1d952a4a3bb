/*
 * Tests link normalisation against a fixed table and against Node's URL class, then the storing,
 * reading and clearing of links and answers. The storage tests work in a temporary folder with a
 * random name, so runs do not disturb one another. Some write the JSON files directly, which is
 * how they reach the readers' filters with content the writers would have refused.
 */
#include "quelvo/tasks/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "quelvo/base/crypto.h"

namespace quelvo::tasks {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;

constexpr std::string_view kId = "0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b";
const std::string kInvalid = "This is not a valid link. Paste the full address, starting with https://.";

// SetUp leaves the folders uncreated, so the first write must make them; a test that writes a file
// by hand creates dir() first. dir() has to name the folder in which Drafts keeps this assignment.
struct LinksTest : ::testing::Test {
  void SetUp() override {
    root = fsys::temp_directory_path() / ("quelvo-links-" + *crypto::random_uuid_v4());
    drafts = std::make_unique<Drafts>(root);
  }
  void TearDown() override { fsys::remove_all(root); }
  fsys::path dir() const { return root / std::string(kId); }
  fsys::path root;
  std::unique_ptr<Drafts> drafts;
};

// The accepted cases show the host in lower case with the path's case kept, port 443 dropped and
// 8443 kept, and other characters encoded. The two long cases hit different limits: 12 + 2048
// characters parse but are too long to store, while 8 + 8190 bytes exceed the limit on the input.
TEST(LinkValidate, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  https://EXAMPLE.com/Profile  ", "https://example.com/Profile"},
      {"HTTPS://example.com", "https://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"https://example.com:8443/a", "https://example.com:8443/a"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://example.com/ü?q=ü#ü", "https://example.com/%C3%BC?q=%C3%BC#%C3%BC"},
      {"http://example.com/", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},  // special scheme: parsed host "path"
      {"https://exa mple.com/", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {"https://a.b/" + std::string(2048, 'x'), std::nullopt},
      {"https://" + std::string(8190, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = link_validate(c.in);
    // For https the parser skips the extra slash and takes "path" as the host. This case is
    // accepted, and the empty result in its table row is not used.
    if (c.in == "https:///path") {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "https://path/");
      continue;
    }
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().code, "LINK_INVALID");
      EXPECT_EQ(r.error().message, kInvalid);
    }
  }
}

// The system's node is a conforming URL Standard implementation; where it is
// installed, our normal form must be its href for every accepted link, and we
// must refuse exactly what it refuses or gives another scheme or no host.
TEST(LinkValidate, AgreesWithNodeUrl) {
  // Any failure to start node, not just its absence, skips the test instead of failing it.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // Covers odd hosts (hex, short and out-of-range IPv4, IPv6, encoded, full-width and empty
  // labels), ports at and past the range, and characters that need encoding in a path, query or
  // fragment.
  const std::vector<std::string> inputs = {
      "https://Example.COM",        "https://example.com/./a/../b", "https://example.com/%7e",
      "https://1.2.3.4/",           "https://0x7f.1/",              "https://[::1]:443/",
      "https://user:pw@host.tld/",  "https://host.tld/?a=b c",      "https://host.tld/#frag ment",
      "https://ex%41mple.com/",     "https://xn--nxasmq6b.tld/",    "https://ΑΒΓ.tld/",
      "https://faß.de/",            "https://host.tld/\\path",      "https://host.tld:0/",
      "https://host.tld:65536/",    "https://host.tld/\t/x",        "https://a..b/",
      "https://%zz/",               "https://host.tld/<>\"`{}",     "https://host.tld/'",
      "https://ＥＸＡＭＰＬＥ.com/", "https://a\u200bb.tld/",         "https://256.0.0.1/",
      "https://host.tld/?q='\"",    "https://1.2.3/",               "https://[1:2::3]/",
      "https:host.tld/x",           "https://host.tld/\u00a0x",     "https://host..tld./",
  };
  // The inputs go through a file rather than the command line, which keeps their quotes,
  // backslashes and backticks away from the shell.
  fsys::path in = fsys::temp_directory_path() / ("quelvo-urls-" + *crypto::random_uuid_v4());
  {
    // The inner scope closes the stream, so the data is on disk before node opens the file.
    // Quoting as JSON keeps each input on one line even if it holds a tab or a quote.
    std::ofstream f(in);
    for (const auto& s : inputs) f << json::quote(s) << "\n";
  }
  std::string script =
      "const l=require('fs').readFileSync(process.argv[1],'utf8').split('\\n').filter(x=>x).map(x=>JSON.parse(x));"
      "for(const x of l){let h=null;try{const u=new URL(x.trim());if(u.protocol==='https:'&&u.hostname)h=u.href;}"
      "catch(e){}console.log(JSON.stringify(h));}";
  // With -e there is no script path, so the file name is argv[1]. Inside double quotes the shell
  // leaves the script's backslash and n alone, and JavaScript reads them as a line break.
  std::string cmd = "node -e \"" + script + "\" " + in.string();
  // The script holds no double quote or dollar sign; keep it that way.
  ASSERT_EQ(script.find_first_of("\"$`"), std::string::npos);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A nonzero exit means the script failed, and its output would then be incomplete.
  ASSERT_EQ(pclose(p), 0);
  fsys::remove(in);
  std::vector<std::string> lines;
  // console.log ends each result with a line break, so collecting text up to each break loses
  // nothing at the end.
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(out.substr(pos, nl - pos));
  // Results are matched to inputs by position, which holds just when the counts agree.
  ASSERT_EQ(lines.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto oracle = json::parse(lines[i]);
    ASSERT_TRUE(oracle);
    auto ours = link_validate(inputs[i]);
    // The script prints null when URL throws, the scheme is not https or the host name is empty.
    // `*ours` in the message is evaluated just when the expectation fails, and then it holds a
    // value.
    if (oracle->is_null()) {
      EXPECT_FALSE(ours) << inputs[i] << " -> " << *ours;
      continue;
    }
    const std::string& href = oracle->as_string();
    bool printable = std::all_of(href.begin(), href.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
    // An href with characters outside printable ASCII is valid for node but must be refused here,
    // because stored links are limited to that range.
    if (!printable) {
      EXPECT_FALSE(ours) << inputs[i];
    } else {
      ASSERT_TRUE(ours) << inputs[i] << " node: " << href;
      EXPECT_EQ(*ours, href) << inputs[i];
    }
  }
}

TEST_F(LinksTest, WriteReadAndErrors) {
  // The two links differ in the case of the path, which is significant, so they are not
  // duplicates.
  auto w = draft_links_write(*drafts, kId, {" https://EXAMPLE.com/a ", "https://example.com/A"});
  ASSERT_TRUE(w) << error_text(w.error());
  EXPECT_THAT(*w, ElementsAre("https://example.com/a", "https://example.com/A"));
  EXPECT_THAT(*draft_links_read(*drafts, kId), ElementsAre("https://example.com/a", "https://example.com/A"));

  // The second and third links become equal once the host is in lower case, which shows that the
  // comparison uses the normal form.
  auto dup = draft_links_write(*drafts, kId, {"https://x.tld/1", "https://example.com/a", "https://EXAMPLE.com/a"});
  EXPECT_EQ(dup.error().code, "DUPLICATE_LINK");
  EXPECT_EQ(dup.error().message, "Link 3 is the same as link 2.");
  EXPECT_EQ(draft_links_write(*drafts, kId, {"https://x.tld/", "http://x.tld/"}).error().message,
            "Link 2 is not a valid https:// address.");
  EXPECT_EQ(draft_links_write(*drafts, kId, {"http://x.tld/"}).error().message, kInvalid);
  // Refused writes left the stored links alone.
  EXPECT_EQ(draft_links_read(*drafts, kId)->size(), 2u);

  // Fifty links are accepted. The 51st is also no valid link, so the code LINKS_FULL shows that
  // the count is tested first.
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("https://x.tld/" + std::to_string(i));
  EXPECT_TRUE(draft_links_write(*drafts, kId, fifty));
  fifty.push_back("not a link");
  EXPECT_EQ(draft_links_write(*drafts, kId, fifty).error().code, "LINKS_FULL");

  // An empty list removes the file rather than storing an empty array, and reading the missing
  // file gives an empty list.
  ASSERT_TRUE(draft_links_write(*drafts, kId, {}));
  EXPECT_FALSE(fsys::exists(dir() / "links.json"));
  EXPECT_TRUE(draft_links_read(*drafts, kId)->empty());
}

// The file holds an http link, link 0 twice and then 1 to 59. The first is dropped and so is the
// repeat, leaving 60 good ones; the limit of 50 keeps 0 to 49.
TEST_F(LinksTest, ReadFiltersHandEditedFile) {
  fsys::create_directories(dir());
  std::string text = "[\"http://x.tld/\",\"https://x.tld/0\",\"https://x.tld/0\"";
  for (int i = 1; i < 60; ++i) text += ",\"https://x.tld/" + std::to_string(i) + "\"";
  std::ofstream(dir() / "links.json") << text << "]";
  auto links = *draft_links_read(*drafts, kId);
  ASSERT_EQ(links.size(), 50u);
  EXPECT_EQ(links.front(), "https://x.tld/0");
  EXPECT_EQ(links.back(), "https://x.tld/49");
  // Valid JSON of the wrong shape must be reported, not read as an empty list.
  std::ofstream(dir() / "links.json") << "{\"a\":1}";
  EXPECT_TRUE(draft_links_read(*drafts, kId).error().message->starts_with("draft links are unreadable: "));
}

TEST_F(LinksTest, Answer) {
  const std::string invalid = "This answer can't be sent. Use letters, digits, - and _, at most 32 characters.";
  // The text is 34 characters long with its spaces, so it passes just because trimming comes
  // before the length test.
  EXPECT_EQ(*draft_answer_write(*drafts, kId, " " + std::string(32, 'a') + " "), std::string(32, 'a'));
  EXPECT_EQ(*draft_answer_read(*drafts, kId), std::string(32, 'a'));
  // One character too many, a space inside, and a letter outside ASCII all get the same message.
  for (std::string bad : {std::string(33, 'a'), std::string("a b"), std::string("é")})
    EXPECT_EQ(draft_answer_write(*drafts, kId, bad).error().message, invalid) << bad;
  EXPECT_EQ(*draft_answer_write(*drafts, kId, "   "), "");
  EXPECT_FALSE(fsys::exists(dir() / "answer.json"));
  // This is a proper JSON string that breaks the answer rules, so it reads as empty; the lone
  // bracket below is broken JSON and gives an error.
  std::ofstream(dir() / "answer.json") << "\"no way\"";
  EXPECT_EQ(*draft_answer_read(*drafts, kId), "");
  std::ofstream(dir() / "answer.json") << "[";
  EXPECT_TRUE(draft_answer_read(*drafts, kId).error().message->starts_with("draft answer is unreadable: "));
}

}  // namespace
}  // namespace quelvo::tasks
