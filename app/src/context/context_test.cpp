/*
 * Checks the context, the configuration parsers, the policy text, the serving of embedded assets
 * and the plug-in access table. The asset tests run the real embedded table and the real policy
 * through the shell's serving function, so they also depend on what the front-end build produced.
 * Expected values are spelled out as literals, so a deliberate change to a setting or to the
 * access table has to be made here too.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include "context/access.h"

#include <algorithm>
#include <string>

namespace quelvo::app {
namespace {

std::string body_of(const shell::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Returns the first header whose name matches exactly, case included, or an empty string. Callers
// below take empty to mean that the header is absent.
std::string header(const shell::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

TEST(Context, BuildsFromTheBuiltInTexts) {
  ContextInputs in;
  in.assets = quelvo_embedded_assets();
  auto c = generated_context(in);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->package.version, (config::SemVer{2, 1, 8}));
  EXPECT_EQ(c->package.package_name, "quelvo-app-ui");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "Quelvo Desktop 2.0");
  EXPECT_EQ(c->window.width, 960);
  EXPECT_EQ(c->window.min_height, 540);
  EXPECT_EQ(c->dev_server.port, 1420);
  // 32 x 32 pixels of 4 bytes make 4096; the loop then steps through every fourth byte, the alpha
  // channel.
  EXPECT_EQ(c->icon_rgba.size(), 4096u);
  for (std::size_t i = 3; i < c->icon_rgba.size(); i += 4) ASSERT_EQ(c->icon_rgba[i], 0xFF);
}

// The death test runs the call in a child process, so the exit doesn't end the test program. "2.1"
// fails because the second part has no dot after it.
TEST(Context, AFailedBuildExits101BeforeAnythingElse) {
  ContextInputs in;
  in.version = "2.1";
  EXPECT_EXIT(build_context_or_exit(in), ::testing::ExitedWithCode(kContextFailedExit),
              "the generated context panicked during creation");
}

TEST(Config, VersionsAndDevServerParseStrictly) {
  // Each text breaks one rule: a missing part, a suffix, a leading zero, an empty part, a fourth
  // part, and letters in place of digits.
  for (auto bad : {"2.1", "2.1.8-beta", "02.1.8", "2..8", "2.1.8.0", "a.b.c"})
    EXPECT_FALSE(config::parse_version(bad)) << bad;
  EXPECT_TRUE(config::parse_dev_server("http://localhost:1420/"));
  EXPECT_FALSE(config::parse_dev_server("http://localhost/"));
}

TEST(Config, PolicyHasItsTenDirectivesInOrder) {
  auto d = config::csp_directives();
  std::vector<std::string> names;
  for (const auto& x : d) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "font-src",
                                             "connect-src", "object-src", "base-uri", "frame-ancestors",
                                             "form-action"}));
  std::string text = config::csp_text(d);
  EXPECT_TRUE(text.starts_with("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src"));
  // The match stops at the wildcard because the domain after it is a build setting.
  EXPECT_NE(text.find("connect-src 'self' ipc: http://ipc.localhost https://*."), std::string::npos);
  EXPECT_TRUE(text.ends_with("frame-ancestors 'none'; form-action 'none'"));
}

// Paths that name no asset, even a script that is gone, are expected to yield the index page, so
// that client-side routes such as /compute load. An escaped "%2E" must find the same file as a
// plain dot.
TEST(Assets, RequestsResolveWithTheirFallBacks) {
  const auto table = quelvo_embedded_assets();
  const auto policy = config::csp_directives();
  const std::string page = body_of(*shell::serve_asset(table, "/index.html", &policy));
  ASSERT_NE(page.find("<title>Quelvo Desktop</title>"), std::string::npos);
  struct Case {
    std::string path;
    std::string mime;
    bool is_page;
  } cases[] = {
      {"/", "text/html", true},
      {"", "text/html", true},
      {"/compute", "text/html", true},
      {"/tasks/123/", "text/html", true},
      {"/_app/immutable/chunks/gone.0123abcd.js", "text/html", true},
      {"/_app/immutable/entry/start.js", "text/javascript", false},
      {"/_app/immutable/entry/start%2Ejs", "text/javascript", false},
      {"/_app/immutable/assets/app.css", "text/css", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = shell::serve_asset(table, c.path, &policy);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->mime, c.mime);
    // Comparing bodies with the index page tells a fallback from a real file; the policy header
    // must come with pages and stay off scripts and styles.
    EXPECT_EQ(body_of(*r) == page, c.is_page);
    EXPECT_EQ(!header(*r, "Content-Security-Policy").empty(), c.is_page);
  }
}

TEST(Assets, PagesCarryEveryScriptHashInScriptSrc) {
  const auto table = quelvo_embedded_assets();
  const auto policy = config::csp_directives();
  auto r = shell::serve_asset(table, "/", &policy);
  ASSERT_TRUE(r);
  std::string csp = header(*r, "Content-Security-Policy");
  auto sources = table.hash_sources("/index.html");
  ASSERT_EQ(sources.size(), 2u);  // the one script file and the page's one inline script
  // Cuts out the one directive, from its name up to the next semicolon, so that a hash placed in
  // another directive can't satisfy the check.
  auto script_src = csp.substr(csp.find("script-src"), csp.find(';', csp.find("script-src")) - csp.find("script-src"));
  for (const auto& s : sources) {
    // A SHA-256 digest is 32 bytes, or 44 characters in base64; with "sha256-" (7) and two quotes
    // that makes 53.
    EXPECT_EQ(s.size(), 53u);
    EXPECT_NE(script_src.find(s), std::string::npos) << s;
  }
  // The search starts at style-src, so the first hash found must lie beyond img-src. When there is
  // none, find returns npos, the largest value, and the check holds too.
  EXPECT_EQ(csp.find("sha256", csp.find("style-src")) > csp.find("img-src"), true);  // styles get no hashes
}

TEST(Access, TheTableHoldsTheGrantedCommandsOnly) {
  // Counts distinct keys over all plug-ins. Adding or removing one command changes it, which makes
  // any edit of the table show up here.
  EXPECT_EQ(access::allowed_key_count(), 143u);
  struct Case {
    std::string key;
    bool allowed;
  } cases[] = {
      {"plugin:store|set", true},           {"plugin:store|save", true},
      {"plugin:store|set_many", true},
      {"plugin:updater|download_and_install", true}, {"plugin:dialog|message", true},
      {"plugin:dialog|open", false},        {"plugin:dialog|save", false},
      {"plugin:os|platform", true},         {"plugin:os|hostname", false},
      {"plugin:window|title", true},        {"plugin:window|is_maximized", true},
      {"plugin:window|close", false},       {"plugin:window|hide", false},
      {"plugin:window|set_title", false},   {"plugin:notification|notify", true},
      {"plugin:notification|cancel", true}, {"plugin:fs|read_file", false},
      {"plugin:shell|execute", false},      {"plugin:deep-link|register", false},
      {"plugin:opener|open_path", false},   {"plugin:node-runner|start_script_by_id", false},
      {"plugin:app-exit|exit_app", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!access::check(c.key, "main", shell::kOrigin).has_value(), c.allowed) << c.key;
  }
  // The key is granted in both calls; first only the window is wrong, then only the origin, so
  // each condition is shown to refuse by itself.
  EXPECT_TRUE(access::check("plugin:store|get", "other", shell::kOrigin).has_value());
  EXPECT_TRUE(access::check("plugin:store|get", "main", "https://example.com").has_value());
}

TEST(Access, TheOpenerOpensMailPhoneAndWebLinksOnly) {
  auto scope = access::opener_scope();
  for (auto ok : {"mailto:a@b.c", "tel:+123", "http://x.y/", "https://x.y/p?q"}) EXPECT_TRUE(scope.allows(ok)) << ok;
  // A local file, a script, the application's own scheme and FTP all fall outside the four
  // patterns.
  for (auto no : {"file:///etc/passwd", "javascript:alert(1)", "quelvo://x", "ftp://x"})
    EXPECT_FALSE(scope.allows(no)) << no;
}

}  // namespace
}  // namespace quelvo::app
