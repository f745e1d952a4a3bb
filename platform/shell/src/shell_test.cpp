// The shell's parts that need no display: matching, asset answers, the store
// and plug-in tables. Windows and the bridge are exercised end to end by the
// application's integration test.
#include <gtest/gtest.h>
#include <quelvo/shell/assets.h>
#include <quelvo/shell/plugins.h>
#include <quelvo/shell/store.h>


#include <fstream>

namespace quelvo::shell {
namespace {

namespace fs = std::filesystem;

TEST(Glob, StarsMatchAnyRun) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"main", "main", true},        {"main", "main2", false}, {"https://*", "https://x/y", true},
      {"https://*", "http://x", false}, {"*", "", true},         {"a*c*e", "abcde", true},
      {"a*c*e", "abcdf", false},     {"mailto:*", "mailto:", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(RawBody, HeadersMatchWithoutCase) {
  RawBody b{{}, {{"X-Assignment-Id", "a"}, {"x-file-types", "png"}}};
  EXPECT_EQ(b.header("x-assignment-id"), "a");
  EXPECT_EQ(b.header("X-FILE-TYPES"), "png");
  EXPECT_FALSE(b.header("x-other"));
}

TEST(Assets, DecodesPathsAndNamesMediaTypes) {
  EXPECT_EQ(percent_decode("/_app/immutable/nodes/11%2E0a1b2c3d%2Ejs"), "/_app/immutable/nodes/11.0a1b2c3d.js");
  EXPECT_EQ(percent_decode("/a%zz%4"), "/a%zz%4");
  EXPECT_EQ(mime_for("/index.html"), "text/html");
  EXPECT_EQ(mime_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_for("/s.wav"), "audio/wav");
  EXPECT_EQ(mime_for("/noext"), "application/octet-stream");
  EXPECT_EQ(csp_header({{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'"}}}, {"'sha256-a'"}),
            "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self'");
}

TEST(Assets, ABrokenStreamIsNotServed) {
  static const std::uint8_t junk[] = {1, 2, 3, 4};
  static const AssetRecord records[] = {{"/index.html", junk, sizeof junk}};
  AssetTable table{records, {}, {}};
  EXPECT_FALSE(table.lookup("/index.html"));
  EXPECT_FALSE(serve_asset(table, "/", nullptr));
  AssetTable empty{};
  EXPECT_FALSE(serve_asset(empty, "/", nullptr));
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "shell-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Store, KeepsValuesAcrossLoadsAndSurvivesAForeignFile) {
  TempDir dir;
  {
    SettingsStore s(dir.path / "store.json");
    ASSERT_TRUE(s.set("a", json::Value::from_i64(1)));
    ASSERT_TRUE(s.set("b", json::Value::from_string("x")));
    EXPECT_EQ(*s.remove("a"), true);
    EXPECT_EQ(*s.remove("a"), false);
  }
  SettingsStore again(dir.path / "store.json");
  EXPECT_EQ(again.keys(), (std::vector<std::string>{"b"}));
  std::ofstream(dir.path / "bad.json") << "[1,2";
  SettingsStore bad(dir.path / "bad.json");
  EXPECT_TRUE(bad.keys().empty());
}

TEST(Plugins, TableCommandsAnswerAndOthersAreNotServed) {
  auto os = make_os_plugin();
  std::optional<Answer> got;
  Responder r([&](Answer a) { got = std::move(a); });
  Invocation call{"plugin:os|platform", json::Value::object(), "main", std::string(kOrigin)};
  EXPECT_TRUE(os->handle("platform", call, r));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(json::write(std::get<json::Value>(**got)), "\"linux\"");
  EXPECT_FALSE(os->handle("hostname", call, Responder([](Answer) {})));
}

TEST(Plugins, TheOpenerKeepsToItsScope) {
  std::vector<std::string> opened;
  auto opener = make_opener_plugin(UrlScope{{"https://*"}}, [&](const std::string& u) -> Result<void, std::string> {
    opened.push_back(u);
    return {};
  });
  auto call = [&](std::string url) {
    std::optional<Answer> got;
    json::Value args = json::Value::object();
    args.set("url", json::Value::from_string(url));
    opener->handle("open_url", Invocation{"plugin:opener|open_url", args, "main", ""}, Responder([&](Answer a) { got = std::move(a); }));
    return got && *got;
  };
  EXPECT_TRUE(call("https://example.org/"));
  EXPECT_FALSE(call("file:///etc/passwd"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/"}));
}

}  // namespace
}  // namespace quelvo::shell
