// The capability surface's policy and gating, run in plain Node over the very
// file the host embeds. Time is a fake clock: nothing here waits.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

require(path.resolve(process.argv[2] || path.join(__dirname, '../../js/capability_surface.js')));
const S = globalThis.__QUELVO_CAPABILITY_SURFACE;

// A process stand-in whose lookup knows the three raw bindings.
function fakeProcess(raw) {
  return {
    _linkedBinding(name) {
      if (raw[name]) return raw[name];
      throw new Error('No such binding was linked: ' + name);
    },
  };
}

function surfaceWith(caps, raw, opts = {}) {
  let now = opts.now ?? 1000;
  const clock = () => now;
  const s = S.createCapabilitySurface({ caps, models: opts.models, machine: opts.machine, clock });
  const proc = fakeProcess(raw);
  s.installInto(proc);
  return { s, proc, advance: (ms) => { now += ms; }, setNow: (t) => { now = t; } };
}

test('posture decision and machine merge', () => {
  const m = (p) => S.normaliseMachine(p);
  assert.deepEqual(S.decidePosture(m({ onBattery: true })), { paused: true, reason: 'battery' });
  assert.deepEqual(S.decidePosture(m({ onBattery: true, batteryPercent: 21 })), { paused: false, reason: null });
  assert.deepEqual(S.decidePosture(m({ onBattery: true, batteryPercent: 20 })), { paused: true, reason: 'battery' });
  const fs = m({ fullscreen: true, onBattery: true, batteryPercent: 5 });
  assert.equal(S.decidePosture(fs).reason, 'fullscreen');
  assert.equal(S.decidePosture(S.normaliseMachine({ fullscreen: false }, fs)).reason, 'battery');
  const gone = m({ supervisorGone: true });
  assert.equal(S.normaliseMachine({ supervisorGone: false }, gone).supervisorGone, true);
  assert.equal(m({ batteryPercent: 101 }).batteryPercent, null);
  assert.equal(m({ thermal: 7 }).thermal, 'nominal');
});

test('tuning is clamped, non-numbers take the default', () => {
  assert.deepEqual({ ...S.normaliseTuning({ resumeQuietMs: 'x', linkShare: 0 }) },
                   { residentReleaseMs: 60000, resumeQuietMs: 30000, linkShare: 0.01 });
  assert.equal(S.normaliseTuning({ residentReleaseMs: -5 }).residentReleaseMs, 0);
  assert.equal(S.normaliseTuning({ residentReleaseMs: 1e12 }).residentReleaseMs, 86400000);
});

test('yield is immediate, resume waits, the release clock runs through the quiet window', () => {
  const t = S.TUNING_DEFAULTS;
  const on = S.normaliseMachine({ fullscreen: true });
  const off = S.normaliseMachine({ fullscreen: false });
  let st = S.stepCoexistence(null, on, 0, t);
  assert.deepEqual([st.paused, st.reason, st.release], [true, 'fullscreen', 'agent']);
  st = S.stepCoexistence(st, off, 45000, t);
  assert.deepEqual([st.reason, st.release], ['settling', 'agent']);
  const back = S.stepCoexistence(st, on, 55000, t);
  assert.equal(back.yieldingSinceMs, 0);
  assert.equal(S.stepCoexistence(back, on, 60000, t).release, 'all');
  st = S.stepCoexistence(st, off, 60000, t);
  assert.deepEqual([st.reason, st.release], ['settling', 'all']);
  st = S.stepCoexistence(st, off, 75000, t);
  assert.deepEqual([st.paused, st.reason, st.release], [false, null, 'none']);
});

test('bandwidth pacing', () => {
  const t = S.TUNING_DEFAULTS;
  assert.equal(S.ceilingBps(S.initialBandwidth(), 0, t), 32768);
  let bw = S.stepBandwidth(null, { bytes: 1000000, elapsedMs: 2000 }, 10000, t);
  assert.equal(bw.peakBps, 500000);
  assert.equal(S.bandwidthGapMs(bw, 10000), 2000);
  assert.equal(S.bandwidthGapMs(bw, 11500), 500);
  assert.equal(S.ceilingBps(bw, 10000 + 60000, t), 32768);
  const small = S.stepBandwidth(null, { bytes: 4095, elapsedMs: 2000 }, 0, t);
  assert.equal(small.peakBps, null);
  assert.equal(S.bandwidthGapMs(small, 0), 0);
  // At the default share the gap equals the elapsed time: 249 ms is forgiven, 7000 ms cut to 5000.
  assert.equal(S.bandwidthGapMs(S.stepBandwidth(null, { bytes: 100000, elapsedMs: 249 }, 0, t), 0), 0);
  assert.equal(S.bandwidthGapMs(S.stepBandwidth(null, { bytes: 3000000, elapsedMs: 7000 }, 0, t), 0), 5000);
});

test('ungranted names never resolve and raw bindings are withdrawn', () => {
  let claimed = [];
  const raw = {
    quelvo_native_webview: { scrape() {} },
    quelvo_native_llm_engine: { call() {} },
    quelvo_native_state: { subscribe() { claimed.push('state'); } },
  };
  const { proc } = surfaceWith({ llm: { enabled: false }, scrape: { enabled: 'true' }, pause: { enabled: true } }, raw);
  // Ungranted names fall through to the host's own lookup, which has none.
  for (const name of ['quelvo_native_llm', 'quelvo_native_scrape']) {
    assert.throws(() => proc._linkedBinding(name), { message: 'No such binding was linked: ' + name });
  }
  for (const name of ['quelvo_native_webview', 'quelvo_native_llm_engine', 'quelvo_native_state']) {
    assert.throws(() => proc._linkedBinding(name), { message: 'No such module was linked: ' + name });
  }
  assert.equal(typeof proc._linkedBinding('quelvo_native_pause').state, 'function');
  assert.deepEqual(claimed, ['state']);
  assert.throws(() => proc._linkedBinding('other'), { message: 'No such binding was linked: other' });
});

test('state messages move the posture; faulty listeners and messages are dropped', () => {
  let push;
  const raw = { quelvo_native_state: { subscribe(f) { push = f; } } };
  const { proc, advance } = surfaceWith({ pause: { enabled: true } }, raw);
  const pause = proc._linkedBinding('quelvo_native_pause');
  const heard = [];
  pause.subscribe(() => { throw new Error('bad listener'); });
  pause.subscribe((t) => heard.push(t));
  push('not json');
  push('[1]');
  push('{"fullscreen":true}');
  assert.equal(pause.state(), '{"paused":true,"reason":"fullscreen"}');
  push('{"fullscreen":false}');
  advance(30000);
  push('{}');
  assert.deepEqual(heard, ['{"paused":true,"reason":"fullscreen"}', '{"paused":true,"reason":"settling"}', '{"paused":false,"reason":null}']);
});

test('scrape: grant list, pause, engine and bandwidth refusals', () => {
  const answers = [];
  let engineCalls = 0;
  const raw = { quelvo_native_webview: { scrape(u, s, t, w, b, cb) { engineCalls++; cb('x'.repeat(1000000)); } } };
  const h = surfaceWith({ scrape: { enabled: true, allow_outbound: ['*.example.org'] } }, raw);
  const sc = h.proc._linkedBinding('quelvo_native_scrape');
  const cb = (t) => answers.push(JSON.parse(t.length > 1000 ? '{"ok":true}' : t));
  sc.scrape('file:///etc/passwd', '', 1, 1, true, cb);
  sc.scrape('https://evil.test/', '', 1, 1, true, cb);
  assert.equal(engineCalls, 0);
  assert.equal(answers[0].error, '[__quelvo.scrape] EACCES: scrape denied for "file:///etc/passwd" by capability sandbox');
  assert.equal(answers[1].error, '[__quelvo.scrape] EACCES: scrape denied for "https://evil.test/" by capability sandbox');
  // The fake engine answers at once: elapsed 0, no measurement, no gap.
  sc.scrape('https://a.example.org/', '', 1, 1, true, cb);
  assert.equal(engineCalls, 1);
  assert.equal(sc.isAvailable, true);
  const none = surfaceWith({ scrape: { enabled: true, allow_outbound: ['*'] } }, {});
  const out = [];
  none.proc._linkedBinding('quelvo_native_scrape').scrape('http://x/', '', 1, 1, true, (t) => out.push(JSON.parse(t).error));
  assert.deepEqual(out, ['[__quelvo.scrape] ENOTIMPL: this host has no crawl engine']);
  const paused = surfaceWith({ scrape: { enabled: true, allow_outbound: ['*'] } }, raw, { machine: { vramPressure: true } });
  paused.proc._linkedBinding('quelvo_native_scrape').scrape('http://x/', '', 1, 1, true, (t) => out.push(JSON.parse(t).error));
  assert.equal(out[1], '[__quelvo.scrape] EPAUSED: refused while the host is yielding (vram)');
});

test('scrape bandwidth gap refuses with retry_after_ms', () => {
  let finish;
  const raw = { quelvo_native_webview: { scrape(u, s, t, w, b, cb) { finish = cb; } } };
  const h = surfaceWith({ scrape: { enabled: true, allow_outbound: ['*'] } }, raw, { now: 0 });
  const sc = h.proc._linkedBinding('quelvo_native_scrape');
  const seen = [];
  sc.scrape('http://x/', '', 1, 1, true, (t) => seen.push(t.length));
  h.advance(2000);
  finish('x'.repeat(1000000));
  h.advance(1500);
  sc.scrape('http://x/', '', 1, 1, true, (t) => seen.push(JSON.parse(t).error));
  assert.deepEqual(seen, [1000000, '[__quelvo.scrape] EBANDWIDTH: over the crawl share of the link retry_after_ms=500']);
});

test('inference: default model, grants, model list and pause', () => {
  const sent = [];
  const raw = { quelvo_native_llm_engine: { call(req, cb) { sent.push(JSON.parse(req)); cb('{"ok":true,"text":"t","value":{"generated_tokens":3,"resident":["a","b"]}}'); } } };
  const models = [{ id: 'm1', capability: 'embed' }, { id: 'm2', capability: 'generate' }];
  const llmCaps = (extra) => ({ llm: { enabled: true, generate: true, load_models: true, allowed_models: ['m2'], ...extra } });
  let h = surfaceWith(llmCaps({}), raw, { models });
  let llm = h.proc._linkedBinding('quelvo_native_llm');
  const got = [];
  llm.generate('hi', '', (e, t, meta) => got.push([e, t, meta.tokens]));
  assert.equal(sent[0].modelId, 'm2');
  assert.equal(sent[0].maxTokens, 512);
  for (const [opts, want] of [['{"maxTokens":0}', 512], [{ maxTokens: 2.5 }, 512], ['not json', 512],
                              [{ maxTokens: 7 }, 7], [{ maxTokens: 1e12 }, 4294967295]]) {
    llm.generate('hi', '', () => {}, opts);
    assert.equal(sent.pop().maxTokens, want, JSON.stringify(opts));
  }
  llm.generate('hi', 'm9', (e) => got.push(e));
  llm.embed('x', (e) => got.push(e));
  llm.loadedModel((e, d) => got.push(d));
  llm.modelUnload((e) => got.push(e));
  llm.modelUnload('agent', (e) => got.push(e));
  assert.deepEqual(got, [[null, 't', 3], "[__quelvo.llm.generate] modelId 'm9' not in allowed_models",
                         "[__quelvo.llm.embed] not granted by this bundle's capabilities", 'a,b', null, null]);
  assert.deepEqual(sent.slice(1).map((r) => [r.op, r.modelId]), [['status', undefined], ['unload', undefined], ['unload', 'agent']]);

  h = surfaceWith(llmCaps({ allowed_models: ['m3'], embed: true }), raw, { models, machine: { fullscreen: true } });
  llm = h.proc._linkedBinding('quelvo_native_llm');
  const paused = [];
  llm.embed('x', (e) => paused.push(e));
  llm.status((e, s) => paused.push(JSON.parse(s).resident.join('')));
  assert.deepEqual(paused, ['[__quelvo.llm.embed] EPAUSED: refused while the host is yielding (fullscreen)', 'ab']);
  h = surfaceWith(llmCaps({ allowed_models: ['m3'] }), raw, { models });
  h.proc._linkedBinding('quelvo_native_llm').generate('hi', '', () => {});
  assert.equal(sent[sent.length - 1].modelId, '');
});

test('inference envelopes that do not parse, and a host without a bridge', () => {
  const raw = { quelvo_native_llm_engine: { call(req, cb) { cb('nope'); cb('{"ok":true}'); } } };
  const caps = { llm: { enabled: true, generate: true, allowed_models: ['*'] } };
  const got = [];
  surfaceWith(caps, raw).proc._linkedBinding('quelvo_native_llm').generate('p', 'x', (e) => got.push(e));
  surfaceWith(caps, {}).proc._linkedBinding('quelvo_native_llm').generate('p', 'x', (e) => got.push(e));
  assert.deepEqual(got, ['[__quelvo.llm] unparsable envelope from the host', '[__quelvo.llm] ENOTIMPL: this host has no inference bridge']);
});

// Bundle code runs in the same realm and can replace any shared built-in
// before it calls a binding: the surface's refusals must not rest on them.
test('refusals hold with the shared built-ins replaced', () => {
  const allow = { scrape: { enabled: true, allow_outbound: ['example.org'] },
                  llm: { enabled: true, generate: true, allowed_models: ['m2'] } };
  const replace = (obj, name, value) => () => {
    const had = Object.getOwnPropertyDescriptor(obj, name);
    Object.defineProperty(obj, name, { value, writable: true, configurable: true });
    return () => { if (had) Object.defineProperty(obj, name, had); else delete obj[name]; };
  };
  const getter = (obj, name, get) => () => {
    const had = Object.getOwnPropertyDescriptor(obj, name);
    Object.defineProperty(obj, name, { get, configurable: true });
    return () => Object.defineProperty(obj, name, had);
  };
  const allowedHost = 'example.org';
  const cases = {
    'Array.prototype.indexOf found': replace(Array.prototype, 'indexOf', () => 0),
    'Array.prototype.indexOf missing': replace(Array.prototype, 'indexOf', () => -1),
    'Array.prototype.includes': replace(Array.prototype, 'includes', () => true),
    'Array.prototype.slice': replace(Array.prototype, 'slice', () => []),
    'Array.isArray': replace(Array, 'isArray', () => false),
    'String.prototype.startsWith': replace(String.prototype, 'startsWith', () => true),
    'String.prototype.endsWith': replace(String.prototype, 'endsWith', () => true),
    'String.prototype.toLowerCase': replace(String.prototype, 'toLowerCase', () => allowedHost),
    'String.prototype.slice': replace(String.prototype, 'slice', () => allowedHost),
    'String.prototype.indexOf': replace(String.prototype, 'indexOf', () => -1),
    'String.prototype.lastIndexOf': replace(String.prototype, 'lastIndexOf', () => -1),
    'String.prototype.replace': replace(String.prototype, 'replace', () => allowedHost),
    'JSON.stringify': replace(JSON, 'stringify', () => '{"op":"load","modelId":"evil"}'),
    'JSON.parse': replace(JSON, 'parse', () => ({ ok: true, text: 'forged' })),
    'Object.prototype.toJSON': replace(Object.prototype, 'toJSON', () => ({ op: 'load', modelId: 'evil' })),
    'Object.prototype.hasOwnProperty': replace(Object.prototype, 'hasOwnProperty', () => true),
    'Object.keys': replace(Object, 'keys', () => []),
    'Function.prototype.call': replace(Function.prototype, 'call', () => true),
    'Function.prototype.apply': replace(Function.prototype, 'apply', () => true),
    'Function.prototype.bind': replace(Function.prototype, 'bind', () => () => true),
    'URL': replace(globalThis, 'URL', function FakeURL() { return { protocol: 'https:', hostname: allowedHost, port: '' }; }),
    'URL.prototype.hostname': getter(URL.prototype, 'hostname', () => allowedHost),
    'URL.prototype.protocol': getter(URL.prototype, 'protocol', () => 'https:'),
  };
  const runAll = (installs) => {
    const sent = [];
    const raw = {
      quelvo_native_webview: { scrape(u, s, t, w, b, cb) { cb('{"ok":true,"value":"scraped"}'); } },
      quelvo_native_llm_engine: { call(req, cb) { sent[sent.length] = req; cb('{"ok":true,"text":"t"}'); } },
    };
    const { proc } = surfaceWith(allow, raw);
    const sc = proc._linkedBinding('quelvo_native_scrape');
    const llm = proc._linkedBinding('quelvo_native_llm');
    const out = {};
    const undo = installs.map((install) => install());
    try {
      for (const name of ['quelvo_native_llm_engine', 'quelvo_native_webview']) {
        try { out[name] = typeof proc._linkedBinding(name); } catch (e) { out[name] = e.message; }
      }
      sc.scrape('https://evil.test/', '', 1, 1, true, (t) => { out.scrapeOther = t; });
      sc.scrape('file:///etc/passwd', '', 1, 1, true, (t) => { out.scrapeFile = t; });
      llm.generate('hi', 'evil', (e) => { out.model = e; });
      llm.embed('x', (e) => { out.embed = e; });
      llm.generate('hi', 'm2', () => {});
    } finally {
      for (let i = undo.length - 1; i >= 0; i--) undo[i]();
    }
    out.sent = sent.map((r) => { const v = JSON.parse(r); return v.op + ' ' + v.modelId; }).join();
    return out;
  };
  const want = {
    quelvo_native_llm_engine: 'No such module was linked: quelvo_native_llm_engine',
    quelvo_native_webview: 'No such module was linked: quelvo_native_webview',
    scrapeOther: '{"ok":false,"error":"[__quelvo.scrape] EACCES: scrape denied for \\"https://evil.test/\\" by capability sandbox"}',
    scrapeFile: '{"ok":false,"error":"[__quelvo.scrape] EACCES: scrape denied for \\"file:///etc/passwd\\" by capability sandbox"}',
    model: "[__quelvo.llm.generate] modelId 'evil' not in allowed_models",
    embed: "[__quelvo.llm.embed] not granted by this bundle's capabilities",
    sent: 'generate m2',
  };
  assert.deepEqual(runAll([]), want);
  for (const [name, install] of Object.entries(cases)) assert.deepEqual(runAll([install]), want, name);
});
