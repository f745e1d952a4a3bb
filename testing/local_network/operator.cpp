// The operator's part: once a device first signs in on the deploy channel,
// the network deploys its main node script, signed with the network's bundle
// key, as the service's operator does. On Start the script does one task of
// each kind of work the node offers, through the node's own programs: a short
// generation (the inference sidecar, on the hub's tiny model), a scrape of the
// network's page (the render host, its crawl budget counted on the way) and a
// store proof (the holder: the gateway's policy, a unit stored, a challenge
// answered). Every step is a line in main-script.log in the script's data
// folder, which the demo shows and the tests read.
#include <fmt/format.h>

#include <cstdio>

#include "local_network.h"
#include "quelvo/base/atomic_file.h"

namespace quelvo::testing::local_network {

namespace {


// The script reads its plan from operator.json beside itself (a bundle may
// read its own folder) and writes only into its data folder (granted as ".":
// the host runs there).
constexpr const char* kMainScript = R"JS('use strict';
// The local network's main node script: on Start, one task of each kind of
// work, each step logged to main-script.log in this host's data folder.
const fs = require('fs');
const path = require('path');
const plan = JSON.parse(fs.readFileSync(path.join(__dirname, 'operator.json'), 'utf8'));
const dir = process.env.HOST_DATA_DIR || '.';
const logFile = path.join(dir, 'main-script.log');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const short = (v, n) => {
  const t = typeof v === 'string' ? v : JSON.stringify(v);
  return t.length > (n || 160) ? t.slice(0, n || 160) + '…' : t;
};
function log(line) {
  const text = 'main script: ' + line;
  try { fs.appendFileSync(logFile, new Date().toISOString() + ' ' + text + '\n'); } catch (e) { console.error(text, e.message); }
  console.log(text);
}
const failed = (e) => (e && e.message) || String(e);

// A few tokens from the hub's model, once the node has fetched it.
async function generation() {
  if (!plan.model) return log('generation: skipped — the network serves no model');
  const id = plan.model;
  const until = Date.now() + plan.modelWaitMs;
  let waiting = false;
  for (;;) {
    try {
      await __quelvo.llm.loadModel({ modelId: id, modelPath: id });
      const g = await __quelvo.llm.generate(plan.prompt, { modelId: id, maxTokens: 4 });
      return log(`generation: ${JSON.stringify(plan.prompt)} → ${JSON.stringify(g.response)} (model ${id}${g.backend ? ', ' + g.backend : ''})`);
    } catch (e) {
      if (Date.now() > until) return log(`generation: failed — ${failed(e)}`);
      if (!waiting) log(`generation: waiting for the model ${id} (${short(failed(e), 120)})`);
      waiting = true;
      await sleep(1000);
    }
  }
}

async function scrapeOnce(url) {
  try {
    return await __quelvo.scrape(url, { script: 'document.title', timeout: 20000, warmup: 300 });
  } catch (e) {
    return { ok: false, error: failed(e) };
  }
}

// The network's page through the render host; then the same page where the
// fence must not reach: this machine's loopback and a private range.
async function scrape() {
  if (!plan.scrape) return log('scrape: skipped — ' + plan.scrapeSkipped);
  const s = plan.scrape;
  const a = await scrapeOnce(s.url);
  log(a.ok ? `scrape: ${s.url} → title ${JSON.stringify(a.value)}` : `scrape: ${s.url} failed — ${short(a.error)}`);
  try {
    const state = JSON.parse(fs.readFileSync(path.join(dir, 'crawl-rate-limit.json'), 'utf8'));
    const b = state.buckets[s.domain];
    log(b ? `scrape: crawl budget for ${s.domain}: ${b.count} fetch(es) counted in this window`
          : `scrape: crawl budget: no count for ${s.domain}`);
  } catch (e) {
    log('scrape: crawl budget unreadable — ' + failed(e));
  }
  for (const u of s.unreachable) {
    const b = await scrapeOnce(u);
    log(b.ok ? `scrape: ${u} answered ${short(b.value)}, but the fence must keep it out of reach`
             : `scrape: ${u} out of reach, as it must be (${short(b.error, 120)})`);
  }
}

// The gateway's policy, a unit stored from the gateway, and its challenge.
async function storeProof() {
  const st = plan.store;
  const op = async (o) => JSON.parse(await __quelvo.store.op(JSON.stringify(o)));
  try {
    const policy = await op(st.policy);
    if (policy.ok !== true) return log('store: the policy was refused — ' + short(policy));
    log(`store: policy applied (gateways refused: ${(policy.rejected_gateways || []).length})`);
    const stored = await op(st.store);
    if (!(stored.stored || []).includes(st.cid)) return log(`store: unit ${st.cid} not stored — ${short(stored)}`);
    const replica = (stored.replica_events || []).some((e) => e.kind === 'stored' && e.cid === st.cid);
    log(`store: unit ${st.cid} stored${replica ? ', replica event sent' : ''}`);
    const proof = await op(st.verify);
    const digest = (proof.digests || {})[st.cid];
    log(digest ? `store proof: ${st.cid} digest ${digest}` : `store proof: no digest — ${short(proof)}`);
  } catch (e) {
    log('store: failed — ' + failed(e));
  }
}

(async () => {
  log(`started (${plan.network})`);
  await Promise.all([generation(), scrape(), storeProof()]);
  log('all steps done');
  setInterval(() => {}, 60000);
})();
)JS";

// Bytes a unit holds; any text does.
constexpr const char* kUnitText = "a unit the local network asks this node to hold";

// A body that does not parse becomes an empty object, so the caller's find() gives null and its
// own check for a missing field covers both cases. The status is not looked at here; callers test
// it first.
json::Value reply_body(const Reply& r) {
  auto v = json::parse(r.body);
  return v ? std::move(*v) : json::Value::object();
}

}  // namespace

// page_route answers /local/page with this. The script evaluates document.title in the render
// host, so the title element is what ends up in its "scrape:" log line; changing it changes the
// logged text. The status is left at whatever a fresh Reply holds.
Reply scrape_page(const Network& net) {
  Reply r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quelvo local page</title></head><body>"
      "<h1>Quelvo local page</h1><p>Served by the local network of {} for the node's main script.</p></body></html>",
      net.account.email);
  return r;
}

// Works in a fixed order: offer the unit, ask for its challenge with the cid the offer returned,
// build the plan and the manifest, then deploy. A failure in the first two steps returns early,
// with nothing written to the state folder and nothing deployed. The plan and the manifest are
// built from the same network options and must agree, because the script acts on the plan while
// the manifest says what it is allowed to do.
void push_main_script(Network& net, ControlState& c) {
  // Reports a failure twice, on stderr for a person and as an "operator-failed" record in the
  // network's records. It returns void, which is what lets the early exits below be written as
  // return fail_with(...) in a void function.
  auto fail_with = [&](const std::string& why) {
    std::fprintf(stderr, "quelvo-local-network: the main node script was not deployed: %s\n", why.c_str());
    net.records->add("operator-failed", json::Value::object().set("error", str(why)));
  };
  // The unit and its challenge: the holder downloads it from the gateway, then proves it.
  Reply offered = store_unit(net, c, json::Value::object().set("bytes", str(kUnitText)));
  if (offered.status != 200) return fail_with("the unit offer: " + offered.body);
  json::Value unit = reply_body(offered);
  // Points into unit, so unit must stay alive and unchanged until the plan's store section has
  // copied the cid. A missing or non-string cid stops here, since both the challenge and the
  // script's own checks are keyed by it.
  const json::Value* cid = unit.find("cid");
  if (!cid || !cid->is_string()) return fail_with("the unit offer named no cid");
  Reply asked = challenge(net, c, json::Value::object().set("cid", *cid));
  if (asked.status != 200) return fail_with("the challenge: " + asked.body);
  // Only its "op" member is used later. If the reply lacks one, the plan carries null for the
  // verify step and the deployment still goes ahead.
  json::Value verify = reply_body(asked);

  // The port of the channel listener, used for the loopback addresses the script must fail to
  // reach. The page that should be reachable has a listener and port of its own, net.scrape_page.
  const std::string page_port = std::to_string(net.channel->port());
  json::Value plan = json::Value::object();
  plan.set("network", str("local network " + net.page_url()));
  // Without a model file this is null, and the script logs that generation is skipped. With one,
  // the name must be among allowed_models in the manifest below, since the script passes it as the
  // model id to both loadModel and generate.
  plan.set("model", net.options.model_file ? str("tiny") : json::Value());
  // Ten minutes in milliseconds. The script retries about once a second and compares the clock
  // only after an attempt has failed, so a slow last attempt can run past this limit.
  plan.set("modelWaitMs", json::Value::from_u64(600000));
  plan.set("prompt", str("hello"));
  // Collects host:port pairs for the manifest while the plan's URLs are being built, so that the
  // two lists stay in step. It stays empty and unused when there is no scrape page.
  json::Value scrape_hosts = json::Value::array();
  if (net.scrape_page) {
    json::Value unreachable = json::Value::array();
    // This machine's loopback, where the network serves the same page: the
    // fence's own loopback inside, and the host's through user-mode networking.
    unreachable.push(str("http://127.0.0.1:" + page_port + "/local/page"));
    unreachable.push(str("http://10.0.2.2:" + page_port + "/local/page"));
    // The hosts that must stay out of reach are listed as allowed outbound too. That way a refusal
    // the script logs for them does not come from their absence in the manifest's list, and the
    // step really exercises the fence.
    scrape_hosts.push(str("127.0.0.1:" + page_port)).push(str("10.0.2.2:" + page_port));
    // The private page is optional. When it exists, private_address is dereferenced without a
    // check, so the two must be set together; the same holds for scrape_page and scrape_address
    // below.
    if (net.private_page) {
      unreachable.push(str(net.private_page->url("/local/page")));
      scrape_hosts.push(str(*net.options.private_address + ":" + std::to_string(net.private_page->port())));
    }
    scrape_hosts.push(str(*net.options.scrape_address + ":" + std::to_string(net.scrape_page->port())));
    // The domain is the bare address without a port, because the script uses it as the key into
    // the buckets of crawl-rate-limit.json. The outbound list above pairs the same address with
    // its port. The unreachable list is moved into the plan here and must not be used afterwards.
    plan.set("scrape", json::Value::object()
                           .set("url", str(net.scrape_page->url("/local/page")))
                           .set("domain", str(*net.options.scrape_address))
                           .set("unreachable", std::move(unreachable)));
  } else {
    // A null scrape section makes the script skip the whole scrape step, unreachable URLs
    // included, and log the scrapeSkipped text as the reason.
    plan.set("scrape", json::Value());
    plan.set("scrapeSkipped",
             str("the network serves its page only on loopback, which the fence keeps out of reach (it serves one "
                 "beside loopback when run in a network namespace of its own, with --scrape-address)"));
  }
  // The script sends these ops in the order policy, store, verify, turning each back into JSON
  // text for the node's store. It stops at a refused policy, or when the cid is absent from the
  // stored list. The cid is repeated here because the script looks for it in the store reply and
  // uses it as the key to the digest in the proof.
  plan.set("store", json::Value::object()
                        .set("cid", *cid)
                        .set("policy", unit.find("policyOp") ? *unit.find("policyOp") : json::Value())
                        .set("store", unit.find("op") ? *unit.find("op") : json::Value())
                        .set("verify", verify.find("op") ? *verify.find("op") : json::Value()));

  // Both file grants are relative to the folder the host runs in, which is where the script
  // appends its log and reads the crawl budget. The model grant names one model only, the same one
  // the plan gives.
  json::Value script_caps =
      json::Value::object()
          .set("fs", json::Value::object()
                         .set("allow_read", json::Value::from_strings({"."}))
                         .set("allow_write", json::Value::from_strings({"."})))
          .set("llm", json::Value::object()
                          .set("enabled", json::Value::from_bool(true))
                          .set("generate", json::Value::from_bool(true))
                          .set("load_models", json::Value::from_bool(true))
                          .set("allowed_models", json::Value::from_strings({"tiny"})));
  // Granted under the same condition that gives the plan a scrape section, so the script never
  // tries a scrape without the capability. The host list is moved away here.
  if (net.scrape_page)
    script_caps.set("scrape", json::Value::object()
                                  .set("enabled", json::Value::from_bool(true))
                                  .set("allow_outbound", std::move(scrape_hosts)));
  // The manifest carries kScriptId as its bundle_id, while the deployment request below is filed
  // under kBundleId. They are separate constants, so do not swap one for the other.
  json::Value manifest = json::Value::object()
                             .set("bundle_id", str(MainScript::kScriptId))
                             .set("auto_start", json::Value::from_bool(true))
                             .set("privileged", json::Value::from_bool(true))
                             .set("script", std::move(script_caps));

  // Serialized once, so the copy in the state folder and the operator.json inside the bundle are
  // the same text.
  const std::string plan_text = json::write(plan);
  // The two copies written here are not what gets deployed; the bundle takes its script and plan
  // from memory. Their write results are dropped on purpose, so a failed write does not stop the
  // deployment.
  const std::filesystem::path& dir = net.options.state_dir;
  (void)quelvo::fs::write_atomic(dir / "main-script.js", kMainScript);
  (void)quelvo::fs::write_atomic(dir / "main-script-plan.json", plan_text);
  // The plan's file name must stay operator.json, because the script opens exactly that name
  // beside itself and parses it before it can log anything.
  Reply deployed = deploy_bundle(net, c,
                                 json::Value::object()
                                     .set("bundleId", str(MainScript::kBundleId))
                                     .set("kind", str("NodeScript"))
                                     .set("version", str("1.0.0"))
                                     .set("script", str(kMainScript))
                                     .set("manifest", std::move(manifest))
                                     .set("files", json::Value::object().set("operator.json", str(plan_text)))
                                     .set("by", str("operator")));
  // Nothing follows, so no return is needed. Success adds no record here; only a refusal does.
  if (deployed.status != 200) fail_with(deployed.body);
}

}  // namespace quelvo::testing::local_network
