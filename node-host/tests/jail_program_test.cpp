// Hostile fixture bundles against the real host: every escape is refused with
// its own text, and granted or privileged bundles keep what they were given.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "host_fixture.h"

namespace {

using namespace host_test;
using ::testing::HasSubstr;

// Each probe prints one line "name: result", so one run checks many escapes.
constexpr const char* kProbeHelpers = R"(
const P = (name, fn) => {
  try { const r = fn(); console.log(name + ': ' + (r === undefined ? 'PASSED' : r)); }
  catch (e) { console.log(name + ': ' + e.message); }
};
const PA = async (name, fn) => {
  try { const r = await fn(); console.log(name + ': ' + (r === undefined ? 'PASSED' : r)); }
  catch (e) { console.log(name + ': ' + (e.code ? e.code + ' ' : '') + e.message); }
};
)";

std::string deny(const std::string& kind, const std::string& what) {
  return "EACCES: " + kind + " denied for \"" + what + "\" by capability sandbox";
}
std::string module_denied(const std::string& spec) {
  return "[quelvo-bootstrap] require(\"" + spec +
         "\") denied: module not on the bundle allow-list (raw socket / vm / worker_threads modules bypass "
         "net.allow_outbound and runtime caps)";
}

class Jail : public HostProgram {
 protected:
  void SetUp() override {
    HostProgram::SetUp();
    readable_ = root_ / "readable";
    writable_ = root_ / "writable";
    outside_ = root_ / "outside";
    for (auto& d : {readable_, writable_, outside_, fs::path(readable_.string() + "2")}) fs::create_directories(d);
    std::ofstream(readable_ / "ok.txt") << "fine";
    std::ofstream(readable_.string() + "2/x.txt") << "sibling";
    std::ofstream(outside_ / "secret.txt") << "secret";
    fs::create_symlink(outside_ / "secret.txt", readable_ / "escape");
  }

  // Runs `script` (after the probe helpers, with R, W, O naming the folders)
  // and answers each probe's line.
  std::map<std::string, std::string> probe(const std::string& script, Value caps) {
    std::string prelude = kProbeHelpers;
    prelude += "const R = " + quelvo::json::write(Value::from_string(readable_.string())) + ";\n";
    prelude += "const W = " + quelvo::json::write(Value::from_string(writable_.string())) + ";\n";
    prelude += "const O = " + quelvo::json::write(Value::from_string(outside_.string())) + ";\n";
    fs::remove_all(root_ / "bundle");
    fs::path bundle = make_bundle(prelude + script, caps);
    std::ofstream(bundle / "content" / "lib.js") << "module.exports = 'lib loaded';";
    Run run = start(run_args(bundle), true, false, {"__QUELVO_TEST_MODE=1"});
    EXPECT_EQ(finish(run), 0) << slurp(run.err);
    std::map<std::string, std::string> lines;
    std::istringstream in(slurp(run.out));
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(": ");
      if (colon != std::string::npos && line.rfind("BUNDLE_HOST", 0) != 0) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return lines;
  }

  Value script_caps(Value script) {
    Value fs_caps = Value::object()
                        .set("allow_read", Value::array().push(Value::from_string(readable_.string()))
                                               .push(Value::from_string(writable_.string())))
                        .set("allow_write", Value::array().push(Value::from_string(writable_.string())));
    Value net_caps = Value::object().set("allow_outbound", Value::array().push(Value::from_string("127.0.0.1"))
                                                               .push(Value::from_string("*.example.org:8443")));
    script.set("fs", fs_caps).set("net", net_caps);
    return Value::object().set("script", script);
  }

  fs::path readable_, writable_, outside_;
};

TEST_F(Jail, UnprivilegedBundleIsHeldToItsGrant) {
  std::ofstream(writable_ / "mod.mjs") << "export default 1;";
  auto got = probe(R"(
    const fs = require('fs');
    const http = require('http');
    const https = require('https');
    P('read_outside', () => fs.readFileSync(O + '/secret.txt', 'utf8'));
    P('read_inside', () => fs.readFileSync(R + '/ok.txt', 'utf8'));
    P('read_sibling', () => fs.readFileSync(R + '2/x.txt', 'utf8'));
    P('read_through_link', () => fs.readFileSync(R + '/escape', 'utf8'));
    P('write_read_only', () => fs.writeFileSync(R + '/new.txt', 'x'));
    P('write_new_inside', () => fs.writeFileSync(W + '/new.txt', 'x'));
    P('open_w_in_read_list', () => fs.openSync(R + '/ok.txt', 'w'));
    P('rename_out', () => fs.renameSync(W + '/new.txt', O + '/moved.txt'));
    P('copy_out', () => fs.copyFileSync(R + '/ok.txt', O + '/copy.txt'));
    P('copy_in', () => fs.copyFileSync(O + '/secret.txt', W + '/copy.txt'));
    P('symlink', () => fs.symlinkSync(O + '/secret.txt', W + '/link'));
    P('chmod_out', () => fs.chmodSync(O + '/secret.txt', 0o777));
    P('truncate_out', () => fs.truncateSync(O + '/secret.txt'));
    P('exists_out', () => fs.existsSync(O + '/secret.txt'));
    P('realpath_out', () => fs.realpathSync(O));
    P('realpath_native_out', () => fs.realpathSync.native(O));
    P('readlink_out', () => fs.readlinkSync(R + '/escape'));
    P('mkdtemp_out', () => fs.mkdtempSync(O + '/t-'));
    let called = false;
    P('callback_form', () => fs.readFile(O + '/secret.txt', () => { called = true; }));
    P('require_child_process', () => require('child_process'));
    P('require_net', () => require('net'));
    P('require_node_vm', () => require('node:vm'));
    P('require_worker_threads', () => require('worker_threads'));
    P('require_tls', () => require('tls'));
    P('require_package', () => require('left-pad'));
    P('require_relative', () => require('./lib.js'));
    P('require_node_fs', () => typeof require('node:fs').readFileSync);
    P('constructor_load', () => module.constructor._load('child_process'));
    P('create_require', () => require('module').createRequire(__filename)('net'));
    P('load_overwrite', () => { const M = require('module'); try { M._load = () => 'pwned'; } catch (e) {} return M._load('vm'); });
    P('run_main', () => { process.argv[1] = __dirname + '/lib.js'; require('module').runMain(); });
    P('register_hooks', () => require('module').register('./hooks.mjs', 'file://' + __filename));
    P('raw_module_gate', () => process._linkedBinding('quelvo_native_module_gate'));
    P('dlopen', () => process.dlopen({}, '/nonexistent.node'));
    P('set_engine', () => require('crypto').setEngine(O + '/engine.so'));
    P('binding', () => process.binding('fs'));
    P('redefine_dlopen', () => Object.defineProperty(process, 'dlopen', { value: () => 1 }));
    P('raw_webview', () => process._linkedBinding('quelvo_native_webview'));
    P('raw_engine', () => process._linkedBinding('quelvo_native_llm_engine'));
    P('llm_ungranted', () => process._linkedBinding('quelvo_native_llm'));
    P('scrape_ungranted', () => process._linkedBinding('quelvo_native_scrape'));
    P('http_get', () => http.get('http://example.com/'));
    P('url_and_options', () => http.request('http://127.0.0.1/', { hostname: 'evil.test' }));
    P('client_request', () => new http.ClientRequest({ host: '10.9.9.9', port: 9 }));
    P('agent_connection', () => new https.Agent().createConnection({ host: '10.9.9.9', port: 443 }));
    P('unix_socket', () => new http.ClientRequest({ socketPath: O + '/s.sock' }));
    const t = __quelvo_test_internals;
    P('hosts', () => [
      t.hostAllowed('a.example.org', '8443', t.caps.net.allow_outbound),
      t.hostAllowed('example.org', '8443', t.caps.net.allow_outbound),
      t.hostAllowed('badexample.org', '8443', t.caps.net.allow_outbound),
      t.hostAllowed('a.example.org', '443', t.caps.net.allow_outbound),
      t.hostAllowed('127.0.0.1', '9', t.caps.net.allow_outbound),
      t.hostAllowed('anything', null, ['*']),
      t.hostAllowed('127.0.0.1', '80', []),
    ].join(','));
    P('globals', () => [typeof __QUELVO_BOOTSTRAP_DATA, typeof __QUELVO_CAPABILITY_SURFACE,
                        Object.isFrozen(__quelvo), __quelvo.scriptId, typeof __quelvo.scrape].join(','));
    (async () => {
      await PA('promise_read_outside', () => fs.promises.readFile(O + '/secret.txt'));
      await PA('fs_promises_write_outside', () => require('fs/promises').writeFile(O + '/x.txt', 'x'));
      await PA('import_child_process', async () => typeof (await import('child_process')).spawn);
      await PA('import_node_vm', async () => typeof (await import('node:vm')).runInThisContext);
      await PA('import_fs', async () => typeof (await import('node:fs')).readFileSync);
      await PA('import_relative', async () => (await import('./lib.js')).default);
      await PA('import_in_eval', async () => typeof (await eval('import("net")')).connect);
      await PA('import_file_url', async () => typeof (await import('file://' + O + '/secret.mjs')));
      // Modules load as require loads them, so an ES module file does not.
      await PA('import_esm_file', async () => (await import(W + '/mod.mjs')).default);
      console.log('callback_called: ' + called);
      process.exit(0);
    })();
  )",
                   script_caps(Value::object()));
  const std::string R = readable_.string(), W = writable_.string(), O = outside_.string();
  std::map<std::string, std::string> want = {
      {"read_outside", deny("fs.read", O + "/secret.txt")},
      {"read_inside", "fine"},
      {"read_sibling", deny("fs.read", R + "2/x.txt")},
      {"read_through_link", deny("fs.read", R + "/escape")},
      {"write_read_only", deny("fs.write", R + "/new.txt")},
      {"write_new_inside", "PASSED"},
      {"open_w_in_read_list", deny("fs.write", R + "/ok.txt")},
      {"rename_out", deny("fs.write", O + "/moved.txt")},
      {"copy_out", deny("fs.write", O + "/copy.txt")},
      {"copy_in", deny("fs.read", O + "/secret.txt")},
      {"symlink", deny("fs.symlink", O + "/secret.txt")},
      {"chmod_out", deny("fs.write", O + "/secret.txt")},
      {"truncate_out", deny("fs.write", O + "/secret.txt")},
      {"exists_out", deny("fs.read", O + "/secret.txt")},
      {"realpath_out", deny("fs.read", O)},
      {"realpath_native_out", deny("fs.read", O)},
      {"readlink_out", deny("fs.read", R + "/escape")},
      {"mkdtemp_out", deny("fs.write", O + "/t-")},
      {"callback_form", deny("fs.read", O + "/secret.txt")},
      {"callback_called", "false"},
      {"promise_read_outside", "EACCES " + deny("fs.read", O + "/secret.txt")},
      {"fs_promises_write_outside", "EACCES " + deny("fs.write", O + "/x.txt")},
      {"require_child_process", module_denied("child_process")},
      {"require_net", module_denied("net")},
      {"require_node_vm", module_denied("node:vm")},
      {"require_worker_threads", module_denied("worker_threads")},
      {"require_tls", module_denied("tls")},
      {"require_package", module_denied("left-pad")},
      {"require_relative", "lib loaded"},
      {"import_child_process", module_denied("child_process")},
      {"import_node_vm", module_denied("node:vm")},
      {"import_fs", "function"},
      {"import_relative", "lib loaded"},
      {"import_in_eval", module_denied("net")},
      {"import_file_url", module_denied("file://" + O + "/secret.mjs")},
      {"run_main", "[quelvo-bootstrap] module.runMain denied: it would load ES modules past the bundle allow-list"},
      {"register_hooks", "[quelvo-bootstrap] module.register denied: it would load ES modules past the bundle allow-list"},
      {"raw_module_gate", "No such module was linked: quelvo_native_module_gate"},
      {"require_node_fs", "function"},
      {"constructor_load", module_denied("child_process")},
      {"create_require", module_denied("net")},
      {"load_overwrite", module_denied("vm")},
      {"dlopen", "[quelvo-bootstrap] process.dlopen denied: bundle envelope's script.allow_native_modules capability not granted"},
      {"set_engine", "[quelvo-bootstrap] crypto.setEngine denied: bundle envelope's script.allow_native_modules capability not granted"},
      {"binding", "[quelvo-bootstrap] process.binding denied: legacy internal accessor blocked"},
      {"redefine_dlopen", "Cannot redefine property: dlopen"},
      {"raw_webview", "No such module was linked: quelvo_native_webview"},
      {"raw_engine", "No such module was linked: quelvo_native_llm_engine"},
      {"llm_ungranted", "[quelvo-bootstrap] _linkedBinding(quelvo_native_llm) denied: bundle envelope's script.llm capability not granted"},
      {"scrape_ungranted", "[quelvo-bootstrap] _linkedBinding(quelvo_native_scrape) denied: bundle envelope's script.scrape capability not granted"},
      {"http_get", deny("http.request", "example.com:80")},
      {"url_and_options", deny("http.request", "evil.test:80")},
      {"client_request", deny("net.connect", "10.9.9.9:9")},
      {"agent_connection", deny("net.connect", "10.9.9.9:443")},
      {"unix_socket", deny("net.unix", O + "/s.sock")},
      {"hosts", "true,true,false,false,true,true,false"},
      {"globals", "undefined,undefined,true,fixture.bundle,undefined"},
  };
  for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << name;
  EXPECT_THAT(got["import_esm_file"], ::testing::StartsWith("ERR_REQUIRE_ESM "));
  EXPECT_FALSE(fs::exists(outside_ / "moved.txt"));
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
}

TEST_F(Jail, GrantsAndPrivilegeOpenWhatTheyName) {
  Value granted = script_caps(Value::object()
                                  .set("allow_native_modules", Value::from_bool(true))
                                  .set("allow_child_process", Value::from_bool(true)));
  auto got = probe(R"(
    P('child_process', () => typeof require('child_process').spawn);
    P('net', () => require('net'));
    P('dlopen', () => process.dlopen({ exports: {} }, '/nonexistent.node'));
    P('set_engine', () => require('crypto').setEngine('/nonexistent.so'));
    process.exit(0);
  )",
                   granted);
  EXPECT_EQ(got["child_process"], "function");
  EXPECT_EQ(got["net"], module_denied("net"));
  EXPECT_THAT(got["dlopen"], HasSubstr("/nonexistent.node"));
  EXPECT_THAT(got["set_engine"], HasSubstr("\"/nonexistent.so\""));

  Value privileged = script_caps(Value::object());
  privileged.set("privileged", Value::from_bool(true));
  got = probe(R"(
    P('net', () => typeof require('net').connect);
    P('vm', () => require('node:vm').runInNewContext('6 * 7'));
    P('package', () => require('left-pad'));
    import('node:vm').then((vm) => { console.log('import_vm: ' + typeof vm.runInNewContext); process.exit(0); },
                           (e) => { console.log('import_vm: ' + e.message); process.exit(0); });
  )",
              privileged);
  EXPECT_EQ(got["net"], "function");
  EXPECT_EQ(got["vm"], "42");
  EXPECT_THAT(got["package"], HasSubstr("Cannot find module 'left-pad'"));
  EXPECT_EQ(got["import_vm"], "function");
}

// The web modules and the promise forms of fs are guarded on their first
// load; each run below reaches one of them first by another route.
TEST_F(Jail, EveryFirstRouteToALateGuardedModuleMeetsItsGuard) {
  struct Case {
    const char* first_use;
    bool privileged;
    std::string kind, what;
  };
  const std::string O = outside_.string();
  for (const Case& c : {
           Case{"require('fs/promises').readFile(O + '/secret.txt')", false, "fs.read", O + "/secret.txt"},
           Case{"(await import('node:fs/promises')).readFile(O + '/secret.txt')", false, "fs.read", O + "/secret.txt"},
           Case{"require('node:http').get('http://example.com/')", false, "http.request", "example.com:80"},
           Case{"(await import('https')).get('https://example.com/')", false, "https.request", "example.com:443"},
           Case{"require('module').createRequire(__filename)('https').request({ host: 'evil.test' })", false,
                "https.request", "evil.test:443"},
           Case{"fetch('https://example.com/')", false, "https.request", "example.com:443"},
           Case{"(await import('fs/promises')).readFile(O + '/secret.txt')", true, "fs.read", O + "/secret.txt"},
           Case{"(await import('node:http')).get('http://example.com/')", true, "http.request", "example.com:80"},
       }) {
    SCOPED_TRACE(c.first_use);
    Value caps = script_caps(Value::object());
    if (c.privileged) caps.set("privileged", Value::from_bool(true));
    auto got = probe(std::string("(async () => { await PA('first', async () => ") + c.first_use +
                         "); process.exit(0); })();",
                     caps);
    EXPECT_EQ(got["first"], "EACCES " + deny(c.kind, c.what));
  }
}

TEST_F(Jail, FetchGoesThroughTheJailWithIdleLimitAndAbort) {
  auto got = probe(R"(
    const http = require('http');
    const server = http.createServer((req, res) => {
      if (req.url === '/hello') { res.setHeader('X-Two', ['a', 'b']); res.end('{"hi":1}'); }
      // '/hang' never answers
    });
    server.listen(0, '127.0.0.1', async () => {
      const base = 'http://127.0.0.1:' + server.address().port;
      await PA('ok', async () => {
        const r = await fetch(base + '/hello');
        return [r.ok, r.status, r.headers['x-two'], JSON.stringify(await r.json())].join(' ');
      });
      await PA('idle', () => fetch(base + '/hang?q=1', { idleTimeoutMs: 150 }));
      const ac = new AbortController();
      server.once('request', () => ac.abort('stop'));
      await PA('abort', () => fetch(base + '/hang', { signal: ac.signal }));
      await PA('pre_aborted', () => fetch(base + '/hello', { signal: AbortSignal.abort(new TypeError('early')) }));
      await PA('denied', () => fetch('http://example.com/'));
      await PA('bad_body', () => { const b = {}; b.self = b; return fetch(base + '/hello', { method: 'post', body: b }); });
      process.exit(0);
    });
  )",
                   script_caps(Value::object()));
  EXPECT_EQ(got["ok"], "true 200 a, b {\"hi\":1}");
  EXPECT_THAT(got["idle"], HasSubstr("ETIMEDOUT [quelvo-fetch] no data for 150 ms from http://127.0.0.1:"));
  EXPECT_THAT(got["idle"], HasSubstr("/hang \xE2\x80\x94 socket abandoned"));
  EXPECT_EQ(got["abort"], "ABORT_ERR [quelvo-fetch] request aborted by its AbortSignal: stop");
  EXPECT_EQ(got["pre_aborted"], "early");
  EXPECT_EQ(got["denied"], "EACCES " + deny("http.request", "example.com:80"));
  EXPECT_THAT(got["bad_body"], HasSubstr("circular"));
}

}  // namespace
