// The shell's parts that need no display: matching, asset answers, the store
// and plug-in tables. Windows and the bridge are exercised end to end by the
// application's integration test.
#include <gtest/gtest.h>
#include <quelvo/shell/assets.h>
#include <quelvo/shell/plugins.h>
#include <quelvo/shell/store.h>

#include <quelvo/base/atomic_file.h>
#include <quelvo/testing/small_tmpfs.h>

#include <fstream>

namespace quelvo::shell {
namespace {

namespace fs = std::filesystem;

// The pattern has to cover the whole text: "main" rejects "main2", and "a*c*e" rejects "abcdf"
// because the text does not end in "e". A star may also stand for nothing, so "mailto:*" accepts a
// bare "mailto:" and "*" accepts the empty text.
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
  // One name is stored in mixed case and asked for in lower case, the other stored in lower case
  // and asked for in capitals, so folding just one side of the comparison would fail here.
  RawBody b{{}, {{"X-Assignment-Id", "a"}, {"x-file-types", "png"}}};
  EXPECT_EQ(b.header("x-assignment-id"), "a");
  EXPECT_EQ(b.header("X-FILE-TYPES"), "png");
  EXPECT_FALSE(b.header("x-other"));
}

TEST(Assets, DecodesPathsAndNamesMediaTypes) {
  EXPECT_EQ(percent_decode("/_app/immutable/nodes/11%2E0a1b2c3d%2Ejs"), "/_app/immutable/nodes/11.0a1b2c3d.js");
  // "%zz" has no hex digits and "%4" ends too early. Both stay in the path as they are; a bad
  // escape neither fails the call nor loses characters.
  EXPECT_EQ(percent_decode("/a%zz%4"), "/a%zz%4");
  EXPECT_EQ(mime_for("/index.html"), "text/html");
  EXPECT_EQ(mime_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_for("/s.wav"), "audio/wav");
  EXPECT_EQ(mime_for("/noext"), "application/octet-stream");
  // The hash passed as the second argument joins script-src alone, after that directive's own
  // sources; default-src and style-src stay unchanged, and the directives keep their order.
  EXPECT_EQ(csp_header({{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'"}}}, {"'sha256-a'"}),
            "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self'");
}

TEST(Assets, ABrokenStreamIsNotServed) {
  static const std::uint8_t junk[] = {1, 2, 3, 4};
  static const AssetRecord records[] = {{"/index.html", junk, sizeof junk}};
  // There is a record for the path, yet the lookup must come back empty, because its four bytes do
  // not decode. The empty table below covers the other case, where there is no record at all.
  AssetTable table{records, {}, {}};
  EXPECT_FALSE(table.lookup("/index.html"));
  EXPECT_FALSE(serve_asset(table, "/", nullptr));
  AssetTable empty{};
  EXPECT_FALSE(serve_asset(empty, "/", nullptr));
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the unique name over the X's in place, so it needs a writable buffer and not
    // the temporary string itself.
    std::string tmpl = (fs::temp_directory_path() / "shell-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Store, KeepsValuesAcrossLoadsAndSurvivesAForeignFile) {
  TempDir dir;
  {
    // The inner scope ends this store before the next one opens, so what the second store knows
    // can only have come from the file.
    SettingsStore s(dir.path / "store.json");
    ASSERT_TRUE(s.set("a", json::Value::from_i64(1)));
    ASSERT_TRUE(s.set("b", json::Value::from_string("x")));
    EXPECT_EQ(*s.remove("a"), true);
    // Removing an absent key is a success that carries false, not an error; the star reads the
    // value out of the result.
    EXPECT_EQ(*s.remove("a"), false);
  }
  SettingsStore again(dir.path / "store.json");
  EXPECT_EQ(again.keys(), (std::vector<std::string>{"b"}));
  // The temporary stream closes at the end of this statement, so the cut-off JSON is in the file
  // before the next store reads it.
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
  // The first test says that an answer came at all, the second that it is a success. Only then may
  // the value be taken out of it below.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(json::write(std::get<json::Value>(**got)), "\"linux\"");
  // A command outside the plug-in's table makes handle return false. A command that is served but
  // fails returns true and puts its error in the answer, as the store test below relies on.
  EXPECT_FALSE(os->handle("hostname", call, Responder([](Answer) {})));
}

// The page sets a token pair through the store plug-in in one call: every
// key lands in one save, or none does, on a full disk or with a bad entry.
TEST(Plugins, TheStoreSetsSeveralKeysInOneSaveOrNone) {
  testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const fs::path file = disk.path() / "store.json";
  auto store = std::make_shared<SettingsStore>(file);
  auto plugin = make_store_plugin(store);
  // Runs one command and returns its answer. The responder writes to a local by reference and the
  // result is read right after handle returns, so this helper only suits commands that answer
  // before returning. Silence is turned into an error answer.
  auto call = [&](std::string_view command, json::Value args) {
    std::optional<Answer> got;
    Invocation inv{"plugin:store|" + std::string(command), std::move(args), "main", std::string(kOrigin)};
    EXPECT_TRUE(plugin->handle(command, inv, Responder([&](Answer a) { got = std::move(a); }))) << command;
    return got.value_or(answer_error_text("no answer"));
  };
  // Builds the arguments of set_many: entries is a list of two-element lists, such as
  // ["compute.accessToken", "a-old"], with all values as text, the expiry included.
  auto pair = [](const std::string& access, const std::string& refresh, const std::string& expires) {
    json::Value entries = json::Value::array();
    for (auto [k, v] : {std::pair{"compute.accessToken", access}, {"compute.refreshToken", refresh}, {"compute.expiresAt", expires}})
      entries.push(json::Value::array().push(json::Value::from_string(k)).push(json::Value::from_string(v)));
    json::Value args = json::Value::object();
    args.set("rid", json::Value::from_u64(1));
    args.set("entries", std::move(entries));
    return args;
  };
  // Opens a new store on each call, so it shows what the file holds and not what the long-lived
  // store has in memory. A missing key or one that is not text shows as "-".
  auto on_disk = [&] {
    SettingsStore fresh(file);
    std::vector<std::string> out;
    for (auto k : {"compute.accessToken", "compute.refreshToken", "compute.expiresAt"}) {
      auto v = fresh.get(k);
      out.push_back(v && v->is_string() ? v->as_string() : "-");
    }
    return out;
  };
  using Texts = std::vector<std::string>;

  ASSERT_TRUE(call("set_many", pair("a-old", "r-old", "100")));
  EXPECT_EQ(on_disk(), (Texts{"a-old", "r-old", "100"}));

  // Entries the command cannot read refuse the whole call, the good ones with it.
  auto after_good = [&](json::Value bad) {
    // The bad entry goes last, behind three good ones, so a command that stored entries while
    // still reading them would leave "a-bad" behind and be caught.
    json::Value args = pair("a-bad", "r-bad", "1");
    args.find("entries")->push(std::move(bad));
    return args;
  };
  const std::pair<const char*, json::Value> malformed[] = {
      {"no entries", json::Value::object()},
      {"entries not a list", json::Value::object().set("entries", json::Value::from_string("a, b"))},
      {"a key that is no text", after_good(json::Value::array().push(json::Value::from_i64(1)).push(json::Value()))},
      {"a key without a value", after_good(json::Value::array().push(json::Value::from_string("k")))},
      {"an entry that is no pair", after_good(json::Value::from_string("k"))},
  };
  for (const auto& [what, args] : malformed) {
    EXPECT_FALSE(call("set_many", args)) << what;
    EXPECT_EQ(on_disk(), (Texts{"a-old", "r-old", "100"})) << what;
    // The file could be right while memory had already changed, so the live store is checked as
    // well.
    EXPECT_EQ(store->get("compute.refreshToken")->as_string(), "r-old") << what;
  }

  // The disk full at the save: nothing of the new pair, in the file or in memory.
  const std::string before = quelvo::fs::read_file(file).value();
  disk.fill();
  // The 6000-character token makes the new file much larger than the old one, so the save needs
  // room that the filled disk does not have.
  auto refused = call("set_many", pair(std::string(6000, 'a'), "r-new", "200"));
  ASSERT_FALSE(refused);
  // The page gets the fixed disk-full text that save_locked puts in place of the system's message.
  // Both sides are written out as JSON because the error is a JSON value.
  EXPECT_EQ(json::write(refused.error()), json::write(json::Value::from_string(std::string(kNotSavedDiskFull))));
  EXPECT_EQ(quelvo::fs::read_file(file).value_or(""), before);
  EXPECT_EQ(store->get("compute.accessToken")->as_string(), "a-old");
  EXPECT_EQ(store->get("compute.refreshToken")->as_string(), "r-old");

  // With the filler gone there is room again. The same store and plug-in go on to save, which
  // shows that a refused save leaves nothing stuck.
  fs::remove(disk.path() / "filler");
  ASSERT_TRUE(call("set_many", pair("a-new", "r-new", "200")));
  EXPECT_EQ(on_disk(), (Texts{"a-new", "r-new", "200"}));

  // A sign-out removes the keys in the same one save: on the full disk none
  // goes, with room all of them.
  auto removal = [](json::Value keys) {
    json::Value args = json::Value::object();
    // The list stays in the arguments though it is empty, since a call without entries is refused,
    // as the first malformed case shows.
    args.set("entries", json::Value::array());
    args.set("delete", std::move(keys));
    return args;
  };
  const json::Value keys = json::Value::from_strings({"compute.accessToken", "compute.refreshToken", "compute.expiresAt"});
  EXPECT_FALSE(call("set_many", removal(json::Value::array().push(json::Value::from_i64(1))))) << "a key that is no text";
  EXPECT_FALSE(call("set_many", removal(json::Value::from_string("compute.accessToken")))) << "delete not a list";
  EXPECT_EQ(on_disk(), (Texts{"a-new", "r-new", "200"}));
  disk.fill();
  ASSERT_FALSE(call("set_many", removal(keys)));
  EXPECT_EQ(on_disk(), (Texts{"a-new", "r-new", "200"}));
  // The failed save must also have put the three keys back in memory, where they had already been
  // erased before the write.
  EXPECT_EQ(store->keys().size(), 3u);
  fs::remove(disk.path() / "filler");
  ASSERT_TRUE(call("set_many", removal(keys)));
  EXPECT_EQ(on_disk(), (Texts{"-", "-", "-"}));
  EXPECT_TRUE(store->keys().empty());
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
