// Runs the real quelvo-render-host against a loopback HTTP server of the
// test's own and speaks the render protocol with it over its pipes.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "quelvo/base/base64.h"
#include "quelvo/testing/closed_port.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/small_tmpfs.h"

extern char** environ;

namespace quelvo::render_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Upper bound for anything the host is waited for; reaching it is a failure,
// never a measured outcome.
constexpr auto kPatience = 120s;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "render-host-it-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // A folder that cannot be removed is a failure of the test, not an abort
  // of the whole run.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The program with its standard input and output on pipes and its standard
// error in a file. It runs in a process group of its own, which WebKit's
// processes join; the group is ended, and every member of it reaped, before
// the folder they write into is removed.
// How the program is started, beyond its environment.
struct Launch {
  std::vector<std::string> wrapper{};  // a program that runs it (prlimit), with its arguments
  std::vector<std::string> args{};
  std::optional<fs::path> cwd{};
};

class Host {
 public:
  // `env` sets (a value) or removes (none) variables of this process's environment.
  explicit Host(std::map<std::string, std::optional<std::string>> env = {}, const Launch& launch = {}) {
    signal(SIGPIPE, SIG_IGN);  // a host that ended must fail our write, not end the test
    // WebKit's processes outlive a host that was killed, for a moment; as
    // orphans they come to this process, which can then wait for them.
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    if (!env.contains("RENDER_HOST_USER_DATA_DIR")) env["RENDER_HOST_USER_DATA_DIR"] = (dir_.path() / "profile").string();
    env["NO_AT_BRIDGE"] = "1";
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var = *e;
      if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [name, value] : env) {
      if (value) vars.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    stderr_path_ = dir_.path() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (launch.cwd) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());
    std::vector<std::string> words = launch.wrapper;
    words.push_back(QUELVO_RENDER_HOST_PATH);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned != 0) {  // nothing to wait for
      pid_ = -1;
      exited_ = true;
      status_ = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~Host() {
    if (::testing::Test::HasFailure()) {
      for (const std::string& line : stderr_lines()) std::cerr << "host stderr: " << line << "\n";
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) end_group();
  }

  const fs::path& dir() const { return dir_.path(); }
  pid_t pid() const { return pid_; }

  // The lines the host wrote on standard error so far.
  std::vector<std::string> stderr_lines() const {
    std::ifstream f(stderr_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  // Waits for the ready line or a failure line of our own on standard error.
  std::string startup_line() const {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const std::string& line : stderr_lines()) {
        if (line == R"({"ready":true})" || line.starts_with(R"({"error":)")) return line;
      }
      if (exited_or_now()) {
        for (const std::string& line : stderr_lines()) {
          if (line.starts_with(R"({"error":)")) return line;
        }
        return "(exited without a start-up line)";
      }
      std::this_thread::sleep_for(10ms);
    }
    return "(no start-up line)";
  }

  void send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = write(stdin_, text.data(), text.size());
      ASSERT_GT(n, 0) << std::strerror(errno);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line on standard output; none at its end.
  std::optional<std::string> answer() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (std::chrono::steady_clock::now() >= give_up) {
        ADD_FAILURE() << "no answer line";
        return std::nullopt;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string ask(std::string_view request_line) {
    send(std::string(request_line) + "\n");
    return answer().value_or("(no answer)");
  }

  void close_stdin() {
    close(stdin_);
    stdin_ = -1;
  }
  void close_stdout() {
    close(stdout_);
    stdout_ = -1;
  }

  // The exit code (or 128 + signal).
  int wait_exit() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!exited_or_now()) {
      if (std::chrono::steady_clock::now() >= give_up) {
        ADD_FAILURE() << "the host did not exit";
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  // Looks without reaping: until the destructor reaps the host, its process
  // id, and so its group's, cannot be taken by another process.
  bool exited_or_now() const {
    if (exited_) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      exited_ = true;
      status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    return exited_;
  }

  // Kills the host and WebKit's processes, and waits until every one of them
  // has ended (those that outlived the host were handed to this process).
  void end_group() {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (;;) {
      if (waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR) continue;
      break;  // ECHILD: none left
    }
  }

  TempDir dir_;
  fs::path stderr_path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  mutable int status_ = 0;  // the exit code, or 128 + signal
  mutable bool exited_ = false;
};

std::string html(std::string_view title, std::string_view head = "", std::string_view body = "") {
  return "<!doctype html><html><head><title>" + std::string(title) + "</title>" + std::string(head) +
         "</head><body>" + std::string(body) + "</body></html>";
}

testing::Reply page(std::string body, std::string type = "text/html; charset=utf-8") {
  testing::Reply r;
  r.headers.push_back({"Content-Type", std::move(type)});
  r.body = std::move(body);
  return r;
}

const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                       "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       43);

// Pages by path: /plain/<title>, /assets/<tag> (an image, a font, a video and
// a beacon, each named by the tag), /later/<tag> (moves on to
// /plain/moved-<tag> after a while), /slow/<n> (answers after 30 s), /csp
// (eval forbidden), /webgl/<n> (draws with a shader of its own, its title
// "drawn" or "no webgl"), /missing (404); pages that would wait for a person or
// never stop: /print, /dialogs (alert, confirm and prompt while loading),
// /leave (asks before it is left), /spin, /auth (401 asking for a password).
testing::Reply serve(const testing::RecordedRequest& req) {
  const std::string& t = req.target;
  auto tail = [&](std::string_view prefix) { return t.substr(prefix.size()); };
  if (t.starts_with("/plain/")) return page(html(tail("/plain/")));
  if (t.starts_with("/assets/")) {
    std::string tag = tail("/assets/");
    return page(html("assets",
                     "<style>@font-face{font-family:F;src:url(/font/" + tag + ".woff)}body{font-family:F}</style>",
                     "text<img src=\"/img/" + tag + ".gif\"><video src=\"/video/" + tag +
                         ".webm\" preload=\"auto\" muted autoplay></video><a id=\"p\" href=\"#f\" ping=\"/ping/" + tag +
                         "\">p</a><script>document.getElementById('p').click(); navigator.sendBeacon('/beacon/" +
                         tag + "','x')</script>"));
  }
  if (t.starts_with("/img/")) return page(kGif, "image/gif");
  if (t.starts_with("/font/")) return page("not really a font", "font/woff");
  if (t.starts_with("/video/")) return page(std::string(4096, '\0'), "video/webm");
  if (t.starts_with("/beacon/") || t.starts_with("/ping/")) return page("", "text/plain");
  if (t.starts_with("/later/")) {
    std::string tag = tail("/later/");
    return page(html("later-" + tag, "", "<script>setTimeout(() => { location.href = '/plain/moved-" + tag +
                                             "'; }, 300)</script>"));
  }
  if (t.starts_with("/onload/")) {
    std::string tag = tail("/onload/");
    return page(html("onload-" + tag, "",
                     "<script>onload = () => { location.href = '/plain/moved-" + tag + "'; }</script>"));
  }
  if (t.starts_with("/slow/")) {
    testing::Reply r = page(html("slow"));
    r.delay_before_head = 30s;
    return r;
  }
  if (t == "/print") return page(html("print", "", "<script>window.print()</script>"));
  if (t == "/dialogs") {
    return page(html("dialogs", "",
                     "<script>alert(1); document.title = JSON.stringify([confirm(2), prompt(3), prompt(4, 'd')])</script>"));
  }
  if (t == "/leave") {
    return page(html("leave", "",
                     "<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; "
                     "})</script>"));
  }
  if (t == "/spin") return page(html("spin", "", "<script>for (;;) {}</script>"));
  if (t == "/auth") {
    testing::Reply r = page(html("auth"));
    r.status = 401;
    r.headers.push_back({"WWW-Authenticate", "Basic realm=\"r\""});
    return r;
  }
  // Responses the engine would save, and pages that ask it to.
  if (t == "/download/attach") {
    testing::Reply r = page("#!/bin/sh\necho evil\n", "text/plain");
    r.headers.push_back({"Content-Disposition", "attachment; filename=\"evil.sh\""});
    return r;
  }
  if (t == "/download/attach-html") {
    testing::Reply r = page(html("attached"));
    r.headers.push_back({"Content-Disposition", "ATTACHMENT; filename=page.html"});
    return r;
  }
  if (t == "/download/octet" || t == "/download/big.bin") return page(std::string(300000, 'x'), "application/octet-stream");
  if (t == "/download/framed") return page(html("framed", "", "<iframe src=\"/download/attach\"></iframe>"));
  if (t == "/download/on-load") {
    return page(html("on-load", "",
                     "<a id=\"d\" href=\"/download/big.bin\" download=\"big.bin\">d</a>"
                     "<script>document.getElementById('d').click()</script>"));
  }
  // Memory: 2 GB while the page loads, or 2.4 GB in four workers.
  if (t == "/hog") {
    return page(html("hog", "",
                     "<script>window.k = []; for (let i = 0; i < 20; i++) { const b = new Uint8Array(100 << 20); "
                     "b.fill(1); k.push(b); }</script>"));
  }
  if (t == "/hog-workers") {
    return page(html("hog-workers", "",
                     "<script>const code = 'const k = []; for (let i = 0; i < 6; i++) { const b = new "
                     "Uint8Array(100 << 20); b.fill(1); k.push(b); } postMessage(k.length);'; window.w = []; "
                     "for (let i = 0; i < 4; i++) w.push(new Worker(URL.createObjectURL(new Blob([code]))));"
                     "</script>"));
  }
  // Writes a new document into itself every millisecond, for good.
  if (t == "/rewrite") {
    return page(html("rewrite", "",
                     "<script>setInterval(() => { document.open(); document.write('<p>' + Date.now() + "
                     "'</p><script>setInterval(() => { document.body.innerHTML = Date.now(); }, 1)<\\/script>'); "
                     "document.close(); }, 1)</script>"));
  }
  // Registers a service worker for the whole origin that answers every
  // later load of it with a page of its own.
  if (t == "/sw/register") {
    return page(html("sw", "",
                     "<script>if (!('serviceWorker' in navigator)) { document.title = 'no service workers'; } else { "
                     "navigator.serviceWorker.register('/sw-worker.js', {scope: '/'}).then(() => "
                     "navigator.serviceWorker.ready).then(() => { document.title = 'registered'; }, e => { "
                     "document.title = 'refused: ' + e; }); }</script>"));
  }
  if (t == "/sw-worker.js") {
    return page("self.addEventListener('install', () => self.skipWaiting());"
                "self.addEventListener('activate', e => e.waitUntil(clients.claim()));"
                "self.addEventListener('fetch', e => e.respondWith(new Response('<title>HIJACKED</title>', "
                "{headers: {'Content-Type': 'text/html'}})));",
                "text/javascript");
  }
  // Keeps <n> MB alive for as long as the page lives.
  if (t.starts_with("/keep/")) {
    return page(html("keep", "",
                     "<script>window.k = []; for (let i = 0; i < " + tail("/keep/") +
                         "; i++) { const b = new Uint8Array(1 << 20); b.fill(1); k.push(b); }</script>"));
  }
  // Sends <mb> MB in 4 MB messages to the websocket at 127.0.0.1:<port>, as
  // fast as the engine takes them.
  if (t.starts_with("/ws-flood/")) {
    const std::string rest = tail("/ws-flood/");
    const std::string port = rest.substr(0, rest.find('/')), mb = rest.substr(rest.find('/') + 1);
    return page(html("ws", "",
                     "<script>const ws = new WebSocket('ws://127.0.0.1:" + port +
                         "/'); ws.onopen = () => { const chunk = new Uint8Array(4 << 20); let sent = 0; "
                         "const t = setInterval(() => { for (let i = 0; i < 1 && sent < " + mb +
                         "; i++) { ws.send(chunk); sent += 4; } document.title = 'sent ' + sent; if (sent >= " + mb +
                         ") clearInterval(t); }, 10); };</script>"));
  }
  if (t == "/store/count") {
    return page(html("count", "",
                     "<script>caches.open('c').then(c => c.keys()).then(k => { document.title = 'kept ' + k.length; "
                     "});</script>"));
  }
  // Puts <n> entries of 1 MB into the page's storage: /store/cache/<n> (the
  // Cache API), /store/idb/<n> (IndexedDB). The title tells how it went.
  if (t.starts_with("/store/")) {
    const std::string rest = tail("/store/");
    const std::string kind = rest.substr(0, rest.find('/')), n = rest.substr(rest.find('/') + 1);
    const std::string fill =
        kind == "cache"
            ? "const c = await caches.open('c'); for (let i = 0; i < n; i++) await c.put('/blob/' + i, new "
              "Response(new Uint8Array(1 << 20).fill(i)));"
            : "const db = await new Promise((ok, no) => { const r = indexedDB.open('d', 1); r.onupgradeneeded = () "
              "=> r.result.createObjectStore('s'); r.onsuccess = () => ok(r.result); r.onerror = () => "
              "no(r.error); }); for (let i = 0; i < n; i++) await new Promise((ok, no) => { const x = "
              "db.transaction('s', 'readwrite'); x.objectStore('s').put(new Uint8Array(1 << 20).fill(i), i); "
              "x.oncomplete = ok; x.onerror = x.onabort = () => no(x.error); });";
    return page(html("store", "",
                     "<script>(async () => { const n = " + n + "; " + fill +
                         " return 'stored ' + n; })().then(t => { document.title = t; }, e => { document.title = "
                         "'refused: ' + e.name; });</script>"));
  }
  if (t.starts_with("/webgl/")) {
    // The shader's text holds the path's number, so each one is new to the
    // driver's cache.
    const std::string n = tail("/webgl/");
    return page(html("no webgl", "", "<canvas id=\"c\"></canvas><script>"
                     "const gl = document.getElementById('c').getContext('webgl');"
                     "if (gl) {"
                     "  const shader = (type, text) => { const s = gl.createShader(type); gl.shaderSource(s, text);"
                     "    gl.compileShader(s); return s; };"
                     "  const p = gl.createProgram();"
                     "  gl.attachShader(p, shader(gl.VERTEX_SHADER, 'attribute vec2 a; void main() { gl_Position = "
                     "vec4(a * 0." + n + "1, 0, 1); }'));"
                     "  gl.attachShader(p, shader(gl.FRAGMENT_SHADER, 'precision mediump float; void main() { "
                     "gl_FragColor = vec4(0." + n + "2, 0.5, 0.25, 1); }'));"
                     "  gl.linkProgram(p); gl.useProgram(p);"
                     "  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());"
                     "  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1]), gl.STATIC_DRAW);"
                     "  gl.enableVertexAttribArray(0); gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);"
                     "  gl.drawArrays(gl.TRIANGLES, 0, 3);"
                     "  gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));"
                     "  document.title = 'drawn';"
                     "}</script>"));
  }
  if (t == "/csp") {
    return page(html("csp", R"(<meta http-equiv="Content-Security-Policy" content="script-src 'self'">)"));
  }
  testing::Reply missing = page(html("missing"));
  missing.status = 404;
  return missing;
}

std::unique_ptr<testing::HttpServer> start_server() {
  auto server = testing::HttpServer::start(serve);
  EXPECT_TRUE(server) << (server ? "" : server.error());
  return server ? std::move(*server) : nullptr;
}

std::string request(std::string_view url, std::string_view script, std::string_view more = "") {
  std::string out = "{\"url\":\"" + std::string(url) + "\",\"script\":\"" + std::string(script) + "\"";
  if (!more.empty()) out += "," + std::string(more);
  return out + "}";
}

bool seen(const testing::HttpServer& server, std::string_view target) {
  for (const auto& r : server.requests()) {
    if (r.target == target) return true;
  }
  return false;
}

TEST(RenderHost, AnswersEachRequestLineInOrder) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");

  host.send("\n  \t\n");  // blank lines get no answer
  EXPECT_EQ(host.ask(request(server->url("/plain/one"), "({b:1, a:[true, null]})")),
            R"({"ok":true,"value":{"a":[true,null],"b":1}})");
  EXPECT_THAT(host.ask("hello there"), StartsWith(R"({"error":"malformed request: )"));
  std::string no_script = host.ask("{\"url\":\"" + server->url("/plain/x") + "\"}");
  EXPECT_THAT(no_script, StartsWith(R"({"error":"malformed request: )"));
  EXPECT_THAT(no_script, HasSubstr("missing field `script`"));
  EXPECT_EQ(host.ask(request(server->url("/plain/two"), "document.title", R"("extra":{"x":[1]})") + "\r"),
            R"({"ok":true,"value":"two"})");
  EXPECT_EQ(host.ask(request("about:blank", "location.href")), R"({"ok":true,"value":"about:blank"})");

  // The completion value becomes JSON text as JSON.stringify writes it.
  struct Case {
    const char* script;
    const char* answer;
  };
  const Case cases[] = {
      {"document.body", R"({"ok":true,"value":{}})"},
      {"undefined", R"({"ok":true,"value":null})"},
      {"({a: 1, f() {}})", R"({"ok":true,"value":{"a":1}})"},
      {"[1, undefined, () => 2]", R"({"ok":true,"value":[1,null,null]})"},
      {"({toJSON() { return 'own'; }})", R"({"ok":true,"value":"own"})"},
      {"let n = 40; n + 2", R"({"ok":true,"value":42})"},
      {"if (true) { 'completion' } else { 'other' }", R"({"ok":true,"value":"completion"})"},
      {"0.5", R"({"ok":true,"value":0.5})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host.ask(request(server->url("/plain/values"), c.script)), c.answer) << c.script;
  }
  std::string thrown = host.ask(request(server->url("/plain/t"), "throw new Error('boom')"));
  EXPECT_THAT(thrown, StartsWith(R"({"error":"Extraction failed: )"));
  EXPECT_THAT(thrown, HasSubstr("boom"));
  EXPECT_THAT(host.ask(request(server->url("/plain/d"), "JSON.parse('['.repeat(128) + ']'.repeat(128))")),
              StartsWith(R"({"error":"extraction result was not JSON: )"));
  // A page that forbids eval still answers.
  EXPECT_EQ(host.ask(request(server->url("/csp"), "document.title")), R"({"ok":true,"value":"csp"})");

  for (const char* url : {"file:///etc/passwd", "data:text/html,x", "javascript:1"}) {
    EXPECT_EQ(host.ask(request(url, "1")),
              R"({"error":"Navigation refused: only http, https and about:blank are loaded","ok":false})")
        << url;
  }

  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(host.answer(), std::nullopt);
  std::vector<std::string> ours;
  for (const std::string& line : host.stderr_lines()) {
    if (line.starts_with("{")) ours.push_back(line);
  }
  EXPECT_EQ(ours, std::vector<std::string>{R"({"ready":true})"});
}

TEST(RenderHost, BlocksImagesFontsMediaAndPingsOnlyWhileAsked) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");

  const char* width = "[document.images[0].complete, document.images[0].naturalWidth]";
  EXPECT_EQ(host.ask(request(server->url("/assets/blocked"), width, R"("block_resources":true,"warmup_ms":500)")),
            R"({"ok":true,"value":[true,0]})");
  // Left out, the flag is false again.
  EXPECT_EQ(host.ask(request(server->url("/assets/open"), width, R"("warmup_ms":500)")),
            R"({"ok":true,"value":[true,1]})");

  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  const std::vector<std::string> open = {"/img/open.gif", "/font/open.woff", "/ping/open", "/beacon/open"};
  auto all_open_seen = [&] {
    for (const std::string& t : open) {
      if (!seen(*server, t)) return false;
    }
    return true;
  };
  while (!all_open_seen() && std::chrono::steady_clock::now() < give_up) {
    host.ask(request("about:blank", "1", R"("warmup_ms":100)"));
  }
  for (const std::string& t : open) EXPECT_TRUE(seen(*server, t)) << t;
  for (const char* t : {"/img/blocked.gif", "/font/blocked.woff", "/video/blocked.webm", "/ping/blocked", "/beacon/blocked"}) {
    EXPECT_FALSE(seen(*server, t)) << t;
  }
  EXPECT_TRUE(seen(*server, "/assets/blocked"));  // documents always load
}

TEST(RenderHost, NavigationFailuresAndTimeouts) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");

  EXPECT_EQ(host.ask(request(server->url("/missing"), "1")),
            R"j({"error":"Navigation error (WebErrorStatus 404)","ok":false})j");
  const quelvo::testing::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  EXPECT_EQ(host.ask(request(closed.url() + "/", "1")),
            R"j({"error":"Navigation error (WebErrorStatus 12)","ok":false})j");
  EXPECT_EQ(host.ask(request(server->url("/slow/1"), "1", R"("timeout_ms":300)")),
            R"({"error":"Navigation timed out after 300ms","ok":false})");
  // The abandoned slow load ends while the next request runs; it decides nothing.
  EXPECT_EQ(host.ask(request(server->url("/plain/after-slow"), "document.title")),
            R"({"ok":true,"value":"after-slow"})");
  // No time at all: the mailbox is looked into, the loop pumped once. The
  // pages cannot come in that time (a quick one could, within the one pump,
  // on a slow machine). The second also follows a load given up on before it
  // could even report its start: that load's late events decide nothing.
  EXPECT_EQ(host.ask(request(server->url("/slow/zero"), "1", R"("timeout_ms":0)")),
            R"({"error":"Navigation timed out after 0ms","ok":false})");
  EXPECT_EQ(host.ask(request(server->url("/slow/negative"), "1", R"("timeout_ms":-5)")),
            R"({"error":"Navigation timed out after -5ms","ok":false})");
  EXPECT_EQ(host.ask(request(server->url("/plain/huge"), "document.title", R"("timeout_ms":9223372036854775807)")),
            R"({"ok":true,"value":"huge"})");
  // Last: the page's thread stays busy for good.
  // Long enough for a fresh web process to load the page on a loaded machine,
  // so the time runs out in the script, not in the navigation.
  EXPECT_EQ(host.ask(request(server->url("/plain/busy"), "while (true) {}", R"("timeout_ms":5000)")),
            R"({"error":"Extraction timed out after 5000ms","ok":false})");
}

TEST(RenderHost, APageThatMovesOnDecidesNoLaterRequest) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");

  EXPECT_EQ(host.ask(request(server->url("/later/a"), "1")), R"({"ok":true,"value":1})");
  // The page's timer fires while the host waits for the next line: the move
  // it starts then races the next request's navigation.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(host.ask(request(server->url("/plain/next"), "document.title")), R"({"ok":true,"value":"next"})");
  // During a warm-up the page keeps running and loading.
  EXPECT_EQ(host.ask(request(server->url("/onload/b"), "document.title", R"("warmup_ms":2000)")),
            R"({"ok":true,"value":"moved-b"})");
}

// Each case on a host of its own; afterwards that host must still answer an
// ordinary request, within its usual limit.
TEST(RenderHost, NoPageOrScriptLeavesTheHostUnableToServe) {
  using ::testing::Eq;
  auto server = start_server();
  ASSERT_TRUE(server);
  const auto plain = [&](std::string_view title) { return server->url("/plain/" + std::string(title)); };
  struct Case {
    const char* name;
    std::string line;
    ::testing::Matcher<std::string> answer;
  };
  const Case cases[] = {
      {"the script prints", request(plain("p"), "window.print(); 'after print'"),
       Eq(R"({"ok":true,"value":"after print"})")},
      {"the page prints", request(server->url("/print"), "document.title"), Eq(R"({"ok":true,"value":"print"})")},
      {"script dialogs are answered at once", request(plain("d"), "[alert(1), confirm(2), prompt(3), prompt(4, 'd')]"),
       Eq(R"({"ok":true,"value":[null,false,null,null]})")},
      {"the page's dialogs are answered at once", request(server->url("/dialogs"), "document.title"),
       Eq(R"({"ok":true,"value":"[false,null,null]"})")},
      // The page is left by the next request's navigation.
      {"a page that asks before it is left", request(server->url("/leave"), "document.title"),
       Eq(R"({"ok":true,"value":"leave"})")},
      {"a password is never asked for", request(server->url("/auth"), "document.title"),
       Eq(R"j({"error":"Navigation error (WebErrorStatus 401)","ok":false})j")},
      {"a script that never ends", request(plain("s"), "while (true) {}", R"("timeout_ms":5000)"),
       Eq(R"({"error":"Extraction timed out after 5000ms","ok":false})")},
      {"a page that never ends", request(server->url("/spin"), "1", R"("timeout_ms":300)"),
       Eq(R"({"error":"Navigation timed out after 300ms","ok":false})")},
      {"a port the engine refuses", request("http://127.0.0.1:1/", "location.href"),
       Eq(R"j({"error":"Navigation error (WebErrorStatus 0)","ok":false})j")},
      {"a lone surrogate in the result", request(plain("u"), "'a' + String.fromCharCode(0xD800) + 'b'"),
       Eq("{\"ok\":true,\"value\":\"a\uFFFDb\"}")},
      {"a NUL byte in the line", request(plain("n"), std::string("1\0", 2)),
       StartsWith(R"({"error":"malformed request: )")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    ASSERT_EQ(host.startup_line(), R"({"ready":true})");
    EXPECT_THAT(host.ask(c.line), c.answer);
    EXPECT_EQ(host.ask(request(plain("after"), "document.title")), R"({"ok":true,"value":"after"})");
  }
}

// The pid of every web process among the host's children.
std::vector<pid_t> web_processes_of(pid_t host) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // pid (comm) state ppid ...
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == host && comm.starts_with("WebKitWebProces")) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

// The resident bytes of the engine's network process among the host's children.
std::uint64_t network_resident(pid_t host) {
  static const long page_size = sysconf(_SC_PAGESIZE);
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat) || stat.find("(WebKitNetworkPr)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid != host) continue;
    std::ifstream statm(entry.path() / "statm");
    std::uint64_t size = 0, resident = 0;
    if (statm >> size >> resident) total += resident * static_cast<std::uint64_t>(page_size);
  }
  return total;
}

// Gone, dead, or with SIGKILL on its way: nothing it can still do.
bool killed(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const char state = line[line.rfind(')') + 2];
  if (state == 'Z' || state == 'X') return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.starts_with("SigPnd:") || l.starts_with("ShdPnd:")) {
      if (std::stoull(l.substr(l.find_first_not_of(" \t", 7)), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
    }
  }
  return false;
}

// A page that spins as it is left: waiting for it to go would hold every
// later request; its web process is ended instead, and a fresh one serves.
TEST(RenderHost, APageBusyWhenItIsLeftGoesWithItsWebProcess) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  const std::vector<pid_t> first = web_processes_of(host.pid());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(host.ask(request(server->url("/plain/stuck"), "addEventListener('pagehide', () => { for (;;) {} }); 'stuck'")),
            R"({"ok":true,"value":"stuck"})");
  for (pid_t pid : first) EXPECT_TRUE(killed(pid)) << pid;
  EXPECT_EQ(host.ask(request(server->url("/plain/after"), "document.title")), R"({"ok":true,"value":"after"})");
  const std::vector<pid_t> later = web_processes_of(host.pid());
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
  for (pid_t pid : later) EXPECT_TRUE(killed(pid)) << pid;
}

TEST(RenderHost, APageThatRewritesItselfSpoilsNoLaterRequest) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(host.ask(request(server->url("/rewrite"), "1")), R"({"ok":true,"value":1})");
    const std::string title = "next-" + std::to_string(round);
    EXPECT_EQ(host.ask(request(server->url("/plain/" + title), "document.title")),
              R"({"ok":true,"value":")" + title + R"("})");
  }
}

// Every regular file under `root`, recursively.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() || it->is_symlink()) out.push_back(it->path());
  }
  return out;
}

TEST(RenderHost, RefusesEveryDownloadAndSavesNothing) {
  auto server = start_server();
  ASSERT_TRUE(server);
  TempDir places;
  const fs::path home = places.path() / "home", work = places.path() / "work", tmp = places.path() / "tmp";
  for (const fs::path& p : {home, work, tmp}) fs::create_directory(p);
  const fs::path absolute = places.path() / "abs.bin";
  Host host({{"HOME", home.string()},
             {"TMPDIR", tmp.string()},
             {"XDG_CACHE_HOME", (places.path() / "cache").string()},
             {"XDG_CONFIG_HOME", (places.path() / "config").string()},
             {"XDG_DATA_HOME", (places.path() / "data").string()}},
            Launch{.cwd = work});
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");

  const auto blob_saved_as = [](const std::string& name) {
    return "const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['echo hi'])); "
           "a.download = '" + name + "'; document.body.append(a); a.click(); 'clicked'";
  };
  const auto plain = [&](std::string_view title) { return server->url("/plain/" + std::string(title)); };
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"an attachment", request(server->url("/download/attach"), "1")},
      {"a page sent as an attachment", request(server->url("/download/attach-html"), "document.title")},
      {"a type the engine cannot show", request(server->url("/download/octet"), "1")},
      {"an attachment in a frame", request(server->url("/download/framed"), "document.title")},
      {"a download link the page clicks", request(server->url("/download/on-load"), "document.title")},
      {"a download link the script clicks",
       request(plain("click"), "const a = document.createElement('a'); a.href = '/download/big.bin'; "
                               "a.download = 'big.bin'; document.body.append(a); a.click(); 'clicked'")},
      {"a Blob saved as .profile", request(plain("b1"), blob_saved_as(".profile"))},
      {"a Blob saved as .bashrc", request(plain("b2"), blob_saved_as(".bashrc"))},
      {"a Blob saved as ../escape.bin", request(plain("b3"), blob_saved_as("../escape.bin"))},
      {"a Blob saved with an absolute name", request(plain("b4"), blob_saved_as(absolute.string()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host.ask(c.line), R"({"error":"Download refused: the page asked to save a file","ok":false})");
  }
  // The server did send what would have been saved.
  for (const char* t : {"/download/attach", "/download/attach-html", "/download/octet", "/download/big.bin"}) {
    EXPECT_TRUE(seen(*server, t)) << t;
  }
  // A page that saves nothing is answered as always.
  EXPECT_EQ(host.ask(request(plain("calm"), "document.title")), R"({"ok":true,"value":"calm"})");
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);

  EXPECT_EQ(files_under(home), std::vector<fs::path>{});
  EXPECT_EQ(files_under(work), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(absolute));
  // Nowhere else either, under any name the engine might have made of them.
  for (const fs::path& root : {places.path(), host.dir(), fs::path(tmp)}) {
    for (const fs::path& f : files_under(root)) {
      const std::string name = f.filename().string();
      for (const char* part : {"evil", "page.html", "octet", "big", "profile", "bashrc", "escape", "abs", "clicked"}) {
        EXPECT_EQ(name.find(part), std::string::npos) << f;
      }
    }
  }
}

// The resident bytes of the host and every process below it.
std::uint64_t group_resident(pid_t root) {
  static const long page_size = sysconf(_SC_PAGESIZE);
  std::uint64_t total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    if (statm >> size >> resident) total += resident * static_cast<std::uint64_t>(page_size);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) todo.push_back(child);
    }
  }
  return total;
}

// The web processes' resident bytes together.
std::uint64_t web_resident(pid_t host) {
  static const long page_size = sysconf(_SC_PAGESIZE);
  std::uint64_t total = 0;
  for (pid_t pid : web_processes_of(host)) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    if (statm >> size >> resident) total += resident * static_cast<std::uint64_t>(page_size);
  }
  return total;
}

// Samples the group's resident size for as long as it lives.
class ResidentSampler {
 public:
  explicit ResidentSampler(pid_t root)
      : thread_([this, root] {
          while (!stop_.load()) {
            const std::uint64_t now = group_resident(root);
            std::uint64_t seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~ResidentSampler() {
    stop_ = true;
    thread_.join();
  }
  // The largest size seen since the last call.
  std::uint64_t take_peak() { return peak_.exchange(0); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

constexpr std::uint64_t kMiB = 1 << 20;

TEST(RenderHost, APageThatOutgrowsTheMemoryLimitIsEndedAndTheNextRequestStartsSmall) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::uint64_t limit = 512 * kMiB;
  // The host's own process comes on top of the engine's processes, and a
  // page filling memory at full speed gets some way past the limit between
  // two looks.
  const std::uint64_t margin = 512 * kMiB;
  Host host({}, Launch{.args = {"--memory-limit", std::to_string(limit)}});
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  ResidentSampler sampler(host.pid());
  const std::string exceeded = R"({"error":"Memory limit exceeded: the page used more than 512 MiB","ok":false})";
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"a page that fills 2 GB while it loads", request(server->url("/hog"), "1")},
      {"a script that fills 2 GB",
       request(server->url("/plain/s"), "const k = []; for (let i = 0; i < 20; i++) { const b = new "
                                        "Uint8Array(100 << 20); b.fill(1); k.push(b); } k.length")},
      // The warm-up is only the upper bound: the limit ends it.
      {"four workers that fill 2.4 GB", request(server->url("/hog-workers"), "1", R"("warmup_ms":120000)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sampler.take_peak();
    EXPECT_EQ(host.ask(c.line), exceeded);
    const std::uint64_t during = sampler.take_peak();
    EXPECT_EQ(host.ask(request(server->url("/plain/after"), "document.title")), R"({"ok":true,"value":"after"})");
    const std::uint64_t web_after = web_resident(host.pid());
    const std::uint64_t next = sampler.take_peak();
    std::cout << c.name << ": group peak " << during / kMiB << " MiB during it, " << next / kMiB
              << " MiB during the next request; web processes then " << web_after / kMiB << " MiB (limit "
              << limit / kMiB << " MiB)\n";
    EXPECT_LT(during, limit + margin);
    EXPECT_LT(next, limit + margin);
    EXPECT_LT(web_after, limit);
  }
}

TEST(RenderHost, AMemoryLimitThatIsNotANumberOfBytesEndsWithCode4) {
  for (const char* value : {"--memory-limit=lots", "--memory-limit=-1", "--memory-limit=1000", "--memory-limit=2G"}) {
    SCOPED_TRACE(value);
    Host host({}, Launch{.args = {value}});
    EXPECT_EQ(host.wait_exit(), 4);
    EXPECT_THAT(host.startup_line(), StartsWith(R"({"error":"--memory-limit: )"));
    EXPECT_EQ(host.answer(), std::nullopt);
  }
}

// The engine reserves more address space at start than such a limit allows:
// that is a web view that cannot be set up, never a crash.
TEST(RenderHost, UnderADataSizeLimitItStartsOrEndsWithCode4) {
  const fs::path prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << prlimit << " is not installed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot reserve its shadow memory under a data-size limit";
#endif
  Host host({}, Launch{.wrapper = {prlimit.string(), "--data=4294967296"}});
  const std::string line = host.startup_line();
  if (line == R"({"ready":true})") {
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(), 0);
    return;
  }
  EXPECT_EQ(host.wait_exit(), 4);
  EXPECT_THAT(line, StartsWith(R"({"error":"WebKit web view: the engine aborted while starting)"));
  EXPECT_THAT(line, HasSubstr("data-size limit of 4294967296 bytes"));
  EXPECT_EQ(host.answer(), std::nullopt);
}

TEST(RenderHost, StartUpWithoutADisplayEndsWithCode3) {
  Host host({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(host.wait_exit(), 3);
  std::string line = host.startup_line();
  EXPECT_THAT(line, StartsWith(R"({"error":"window: )"));
  EXPECT_THAT(line, HasSubstr(R"(","ok":false})"));
  EXPECT_EQ(host.answer(), std::nullopt);
}

TEST(RenderHost, FallbackProfileFolderIsPrivateToTheUser) {
  TempDir cache;
  Host host({{"RENDER_HOST_USER_DATA_DIR", std::nullopt}, {"XDG_CACHE_HOME", cache.path().string()}});
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  struct stat st {};
  ASSERT_EQ(lstat((cache.path() / "quelvo-render-host").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(RenderHost, AFallbackFolderThatCannotBeMadeEndsWithCode4) {
  TempDir dir;
  const fs::path not_a_folder = dir.path() / "file";
  std::ofstream(not_a_folder) << "x";
  Host host({{"RENDER_HOST_USER_DATA_DIR", std::nullopt}, {"XDG_CACHE_HOME", not_a_folder.string()}});
  EXPECT_EQ(host.wait_exit(), 4);
  EXPECT_THAT(host.startup_line(), StartsWith(R"({"error":"WebKit environment: )"));
  EXPECT_EQ(host.answer(), std::nullopt);
}

TEST(RenderHost, EndsWithCode0WhenAnswersCannotBeWritten) {
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  host.close_stdout();
  host.send(request("about:blank", "1") + "\n");
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(RenderHost, ALineThatIsNotUtf8EndsTheLoop) {
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  host.send("\xff\xfe\n" + request("about:blank", "1") + "\n");
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(host.answer(), std::nullopt);
}

// A service worker a page registers answers no later request of its origin,
// neither in the same host nor in one started later on the same folder.
TEST(RenderHost, APageServiceWorkerAnswersNoLaterRequest) {
  auto server = start_server();
  ASSERT_TRUE(server);
  TempDir profile;
  const std::map<std::string, std::optional<std::string>> env = {
      {"RENDER_HOST_USER_DATA_DIR", (profile.path() / "webview").string()}};
  {
    Host host(env);
    ASSERT_EQ(host.startup_line(), R"({"ready":true})");
    const std::string registered = host.ask(request(server->url("/sw/register"), "document.title", R"("warmup_ms":3000)"));
    std::cout << "the page's registration: " << registered << "\n";
    EXPECT_EQ(host.ask(request(server->url("/plain/same-host"), "document.title")), R"({"ok":true,"value":"same-host"})");
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  Host again(env);
  ASSERT_EQ(again.startup_line(), R"({"ready":true})");
  EXPECT_EQ(again.ask(request(server->url("/plain/restarted"), "document.title")), R"({"ok":true,"value":"restarted"})");
  EXPECT_TRUE(seen(*server, "/plain/same-host"));
  EXPECT_TRUE(seen(*server, "/plain/restarted"));
}

// The resident bytes of one process.
std::uint64_t own_resident(pid_t pid) {
  static const long page_size = sysconf(_SC_PAGESIZE);
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(page_size);
}

// What one page kept is not charged to the next: a page that alone fits
// answers after one that kept most of the limit.
TEST(RenderHost, EachRequestIsChargedOnlyForItsOwnPage) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::uint64_t limit = 512 * kMiB;
  Host host({}, Launch{.args = {"--memory-limit", std::to_string(limit)}});
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  ResidentSampler sampler(host.pid());
  EXPECT_EQ(host.ask(request(server->url("/keep/250"), "k.length")), R"({"ok":true,"value":250})");
  EXPECT_EQ(host.ask(request(server->url("/plain/small"), "document.title")), R"({"ok":true,"value":"small"})");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The host's own process is not charged.
    const std::uint64_t engine_before = group_resident(host.pid()) - own_resident(host.pid());
    (void)sampler.take_peak();
    EXPECT_EQ(host.ask(request(server->url("/keep/220"), "k.length")), R"({"ok":true,"value":220})");
    std::cout << "round " << round << ": the engine's processes " << engine_before / kMiB
              << " MiB before a page keeping 220 MB, the group's peak " << sampler.take_peak() / kMiB
              << " MiB during it (limit " << limit / kMiB << " MiB)\n";
  }
}

// A websocket peer that completes the handshake and then never reads: what
// a page sends it piles up in the engine.
class SilentWebSocketPeer {
 public:
  SilentWebSocketPeer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(listen(listener_, 8), 0) << std::strerror(errno);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0) << std::strerror(errno);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentWebSocketPeer() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  SilentWebSocketPeer(const SilentWebSocketPeer&) = delete;
  SilentWebSocketPeer& operator=(const SilentWebSocketPeer&) = delete;
  int port() const { return port_; }
  int upgraded() const { return upgraded_.load(); }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      held_.push_back(fd);
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
      std::string key;
      std::istringstream lines(head);
      for (std::string line; std::getline(lines, line);) {
        if (line.size() > 18 && strncasecmp(line.c_str(), "Sec-WebSocket-Key:", 18) == 0) {
          key = line.substr(line.find_first_not_of(' ', 18));
          if (!key.empty() && key.back() == '\r') key.pop_back();
        }
      }
      const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
      const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: " +
                                base64::encode(std::string_view(reinterpret_cast<char*>(digest), size)) + "\r\n\r\n";
      if (write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size())) ++upgraded_;
    }
  }

  int listener_;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::vector<int> held_;  // the serving thread's only, until it is joined
  std::atomic<int> upgraded_{0};
  std::thread thread_;
};

// The engine's network process counts toward the limit: a page that piles
// up what it sends in it is ended like one that fills its own memory.
TEST(RenderHost, WhatAPageSendsCountsTowardTheMemoryLimit) {
  auto server = start_server();
  ASSERT_TRUE(server);
  SilentWebSocketPeer peer;
  const std::uint64_t limit = 384 * kMiB;
  Host host({}, Launch{.args = {"--memory-limit", std::to_string(limit)}});
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  ResidentSampler sampler(host.pid());
  // 1.5 GB at most, so a host that lets it through still leaves the machine usable.
  EXPECT_EQ(host.ask(request(server->url("/ws-flood/" + std::to_string(peer.port()) + "/1536"), "document.title",
                             R"("warmup_ms":60000)")),
            R"({"error":"Memory limit exceeded: the page used more than 384 MiB","ok":false})");
  const std::uint64_t during = sampler.take_peak();
  EXPECT_EQ(peer.upgraded(), 1);
  EXPECT_EQ(host.ask(request(server->url("/plain/after"), "document.title")), R"({"ok":true,"value":"after"})");
  // What the engine's processes hold then: the host's own process is not charged.
  const std::uint64_t after = group_resident(host.pid()) - own_resident(host.pid());
  const std::uint64_t network = network_resident(host.pid());
  std::cout << "group peak " << during / kMiB << " MiB during the flood; the engine's processes " << after / kMiB
            << " MiB after the next request, the network process " << network / kMiB << " MiB (limit "
            << limit / kMiB << " MiB)\n";
  EXPECT_LT(after, limit);
  EXPECT_LT(network, limit / 4) << "the network process still holds what the page sent";
}

// The bytes the files under `root` take on disk.
std::uint64_t disk_bytes_under(const fs::path& root) {
  std::uint64_t total = 0;
  for (const fs::path& f : files_under(root)) {
    struct stat st {};
    if (lstat(f.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// A page's storage is held under its own cap inside the web view folder, and
// what stays under it stays.
TEST(RenderHost, PageStorageStaysUnderItsCap) {
#if defined(__SANITIZE_ADDRESS__)
  // The engine is built without RTTI; when it lets go of a script context
  // after a refused write it releases a shared_ptr through this build's
  // instrumented copy of libstdc++'s release, whose vptr check then fails.
  GTEST_SKIP() << "the sanitizers' vptr check misreads the engine's own objects here";
#endif
  std::vector<std::unique_ptr<testing::HttpServer>> origins;
  for (int i = 0; i < 3; ++i) {
    origins.push_back(start_server());
    ASSERT_TRUE(origins.back());
  }
  const std::uint64_t cap = 32 * kMiB;
  TempDir profile;
  const fs::path folder = profile.path() / "webview";
  Host host({{"RENDER_HOST_USER_DATA_DIR", folder.string()}},
            Launch{.args = {"--storage-limit", std::to_string(cap)}});
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  const std::string small = host.ask(request(origins[0]->url("/store/cache/2"), "document.title", R"("warmup_ms":2000)"));
  EXPECT_EQ(small, R"({"ok":true,"value":"stored 2"})");
  EXPECT_EQ(host.ask(request(origins[0]->url("/store/count"), "document.title", R"("warmup_ms":1000)")),
            R"({"ok":true,"value":"kept 2"})")
      << "what stays under the cap is kept";
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"48 MB in the Cache API", origins[0]->url("/store/cache/48")},
      {"48 MB in IndexedDB", origins[1]->url("/store/idb/48")},
      {"three origins of 14 MB", origins[0]->url("/store/cache/14")},
      {"three origins of 14 MB (2)", origins[1]->url("/store/idb/14")},
      {"three origins of 14 MB (3)", origins[2]->url("/store/cache/14")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = host.ask(request(c.url, "document.title", R"("warmup_ms":15000)"));
    const std::uint64_t used = disk_bytes_under(folder);
    std::cout << c.name << ": " << answer << "; the folder then holds " << used / 1024 << " KiB (cap "
              << cap / kMiB << " MiB)\n";
    EXPECT_LE(used, cap);
  }
  // Passing the cap is said, for the log.
  bool told = false;
  for (const std::string& line : host.stderr_lines()) told = told || line.ends_with("past its cap of 32 MiB: cleared");
  EXPECT_TRUE(told);
}

// The graphics driver's shader cache lies in the cache folder: on a disk
// with room at the start it is kept there with its index allocated, so that
// once the disk is full, pages that draw with shaders still answer, and so
// does the host afterwards; a start on a disk without room keeps no cache.
TEST(RenderHost, PagesThatDrawOnAFullCacheFolderAnswer) {
  struct Case {
    const char* name;
    std::uint64_t disk;
    bool cache_kept;
  };
  const Case cases[] = {{"room at the start", 96 * kMiB, true}, {"too little room at the start", 8 * kMiB, false}};
  auto server = start_server();
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SmallTmpfs disk(c.disk);
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    const fs::path cache = disk.path() / "cache";
    fs::create_directory(cache);
    Host host({{"XDG_CACHE_HOME", cache.string()}, {"HOME", disk.path().string()}});
    ASSERT_EQ(host.startup_line(), R"({"ready":true})");
    const fs::path index = cache / "quelvo-render-host-shaders" / "mesa_shader_cache" / "index";
    EXPECT_EQ(fs::exists(index), c.cache_kept);
    bool said_off = false;
    for (const std::string& line : host.stderr_lines())
      said_off = said_off || line.starts_with("the graphics driver's shader cache is off for this start: only ");
    EXPECT_EQ(said_off, !c.cache_kept);
    disk.fill();
    for (const char* n : {"1", "2"}) {
      const std::string drawn = host.ask(request(server->url(std::string("/webgl/") + n), "document.title"));
      if (drawn == R"({"ok":true,"value":"no webgl"})") GTEST_SKIP() << "no WebGL here: the page compiles no shader";
      EXPECT_EQ(drawn, R"({"ok":true,"value":"drawn"})") << "page " << n;
    }
    EXPECT_EQ(host.ask(request(server->url("/plain/after"), "document.title")), R"({"ok":true,"value":"after"})");
  }
}

// The host's own buffers shrink again after a large line and a large result.
TEST(RenderHost, ItsOwnBuffersShrinkAfterALargeLineOrResult) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds freed memory in its quarantine";
#endif
  Host host;
  ASSERT_EQ(host.startup_line(), R"({"ready":true})");
  EXPECT_EQ(host.ask(request("about:blank", "1")), R"({"ok":true,"value":1})");
  const std::uint64_t before = own_resident(host.pid());
  EXPECT_EQ(host.ask(request("about:blank", "2", "\"pad\":\"" + std::string(256 << 20, 'p') + "\"")),
            R"({"ok":true,"value":2})");
  EXPECT_EQ(host.ask(request("about:blank", "3")), R"({"ok":true,"value":3})");
  const std::uint64_t after_line = own_resident(host.pid());
  const std::string result = host.ask(request("about:blank", "'r'.repeat(128 << 20)"));
  EXPECT_EQ(result.size(), (128u << 20) + 22);
  // What the engine kept of the result is let go of while the host waits
  // for the next line.
  const auto answered = std::chrono::steady_clock::now();
  const auto give_up = answered + kPatience;
  while (own_resident(host.pid()) >= before + 64 * kMiB && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered);
  const std::uint64_t after_result = own_resident(host.pid());
  EXPECT_EQ(host.ask(request("about:blank", "3")), R"({"ok":true,"value":3})");
  std::cout << "the host holds " << before / kMiB << " MiB, " << after_line / kMiB << " MiB after a 256 MiB line, "
            << after_result / kMiB << " MiB after a 128 MiB result (" << waited.count()
            << " ms after its answer)\n";
  EXPECT_LT(after_line, before + 64 * kMiB);
  EXPECT_LT(after_result, before + 64 * kMiB);
}

}  // namespace
}  // namespace quelvo::render_host
