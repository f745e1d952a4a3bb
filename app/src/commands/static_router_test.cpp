/*
 * Tests the static router at two levels: pure functions for serve paths, prefix matching and MIME
 * types are run over tables of cases, and a live router on a loopback socket is fed raw HTTP
 * bytes. The served tests share a fixture that keeps a manifest database and bundle folders in a
 * temporary directory. A test normally calls install() for a row and its content folder, then
 * start() for a listener, then request() for one exchange that is read until the connection
 * closes. Answers are compared as whole strings, so a changed header line fails many tests. Rows
 * may change while the router runs, and the next request must show it.
 */
#include "commands/static_router.h"

#include <gtest/gtest.h>

#include <quelvo/base/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace quelvo::app::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// ------------------------------------------------------------- pure parts

TEST(StaticRouterPaths, NormalizeServePath) {
  // Trailing slashes are cut and a leading one is added, but a lone "/" stays. "//" therefore ends
  // up as the empty string and not as "/", and the resolver cases below depend on that difference.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "/"}, {"/", "/"}, {"app", "/app"}, {"app/", "/app"}, {"/app///", "/app"}, {"//", ""}, {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_serve_path(c.in), c.out) << "serve path '" << c.in << "'";
}

// Builds a row in memory only, with no database and no folder on disk, which is enough because
// resolving a path works on the rows alone. A serve of nullopt stands for a bundle without a serve
// path, and the cases expect it to act like "/".
records::InstalledBundle row(std::string id, std::optional<std::string> serve,
                             records::BundleKind kind = records::BundleKind::asset_bundle) {
  records::InstalledBundle b;
  b.id = std::move(id);
  b.kind = kind;
  b.serve_path = std::move(serve);
  b.installed_path = "/bundles/" + b.id;
  return b;
}

TEST(StaticRouterPaths, ResolveLongestPrefixFirstOnTie) {
  // Manifest order: newest first.
  std::vector<records::InstalledBundle> rows = {
      row("script", "/app/docs/more", records::BundleKind::node_script),  // never a static bundle
      row("docs", "app/docs/"),
      row("app-new", "/app"),
      row("app-old", "/app"),
      row("slashes", "//"),
      row("root", std::nullopt),
  };
  // Normalised, the serve paths are "/app/docs/more", "/app/docs", "/app" twice, "" and "/". The
  // script row has the longest prefix for "/app/docs/more/y" but is skipped because of its kind,
  // so "docs" wins with remainder "more/y". For "/index.html" both "" and "/" match, and "/" wins
  // by being one character longer.
  struct Case {
    std::string_view path;
    std::string_view id;  // empty: no route
    std::string_view remainder;
  } cases[] = {
      {"/app/docs/x", "docs", "x"},
      {"/app/docs/more/y", "docs", "more/y"},
      {"/app/docs", "docs", ""},
      {"/app/x", "app-new", "x"},          // the newer of two equal prefixes
      {"/app", "app-new", ""},
      {"/app/", "app-new", ""},
      {"/app//x", "app-new", "/x"},        // only one "/" is taken off
      {"/apple", "root", "apple"},         // "/app" does not match "/apple"
      {"/", "root", ""},
      {"/index.html", "root", "index.html"},
      {"x", "", ""},                       // no leading "/": nothing matches, not even ""
  };
  for (const auto& c : cases) {
    auto r = resolve_static_path(rows, c.path);
    // An empty id in the table means that no row may match. The continue matters, since the checks
    // after it dereference the result.
    if (c.id.empty()) {
      EXPECT_FALSE(r) << c.path;
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference r and must not run when there
    // is no route.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->bundle.id, c.id) << c.path;
    EXPECT_EQ(r->remainder, c.remainder) << c.path;
  }
  // A serve path made of slashes matches what begins with "/" when alone.
  auto only = resolve_static_path({row("slashes", "//")}, "/x/y");
  // The empty prefix takes no characters off, then one "/" is removed, so "/x/y" leaves "x/y".
  // With a "/" row present this row would lose, which is why it is tried alone.
  ASSERT_TRUE(only);
  EXPECT_EQ(only->remainder, "x/y");
  EXPECT_FALSE(resolve_static_path({row("script", "/", records::BundleKind::node_script)}, "/"));
}

TEST(StaticRouterPaths, MimeByExactExtension) {
  // Matching is case-sensitive and looks only at the last extension of the last path part:
  // "a.tar.gz" is judged by "gz", and "dir.html/file" has no extension at all. Whatever is not in
  // the list falls back to application/octet-stream, including a name that is not valid UTF-8.
  struct Case {
    std::string_view file, type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.mjs", "application/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.md", "text/plain; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.wasm", "application/wasm"},
      {"a.JS", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
      {".html", "application/octet-stream"},  // a dot file has no extension
      {"a.h\xfftml", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(static_mime_for_path(c.file), c.type) << c.file;
}

// --------------------------------------------------------- served answers

std::string answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
  return "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nX-Served-By: tavro-static-router\r\nConnection: close\r\n\r\n" +
         std::string(body);
}
// Error answers carry the reason phrase itself as the body: 404 gives the 9-byte body "Not Found".
std::string text_answer(int status, std::string_view reason) {
  return answer(status, reason, "text/plain; charset=utf-8", reason);
}

// Returns a connected blocking socket that the caller must close, or -1. If socket() itself fails,
// connect() on the bad descriptor fails too and ends in the same -1.
int connect_to(const char* ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Only so that a broken router fails the test instead of hanging it.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the router closed the connection and a negative value means an error or the
    // receive timeout. Either way the bytes gathered so far are returned, so a cut-off answer
    // shows up as a mismatch in the caller.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the next request is sent.
  std::ofstream(p, std::ios::binary) << text;
}

// Owns one temporary root for each test, holding the manifest database and the bundles folder. The
// store is shared with the router, so a test can change, close or reopen it while the router is
// serving.
class StaticRouterServe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "static-router-XXXXXX").native();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // buffer and the string cannot be const.
    root_ = ::mkdtemp(tmpl.data());
    store_ = std::shared_ptr<asset_sync::ManifestStore>(asset_sync::open_manifest_database(root_ / "tavro_runtime.db").value());
  }
  void TearDown() override {
    // The fixture lets go of the router before the folder is deleted, so the served files are not
    // pulled away first. The error_code overload keeps a failed clean-up from throwing out of
    // TearDown.
    router_.reset();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // A static bundle folder under the root; `seconds` orders the manifest.
  stdfs::path install(std::string id, std::optional<std::string> serve, std::int64_t seconds,
                      records::BundleKind kind = records::BundleKind::asset_bundle,
                      asset_sync::ManifestStore* through = nullptr) {
    records::InstalledBundle b;
    b.id = id;
    b.kind = kind;
    b.version = "1.0.0";
    b.payload_hash = "sha256:00";
    // The folder depends only on the id, so two bundles with one serve path still have separate
    // files as long as their ids differ.
    b.installed_path = root_ / "bundles" / id;
    b.envelope_nonce = "n-" + id;
    b.capabilities_json = "{}";
    // A larger `seconds` means a newer row, which wins between equal serve paths: "app" with 3
    // beats "app-old" with 2.
    b.installed_at = records::Timestamp{1'700'000'000 + seconds, 0};
    b.serve_path = std::move(serve);
    stdfs::create_directories(b.installed_path / "content");
    // `through` writes the row over a second connection to the same database instead of the
    // router's own store. The content folder is created before the row, so a listed bundle has its
    // folder from the start.
    EXPECT_TRUE((through ? through : store_.get())->upsert_installed_bundle(b));
    return b.installed_path / "content";
  }

  std::uint16_t start(StaticRouterOptions options = {}) {
    // Port 0 lets the kernel choose a free port, which keeps parallel test runs from clashing. It
    // overrides the caller's value, so a test that needs a given port must call
    // static_router_listen() itself.
    options.port = 0;
    router_ = static_router_listen(store_, options);
    auto port = router_->bound();
    EXPECT_TRUE(port) << (port ? "" : port.error());
    port_ = port.value_or(0);
    return port_;
  }

  // Opens one connection for each call, since the router closes after answering. A failed connect
  // returns a marker text, which then appears in the failed comparison.
  std::string request(std::string_view bytes) {
    int fd = connect_to("127.0.0.1", port_);
    if (fd < 0) return "<no connection>";
    send_text(fd, bytes);
    std::string out = read_all(fd);
    ::close(fd);
    return out;
  }

  stdfs::path root_;
  std::shared_ptr<asset_sync::ManifestStore> store_;
  std::shared_ptr<StaticRouter> router_;
  std::uint16_t port_ = 0;
};

TEST_F(StaticRouterServe, HeadLinesByteForByte) {
  write_file(install("site", std::nullopt, 1) / "index.html", "<h1>hi</h1>");
  start();
  // These two answers are spelled out in full instead of built with answer(), so a mistake shared
  // by that helper and the router cannot pass unnoticed. The length 11 is 4 for the opening tag, 2
  // for "hi" and 5 for the closing tag.
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 11\r\n"
            "Cache-Control: no-store\r\n"
            "X-Served-By: tavro-static-router\r\n"
            "Connection: close\r\n"
            "\r\n"
            "<h1>hi</h1>");
  EXPECT_EQ(request("GET /nothing HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\n"
            "Cache-Control: no-store\r\n"
            "X-Served-By: tavro-static-router\r\n"
            "Connection: close\r\n"
            "\r\n"
            "Not Found");
}

TEST_F(StaticRouterServe, RequestsAndTheirAnswers) {
  // The layout sets up the conflicts the cases rely on: "/app" and "app/" normalise to the same
  // prefix, "apple" begins with "app" but belongs to the root bundle, and the script claims
  // "/app/docs/x", which must still be served from docs. The file "a..b.js" really exists, so its
  // 403 comes from the dots and not from a missing file.
  auto site = install("site", "/", 1);
  write_file(site / "index.html", "root index");
  write_file(site / "a..b.js", "dots");
  write_file(site / "my%20file.html", "percent");
  write_file(site / "UPPER.JS", "upper");
  write_file(site / "apple", "root apple");
  write_file(site / "docs" / "index.html", "docs index");
  stdfs::create_directories(site / "empty");
  auto app_old = install("app-old", "/app", 2);
  write_file(app_old / "x", "old x");
  auto app = install("app", "app/", 3);
  write_file(app / "index.html", "app index");
  write_file(app / "x", "app x");
  auto docs = install("docs", "/app/docs", 4);
  write_file(docs / "x", "docs x");
  auto script = install("script", "/app/docs/x", 5, records::BundleKind::node_script);
  write_file(script / "index.html", "a script's file");
  start();

  // The fixed text is 28 bytes and the padding 8161, which makes 8189; the blank line brings the
  // request to 8193 bytes, just over 8 KiB, and it is still answered. The 413 case sends 9005
  // bytes with no blank line.
  const std::string big_head = "GET /apple HTTP/1.0\r\nX-Pad: " + std::string(8190 - 29, 'p');
  // A request needs only a method and an optional target: "GET" alone serves "/", and words after
  // the target are ignored. The 405 for bad UTF-8 shows that bytes read along with the head count
  // too, even after the blank line. The white-space case uses U+3000, three bytes in UTF-8, as the
  // separator.
  struct Case {
    std::string name, request, expected;
  } cases[] = {
      {"root index", "GET / HTTP/1.0\r\n\r\n", answer(200, "OK", "text/html; charset=utf-8", "root index")},
      {"only the method", "GET\r\n\r\n", answer(200, "OK", "text/html; charset=utf-8", "root index")},
      {"line end without CR", "GET /apple\n\r\n\r\n", answer(200, "OK", "application/octet-stream", "root apple")},
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", text_answer(405, "Method Not Allowed")},
      {"lower-case get", "get / HTTP/1.0\r\n\r\n", text_answer(405, "Method Not Allowed")},
      {"bad UTF-8 after the head", "GET / HTTP/1.0\r\n\r\n\xff\xfe", text_answer(405, "Method Not Allowed")},
      {"no blank line in 9000 bytes", "GET /" + std::string(9000, 'a'), text_answer(413, "Payload Too Large")},
      {"blank line in the read past the limit", big_head + "\r\n\r\n",
       answer(200, "OK", "application/octet-stream", "root apple")},
      {"dots inside a name", "GET /a..b.js HTTP/1.0\r\n\r\n", text_answer(403, "Forbidden")},
      {"query and fragment", "GET /index.html?v=2#top HTTP/1.0\r\n\r\n",
       answer(200, "OK", "text/html; charset=utf-8", "root index")},
      {"fragment before query", "GET /index.html#a?b HTTP/1.0\r\n\r\n",
       answer(200, "OK", "text/html; charset=utf-8", "root index")},
      {"no percent-decoding", "GET /my%20file.html HTTP/1.0\r\n\r\n",
       answer(200, "OK", "text/html; charset=utf-8", "percent")},
      {"capital extension", "GET /UPPER.JS HTTP/1.0\r\n\r\n", answer(200, "OK", "application/octet-stream", "upper")},
      {"directory index", "GET /docs HTTP/1.0\r\n\r\n", answer(200, "OK", "text/html; charset=utf-8", "docs index")},
      {"directory without index", "GET /empty HTTP/1.0\r\n\r\n", text_answer(404, "Not Found")},
      {"missing file", "GET /none.html HTTP/1.0\r\n\r\n", text_answer(404, "Not Found")},
      {"longest prefix", "GET /app/docs/x HTTP/1.0\r\n\r\n", answer(200, "OK", "application/octet-stream", "docs x")},
      {"newest of equal prefixes", "GET /app/x HTTP/1.0\r\n\r\n",
       answer(200, "OK", "application/octet-stream", "app x")},
      {"the prefix itself", "GET /app HTTP/1.0\r\n\r\n", answer(200, "OK", "text/html; charset=utf-8", "app index")},
      {"not a prefix of apple", "GET /apple HTTP/1.0\r\n\r\n",
       answer(200, "OK", "application/octet-stream", "root apple")},
      {"further words ignored", "GET /apple HTTP/1.0 extra words\r\nHost: x\r\n\r\n",
       answer(200, "OK", "application/octet-stream", "root apple")},
      {"unicode white space splits", "GET\xe3\x80\x80/apple HTTP/1.0\r\n\r\n",
       answer(200, "OK", "application/octet-stream", "root apple")},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.expected) << c.name;
}

TEST_F(StaticRouterServe, NoStaticBundleAndAFailedListing) {
  // The script has an index.html and the serve path "/", so only its kind can cause the 404.
  write_file(install("script", "/", 1, records::BundleKind::node_script) / "index.html", "script");
  start();
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), text_answer(404, "Not Found"));
  log::Capture logs;
  // Closing the store under the running router makes its next listing fail. That must give a 500
  // and a log line, and must not be mistaken for an empty manifest, which gives 404.
  store_->close();
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), text_answer(500, "Internal Server Error"));
  EXPECT_TRUE(logs.contains("manifest list failed during request: manifest store error: "));
  // The next request lists the manifest anew.
  ASSERT_TRUE(store_->reopen());
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), text_answer(404, "Not Found"));
}

TEST_F(StaticRouterServe, ChangesShowFromTheNextRequest) {
  write_file(install("one", "/", 1) / "index.html", "one");
  start();
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), answer(200, "OK", "text/html; charset=utf-8", "one"));
  write_file(install("two", "/", 2) / "index.html", "two");
  // Both bundles serve "/", so the newer "two" hides "one" without the older row being removed.
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), answer(200, "OK", "text/html; charset=utf-8", "two"));
  ASSERT_TRUE(store_->delete_installed_bundle("two"));
  ASSERT_TRUE(store_->delete_installed_bundle("one"));
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), text_answer(404, "Not Found"));

  // Written through another connection to the same file: seen as soon.
  auto other = asset_sync::open_manifest_database(root_ / "tavro_runtime.db").value();
  write_file(install("three", "/", 3, records::BundleKind::asset_bundle, other.get()) / "index.html", "three");
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), answer(200, "OK", "text/html; charset=utf-8", "three"));
  write_file(install("four", "/", 4, records::BundleKind::asset_bundle, other.get()) / "index.html", "four");
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), answer(200, "OK", "text/html; charset=utf-8", "four"));
  ASSERT_TRUE(other->delete_installed_bundle("four"));
  // With "four" deleted the older "three" shows again, so a deletion over the other connection is
  // noticed as well as an insertion.
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), answer(200, "OK", "text/html; charset=utf-8", "three"));
  // A purge: the file replaced while the router's store was closed.
  other.reset();
  store_->close();
  stdfs::remove(root_ / "tavro_runtime.db");
  // SQLite keeps recent writes in the -wal file and its index in -shm. Both go with the database,
  // so that no old state is left beside the new file. remove() returns false for a file that is
  // not there, so their absence is no error.
  stdfs::remove(root_ / "tavro_runtime.db-wal");
  stdfs::remove(root_ / "tavro_runtime.db-shm");
  ASSERT_TRUE(store_->reopen());
  // The files of "three" are still on disk, so the 404 comes from the new manifest having no row.
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), text_answer(404, "Not Found"));
}

TEST_F(StaticRouterServe, NothingOutsideTheContentFolder) {
  const std::string secret = "SECRET-OUTSIDE-BYTES";
  write_file(root_ / "outside.txt", secret);
  auto app = install("app", "/app", 1);
  write_file(app / "index.html", "app index");
  write_file(app / "index.html.txt", "inside");
  // "content2" begins with "content", so a check that compares the paths as plain strings would
  // take this sibling folder for the inside.
  write_file(app.parent_path() / "content2" / "secret.txt", secret);
  stdfs::create_symlink(root_ / "outside.txt", app / "link-out.txt");
  stdfs::create_symlink(app.parent_path() / "content2" / "secret.txt", app / "link-sibling.txt");
  stdfs::create_directory_symlink(app.parent_path() / "content2", app / "sibling-dir");
  write_file(app / "%2e%2e" / "literal.txt", "a literal name");
  stdfs::create_symlink(app / "index.html.txt", app / "link-inside.txt");
  start();

  // An absolute path, so the request becomes "/app/" followed by "/..." and the remainder keeps a
  // leading slash. Joining an absolute path with std::filesystem replaces the base folder, which
  // is the escape these cases watch for.
  const std::string outside = (root_ / "outside.txt").native();
  // The NUL case needs the s suffix: a plain literal would turn into a string that ends at the
  // NUL. Passed to a C file call, its name would shrink to "index.html", which exists, so the
  // expected 404 shows that this does not happen.
  struct Case {
    std::string name, request;
    std::optional<std::string> expected;  // none: 403 or 404
  } cases[] = {
      {"double slash to an absolute path", "GET /app/" + outside + " HTTP/1.0\r\n\r\n", std::nullopt},
      {"double slash to /etc/passwd", "GET /app//etc/passwd HTTP/1.0\r\n\r\n", std::nullopt},
      {"a link out of content", "GET /app/link-out.txt HTTP/1.0\r\n\r\n", std::nullopt},
      {"a link into content2", "GET /app/link-sibling.txt HTTP/1.0\r\n\r\n", std::nullopt},
      {"a folder link into content2", "GET /app/sibling-dir/secret.txt HTTP/1.0\r\n\r\n", std::nullopt},
      {"dot dot", "GET /app/../outside.txt HTTP/1.0\r\n\r\n", text_answer(403, "Forbidden")},
      {"a NUL byte", "GET /app/index.html\0.txt HTTP/1.0\r\n\r\n"s, text_answer(404, "Not Found")},
      {"percent-encoded dots are a name", "GET /app/%2e%2e/outside.txt HTTP/1.0\r\n\r\n",
       text_answer(404, "Not Found")},
      {"the literal folder", "GET /app/%2e%2e/literal.txt HTTP/1.0\r\n\r\n",
       answer(200, "OK", "text/plain; charset=utf-8", "a literal name")},
      {"a link that stays inside", "GET /app/link-inside.txt HTTP/1.0\r\n\r\n",
       answer(200, "OK", "text/plain; charset=utf-8", "inside")},
  };
  for (const auto& c : cases) {
    std::string got = request(c.request);
    // Checked for each case, so a leak is reported even where the exact answer is left open.
    // "root:" is how the usual /etc/passwd begins.
    EXPECT_EQ(got.find(secret), std::string::npos) << c.name;
    EXPECT_EQ(got.find("root:"), std::string::npos) << c.name;
    if (c.expected) {
      EXPECT_EQ(got, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(got == text_answer(403, "Forbidden") || got == text_answer(404, "Not Found")) << c.name << ": " << got;
    }
  }
}

TEST_F(StaticRouterServe, LoopbackOnlyAndABindFailure) {
  write_file(install("site", "/", 1) / "index.html", "x");
  start();
  int other = connect_to("127.0.0.2", port_);
  EXPECT_LT(other, 0) << "answered on 127.0.0.2";
  if (other >= 0) ::close(other);
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), answer(200, "OK", "text/html; charset=utf-8", "x"));

  // A second router on the same port: the bind fails, the listener ends.
  log::Capture logs;
  StaticRouterOptions taken;
  taken.port = port_;
  // A failed bind still gives back a router object; the error is read from bound().
  auto second = static_router_listen(store_, taken);
  auto bound = second->bound();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Address already in use");
  EXPECT_TRUE(logs.contains("static-site router exited: Address already in use"));
}

TEST_F(StaticRouterServe, InfoLineShowsTheBoundAddress) {
  // The capture has to exist before start(), because the line is logged while the listener comes
  // up.
  log::Capture logs;
  start();
  EXPECT_TRUE(logs.contains("static-site router bound at http://127.0.0.1:" + std::to_string(port_)));
}

TEST_F(StaticRouterServe, HalfAHeadIsClosedAfterTheDeadline) {
  write_file(install("site", "/", 1) / "index.html", "x");
  StaticRouterOptions o;
  o.head_deadline = 200ms;
  start(o);
  int fd = connect_to("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  // The head never reaches its blank line, so only the deadline can end this connection. The full
  // request afterwards shows that the router goes on serving.
  send_text(fd, "GET / HT");
  // Closed without an answer.
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), answer(200, "OK", "text/html; charset=utf-8", "x"));
}

TEST_F(StaticRouterServe, ConnectionsBeyondTheCapWait) {
  write_file(install("site", "/", 1) / "index.html", "x");
  StaticRouterOptions o;
  o.max_connections = 2;
  start(o);
  int held[2];
  for (int& fd : held) {
    fd = connect_to("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET / HT");
  }
  while (router_->open_connections() < 2) std::this_thread::sleep_for(1ms);
  // connect() succeeds although both slots are taken, because the kernel finishes the handshake
  // and queues the connection until the router accepts it. Success here does not mean the router
  // has taken it up.
  int third = connect_to("127.0.0.1", port_);
  ASSERT_GE(third, 0);
  send_text(third, "GET / HTTP/1.0\r\n\r\n");
  // While both slots are held, the third is not taken up.
  pollfd p{third, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered beyond the cap";
  EXPECT_EQ(router_->open_connections(), 2u);
  // A slot frees up: the third is served.
  send_text(held[0], "TP/1.0\r\n\r\n");
  // This completes the earlier "GET / HT" into a full request line. held[1] still keeps its slot,
  // so one freed slot must be enough to serve the third client.
  EXPECT_EQ(read_all(held[0]), answer(200, "OK", "text/html; charset=utf-8", "x"));
  EXPECT_EQ(read_all(third), answer(200, "OK", "text/html; charset=utf-8", "x"));
  for (int fd : {held[0], held[1], third}) ::close(fd);
}

// Clients that ask for a large file and never read would hold every slot;
// past the write deadline they are dropped and the next client is served.
TEST_F(StaticRouterServe, ClientsThatNeverReadAreDroppedAtTheWriteDeadline) {
  constexpr std::uint64_t kSize = 64ull << 20;  // far more than the socket buffers hold
  auto content = install("site", "/", 1);
  write_file(content / "index.html", "x");
  {
    int fd = ::open((content / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length to 64 MiB without writing data; reads of the hole return zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);  // sparse
    ::close(fd);
  }
  StaticRouterOptions o;
  o.max_connections = 2;
  o.write_deadline = 300ms;
  start(o);
  int stalled[2];
  for (int& fd : stalled) {
    fd = connect_to("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
  }
  while (router_->open_connections() < 2) std::this_thread::sleep_for(1ms);
  // A client that reads is served once the slots free up.
  EXPECT_EQ(request("GET / HTTP/1.0\r\n\r\n"), answer(200, "OK", "text/html; charset=utf-8", "x"));
  for (int fd : stalled) {
    // Reading starts only now, after the router has given up, so this collects what was already in
    // the socket buffers: the head and part of the body.
    const std::string got = read_all(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n")) << got.substr(0, 64);
    EXPECT_LT(got.size(), kSize) << "the whole file went to a client past its deadline";
    ::close(fd);
  }
}

TEST_F(StaticRouterServe, FailedAcceptPausesInsteadOfSpinning) {
  write_file(install("site", "/", 1) / "index.html", "x");
  start();
  log::Capture logs;
  // The client's socket takes the last descriptor the lowered limit allows,
  // so the listener's accept finds none.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The limit is one above the highest usable number. socket() returns the lowest free descriptor,
  // so those below fd are taken: with fd 12 the limit is 13 and nothing is left for accept. The
  // client's own connect() needs no new descriptor.
  low.rlim_cur = static_cast<rlim_t>(fd) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  while (router_->failed_accepts() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  auto failures = router_->failed_accepts();
  // The limit holds for the whole process, so it is put back before the checks that follow, which
  // need descriptors again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // About one failure per pause; a loop without one fails thousands of times.
  EXPECT_LE(failures, 20u);
  EXPECT_TRUE(logs.contains("accept failed: Too many open files"));
  // Once descriptors are back the waiting connection is served.
  send_text(fd, "GET / HTTP/1.0\r\n\r\n");
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(read_all(fd), answer(200, "OK", "text/html; charset=utf-8", "x"));
  ::close(fd);
}

// Returns the highest resident memory of this process in KiB, or -1 if the line is missing. atol
// skips the blanks after the six characters of "VmHWM:" and stops at the unit.
long rss_peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

TEST_F(StaticRouterServe, LargeFileToManyClientsKeepsMemoryFlat) {
  constexpr std::uint64_t kSize = 200ull << 20;
  auto content = install("site", "/", 1);
  {
    // Sparse: no disk space taken.
    int fd = ::open((content / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  start();
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak
  long before = rss_peak_kib();
  ASSERT_GT(before, 0);
  std::vector<std::thread> clients;
  // Sized before the threads start, so the vector never reallocates, and each thread writes only
  // its own element. That makes a lock needless, and the values are read only after the joins.
  std::vector<std::uint64_t> bodies(20);
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(kSize) +
                           "\r\nCache-Control: no-store\r\nX-Served-By: tavro-static-router\r\nConnection: close\r\n\r\n";
  for (std::size_t i = 0; i < bodies.size(); ++i)
    clients.emplace_back([&, i] {
      int fd = connect_to("127.0.0.1", port_);
      if (fd < 0) return;
      send_text(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
      std::uint64_t total = 0;
      // The clients run in the measured process, so they count and discard what they read: 20
      // buffers of 64 KiB add only about 1.25 MiB to the peak.
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
      bodies[i] = total;
    });
  for (auto& t : clients) t.join();
  // The count includes the head. A client that could not connect leaves 0 here and fails the
  // check.
  for (auto b : bodies) EXPECT_EQ(b, head.size() + kSize);
  long after = rss_peak_kib();
  // Reading the file whole even once would add 200 MiB.
  EXPECT_LT(after - before, 64 * 1024) << "peak resident memory grew by " << (after - before) << " KiB";
}

}  // namespace
}  // namespace quelvo::app::commands
