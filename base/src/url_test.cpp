#include "quelvo/base/url.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::url {
namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: refused
};

// Expected values are what browsers answer.
const std::vector<Case> kCases = {
    {"https://Example.COM", "https://example.com/"},
    {"HTTPS://example.com:443/a", "https://example.com/a"},
    {"https://example.com:8443", "https://example.com:8443/"},
    {"  https://example.com/a b\t\n  ", "https://example.com/a%20b"},
    {"https://example.com/a/./b/../c", "https://example.com/a/c"},
    {"https://example.com/%2e%2E/x", "https://example.com/x"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
    {"https:example.com", "https://example.com/"},
    {"https:///example.com", "https://example.com/"},
    {"https://user:pa:ss@example.com/", "https://user:pa%3Ass@example.com/"},
    {"https://@example.com", "https://example.com/"},
    {"https://user@/x", nullptr},
    {"https://example.com?q='x' y#f g", "https://example.com/?q=%27x%27%20y#f%20g"},
    {"https://bücher.de/", "https://xn--bcher-kva.de/"},
    {"https://faß.de/", "https://xn--fa-hia.de/"},
    {"https://EXAMPLE%2ecom/", "https://example.com/"},
    {"https://ex ample.com/", nullptr},
    {"https://exa%00mple.com/", nullptr},
    {"https://0x7f.1/", "https://127.0.0.1/"},
    {"https://2130706433/", "https://127.0.0.1/"},
    {"https://0177.0.0.1/", "https://127.0.0.1/"},
    {"https://256.0.0.1/", nullptr},
    {"https://1.2.3.4.5/", nullptr},
    {"https://[::1]:8080/", "https://[::1]:8080/"},
    {"https://[0:0:0:0:0:ffff:7f00:1]/", "https://[::ffff:7f00:1]/"},
    {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/"},
    {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
    {"https://[1::2::3]/", nullptr},
    {"https://example.com:65536/", nullptr},
    {"https://example.com:8a/", nullptr},
    {"https://", nullptr},
    {"example.com/path", nullptr},
    {"mailto:Someone@Example.com?subject=hi", "mailto:Someone@Example.com?subject=hi"},
    {"foo://Host/a/../b", "foo://Host/b"},
    {"foo:/.//p", "foo:/.//p"},
    {"file:///C:/x/../y", "file:///C:/y"},
    {"file://localhost/etc/hosts", "file:///etc/hosts"},
    {"ws://example.com:80/", "ws://example.com/"},
    {"foo://host:65535/", "foo://host:65535/"},
    {"https://example.com/ü?ü#ü", "https://example.com/%C3%BC?%C3%BC#%C3%BC"},
    {"https://example.com/{a}`b`", "https://example.com/%7Ba%7D%60b%60"},
    {"https://a.b-.c/", "https://a.b-.c/"},
    {"https://xn--/", nullptr},
};

TEST(Url, ParsesAndSerialisesLikeABrowser) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(u) << u->href();
    } else {
      ASSERT_TRUE(u) << u.error().message;
      EXPECT_EQ(u->href(), c.href);
    }
  }
}

TEST(Url, ExposesParts) {
  auto u = parse("https://user@[::1]:444/a/b?x#y").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.username, "user");
  EXPECT_EQ(u.host, "[::1]");
  EXPECT_EQ(u.host_kind, HostKind::ipv6);
  EXPECT_EQ(u.port, 444);
  EXPECT_EQ(u.pathname(), "/a/b");
  EXPECT_EQ(u.query, "x");
  EXPECT_EQ(u.fragment, "y");
  EXPECT_EQ(parse("https://127.1/").value().host_kind, HostKind::ipv4);
  EXPECT_FALSE(parse("mailto:x").value().host.has_value());
}

// The same table through the system's Node.js, when there is one: the URL
// class there is a complete implementation of the standard.
TEST(Url, AgreesWithNode) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  auto inputs = json::Value::array();
  for (const auto& c : kCases) inputs.push(json::Value::from_string(c.input));
  // Named for this process: runs from other build folders share the temp
  // folder, and one rewriting the script under another's node breaks both.
  const std::string script_path = ::testing::TempDir() + "/url-oracle-" + std::to_string(::getpid()) + ".js";
  std::ofstream(script_path) << "const inputs = " << json::write(inputs) << ";\n"
                             << "console.log(JSON.stringify(inputs.map((s) => { try { return new URL(s).href; } "
                                "catch { return null; } })));\n";
  FILE* p = ::popen(("node " + script_path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  std::remove(script_path.c_str());
  ASSERT_EQ(status, 0);
  auto answers = json::parse(out).value();
  ASSERT_EQ(answers.items().size(), kCases.size());
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(kCases[i].input);
    auto ours = parse(kCases[i].input);
    const auto& theirs = answers.items()[i];
    if (theirs.is_null()) {
      EXPECT_FALSE(ours) << ours->href();
    } else {
      ASSERT_TRUE(ours) << ours.error().message;
      EXPECT_EQ(ours->href(), theirs.as_string());
    }
  }
}

}  // namespace
TEST(Url, LoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/x", true}, Case{"http://127.3.4.5/", true},
                        Case{"http://[::1]:9/", true}, Case{"http://LOCALHOST/", true},
                        Case{"http://0x7f000001/", true},  // still 127.0.0.1 once parsed
                        Case{"http://128.0.0.1/", false}, Case{"http://localhost.example/", false},
                        Case{"http://[::2]/", false}, Case{"http://10.0.0.1/", false},
                        Case{"http://127.example/", false}}) {
    auto u = parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(is_loopback_host(*u), c.loopback) << c.url;
  }
}

}  // namespace quelvo::url

namespace quelvo::url {
namespace {

TEST(UrlQueryValue, KeepsOnlyTheUnreservedCharacters) {
  EXPECT_EQ(encode_query_value("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_query_value("a b&c=d?e#f/g+h%"), "a%20b%26c%3Dd%3Fe%23f%2Fg%2Bh%25");
  EXPECT_EQ(encode_query_value("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_query_value(""), "");
}

}  // namespace
}  // namespace quelvo::url

namespace quelvo::url {
namespace {

TEST(UrlReference, ResolvesAgainstABase) {
  auto base = parse("https://hub.example:8443/org/m/resolve/abc/model.gguf?x=1#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"/cdn/file?sig=1", "https://hub.example:8443/cdn/file?sig=1"},
      {"other.bin", "https://hub.example:8443/org/m/resolve/abc/other.bin"},
      {"../../x y", "https://hub.example:8443/org/m/x%20y"},
      {"../../../../../up", "https://hub.example:8443/up"},
      {"?q=2", "https://hub.example:8443/org/m/resolve/abc/model.gguf?q=2"},
      {"#g", "https://hub.example:8443/org/m/resolve/abc/model.gguf?x=1#g"},
      {"", "https://hub.example:8443/org/m/resolve/abc/model.gguf?x=1"},
      {"//cdn.example/a", "https://cdn.example/a"},
      {"http://elsewhere.example/b", "http://elsewhere.example/b"},
      {"https:rel", "https://hub.example:8443/org/m/resolve/abc/rel"},
      {"\\back\\slash", "https://hub.example:8443/back/slash"},
  };
  for (const Case& c : cases) {
    auto u = parse(c.ref, *base);
    ASSERT_TRUE(u) << c.ref << ": " << u.error().message;
    EXPECT_EQ(u->href(), c.want) << c.ref;
  }
  auto opaque = parse("mailto:a@b.example");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(parse("x", *opaque));
  EXPECT_EQ(parse("#top", *opaque)->href(), "mailto:a@b.example#top");
  EXPECT_FALSE(parse("//", *base));  // no host
}

}  // namespace
}  // namespace quelvo::url
