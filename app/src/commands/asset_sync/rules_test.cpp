// The pure rules of bundle scheduling: the deploy channel's address, the
// stored backend address, channels and winners, the capabilities text, the
// checked entry path and the texts of the scheduled loops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "commands/asset_sync/asset_sync.h"
#include "commands/cron_runner/cron_runner.h"
#include "context/config.h"

namespace quelvo::app::commands {
namespace {

namespace fsys = std::filesystem;

struct Temp {
  fsys::path root;
  Temp() {
    std::string t = (fsys::temp_directory_path() / "sched-rules-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Temp() {
    std::error_code ec;
    fsys::remove_all(root, ec);
  }
};

void write(const fsys::path& p, const std::string& text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DeriveWsUrl, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://deploy.example.com/", "wss://deploy.example.com/node/ws"},
      {"  http://127.0.0.1:8080//\n", "ws://127.0.0.1:8080/node/ws"},
      {"wss://h.example/node/ws", "wss://h.example/node/ws"},
      {"https://h.example/node/ws/", "wss://h.example/node/ws"},
      {"ws://h.example/base", "ws://h.example/base/node/ws"},
      {"deploy.example.com", "ws://deploy.example.com/node/ws"},
      // The scheme tests are case-sensitive: a capital scheme is no https.
      {"HTTPS://h.example", "ws://HTTPS://h.example/node/ws"},
  };
  for (const auto& c : cases) {
    auto r = derive_ws_url(c.in);
    if (c.out.empty()) continue;
    if (!r) {
      ADD_FAILURE() << c.in << ": " << r.error();
      continue;
    }
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(DeriveWsUrl, AnUnparsableResultNamesTheCallersText) {
  auto r = derive_ws_url(" http://[::1 ");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("derived WSS URL is malformed: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (input= http://[::1 )")) << r.error();
}

TEST(LoadBackendUrl, StoredAddressMarkerAndDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool marker;
    std::optional<std::string> want;
  } cases[] = {
      {"stored wins over the marker", "  https://b.example \n", true, "https://b.example"},
      {"blank with the marker", "  \n", true, std::nullopt},
      {"absent with the marker", std::nullopt, true, std::nullopt},
      {"absent without the marker", std::nullopt, false, std::string(config::deployment_backend())},
      {"blank without the marker", "", false, std::string(config::deployment_backend())},
  };
  for (const auto& c : cases) {
    Temp t;
    if (c.stored) write(t.root / "backend_url.txt", *c.stored);
    if (c.marker) write(t.root / "backend_url.stopped", "2025-01-01T00:00:00Z");
    EXPECT_EQ(load_backend_url(t.root / "backend_url.txt"), c.want) << c.name;
  }
  EXPECT_TRUE(std::string(config::deployment_backend()).starts_with("https://"));
}

TEST(BundleChannel, Table) {
  struct Case {
    std::string id, channel;
    bool node_manager;
  } cases[] = {
      {"node-manager", "node-manager", true},
      {"acme__node-manager", "node-manager", true},
      {"a__b__c", "b__c", false},
      {"__rest", "rest", false},
      {"tail__", "", false},
      {"plain", "plain", false},
      {"xnode-manager", "xnode-manager", false},
      {"a__node-manager2", "node-manager2", false},
      {"a__node-manager__x", "node-manager__x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle_channel(c.id), c.channel) << c.id;
    EXPECT_EQ(is_node_manager(c.id), c.node_manager) << c.id;
  }
}

records::InstalledBundle row(std::string id, std::int64_t at, bool auto_start = true,
                             records::BundleKind kind = records::BundleKind::node_script) {
  records::InstalledBundle b;
  b.id = std::move(id);
  b.kind = kind;
  b.installed_at = records::Timestamp{at, 0};
  b.auto_start = auto_start;
  return b;
}

TEST(ChannelWinners, NewestWinsFirstListedOnATie) {
  // Listed newest first, as the store lists them.
  auto w = channel_winners({row("b__ch", 100), row("a__ch", 100), row("x__other", 90, false),
                            row("y__other", 50), row("asset__ch", 500, true, records::BundleKind::asset_bundle)});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w["ch"].id, "b__ch");
  EXPECT_EQ(w["other"].id, "x__other");  // autostart off still wins
  // A strictly later instant listed after an older one replaces it.
  auto later = channel_winners({row("old__ch", 10), row("new__ch", 11)});
  EXPECT_EQ(later["ch"].id, "new__ch");
  EXPECT_EQ(later["ch"].installed_at, 11);
}

TEST(StartCapsText, Golden) {
  records::AssetBundleCapabilities none;
  EXPECT_EQ(start_caps_text(none), R"({"privileged":false})");
  none.privileged = true;
  EXPECT_EQ(start_caps_text(none), R"({"privileged":true})");

  auto with_script = records::read_asset_bundle_capabilities(
      R"({"bundle_id":"b","destination":"scripts","version":"1","bundle_size_max":1,
          "script":{"runtime":{"max_runtime_seconds":5},"net":{"allow_outbound":["a.example"]},"pause":{"enabled":true}}})");
  ASSERT_TRUE(with_script) << with_script.error().text();
  auto text = start_caps_text(*with_script);
  ASSERT_TRUE(text);
  // Keys sorted at every level, "privileged" among them, no blanks.
  EXPECT_EQ(*text,
            R"({"allow_child_process":false,"allow_native_modules":false,"fs":{"allow_read":[],"allow_write":[]},)"
            R"("net":{"allow_outbound":["a.example"]},"pause":{"enabled":true},"privileged":false,)"
            R"("runtime":{"max_memory_mb":null,"max_runtime_seconds":5}})");
}

TEST(CheckedEntry, StaysInsideTheBundle) {
  Temp t;
  const fsys::path bundle = t.root / "scripts" / "b";
  write(bundle / "content" / "index.js", "1");
  write(bundle / "content" / "lib" / "main.js", "2");
  write(t.root / "scripts" / "other" / "content" / "x.js", "3");
  fsys::create_symlink(t.root / "scripts" / "other" / "content" / "x.js", bundle / "content" / "out.js");
  fsys::create_symlink(bundle / "content" / "lib" / "main.js", bundle / "content" / "in.js");
  fsys::create_directories(bundle / "content" / "dir");
  struct Case {
    std::string entry;
    bool found;
  } cases[] = {
      {"index.js", true},
      {"lib/main.js", true},
      {"in.js", true},  // a link that stays inside
      {"out.js", false},
      {"../../other/content/x.js", false},
      {"lib/../index.js", false},
      {(t.root / "scripts" / "other" / "content" / "x.js").string(), false},
      {"", false},
      {std::string("index.js\0x", 10), false},
      {"missing.js", false},
      {"dir", false},
  };
  for (const auto& c : cases) {
    auto p = checked_entry(bundle, c.entry);
    EXPECT_EQ(p.has_value(), c.found) << c.entry;
    if (p) {
      EXPECT_EQ(*p, bundle / "content" / c.entry);
    }
  }
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)})
    EXPECT_FALSE(bundle_id_is_plain(id)) << id;
  EXPECT_TRUE(bundle_id_is_plain("acme__node-manager"));
}

TEST(CronTexts, QuotingListsAndWindows) {
  EXPECT_EQ(quoted_debug("@daily"), "\"@daily\"");
  EXPECT_EQ(quoted_debug(std::string("a\"b\\c\td\re\nf\0g\x1bh", 15)), R"("a\"b\\c\td\re\nf\0g\u{1b}h")");
  EXPECT_EQ(id_list({}), "[]");
  EXPECT_EQ(id_list({"a", "b"}), R"(["a", "b"])");
  struct Case {
    std::uint64_t max, window;
  } cases[] = {{0, 1}, {1, 1}, {60, 60}, {3600, 3600}, {5000, 3600}};
  for (const auto& c : cases) EXPECT_EQ(cron_window_seconds(c.max), c.window) << c.max;
}

}  // namespace
}  // namespace quelvo::app::commands
