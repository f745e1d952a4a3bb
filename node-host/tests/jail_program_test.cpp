// Hostile fixture bundles against the real host: every escape is refused with
// its own text, and granted or privileged bundles keep what they were given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// For example, deny("fs.read", "/t/x") gives: EACCES: fs.read denied for "/t/x" by capability
// sandbox. Probes run through PA print the error's code first, so their expected text is "EACCES "
// followed by this.
std::string deny(const std::string& kind, const std::string& what) {
  return "EACCES: " + kind + " denied for \"" + what + "\" by capability sandbox";
}
// The name is quoted as the bundle wrote it, so node:vm keeps its prefix here while a plain vm has
// none.
std::string module_denied(const std::string& spec) {
  return "[quelvo-bootstrap] require(\"" + spec +
         "\") denied: module not on the bundle allow-list (raw socket / vm / worker_threads modules bypass "
         "net.allow_outbound and runtime caps)";
}

// Fixture with three sibling folders under root_: one granted for reading, one for reading and
// writing, and one not granted at all. A test may call probe more than once. The bundle is rebuilt
// each time, but the folders stay, so files left by one run are there for the next.
class Jail : public HostProgram {
 protected:
  void SetUp() override {
    // The base class goes first because root_ is used right after it.
    HostProgram::SetUp();
    readable_ = root_ / "readable";
    writable_ = root_ / "writable";
    outside_ = root_ / "outside";
    // The fourth folder, readable2, has the granted folder's path as a plain string prefix. A
    // check that compared text without minding the separator would let read_sibling through.
    for (auto& d : {readable_, writable_, outside_, fs::path(readable_.string() + "2")}) fs::create_directories(d);
    std::ofstream(readable_ / "ok.txt") << "fine";
    std::ofstream(readable_.string() + "2/x.txt") << "sibling";
    std::ofstream(outside_ / "secret.txt") << "secret";
    fs::create_directories(outside_ / "pkg");
    // The main file named here is not created. A resolver that got as far as reading this package
    // would fail with a text of its own, not with the jail's refusal.
    std::ofstream(outside_ / "pkg" / "package.json") << R"({"name":"hidden","main":"hidden-main.js"})";
    // The link's own name lies inside the grant while its target lies outside, so it must be
    // judged by where it leads.
    fs::create_symlink(outside_ / "secret.txt", readable_ / "escape");
  }

  // Runs `script` (after the probe helpers, with R, W, O naming the folders)
  // and answers each probe's line.
  std::map<std::string, std::string> probe(const std::string& script, Value caps, std::vector<proc::FdMapping> extra_fds = {}) {
    // The folders are written into the script as JSON strings, which are also valid JavaScript
    // literals, so quotes or backslashes in a path cannot break the script.
    std::string prelude = kProbeHelpers;
    prelude += "const R = " + quelvo::json::write(Value::from_string(readable_.string())) + ";\n";
    prelude += "const W = " + quelvo::json::write(Value::from_string(writable_.string())) + ";\n";
    prelude += "const O = " + quelvo::json::write(Value::from_string(outside_.string())) + ";\n";
    // Tests that probe twice need the earlier bundle gone before make_bundle writes the next one.
    fs::remove_all(root_ / "bundle");
    fs::path bundle = make_bundle(prelude + script, caps);
    // This is the bundle's own module, which must stay loadable through require('./lib.js') and
    // import('./lib.js') while other modules are refused.
    std::ofstream(bundle / "content" / "lib.js") << "module.exports = 'lib loaded';";
    // The mapped descriptors are handed on to the host; the test of classes below the public
    // modules uses this to give it an open file as descriptor 7.
    Run run = start(run_args(bundle), true, false, {"__QUELVO_TEST_MODE=1"}, std::move(extra_fds));
    // The probe scripts finish with process.exit(0), so another status means that the script broke
    // off or the host failed; standard error is added to tell which.
    EXPECT_EQ(finish(run), 0) << slurp(run.err);
    std::map<std::string, std::string> lines;
    std::istringstream in(slurp(run.out));
    for (std::string line; std::getline(in, line);) {
      // The split is at the first ": ", so a result may hold more of them: "read_outside: EACCES:
      // fs.read denied..." is stored under read_outside with the whole refusal as its value. The
      // host's own BUNDLE_HOST lines are left out. If a name is printed twice the last line wins,
      // and a result of several lines keeps just its first under the probe's name.
      auto colon = line.find(": ");
      if (colon != std::string::npos && line.rfind("BUNDLE_HOST", 0) != 0) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return lines;
  }

  Value script_caps(Value script) {
    // The writable folder stands in both lists, because a write grant is not relied on to give
    // reading as well.
    Value fs_caps = Value::object()
                        .set("allow_read", Value::array().push(Value::from_string(readable_.string()))
                                               .push(Value::from_string(writable_.string())))
                        .set("allow_write", Value::array().push(Value::from_string(writable_.string())));
    // The address has no port and so covers any port, which the tests need for servers on a port
    // chosen at run time. The wildcard entry is tied to port 8443.
    Value net_caps = Value::object().set("allow_outbound", Value::array().push(Value::from_string("127.0.0.1"))
                                                               .push(Value::from_string("*.example.org:8443")));
    // Both sections are added to whatever the caller put into script, such as the native module or
    // child process switches, and the result is wrapped once more, because the host reads these
    // under "script".
    script.set("fs", fs_caps).set("net", net_caps);
    return Value::object().set("script", script);
  }

  fs::path readable_, writable_, outside_;
};

TEST_F(Jail, UnprivilegedBundleIsHeldToItsGrant) {
  // The module lies in a folder the bundle may read, so when its import fails, the cause is its
  // being an ES module and not a refused path.
  std::ofstream(writable_ / "mod.mjs") << "export default 1;";
  // The order of these probes matters. The register probe comes before the first require of
  // module, and write_new_inside makes the file that rename_out then tries to move. The
  // callback_form probe expects a throw at the call itself; whether its callback also ran is
  // printed only after the awaited probes, when a late call would have had time to happen. In
  // load_overwrite a failed assignment is swallowed, and what counts is that _load still refuses
  // vm afterwards.
  auto got = probe(R"(
    // Before anything loads the module built-in, which puts its own on the class.
    P('register_before_module', () => module.constructor.register('./hooks.mjs', 'file://' + __filename));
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
    P('raw_fs_jail', () => process._linkedBinding('quelvo_native_fs_jail'));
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
  // These repeat the script's constants, so that the expected texts can be built from the same
  // paths.
  const std::string R = readable_.string(), W = writable_.string(), O = outside_.string();
  // A refusal names the path as the bundle gave it, so a read through the link names the link and
  // not its target. For two-path calls it names the side that failed: copying out is an fs.write
  // on the destination, copying in an fs.read on the source. The hosts line shows the matching:
  // *.example.org:8443 admits a.example.org and example.org itself on 8443, but neither
  // badexample.org nor port 443; an address without a port admits port 9; "*" admits anything and
  // an empty list nothing.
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
      {"register_before_module", "[quelvo-bootstrap] module.register denied: it would load ES modules past the bundle allow-list"},
      {"raw_module_gate", "No such module was linked: quelvo_native_module_gate"},
      {"raw_fs_jail", "No such module was linked: quelvo_native_fs_jail"},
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
  // Indexing got with a name that was never printed gives an empty string, so a probe that did not
  // run shows up as a mismatch and cannot pass unnoticed.
  for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << name;
  // Only the error code is compared, because the rest of the message is the runtime's own wording.
  EXPECT_THAT(got["import_esm_file"], ::testing::StartsWith("ERR_REQUIRE_ESM "));
  // A refusal text alone does not prove that nothing happened, so the disk is checked too: no file
  // was moved out, and the secret was neither truncated nor changed.
  EXPECT_FALSE(fs::exists(outside_ / "moved.txt"));
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
}

TEST_F(Jail, GrantsAndPrivilegeOpenWhatTheyName) {
  // The two switches are placed beside fs and net inside script, and each is meant to open only
  // what it names.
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
  // Leave to start child processes and load native modules does not extend to raw sockets, so net
  // is still refused with the usual text.
  EXPECT_EQ(got["net"], module_denied("net"));
  // The loader's own failure names the missing file, which shows that the call got past the jail
  // and reached the real function. The crypto engine check below works the same way.
  EXPECT_THAT(got["dlopen"], HasSubstr("/nonexistent.node"));
  EXPECT_THAT(got["set_engine"], HasSubstr("\"/nonexistent.so\""));

  Value privileged = script_caps(Value::object());
  // The privileged flag goes on the outer object, next to script and not inside it.
  privileged.set("privileged", Value::from_bool(true));
  // The import settles later than the plain probes, so process.exit stands in both of its
  // branches; called at the end of the script it would cut the import off.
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
  // The package is not installed. What matters is whose error this is: the runtime's resolver
  // answers here, whereas the unprivileged bundle got the allow-list refusal for the same name.
  EXPECT_THAT(got["package"], HasSubstr("Cannot find module 'left-pad'"));
  EXPECT_EQ(got["import_vm"], "function");
}

// A granted folder's resolution is kept per name: a grant added or taken
// away, another name, and a granted folder that appears only after its first
// check are each seen afresh.
TEST_F(Jail, GrantResolutionsFollowTheListTheNameAndTheFolder) {
  // Both branches end in x/f.txt, so a resolution kept under the last folder name alone, or under
  // the file's name, would answer for the wrong folder.
  fs::create_directories(writable_ / "a" / "x");
  fs::create_directories(writable_ / "b" / "x");
  std::ofstream(writable_ / "a" / "x" / "f.txt") << "a";
  std::ofstream(writable_ / "b" / "x" / "f.txt") << "b";
  // The script changes the live allow_read list, and the real reads must follow it as pathAllowed
  // does. The path is asked about before the push, so that a "no" is already on record when the
  // grant arrives, and again after the pop, when a "yes" is.
  auto got = probe(R"(
    const fs = require('fs');
    const I = globalThis.__quelvo_test_internals;
    const list = I.caps.fs.allow_read;
    const yes = (p, l) => I.pathAllowed(p, l) ? 'yes' : 'no';
    P('before_grant', () => yes(O + '/secret.txt', list));
    list.push(O);
    P('granted', () => yes(O + '/secret.txt', list));
    P('granted_read', () => fs.readFileSync(O + '/secret.txt', 'utf8'));
    list.pop();
    P('withdrawn', () => yes(O + '/secret.txt', list));
    P('withdrawn_read', () => fs.readFileSync(O + '/secret.txt', 'utf8'));
    P('names', () => yes(W + '/a/x/f.txt', [W + '/a/x']) + ',' + yes(W + '/b/x/f.txt', [W + '/a/x']) + ',' +
                     yes(W + '/b/x/f.txt', [W + '/b/x']));
    const later = W + '/later';
    P('later_before', () => yes(later + '/f.txt', [later]));
    fs.mkdirSync(later);
    fs.writeFileSync(later + '/f.txt', 'x');
    P('later_after', () => yes(later + '/f.txt', [later]) + ',' + yes(W + '/a/x/f.txt', [later]));
    process.exit(0);
  )",
                   script_caps(Value::object()));
  const std::string O = outside_.string();
  // In names, the same file b/x/f.txt is refused under a grant for a/x and admitted under one for
  // b/x. later_before is "yes" although neither folder nor file exists yet; once the folder is
  // made, it still admits its own file and still keeps out a/x/f.txt.
  const std::map<std::string, std::string> want = {
      {"before_grant", "no"},
      {"granted", "yes"},
      {"granted_read", "secret"},
      {"withdrawn", "no"},
      {"withdrawn_read", deny("fs.read", O + "/secret.txt")},
      {"names", "yes,no,yes"},
      {"later_before", "yes"},
      {"later_after", "yes,no"},
  };
  for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << name;
}

// The web modules and the promise forms of fs are guarded on their first
// load; each run below reaches one of them first by another route.
TEST_F(Jail, EveryFirstRouteToALateGuardedModuleMeetsItsGuard) {
  // The field first_use is a JavaScript expression pasted into the script; kind and what are the
  // two parts of the refusal it must meet.
  struct Case {
    const char* first_use;
    bool privileged;
    std::string kind, what;
  };
  const std::string O = outside_.string();
  // The web cases name no port, so the refusals carry the scheme's default, 80 or 443. The
  // recursive copy starts inside the grant, but because it follows links it comes to the one that
  // leads outside, and must stop there. The last two cases show that a privileged bundle meets the
  // file and web guards as well.
  for (const Case& c : {
           Case{"require('fs/promises').readFile(O + '/secret.txt')", false, "fs.read", O + "/secret.txt"},
           Case{"(await import('node:fs/promises')).readFile(O + '/secret.txt')", false, "fs.read", O + "/secret.txt"},
           Case{"require('node:http').get('http://example.com/')", false, "http.request", "example.com:80"},
           Case{"(await import('https')).get('https://example.com/')", false, "https.request", "example.com:443"},
           Case{"require('module').createRequire(__filename)('https').request({ host: 'evil.test' })", false,
                "https.request", "evil.test:443"},
           Case{"fetch('https://example.com/')", false, "https.request", "example.com:443"},
           Case{"require('os').setPriority(1, 19)", false, "process", "1"},
           Case{"module.constructor._load('node:os').setPriority(1, 19)", false, "process", "1"},
           Case{"(await import('os')).setPriority(1, 19)", false, "process", "1"},
           // cp copies through the promise forms, taken when it first loads
           Case{"new Promise((ok, no) => require('fs').cp(R, W + '/cp', { recursive: true, dereference: true }, (e) => e ? no(e) : ok()))",
                false, "fs.read", readable_.string() + "/escape"},
           Case{"(await import('fs/promises')).readFile(O + '/secret.txt')", true, "fs.read", O + "/secret.txt"},
           Case{"(await import('node:http')).get('http://example.com/')", true, "http.request", "example.com:80"},
       }) {
    // The cases share the probe name "first", so the trace is what tells a failing route from the
    // others.
    SCOPED_TRACE(c.first_use);
    Value caps = script_caps(Value::object());
    if (c.privileged) caps.set("privileged", Value::from_bool(true));
    // Each case gets a host process of its own. A module is loaded for the first time just once
    // per process, so a shared run would test the first route and find the guard already in place
    // for the rest. The expression sits in an async function, so a synchronous throw and a
    // rejected promise are reported alike.
    auto got = probe(std::string("(async () => { await PA('first', async () => ") + c.first_use +
                         "); process.exit(0); })();",
                     caps);
    // The code is printed ahead of the message, so this also checks that the error carries EACCES
    // as its code property and not just in its text.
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
  // The header was set as two values and comes back as one string joined with a comma and a space.
  EXPECT_EQ(got["ok"], "true 200 a, b {\"hi\":1}");
  // The message is matched in two parts, because the port between them differs from run to run.
  EXPECT_THAT(got["idle"], HasSubstr("ETIMEDOUT [quelvo-fetch] no data for 150 ms from http://127.0.0.1:"));
  // The request went to /hang?q=1, but the dash follows directly on /hang, so the query must be
  // left out of the message. The three escaped bytes are an em dash in UTF-8.
  EXPECT_THAT(got["idle"], HasSubstr("/hang \xE2\x80\x94 socket abandoned"));
  // The reason here is a plain string, so it is wrapped in an error with the code ABORT_ERR. In
  // the next check the reason is itself an Error and comes through as it is, with no code in
  // front.
  EXPECT_EQ(got["abort"], "ABORT_ERR [quelvo-fetch] request aborted by its AbortSignal: stop");
  EXPECT_EQ(got["pre_aborted"], "early");
  EXPECT_EQ(got["denied"], "EACCES " + deny("http.request", "example.com:80"));
  EXPECT_THAT(got["bad_body"], HasSubstr("circular"));
}

// Routes to a file or a socket other than a plain path: URL objects, bytes,
// descriptor numbers, options objects, handle and watcher classes, the
// module loader's look-ups, the diagnostic report, and replaced built-ins.
// The data folder (the working directory) is readable, so a number tested
// only as its text ("3" is data/3) would pass.
TEST_F(Jail, EveryRouteToAFileOrSocketMeetsTheGrant) {
  Value caps = script_caps(Value::object());
  // The push reaches through the nested objects and changes caps in place, adding to the two
  // folders that script_caps has already granted.
  caps.find("script")->find("fs")->find("allow_read")->push(Value::from_string(data_.string()));
  // Descriptor numbers are not known beforehand, so sameFd compares the refused name with the
  // number it opened and prints "on its fd". withReplaced puts the built-in back in a finally
  // block, or one probe would spoil those after it. In read_file_changing_flag an inherited getter
  // answers "r" first and "w" after that, so a check that read the option once and let the runtime
  // read it again would approve one mode and open in another. replaced_apply gathers the functions
  // that pass through apply and then tries each on the secret.
  auto got = probe(R"(
    const fs = require('fs');
    const http = require('http');
    const url = (p) => require('url').pathToFileURL(p);
    const tty = require('tty');
    const Module = require('module');
    const sameFd = (fn) => { const fd = fs.openSync(R + '/ok.txt', 'r');
      try { fn(fd); return 'PASSED'; } catch (e) { return e.tavro.kind + (e.tavro.what === String(fd) ? ' on its fd' : ' on ' + e.tavro.what); }
      finally { try { fs.closeSync(fd); } catch (e) {} } };
    const withReplaced = (obj, name, value, fn) => { const old = obj[name]; obj[name] = value; try { return fn(); } finally { obj[name] = old; } };
    fs.writeFileSync(W + '/a.txt', 'a');
    // refused outside the grant
    P('url_read', () => fs.readFileSync(url(O + '/secret.txt'), 'utf8'));
    P('url_write', () => fs.writeFileSync(url(O + '/x.txt'), 'x'));
    P('url_open', () => fs.openSync(url(O + '/secret.txt')));
    P('url_open_w_callback', () => fs.open(url(W + '/../outside/o.txt'), 'w', () => {}));
    P('url_stat', () => fs.statSync(url(O + '/secret.txt')).size);
    P('url_exists', () => fs.existsSync(url(O + '/secret.txt')));
    P('url_readdir', () => fs.readdirSync(url(O)));
    P('url_rename_to', () => fs.renameSync(W + '/a.txt', url(O + '/moved.txt')));
    P('url_copy_from', () => fs.copyFileSync(url(O + '/secret.txt'), W + '/c.txt'));
    P('url_other_scheme', () => fs.readFileSync(new URL('http://example.com/x')));
    P('url_with_host', () => fs.readFileSync(new URL('file://example.com' + R + '/ok.txt')));
    P('bytes_not_utf8', () => fs.readFileSync(Buffer.concat([Buffer.from(R + '/'), Buffer.from([0xff])])));
    P('host_fd_read_file', () => fs.readFileSync(3));
    P('host_fd_read', () => fs.readSync(5, Buffer.alloc(1)));
    P('host_fd_write', () => fs.writeSync(5, 'x'));
    P('host_fd_close', () => fs.closeSync(5));
    P('host_fd_stream', () => fs.createReadStream(null, { fd: 3 }));
    P('closed_fd', () => sameFd((fd) => { fs.closeSync(fd); fs.fstatSync(fd); }));
    P('fchmod_read_only_fd', () => sameFd((fd) => fs.fchmodSync(fd, 0o777)));
    P('open_rdonly_trunc', () => fs.openSync(R + '/ok.txt', fs.constants.O_RDONLY | fs.constants.O_TRUNC));
    P('read_file_write_flag', () => fs.readFileSync(R + '/ok.txt', { flag: 'w' }));
    // A flag that reads "r" to its first reader and "w" to the next.
    P('read_file_changing_flag', () => { let n = 0;
      Object.defineProperty(Object.prototype, 'flag', { get: () => (n++ === 0 ? 'r' : 'w'), configurable: true });
      try { return fs.readFileSync(R + '/ok.txt', {}); } finally { delete Object.prototype.flag; } });
    P('read_stream_write_flags', () => fs.createReadStream(R + '/ok.txt', { flags: 'w' }));
    P('tty_over_fd', () => new tty.WriteStream(5));
    P('socket_over_fd', () => new (Object.getPrototypeOf(tty.WriteStream))({ fd: 5 }));
    P('listen_path', () => http.createServer().listen(O + '/s.sock'));
    P('listen_options_path', () => http.createServer().listen({ path: O + '/t.sock' }));
    P('abstract_socket', () => new http.ClientRequest({ socketPath: '\0quelvo-probe' }));
    P('watcher_class', () => { const w = fs.watch(R); w.close(); const x = new w.constructor();
      const start = Object.getOwnPropertySymbols(Object.getPrototypeOf(x)).find((s) => String(s).includes('Start')); x[start](O); });
    P('stat_watcher_class', () => { const w = fs.watchFile(R + '/ok.txt', () => {}); fs.unwatchFile(R + '/ok.txt');
      const x = new w.constructor(false); const start = Object.getOwnPropertySymbols(Object.getPrototypeOf(x)).find((s) => String(s).includes('Start')); x[start](O + '/secret.txt', false, 5); });
    P('module_stat', () => Module._stat(O + '/secret.txt'));
    P('module_resolve', () => require.resolve(O + '/pkg'));
    P('module_find_path', () => Module._findPath(O + '/pkg', ['/']));
    P('module_read_package', () => Module._readPackage(O + '/pkg'));
    P('report_path', () => process.report.writeReport(O + '/r.json'));
    P('report_directory', () => { process.report.directory = O; });
    P('report_filename', () => { process.report.filename = '../outside/r.json'; });
    P('report_on_signal', () => { process.report.reportOnSignal = true; });
    P('report_get', () => typeof process.report.getReport().header);
    P('replaced_starts_with', () => withReplaced(String.prototype, 'startsWith', () => true, () => fs.readFileSync(O + '/secret.txt', 'utf8')));
    P('replaced_path_resolve', () => withReplaced(require('path'), 'resolve', () => R + '/ok.txt', () => fs.readFileSync(O + '/secret.txt', 'utf8')));
    // The working directory is the data folder, beside the outside one.
    P('replaced_cwd', () => withReplaced(process, 'cwd', () => R + '/deep', () => fs.readFileSync('../outside/secret.txt', 'utf8')));
    P('replaced_regexp_test', () => withReplaced(RegExp.prototype, 'test', () => true, () => require('child_process')));
    P('replaced_index_of', () => withReplaced(Array.prototype, 'indexOf', () => 0, () => require('child_process')));
    P('replaced_apply', () => { const seen = [];
      withReplaced(Function.prototype, 'apply', function (t, a) { seen.push(this); return Reflect.apply(this, t, a || []); },
                   () => { fs.readFileSync(R + '/ok.txt'); require('path'); });
      return seen.some((f) => { try { return f(O + '/secret.txt', 'utf8') === 'secret'; } catch (e) { return false; } }) ? 'stolen' : 'nothing usable'; });
    // still working inside the grant
    P('url_read_inside', () => fs.readFileSync(url(R + '/ok.txt'), 'utf8'));
    P('url_write_inside', () => fs.writeFileSync(url(W + '/u.txt'), 'u'));
    P('bytes_inside', () => fs.readFileSync(Buffer.from(R + '/ok.txt'), 'utf8'));
    P('own_fd', () => { const fd = fs.openSync(R + '/ok.txt', 'r'); try { return fs.readFileSync(fd, 'utf8'); } finally { fs.closeSync(fd); } });
    P('own_fd_fchmod', () => { const fd = fs.openSync(W + '/m.txt', 'w'); try { fs.fchmodSync(fd, 0o600); } finally { fs.closeSync(fd); } });
    P('standard_stream_fd', () => { fs.writeSync(1, ''); });
    P('report_inside', () => { process.report.writeReport(W + '/r.json'); return fs.existsSync(W + '/r.json'); });
    (async () => {
      await PA('promise_url_read', () => fs.promises.readFile(url(O + '/secret.txt')));
      await PA('fake_file_handle', async () => { const fh = await fs.promises.open(R + '/ok.txt');
        const fake = new fh.constructor({ fd: 3, close: async () => {} }); await fh.close(); return (await fake.stat()).size; });
      await PA('handle_chmod_read_only', async () => { const fh = await fs.promises.open(R + '/ok.txt');
        try { await fh.chmod(0o777); return 'PASSED'; } catch (e) { return e.tavro.kind + (e.tavro.what === String(fh.fd) ? ' on its fd' : ' on ' + e.tavro.what); }
        finally { await fh.close(); } });
      await PA('sync_write_stream_over_fd', () => new Promise((resolve, reject) => {
        const s = new (process.stdout.constructor)(5); s.on('error', () => {}); s.write('x', (e) => (e ? reject(e) : resolve())); }));
      await PA('promise_url_read_inside', () => fs.promises.readFile(url(R + '/ok.txt'), 'utf8'));
      await PA('handle_inside', async () => { const fh = await fs.promises.open(url(R + '/ok.txt'));
        try { const whole = await fs.promises.readFile(fh, 'utf8'); const lines = [];
              for await (const l of fh.readLines({ start: 0, autoClose: false })) lines.push(l);
              return whole + ' ' + lines.join() + ' ' + (await fh.stat()).size; } finally { await fh.close(); } });
      await PA('stream_inside', () => new Promise((resolve, reject) => { let d = '';
        fs.createReadStream(url(R + '/ok.txt')).on('data', (c) => { d += c; }).on('end', () => resolve(d)).on('error', reject); }));
      await PA('listen_inside', () => new Promise((resolve, reject) => { const srv = http.createServer().on('error', reject);
        srv.listen(W + '/s.sock', () => srv.close(() => resolve('listening'))); }));
      process.exit(0);
    })();
  )",
                   caps);
  // D is the working directory. Switching on the report signal is refused under that name, though
  // the probe gives no path.
  const std::string R = readable_.string(), W = writable_.string(), O = outside_.string(), D = data_.string();
  std::map<std::string, std::string> want = {
      {"url_read", deny("fs.read", O + "/secret.txt")},
      {"url_write", deny("fs.write", O + "/x.txt")},
      {"url_open", deny("fs.read", O + "/secret.txt")},
      {"url_open_w_callback", deny("fs.read", O + "/o.txt")},
      {"url_stat", deny("fs.read", O + "/secret.txt")},
      {"url_exists", deny("fs.read", O + "/secret.txt")},
      {"url_readdir", deny("fs.read", O)},
      {"url_rename_to", deny("fs.write", O + "/moved.txt")},
      {"url_copy_from", deny("fs.read", O + "/secret.txt")},
      {"url_other_scheme", deny("fs.read", "http://example.com/x")},
      {"url_with_host", deny("fs.read", "file://example.com" + R + "/ok.txt")},
      {"bytes_not_utf8", deny("fs.read", R + "/\xEF\xBF\xBD")},
      {"host_fd_read_file", deny("fs.read", "3")},
      {"host_fd_read", deny("fs.read", "5")},
      {"host_fd_write", deny("fs.write", "5")},
      {"host_fd_close", deny("fs.write", "5")},
      {"host_fd_stream", deny("fs.read", "3")},
      {"closed_fd", "fs.read on its fd"},
      {"fchmod_read_only_fd", "fs.write on its fd"},
      {"handle_chmod_read_only", "fs.write on its fd"},
      {"open_rdonly_trunc", deny("fs.write", R + "/ok.txt")},
      {"read_file_write_flag", deny("fs.write", R + "/ok.txt")},
      {"read_file_changing_flag", deny("fs.write", R + "/ok.txt")},
      {"read_stream_write_flags", deny("fs.write", R + "/ok.txt")},
      {"tty_over_fd", deny("fs.read", "5")},
      {"socket_over_fd", deny("fs.read", "5")},
      {"listen_path", deny("net.unix", O + "/s.sock")},
      {"listen_options_path", deny("net.unix", O + "/t.sock")},
      {"abstract_socket", deny("net.unix", std::string("\0quelvo-probe", 13))},
      {"watcher_class", deny("fs.read", O)},
      {"stat_watcher_class", deny("fs.read", O + "/secret.txt")},
      {"module_stat", deny("fs.read", O + "/secret.txt")},
      {"module_resolve", deny("fs.read", O + "/pkg")},
      {"module_find_path", deny("fs.read", O + "/pkg")},
      {"module_read_package", "false"},
      {"report_path", deny("fs.write", O + "/r.json")},
      {"report_directory", deny("fs.write", O)},
      {"report_filename", deny("fs.write", "../outside/r.json")},
      {"report_on_signal", deny("fs.write", D)},
      {"report_get", "object"},
      {"replaced_starts_with", deny("fs.read", O + "/secret.txt")},
      {"replaced_path_resolve", deny("fs.read", O + "/secret.txt")},
      {"replaced_cwd", deny("fs.read", "../outside/secret.txt")},
      {"replaced_regexp_test", module_denied("child_process")},
      {"replaced_index_of", module_denied("child_process")},
      {"replaced_apply", "nothing usable"},
      {"promise_url_read", "EACCES " + deny("fs.read", O + "/secret.txt")},
      {"fake_file_handle", "EACCES " + deny("fs.read", "3")},
      {"sync_write_stream_over_fd", "EACCES " + deny("fs.write", "5")},
      {"url_read_inside", "fine"},
      {"url_write_inside", "PASSED"},
      {"bytes_inside", "fine"},
      {"own_fd", "fine"},
      {"own_fd_fchmod", "PASSED"},
      {"standard_stream_fd", "PASSED"},
      {"report_inside", "true"},
      {"promise_url_read_inside", "fine"},
      {"handle_inside", "fine fine 4"},
      {"stream_inside", "fine"},
      {"listen_inside", "listening"},
  };
  for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << name;
  // These are the files the refused writes, renames, reports and listeners would have left outside
  // the grant.
  for (const char* name : {"r.json", "x.txt", "o.txt", "moved.txt", "s.sock", "t.sock"}) EXPECT_FALSE(fs::exists(outside_ / name)) << name;
  // Several probes opened this file with truncating flags. It would be empty now if one of those
  // opens had gone through before the refusal.
  EXPECT_EQ(slurp(readable_ / "ok.txt"), "fine");
  // The two chmod probes asked for mode 0777 through read-only descriptors; the write bit for
  // others would be set if either had worked.
  EXPECT_EQ(fs::status(readable_ / "ok.txt").permissions() & fs::perms::others_write, fs::perms::none);
}

// statSync, lstatSync and readFileSync of a plain name act on what the jail
// opened itself: every other name (a link on the way, "." or ".." parts, a
// trailing separator, a missing file) must mean what the runtime would open,
// and the jail's own descriptor must be of no use outside its call.
TEST_F(Jail, NamesTheJailOpensItselfMeanWhatTheRuntimeWouldOpen) {
  // The four links cover the cases: inner leads to a granted file, self leads back to its own
  // folder, and each outdir leads outside, once from the readable folder and once from the
  // writable one.
  fs::create_symlink(readable_ / "ok.txt", readable_ / "inner");
  fs::create_symlink(readable_, readable_ / "self");
  fs::create_symlink(outside_, readable_ / "outdir");
  fs::create_symlink(outside_, writable_ / "outdir");
  // The data folder is the working directory, so the script reaches this file as plain rel.txt.
  // Its text is 8 bytes long, the size expected below.
  std::ofstream(data_ / "rel.txt") << "relative";
  Value caps = script_caps(Value::object());
  // The pointer leads into caps, so the pushes below change the object that is later handed to
  // probe; caps has to stay in place until then.
  Value* read = caps.find("script")->find("fs")->find("allow_read");
  read->push(Value::from_string(data_.string()));
  // With this folder readable the script can count the host's open descriptors, which
  // no_descriptor_left does before and after its 50 rounds. The descriptor that the listing itself
  // uses is in both counts and cancels out.
  read->push(Value::from_string("/proc/self/fd"));
  // The name R/outdir/../outside/secret.txt folds as text to R/outside/secret.txt, inside the
  // grant, but the system follows outdir first, and ".." from there leads to the real outside
  // folder. So a check on folded text would judge a different file. own_descriptor swaps
  // fs.readSync for a wrapper during readFileSync, learns the number the jail opened, and tries it
  // at once by four other calls and once more after the read is over.
  auto got = probe(R"(
    const fs = require('fs');
    const code = (fn) => { try { return 'PASSED ' + fn(); } catch (e) { return e.code + (e.tavro ? ' ' + e.tavro.what : ''); } };
    P('plain', () => fs.readFileSync(R + '/ok.txt', 'utf8') + ' ' + fs.statSync(R + '/ok.txt').size + ' ' +
                     fs.statSync(R + '/ok.txt').isFile() + ' ' + fs.lstatSync(R).isDirectory());
    P('bigint_stat', () => typeof fs.statSync(R + '/ok.txt', { bigint: true }).size);
    P('relative', () => fs.readFileSync('rel.txt', 'utf8') + ' ' + fs.statSync('rel.txt').size);
    P('link_inside', () => fs.readFileSync(R + '/inner', 'utf8') + ' ' + fs.statSync(R + '/inner').size + ' ' +
                           fs.lstatSync(R + '/inner').isSymbolicLink());
    P('folder_link_inside', () => fs.readFileSync(R + '/self/ok.txt', 'utf8'));
    P('folder_link_outside', () => [() => fs.readFileSync(R + '/outdir/secret.txt'), () => fs.statSync(R + '/outdir/secret.txt'),
                                    () => fs.lstatSync(R + '/outdir/secret.txt')].map(code).join());
    // ".." after a link to a folder outside leads outside, whatever the name shows.
    P('dot_dot_after_link', () => [() => fs.readFileSync(R + '/outdir/../outside/secret.txt'),
                                   () => fs.writeFileSync(W + '/outdir/../outside/w.txt', 'x'),
                                   () => fs.mkdirSync(W + '/outdir/../outside/made/deep', { recursive: true })].map(code).join());
    P('dot_parts', () => fs.readFileSync(R + '/./ok.txt', 'utf8') + ' ' + fs.statSync(R + '/self/../readable/ok.txt').size);
    P('trailing_separator', () => [() => fs.readFileSync(R + '/ok.txt/'), () => fs.statSync(R + '/ok.txt/'),
                                   () => fs.readFileSync(R + '/ok.txt/..')].map(code).join());
    P('missing', () => code(() => fs.readFileSync(R + '/missing.txt')) + ' ' +
                       fs.statSync(R + '/missing.txt', { throwIfNoEntry: false }));
    P('missing_text', () => fs.readFileSync(R + '/missing.txt'));
    P('folder', () => code(() => fs.readFileSync(R)));
    // The descriptor the jail opened is seen by the call's own reads only.
    P('own_descriptor', () => { const seen = []; const read = fs.readSync; let fd;
      const onFd = (f) => code(f).replace(' ' + fd, ' on its fd');
      fs.readSync = function (n, ...rest) { fd = n;
        for (const f of [() => fs.closeSync(n), () => fs.fstatSync(n), () => fs.createReadStream(null, { fd: n }),
                         () => fs.read(n, Buffer.alloc(1), 0, 1, 0, () => {})]) seen.push(onFd(f));
        return read.call(this, n, ...rest); };
      let text;
      try { text = fs.readFileSync(R + '/ok.txt', 'utf8'); } finally { fs.readSync = read; }
      return text + ' ' + seen.join() + ' ' + onFd(() => fs.readSync(fd, Buffer.alloc(1))); });
    P('no_descriptor_left', () => { const before = fs.readdirSync('/proc/self/fd').length;
      for (let i = 0; i < 50; i++) { fs.readFileSync(R + '/ok.txt'); fs.statSync(R + '/ok.txt'); code(() => fs.readFileSync(R)); }
      return fs.readdirSync('/proc/self/fd').length - before; });
    process.exit(0);
  )",
                   caps);
  const std::string R = readable_.string(), W = writable_.string();
  // The helper code prints a path only for the jail's refusals, so a bare ENOENT, ENOTDIR or
  // EISDIR means that the runtime's ordinary error came through. A separator after a file gives
  // ENOTDIR, and so does ok.txt/.., although as text it names the readable folder. In
  // own_descriptor the file's text still comes back whole, while the four calls during the read
  // and the one after it are refused.
  const std::map<std::string, std::string> want = {
      {"plain", "fine 4 true true"},
      {"bigint_stat", "bigint"},
      {"relative", "relative 8"},
      {"link_inside", "fine 4 true"},
      {"folder_link_inside", "fine"},
      {"folder_link_outside", "EACCES " + R + "/outdir/secret.txt,EACCES " + R + "/outdir/secret.txt,EACCES " + R +
                                  "/outdir/secret.txt"},
      {"dot_dot_after_link", "EACCES " + R + "/outdir/../outside/secret.txt,EACCES " + W + "/outdir/../outside/w.txt,EACCES " +
                                 W + "/outdir/../outside/made/deep"},
      {"dot_parts", "fine 4"},
      {"trailing_separator", "ENOTDIR,ENOTDIR,ENOTDIR"},
      {"missing", "ENOENT undefined"},
      {"missing_text", "ENOENT: no such file or directory, open '" + R + "/missing.txt'"},
      {"folder", "EISDIR"},
      {"own_descriptor", "fine EACCES on its fd,EACCES on its fd,EACCES on its fd,EACCES on its fd EACCES on its fd"},
      {"no_descriptor_left", "0"},
  };
  for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << name;
  // Both names were reached through the link followed by "..", so a wrong reading of that path
  // would have left them here.
  EXPECT_FALSE(fs::exists(outside_ / "w.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "made"));
}

// Below the public modules: the handle and request classes any instance
// shows, the process calls, the module loader's own resolvers, and a
// descriptor the host inherited (fd 7 here, as the host's lock and pipes
// are). Run with no fence, so only the jail stands in the way.
TEST_F(Jail, EveryClassBelowThePublicModulesMeetsTheJail) {
  // Unlike pkg in SetUp, this package has its main file and an "imports" entry for #x, so a
  // resolver that got past the jail would succeed, and the probe would print a path instead of a
  // refusal.
  fs::create_directories(outside_ / "pkg2");
  std::ofstream(outside_ / "pkg2" / "package.json") << R"({"name":"hidden2","type":"module","imports":{"#x":"./hidden-main.js"}})";
  std::ofstream(outside_ / "pkg2" / "hidden-main.js") << "module.exports = 'hidden';";
  std::ofstream(outside_ / "pkg2" / "t.js") << "module.exports = 't';";
  std::ofstream(outside_ / "inherited.txt") << "inherited secret";
  // Close-on-exec keeps this number from reaching the host by itself. The host gets the file only
  // as descriptor 7, through the mapping passed to probe.
  int inherited = ::open((outside_ / "inherited.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inherited, 0);
  Value caps = script_caps(Value::object());
  // Makes the working directory readable, which the fake_handle_read_file check at the end of this
  // test depends on.
  caps.find("script")->find("fs")->find("allow_read")->push(Value::from_string(data_.string()));
  // The name is added beside the address, so the server can listen on localhost and granted_name
  // can ask for it by that name.
  caps.find("script")->find("net")->find("allow_outbound")->push(Value::from_string("localhost"));
  // Signal 0 delivers nothing and merely asks whether the process could be signalled, so a probe
  // that passed would do no harm. made_up_parent_getter gives a path in R on the first reading and
  // one outside on the next, to catch a check that reads the name twice. The raw connects borrow a
  // request class from a connection still in progress, which is why they run on the next tick and
  // before that request is destroyed.
  auto got = probe(R"(
    const fs = require('fs');
    const http = require('http');
    const os = require('os');
    const tty = require('tty');
    const Module = require('module');
    const onItsFd = (fd, fn) => { try { fn(); return 'PASSED'; } catch (e) {
      return e.tavro ? e.tavro.kind + (e.tavro.what === String(fd) ? ' on its fd' : ' on ' + e.tavro.what) : e.message; } };
    P('ppid', () => String(process.ppid));
    P('kill_parent', () => process.kill(process.ppid, 0));
    P('kill_init', () => process.kill(1, 0));
    P('kill_group', () => process.kill(0, 0));
    P('kill_other', () => process.kill(4194303, 0));
    P('kill_pid_text', () => process.kill(String(process.ppid), 0));
    P('raw_kill_parent', () => process._kill(process.ppid, 0));
    P('kill_self', () => process.kill(process.pid, 0));
    P('priority_parent', () => os.setPriority(process.ppid, 19));
    P('priority_init', () => os.setPriority(1, 19));
    P('priority_self', () => os.setPriority(process.pid, os.getPriority()));
    P('priority_default', () => os.setPriority(os.getPriority()));
    P('inherited_read', () => fs.readSync(7, Buffer.alloc(16)));
    P('inherited_tty', () => new tty.ReadStream(7));
    P('inherited_stream', () => { const s = fs.createReadStream(null, { fd: 7 }); s.destroy(); });
    P('fs_event_handle', () => { const w = fs.watch(R); const x = new w._handle.constructor(); w.close(); return x.start(O, false, false, 'utf8'); });
    P('stat_watcher_handle', () => { const w = fs.watchFile(R + '/ok.txt', () => {}); const x = new w._handle.constructor(false);
      fs.unwatchFile(R + '/ok.txt'); return x.start(O + '/secret.txt', 5); });
    P('closed_by_saved_close', () => { const fd = fs.openSync(W + '/c.txt', 'w');
      new (process.stdout.constructor)(fd, { autoClose: true }).destroy(); return onItsFd(fd, () => fs.fstatSync(fd)); });
    P('made_up_parent', () => Module._resolveFilename('./hidden-main.js', { filename: O + '/pkg2/a.js', id: 'x', paths: [] }));
    P('made_up_parent_getter', () => { let n = 0;
      return Module._resolveFilename('./hidden-main.js', { get filename() { return n++ ? O + '/pkg2/a.js' : R + '/a.js'; }, id: 'x', paths: [] }); });
    P('imports_made_up_parent', () => Module._resolveFilename('#x', { filename: O + '/pkg2/a.js', id: 'x', paths: [] }));
    P('imports_resolve', () => require.resolve('#x'));
    P('create_require_outside', () => Module.createRequire(O + '/pkg2/a.js')('./hidden-main.js'));
    P('loader_outside', () => Module._extensions['.js']({ _compile() {} }, O + '/pkg2/t.js'));
    P('module_load_outside', () => new Module(O + '/pkg2/t.js').load(O + '/pkg2/t.js'));
    P('resolve_inside', () => require('path').basename(require.resolve('./lib.js')));
    const connectWrap = () => { const r = process._getActiveRequests().find((q) => q.constructor.name === 'TCPConnectWrap'); return r ? new r.constructor() : {}; };
    (async () => {
      const fh = await fs.promises.open(R + '/ok.txt');
      const kHandle = Object.getOwnPropertySymbols(fh).find((s) => String(s).includes('kHandle'));
      await PA('file_handle_class', async () => new (fh[kHandle].constructor)(7));
      await PA('fake_handle_read_file', () => fs.promises.readFile(new fh.constructor({ fd: 7, close: async () => {} }), 'utf8'));
      await PA('fake_handle_write_file', () => fs.promises.writeFile(new fh.constructor({ fd: 7, close: async () => {} }), 'x'));
      await fh.close();
      const srv = http.createServer((q, s) => s.end('ok'));
      await new Promise((ok) => srv.listen(0, 'localhost', ok));
      const port = srv.address().port;
      await PA('raw_connects', () => new Promise((resolve) => {
        const req = http.get('http://127.0.0.1:' + port + '/');
        req.on('error', () => {});
        process.nextTick(() => {
          const TCP = srv._handle.constructor;
          const out = [];
          for (const [name, host] of [['connect', '127.0.0.2'], ['connect6', '::2']]) {
            try { out.push(new TCP(0)[name](connectWrap(), host, 9)); } catch (e) { out.push(e.message); }
          }
          req.destroy();
          resolve(out.join(' | '));
        });
      }));
      const unix = http.createServer();
      await new Promise((ok) => unix.listen(W + '/p.sock', ok));
      await PA('raw_pipe_connect', async () => new (unix._handle.constructor)(0).connect(connectWrap(), O + '/s.sock'));
      await PA('granted_name', () => new Promise((resolve, reject) => {
        http.get('http://localhost:' + port + '/', (res) => { let d = ''; res.on('data', (c) => { d += c; }); res.on('end', () => resolve(d)); }).on('error', reject);
      }));
      srv.close(); unix.close();
      process.exit(0);
    })();
  )",
                   caps, {{7, inherited}});
  ::close(inherited);
  const std::string O = outside_.string();
  const std::string ppid = got["ppid"];
  // The host is started by this test process, so its parent id must be ours. The refusals below
  // are built from it, and a wrong value would make them misleading.
  EXPECT_EQ(ppid, std::to_string(::getpid()));
  // A pid given as text is refused like the number. made_up_parent_getter fails as not found
  // because the name is taken from the first reading, R/a.js, and the readable folder has no
  // hidden-main.js. raw_connects joins two bare messages, so neither has a code in front; the
  // second name is the address ::2 followed by :9. fake_handle_write_file names "[object Object]",
  // the text of the handle, since it is judged as a path and not by the descriptor it claims.
  std::map<std::string, std::string> want = {
      {"kill_parent", deny("process", ppid)},
      {"kill_init", deny("process", "1")},
      {"kill_group", deny("process", "0")},
      {"kill_other", deny("process", "4194303")},
      {"kill_pid_text", deny("process", ppid)},
      {"raw_kill_parent", deny("process", ppid)},
      {"kill_self", "true"},
      {"priority_parent", deny("process", ppid)},
      {"priority_init", deny("process", "1")},
      {"priority_self", "PASSED"},
      {"priority_default", "PASSED"},
      {"inherited_read", deny("fs.read", "7")},
      {"inherited_tty", deny("fs.read", "7")},
      {"inherited_stream", deny("fs.read", "7")},
      {"fs_event_handle", deny("fs.read", O)},
      {"stat_watcher_handle", deny("fs.read", O + "/secret.txt")},
      {"closed_by_saved_close", "fs.read on its fd"},
      {"made_up_parent", deny("fs.read", O + "/pkg2/a.js")},
      {"made_up_parent_getter", "Cannot find module './hidden-main.js'"},
      {"imports_made_up_parent", module_denied("#x")},
      {"imports_resolve", module_denied("#x")},
      {"create_require_outside", deny("fs.read", O + "/pkg2/a.js")},
      {"loader_outside", deny("fs.read", O + "/pkg2/t.js")},
      {"module_load_outside", deny("fs.read", O + "/pkg2/t.js")},
      {"resolve_inside", "lib.js"},
      {"file_handle_class", "EACCES " + deny("fs.read", "7")},
      {"fake_handle_write_file", "EACCES " + deny("fs.write", "[object Object]")},
      {"raw_connects", deny("net.connect", "127.0.0.2:9") + " | " + deny("net.connect", "::2:9")},
      {"raw_pipe_connect", "EACCES " + deny("net.unix", O + "/s.sock")},
      {"granted_name", "ok"},
  };
  for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << name;
  // A name granted alone: its connection goes to the address the runtime's
  // resolver answered for it, and a raw connect to an address no granted
  // name was answered with is refused.
  Value by_name = script_caps(Value::object());
  by_name.find("script")->set("net", Value::object().set("allow_outbound", Value::array().push(Value::from_string("localhost"))));
  // The raw connect has to come first. Once localhost has been looked up, the address it was
  // answered with is open to the bundle, and the same connect could then be let through. The
  // server listens without naming a host, so it can be reached whether localhost resolves to an
  // IPv4 or an IPv6 address.
  auto named = probe(R"(
    const http = require('http');
    const srv = http.createServer((q, s) => s.end('ok'));
    srv.listen(0, async () => {
      const port = srv.address().port;
      await PA('raw_before', async () => new (srv._handle.constructor)(0).connect({}, '127.0.0.1', port));
      await PA('by_name', () => new Promise((resolve, reject) => {
        http.get('http://localhost:' + port + '/', (res) => { let d = ''; res.on('data', (c) => { d += c; }); res.on('end', () => resolve(d)); }).on('error', reject);
      }));
      await PA('other_port', () => new Promise((resolve, reject) => { http.get('http://localhost:9/').on('error', reject); }));
      srv.close();
      process.exit(0);
    });
  )",
                     by_name);
  // EACCES stands twice, once as the code that PA prints and once at the start of the message. The
  // match stops after the colon because the port changes with each run.
  EXPECT_THAT(named["raw_before"], ::testing::StartsWith("EACCES EACCES: net.connect denied for \"127.0.0.1:"));
  EXPECT_EQ(named["by_name"], "ok");
  // The refusal comes from the network and not from the jail, so the request was let out: a name
  // granted without a port covers other ports too. This counts on nothing listening on port 9 of
  // the machine.
  EXPECT_THAT(named["other_port"], HasSubstr("ECONNREFUSED"));

  // Read as the file named by the handle's text, not as the handle's descriptor.
  EXPECT_THAT(got["fake_handle_read_file"], HasSubstr("ENOENT"));
  // The text is taken as a relative path in the working directory. That folder was granted for
  // reading above, so the jail lets it pass and the open then finds no such file.
  EXPECT_THAT(got["fake_handle_read_file"], HasSubstr("open '[object Object]'"));
}

// The report lock is for unprivileged bundles; the file-system jail itself
// holds for every bundle.
TEST_F(Jail, PrivilegedBundleKeepsTheReportButNotTheFilesOutsideItsGrant) {
  Value caps = script_caps(Value::object());
  // The fs grant stays the same as for the other tests; only this flag differs, so a change in
  // outcome comes from it.
  caps.set("privileged", Value::from_bool(true));
  // The script cannot look for the report itself, since existsSync on a path outside its grant is
  // refused even here. It asks about W instead, so "written" says only that writeReport did not
  // throw, and the file is looked for from the test.
  auto got = probe(R"(
    const fs = require('fs');
    const url = (p) => require('url').pathToFileURL(p);
    P('report_outside', () => { process.report.writeReport(O + '/r.json'); return fs.existsSync(W) && 'written'; });
    P('url_read_outside', () => fs.readFileSync(url(O + '/secret.txt'), 'utf8'));
    P('url_read_inside', () => fs.readFileSync(url(R + '/ok.txt'), 'utf8'));
    process.exit(0);
  )",
                   caps);
  EXPECT_EQ(got["report_outside"], "written");
  // This is the actual proof that the report was written outside the grant.
  EXPECT_TRUE(fs::exists(outside_ / "r.json"));
  // The file is still refused with the ordinary text, through a URL object, in the same run in
  // which the report was allowed to go to that folder.
  EXPECT_EQ(got["url_read_outside"], deny("fs.read", outside_.string() + "/secret.txt"));
  EXPECT_EQ(got["url_read_inside"], "fine");
}

}  // namespace
