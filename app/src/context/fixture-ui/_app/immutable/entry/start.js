// A stand-in front end: exercises the command bridge once and reports each
// result through the log plug-in, so tests can read them in the log.

// The intake benchmark: the same 25 MiB screenshot added to a draft through
// the shell's raw channel (whole and in 1 MiB chunks) and read back (whole
// and in chunks), against the same bytes posted to and fetched from a
// loopback sink; each figure is reported as "fixture: tasks-bench result
// <name> ms=<best>", and the program's own resident memory before and at its
// peak during each whole add as "fixture: tasks-bench memory idle=<bytes>
// peak=<bytes>", and the same for the same body refused unread by the channel
// ("memory-refused": what the engine itself holds).
window.__quelvoTasksBench = async function (q, report, settle, text) {
  function bytesOf(v) { return v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(0); }
  async function raw(name, body, headers) {
    var json = !(body instanceof Uint8Array);
    var h = { 'x-quelvo-bridge': '1', 'Content-Type': json ? 'application/json' : 'application/octet-stream' };
    for (var k in headers || {}) h[k] = headers[k];
    var res = await fetch(q.rawChannel + name, { method: 'POST', body: json ? JSON.stringify(body) : body, headers: h });
    var type = res.headers.get('Content-Type') || '';
    var value = type.indexOf('application/json') === 0 ? await res.json() : await res.arrayBuffer();
    return { ok: res.ok, value: value, headers: res.headers };
  }
  async function file(name) { return bytesOf(await q.invoke('plugin:fixture|file', { name: name })); }
  var s = JSON.parse(new TextDecoder().decode(await file('scenario.json')));
  var r = await settle(q.invoke('auth_set_token', { token: s.token }));
  if (!r.ok) return report('tasks-bench failed sign-in: ' + text(r.value));
  r = await settle(q.invoke('tasks_fetch', { presence: 'Screen', manual: true }));
  if (r.ok) r = await settle(q.invoke('tasks_accept', { assignmentId: s.a }));
  if (!r.ok) return report('tasks-bench failed accept: ' + text(r.value));
  var base = await file('big.png'), mib = 1048576, best = {};
  function note(name, ms) { if (!(name in best) || ms < best[name]) best[name] = ms; }
  // Each run adds different bytes, so no add finds its file already there.
  function variant(run) { var b = new Uint8Array(base); b[b.length - 1] = run; return b; }
  async function timed(name, f) {
    var t0 = performance.now();
    var ok = await f();
    if (ok !== true) throw new Error(name + ': ' + ok);
    note(name, performance.now() - t0);
  }
  try {
    for (var run = 0; run < s.runs; run++) {
      var bytes = variant(run), sha = '';
      var idle = await q.invoke('plugin:fixture|memory', { reset: '1' });
      await timed('raw add', async function () {
        var a = await raw('tasks_draft_add', bytes, { 'X-Assignment-Id': s.a });
        sha = a.ok ? a.value.sha256 : '';
        return a.ok || text(a.value);
      });
      var peak = await q.invoke('plugin:fixture|memory', {});
      await report('tasks-bench memory idle=' + idle.rss + ' peak=' + peak.peak);
      // The engine's own share: the same body, refused by the channel unread.
      idle = await q.invoke('plugin:fixture|memory', { reset: '1' });
      var refused = await fetch(q.rawChannel + 'tasks_draft_add', { method: 'POST', body: bytes, headers: { 'x-assignment-id': s.a } });
      if (refused.status !== 403) throw new Error('the unmarked add was not refused: ' + refused.status);
      peak = await q.invoke('plugin:fixture|memory', {});
      await report('tasks-bench memory-refused idle=' + idle.rss + ' peak=' + peak.peak);
      await timed('fetch post', async function () {
        var res = await fetch(s.sink + '/sink', { method: 'POST', body: bytes, headers: { 'Content-Type': 'text/plain' } });
        return res.ok && (await res.text()).length === 64 || 'status ' + res.status;
      });
      await timed('raw read', async function () {
        var g = await raw('tasks_draft_read', { assignmentId: s.a, sha256: sha });
        return g.ok && bytesOf(g.value).length === bytes.length || text(g.value);
      });
      await timed('chunked read', async function () {
        var got = 0;
        for (var off = 0; off < bytes.length; off += mib) {
          var c = await raw('tasks_draft_read_chunk', { assignmentId: s.a, sha256: sha, offset: off, length: mib });
          if (!c.ok) return text(c.value);
          if (Number(c.headers.get('x-total')) !== bytes.length) return 'total ' + c.headers.get('x-total');
          got += bytesOf(c.value).length;
        }
        return got === bytes.length || 'read ' + got;
      });
      await timed('fetch get', async function () {
        var res = await fetch(s.sink + '/blob');
        return res.ok && (await res.arrayBuffer()).byteLength === bytes.length || 'status ' + res.status;
      });
      await settle(q.invoke('tasks_draft_remove', { assignmentId: s.a, sha256: sha }));
      var chunked = variant(run + 100), chunkedSha = '';
      var count = Math.ceil(chunked.length / mib);
      await timed('chunked add', async function () {
        for (var k = 0; k < count; k++) {
          var c = await raw('tasks_draft_add_chunk', chunked.subarray(k * mib, (k + 1) * mib), {
            'x-assignment-id': s.a, 'x-upload-id': s.upload, 'x-chunk-index': String(k),
            'x-last-chunk': String(k === count - 1) });
          if (!c.ok) return text(c.value);
          if (k === count - 1) chunkedSha = c.value.sha256;
        }
        return true;
      });
      await settle(q.invoke('tasks_draft_remove', { assignmentId: s.a, sha256: chunkedSha }));
    }
  } catch (e) {
    return report('tasks-bench failed ' + e.message);
  }
  for (var name in best) await report('tasks-bench result ' + name + ' ms=' + best[name].toFixed(1));
  await report('tasks-bench done');
};

// Draft bytes through the shell's raw channel: whole and chunked adds and
// reads of a 3.5 MiB screenshot, the limits, the channel's own refusals,
// then a window on an outside page (the test's) that tries the channel too.
// Each answer is reported as a "fixture: tasks-raw ..." line.
window.__quelvoTasksRawScenario = async function (q, report, settle, text) {
  function bytesOf(v) { return v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(0); }
  function same(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }
  async function raw(name, body, headers, init) {
    var json = !(body instanceof Uint8Array);
    var h = { 'x-quelvo-bridge': '1', 'Content-Type': json ? 'application/json' : 'application/octet-stream' };
    for (var k in headers || {}) h[k] = headers[k];
    var req = { method: 'POST', body: json ? JSON.stringify(body) : body, headers: h };
    for (var k2 in init || {}) req[k2] = init[k2];
    try {
      var res = await fetch(q.rawChannel + name, req);
      var type = res.headers.get('Content-Type') || '';
      var value = type.indexOf('application/json') === 0 ? await res.json() : await res.arrayBuffer();
      return { status: res.status, value: value, total: res.headers.get('x-total') };
    } catch (e) {
      return { status: 0, value: String(e) };
    }
  }
  function line(label, r) {
    return report('tasks-raw ' + label + ' status=' + r.status + ' value=' +
                  (r.value instanceof ArrayBuffer ? r.value.byteLength + ' bytes' : text(r.value)));
  }
  async function file(name) { return bytesOf(await q.invoke('plugin:fixture|file', { name: name })); }
  var s = JSON.parse(new TextDecoder().decode(await file('scenario.json')));
  var r = await settle(q.invoke('auth_set_token', { token: s.token }));
  if (r.ok) r = await settle(q.invoke('tasks_fetch', { presence: 'screen', manual: true }));
  if (r.ok) r = await settle(q.invoke('tasks_accept', { assignmentId: s.a }));
  if (!r.ok) return report('tasks-raw failed sign-in: ' + text(r.value));
  await report('tasks-raw channel ' + q.rawChannel);
  var big = await file('big.png'), mib = 1048576;

  var a = await raw('tasks_draft_add', big, { 'X-Assignment-Id': s.a, 'x-file-types': ' image/png , ,image/webp,' });
  await line('add', a);
  var sha = a.status === 200 ? a.value.sha256 : '';
  var g = await raw('tasks_draft_read', { assignmentId: s.a, sha256: sha });
  await report('tasks-raw read status=' + g.status + ' equal=' + same(bytesOf(g.value), big));
  var got = [], totals = [];
  for (var off = 0; ; off += mib) {
    var c = await raw('tasks_draft_read_chunk', { assignmentId: s.a, sha256: sha, offset: off, length: mib });
    if (c.status !== 200) { await line('read chunk', c); break; }
    totals.push(c.total);
    got.push(bytesOf(c.value));
    if (off + mib >= big.length) break;
  }
  var joined = new Uint8Array(big.length), at = 0;
  got.forEach(function (p) { if (at + p.length <= joined.length) joined.set(p, at); at += p.length; });
  await report('tasks-raw read chunks=' + got.length + ' totals=' + totals.join(',') + ' equal=' + (at === big.length && same(joined, big)));
  await line('read chunk at the end', await raw('tasks_draft_read_chunk', { assignmentId: s.a, sha256: sha, offset: big.length, length: mib }));
  // The stored file changed behind the draft's back: the read must fail, never answer the bytes.
  var tampered = await settle(q.invoke('plugin:fixture|tamper', { path: s.stored }));
  await line('read after tampering tamper=' + tampered.ok, await raw('tasks_draft_read', { assignmentId: s.a, sha256: sha }));
  await settle(q.invoke('plugin:fixture|tamper', { path: s.stored }));
  await line('read chunk too long', await raw('tasks_draft_read_chunk', { assignmentId: s.a, sha256: sha, offset: 0, length: mib + 1 }));
  await settle(q.invoke('tasks_draft_remove', { assignmentId: s.a, sha256: sha }));

  // The same file again in three chunks, the upload id in capitals.
  var answers = [];
  for (var k = 0; k * mib < big.length; k++) {
    var last = (k + 1) * mib >= big.length;
    var ch = await raw('tasks_draft_add_chunk', big.subarray(k * mib, (k + 1) * mib), {
      'x-assignment-id': s.a, 'x-upload-id': k === 1 ? s.upload.toUpperCase() : s.upload,
      'x-chunk-index': String(k), 'x-last-chunk': String(last), 'x-file-types': 'image/png' });
    answers.push(ch.status + ' ' + text(ch.value));
  }
  await report('tasks-raw chunked answers=' + answers.join(' | '));
  await report('tasks-raw list ' + text((await settle(q.invoke('tasks_draft_list', { assignmentId: s.a }))).value));
  await line('chunk out of order', await raw('tasks_draft_add_chunk', new Uint8Array(4), {
    'x-assignment-id': s.a, 'x-upload-id': s.upload, 'x-chunk-index': '3', 'x-last-chunk': 'false' }));
  await line('chunk over 1 MiB', await raw('tasks_draft_add_chunk', new Uint8Array(mib + 1), {
    'x-assignment-id': s.a, 'x-upload-id': s.upload, 'x-chunk-index': '0', 'x-last-chunk': 'true' }));
  await line('chunk without its index', await raw('tasks_draft_add_chunk', new Uint8Array(4), {
    'x-assignment-id': s.a, 'x-upload-id': s.upload, 'x-last-chunk': 'true' }));

  // Every command of the channel with no body and with bytes that are not
  // JSON, no type named: each is answered, and the program goes on.
  async function bare(name, body) {
    var req = { method: 'POST', headers: { 'x-quelvo-bridge': '1' } };
    if (body) req.body = body;
    try {
      var res = await fetch(q.rawChannel + name, req);
      var type = res.headers.get('Content-Type') || '';
      return { status: res.status, value: type.indexOf('application/json') === 0 ? await res.json() : await res.arrayBuffer() };
    } catch (e) {
      return { status: 0, value: String(e) };
    }
  }
  var channelCommands = ['tasks_draft_add', 'tasks_draft_add_chunk', 'tasks_draft_read', 'tasks_draft_read_chunk'];
  for (var ci = 0; ci < channelCommands.length; ci++) {
    await line('bodiless ' + channelCommands[ci], await bare(channelCommands[ci]));
    await line('bytes ' + channelCommands[ci], await bare(channelCommands[ci], new Uint8Array([0x89, 0x50, 0x4e, 0x47])));
  }

  // Limits and refusals.
  var over = new Uint8Array(26214401);
  over.set(big.subarray(0, 8));
  await line('add over 25 MiB', await raw('tasks_draft_add', over, { 'x-assignment-id': s.a }));
  await line('add without the assignment', await raw('tasks_draft_add', big.subarray(0, 64), {}));
  await line('add as JSON', await raw('tasks_draft_add', { assignmentId: s.a }, { 'x-assignment-id': s.a }));
  await line('another command', await raw('tasks_draft_list', { assignmentId: s.a }));
  await line('a plug-in', await raw('plugin:fixture|bytes', {}));
  var plain = await settle(fetch(q.rawChannel + 'tasks_draft_read', { method: 'POST', body: JSON.stringify({ assignmentId: s.a, sha256: sha }), headers: { 'Content-Type': 'application/json' } }));
  await report('tasks-raw without the header status=' + (plain.ok ? plain.value.status : 'failed'));
  var get = await settle(fetch(q.rawChannel + 'tasks_draft_list', { headers: { 'x-quelvo-bridge': '1' } }));
  await report('tasks-raw get status=' + (get.ok ? get.value.status : 'failed'));

  // An outside page in a window of its own tries the channel; the test's
  // server lets the program end once it has reported.
  r = await settle(q.invoke('open_webview_desktop'));
  await report('tasks-raw outside window ok=' + r.ok + ' value=' + text(r.value));
  await report('tasks-raw done');
};

// The model commands end to end: the page asks for the GPU payload, reads the
// download status, starts a download run and follows it until it ends,
// reporting each answer as a "fixture: models ..." line.
window.__quelvoModelsScenario = async function (q, report, settle, text) {
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function step(label, p) {
    var r = await settle(p);
    await report('models ' + label + ' ok=' + r.ok + ' value=' + text(r.value));
    return r;
  }
  await step('cuda', q.invoke('cuda_payload_ensure'));
  await step('status before', q.invoke('models_download_status'));
  await step('start', q.invoke('models_download_start'));
  for (;;) {
    var r = await settle(q.invoke('models_download_status'));
    if (!r.ok || !r.value.running) break;
    await sleep(50);
  }
  await step('status after', q.invoke('models_download_status'));
  await step('overview', q.invoke('models_overview'));
  await report('models done');
};

// The task commands end to end: the page signs in, works one assignment from
// fetch to submission through the real bridge and reports each answer as a
// "fixture: tasks ..." line; the test reads those lines and what the
// jobs-server stand-in received.
window.__quelvoTasksScenario = async function (q, report, settle, text) {
  function bytesOf(v) { return v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(0); }
  function same(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }
  function b64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function unb64(t) {
    var s = atob(t), out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function file(name) { return bytesOf(await q.invoke('plugin:fixture|file', { name: name })); }

  var s = JSON.parse(new TextDecoder().decode(await file('scenario.json')));
  // Signs in through the identity commands, or the fixture's own plug-in
  // where this build has no identity commands.
  async function signIn(token) {
    var r = await settle(q.invoke('auth_set_token', { token: token }));
    if (!r.ok && String(r.value).indexOf('not available in this build') === 0)
      r = await settle(q.invoke('plugin:fixture|set_bearer', { token: token }));
    return r;
  }
  var refreshes = 0, nextBearer = null;
  q.listen('auth-refresh-needed', function (payload) {
    refreshes++;
    var token = nextBearer;
    nextBearer = null;
    if (token) setTimeout(function () { signIn(token); }, 1000);
    report('tasks event auth-refresh-needed payload=' + JSON.stringify(payload));
  });
  async function step(label, p) {
    var r = await settle(p);
    await report('tasks ' + label + ' ok=' + r.ok + ' value=' + text(r.value));
    return r;
  }

  await step('status', q.invoke('tasks_status'));
  await signIn(s.expired);
  nextBearer = s.fresh;
  await step('fetch screen', q.invoke('tasks_fetch', { presence: ' screen ', manual: true }));
  await report('tasks refreshes after the first fetch=' + refreshes);
  await step('fetch Screen', q.invoke('tasks_fetch', { presence: 'Screen', manual: true }));
  await step('accept', q.invoke('tasks_accept', { assignmentId: s.a }));

  var png = await file('words.png');
  var added = await step('add', q.invoke('tasks_draft_add', png,
                                         { headers: { 'X-Assignment-Id': s.a, 'x-file-types': ' , , ' } }));
  var sha = added.ok ? added.value.sha256 : '';
  await step('list', q.invoke('tasks_draft_list', { assignmentId: s.a }));
  var read = await settle(q.invoke('tasks_draft_read', { assignmentId: s.a, sha256: sha }));
  await report('tasks read ok=' + read.ok + ' arraybuffer=' + (read.value instanceof ArrayBuffer) +
               ' equal=' + same(bytesOf(read.value), png));

  var got = [], offset = 0, total = -1, calls = 0;
  while (total < 0 || offset < total) {
    var c = await settle(q.invoke('tasks_draft_read_chunk', { assignmentId: s.a, sha256: sha, offset: offset, length: 1000 }));
    if (!c.ok) break;
    total = c.value.total;
    var part = unb64(c.value.dataB64);
    for (var i = 0; i < part.length; i++) got.push(part[i]);
    offset += part.length;
    calls++;
  }
  await report('tasks chunks calls=' + calls + ' total=' + total + ' equal=' + same(new Uint8Array(got), png));
  await step('chunk at the end', q.invoke('tasks_draft_read_chunk', { assignmentId: s.a, sha256: sha, offset: png.length, length: 1000 }));
  await step('chunk past the end', q.invoke('tasks_draft_read_chunk', { assignmentId: s.a, sha256: sha, offset: png.length + 1, length: 1000 }));

  var big = await file('big.png'), mib = 1048576, answers = [];
  for (var k = 0; k * mib < big.length; k++) {
    var last = (k + 1) * mib >= big.length;
    var r = await settle(q.invoke('tasks_draft_add_chunk', {
      assignmentId: s.a, uploadId: s.upload, index: k, last: last, dataB64: b64(big.subarray(k * mib, (k + 1) * mib)) }));
    answers.push(text(r.value));
  }
  await report('tasks chunked answers=' + answers.join(' | '));
  var bigSha = JSON.parse(answers[answers.length - 1] || '{}').sha256;
  await step('set order', q.invoke('tasks_draft_set_order', { assignmentId: s.a, order: [bigSha, sha] }));
  await step('list after order', q.invoke('tasks_draft_list', { assignmentId: s.a }));
  await step('remove', q.invoke('tasks_draft_remove', { assignmentId: s.a, sha256: bigSha }));
  await step('set links', q.invoke('tasks_draft_set_links', { assignmentId: s.a, links: [' https://Example.com/p/1 '] }));
  await step('links', q.invoke('tasks_draft_links', { assignmentId: s.a }));
  await step('set answer', q.invoke('tasks_draft_set_answer', { assignmentId: s.a, answer: ' abc_1 ' }));
  await step('answer', q.invoke('tasks_draft_answer', { assignmentId: s.a }));
  // A loaded machine may read the file after one wait's ten seconds: ask again, a few times.
  var texts;
  for (var attempt = 0; attempt < 6; attempt++) {
    texts = await settle(q.invoke('tasks_draft_file_texts', { assignmentId: s.a, waitMs: 10000 }));
    if (!texts.ok || !Array.isArray(texts.value) || texts.value.every(function (t) { return t.text !== ''; })) break;
  }
  await report('tasks file texts ok=' + texts.ok + ' value=' + text(texts.value));
  await step('status again', q.invoke('tasks_status'));
  await step('submit', q.invoke('tasks_submit', { assignmentId: s.a, taskId: 'task-1', nonce: 'nonce-1',
                                                  outcome: 'captured', reason: '  ', withoutFiles: false }));
  await step('list after submit', q.invoke('tasks_draft_list', { assignmentId: s.a }));

  await step('accept b', q.invoke('tasks_accept', { assignmentId: s.b }));
  await step('add b', q.invoke('tasks_draft_add', png, { headers: { 'x-assignment-id': s.b } }));
  await step('release b', q.invoke('tasks_release', { assignmentId: s.b }));
  await step('list b', q.invoke('tasks_draft_list', { assignmentId: s.b }));

  // A fresh bearer of another person gets no second request.
  await signIn(s.other);
  nextBearer = s.third;
  await step('fetch as another', q.invoke('tasks_fetch', { presence: 'app' }));
  await report('tasks refreshes at the end=' + refreshes);
  await sleep(1500);  // the page's own sign-in after the event lands before the exit
  await report('tasks done');
};

// Compute control's lease commands through the bridge (tests/app_lease_test.sh):
// each answer and each compute_yield_changed / auth-refresh-needed event
// becomes a "fixture: lease ..." line.
window.__quelvoLeaseScenario = async function (q, report, settle, text) {
  q.listen('compute_yield_changed', function (p) { report('lease event compute_yield_changed ' + JSON.stringify(p)); });
  q.listen('auth-refresh-needed', function (p) { report('lease event auth-refresh-needed ' + JSON.stringify(p)); });
  async function step(label, p) {
    var r = await settle(p);
    await report('lease ' + label + ' ok=' + r.ok + ' value=' + text(r.value));
    return r;
  }
  await step('compute_yield_state', q.invoke('compute_yield_state'));
  await step('pairing_mark_removed', q.invoke('pairing_mark_removed'));
  await step('compute_user_start', q.invoke('compute_user_start'));
  await step('pairing_clear_removed', q.invoke('pairing_clear_removed'));
  await step('runtime_watch_observe', q.invoke('runtime_watch_observe', {
    observation: { activeRuntime: 'browser', activeRuntimeId: 'b', callerRuntimeId: 'd', askedAtMs: Date.now() } }));
  await step('compute_user_stop', q.invoke('compute_user_stop'));
  await step('compute_user_intent', q.invoke('compute_user_intent'));
  await step('compute_state_get', q.invoke('compute_state_get'));
  await report('lease done');
};

// The lease's second run: "lease-session" keeps the session of the scenario
// folder's session.json for the next run; "lease-held" waits until the boot's
// claim has yielded the node to the other runtime and reports the events.
window.__quelvoLeaseSession = async function (q, report, settle, text) {
  var raw = await q.invoke('plugin:fixture|file', { name: 'session.json' });
  var json = new TextDecoder().decode(raw instanceof ArrayBuffer ? new Uint8Array(raw) : new Uint8Array(0));
  var r = await settle(q.invoke('bundle_session_set', { sessionJson: json }));
  await report('lease bundle_session_set ok=' + r.ok + ' value=' + text(r.value));
  await report('lease session done');
};
window.__quelvoLeaseHeld = async function (q, report, settle, text) {
  q.listen('compute_yield_changed', function (p) { report('lease event compute_yield_changed ' + JSON.stringify(p)); });
  q.listen('auth-refresh-needed', function (p) { report('lease event auth-refresh-needed ' + JSON.stringify(p)); });
  for (var i = 0; i < 600; i++) {
    var r = await settle(q.invoke('compute_yield_state'));
    if (r.ok && r.value === true) {
      await report('lease held compute_yield_state ok=true value=true');
      return;
    }
    await new Promise(function (resolve) { setTimeout(resolve, 100); });
  }
  await report('lease held never yielded');
};

// Bundle scheduling's section: waits for a bundle the test stages while the
// page listens, sees it installed (the bundle-installed event, the listing)
// and started by the sweep, then uninstalls it and checks the commands'
// fixed answers. Each step is one "fixture: sched ..." line.
window.__quelvoSchedScenario = async function (q, report, settle, text) {
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  var installed = new Promise(function (resolve) { q.listen('bundle-installed', resolve); });
  async function poll(cmd, pick, want) {
    for (var i = 0; i < 300; i++) {
      var r = await settle(q.invoke(cmd));
      if (r.ok && want(pick(r.value))) return pick(r.value);
      await sleep(100);
    }
    return null;
  }
  function ids(list) { return (list || []).map(function (b) { return b.id; }).join(','); }
  function running(v) { return v && v.running ? v.running.map(function (s) { return s.scriptId; }).join(',') : ''; }
  await report('sched listening');
  await report('sched event bundle-installed ' + JSON.stringify(await installed));
  await report('sched listed ids=' + await poll('asset_list_installed', ids, function (t) { return t !== ''; }));
  await report('sched running ids=' + await poll('nodejs_list_running_scripts', running, function (t) { return t !== ''; }));
  var r = await settle(q.invoke('asset_uninstall', { bundleId: 'sched.node' }));
  await report('sched uninstall ok=' + r.ok + ' value=' + text(r.value));
  r = await settle(q.invoke('asset_list_installed'));
  await report('sched listed after ok=' + r.ok + ' value=' + text(r.value));
  await report('sched running after ids=' + await poll('nodejs_list_running_scripts', running, function (t) { return t === ''; }));
  r = await settle(q.invoke('asset_uninstall', { bundleId: 'sched.node' }));
  await report('sched uninstall again ok=' + r.ok + ' value=' + text(r.value));
  r = await settle(q.invoke('asset_get_ws_state'));
  await report('sched ws state ok=' + r.ok + ' value=' + text(r.value));
  r = await settle(q.invoke('asset_dev_sideload', { srcDir: '/tmp' }));
  await report('sched sideload ok=' + r.ok + ' value=' + text(r.value));
  r = await settle(q.invoke('cron_list_active'));
  await report('sched cron ok=' + r.ok + ' value=' + text(r.value));
  await report('sched done');
};

(function () {
  var q = window.__QUELVO_BRIDGE__;
  function show(text) {
    var li = document.createElement('li');
    li.textContent = text;
    document.getElementById('results').appendChild(li);
  }
  function report(text) {
    show(text);
    return q.invoke('plugin:log|log', { level: 3, message: 'fixture: ' + text }).catch(function () {});
  }
  function text(v) { return typeof v === 'string' ? v : JSON.stringify(v); }
  async function settle(p) {
    try { return { ok: true, value: await p }; } catch (e) { return { ok: false, value: e }; }
  }

  document.addEventListener('securitypolicyviolation', function (e) {
    report('csp violation ' + e.violatedDirective);
  });
  q.listen('deep-link://new-url', function (links) { report('deep link event ' + JSON.stringify(links)); });

  // The host launcher's section: start, list and stop a signed bundle, then
  // wait for the early death of a second one.
  async function launcher(entry) {
    var failed = new Promise(function (resolve) { q.listen('compute_host_failed', resolve); });
    var r = await settle(q.invoke('nodejs_start_script_by_id', { scriptId: 'fixture.one', scriptPath: entry }));
    await report('launcher start ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('nodejs_list_running_scripts'));
    await report('launcher list ok=' + r.ok + ' count=' + (r.value && r.value.count) +
                 ' ids=' + (r.value ? r.value.running.map(function (s) { return s.scriptId; }).join(',') : ''));
    r = await settle(q.invoke('nodejs_stop_script_by_id', { scriptId: 'fixture.one' }));
    await report('launcher stop ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('nodejs_start_script_by_id', { scriptId: 'fixture.dies', scriptPath: entry }));
    await report('launcher second start ok=' + r.ok + ' value=' + text(r.value));
    await report('launcher host failed ' + JSON.stringify(await failed));
    r = await settle(q.invoke('nodejs_list_running_scripts'));
    await report('launcher list after ok=' + r.ok + ' value=' + text(r.value));
    await report('ready');
    var exit = await q.invoke('plugin:fixture|exit_when_ready');
    if (typeof exit === 'number') q.invoke('plugin:app-exit|exit_app', { code: exit });
  }

  // The launcher's children: an llm-granted bundle brings the inference
  // sidecar up; the signed device profile then carries its summary.
  async function children(entry) {
    var started = new Promise(function (resolve) { q.listen('llm_sidecar_started', resolve); });
    var r = await settle(q.invoke('nodejs_start_script_by_id', { scriptId: 'fixture.llm', scriptPath: entry }));
    await report('children start ok=' + r.ok + ' value=' + text(r.value));
    await report('children event llm_sidecar_started ' + JSON.stringify(await started));
    r = await settle(q.invoke('device_profile_signed', { workerId: 'worker-children' }));
    var runtime = 'none';
    try { runtime = JSON.stringify(JSON.parse(r.value.body).observation.llm_runtime); } catch (e) { runtime = text(r.value); }
    await report('children profile ok=' + r.ok + ' llm_runtime=' + runtime);
    await report('ready');
    // The test looks at the bundle's own work meanwhile, then lets the page go.
    for (;;) {
      var exit = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      if (!exit.ok || typeof exit.value === 'number') break;
      await new Promise(function (resolve) { setTimeout(resolve, 200); });
    }
    if (exit.ok) q.invoke('plugin:app-exit|exit_app', { code: exit.value });
  }

  // The static-site router is driven from outside (curl); the page only
  // waits for the test's word to exit.
  async function staticRouter() {
    await report('static-router scenario ready');
    for (;;) {
      var code = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      if (!code.ok || code.value !== 'wait') {
        if (code.ok && typeof code.value === 'number') q.invoke('plugin:app-exit|exit_app', { code: code.value });
        return;
      }
      await new Promise(function (done) { setTimeout(done, 100); });
    }
  }

  // The desktop shell's section: start at login turned on, then a reveal of
  // the file the test names; the test reads the entry and the file manager's
  // calls, hands a link over from a second launch, then lets the page go.
  async function desktopShell() {
    var bytes = await q.invoke('plugin:fixture|file', { name: 'scenario.json' });
    var s = JSON.parse(new TextDecoder().decode(bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(0)));
    var r = await settle(q.invoke('autostart_set', { enabled: true }));
    await report('desktop-shell autostart_set ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('plugin:opener|reveal_item_in_dir', { path: s.reveal }));
    await report('desktop-shell reveal ok=' + r.ok + ' value=' + text(r.value));
    await report('desktop-shell ready');
    for (;;) {
      var code = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      if (!code.ok || code.value !== 'wait') {
        if (code.ok && typeof code.value === 'number') q.invoke('plugin:app-exit|exit_app', { code: code.value });
        return;
      }
      await new Promise(function (done) { setTimeout(done, 100); });
    }
  }

  // Commands the test hands over one at a time: step-<n>.json in the scenario
  // folder holds {"cmd", "args"}; each answer is reported as
  // "fixture: steps <n> <cmd> ok=.. value=..", then "fixture: steps <n> took
  // <ms> ms", and session updates as "fixture: steps event ..".
  // A step with "raw" goes through the shell's raw channel, as the web
  // interface sends a screenshot.
  async function viaRawChannel(name, body, headers) {
    var h = { 'x-quelvo-bridge': '1', 'Content-Type': 'application/octet-stream' };
    for (var k in headers || {}) h[k] = headers[k];
    var res = await fetch(q.rawChannel + name, { method: 'POST', body: body, headers: h });
    var type = res.headers.get('Content-Type') || '';
    var value = type.indexOf('application/json') === 0 ? await res.json() : await res.text();
    if (!res.ok) throw value;
    return value;
  }
  async function steps() {
    q.listen('bundle_session_updated', function (p) { report('steps event bundle_session_updated ' + JSON.stringify(p)); });
    await report('steps ready');
    for (var n = 1;;) {
      var code = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      if (code.ok && typeof code.value === 'number') return q.invoke('plugin:app-exit|exit_app', { code: code.value });
      var bytes = await settle(q.invoke('plugin:fixture|file', { name: 'step-' + n + '.json' }));
      var raw = bytes.ok && bytes.value instanceof ArrayBuffer ? new TextDecoder().decode(new Uint8Array(bytes.value)) : '';
      if (!raw) {
        await new Promise(function (done) { setTimeout(done, 100); });
        continue;
      }
      var s = JSON.parse(raw);
      // A step with "bodyFile" sends that file of the folder as the body, with its "headers".
      var body = null;
      if (s.bodyFile) {
        var b = await settle(q.invoke('plugin:fixture|file', { name: s.bodyFile }));
        body = b.ok && b.value instanceof ArrayBuffer ? new Uint8Array(b.value) : new Uint8Array(0);
      }
      var began = performance.now();
      var r = await settle(s.raw ? viaRawChannel(s.cmd, body, s.headers)
                                 : body ? q.invoke(s.cmd, body, { headers: s.headers || {} }) : q.invoke(s.cmd, s.args || {}));
      var took = Math.round(performance.now() - began);
      await report('steps ' + n + ' ' + s.cmd + ' ok=' + r.ok + ' value=' + text(r.value));
      await report('steps ' + n + ' took ' + took + ' ms');
      n++;
    }
  }

  async function main() {
    // A scenario of its own runs instead of the checks below (above).
    var scenario = await settle(q.invoke('plugin:fixture|scenario'));
    if (scenario.ok && scenario.value === 'tasks-raw') {
      await window.__quelvoTasksRawScenario(q, report, settle, text);
      var after = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      while (after.ok && after.value === 'wait') {
        await new Promise(function (r) { setTimeout(r, 100); });
        after = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      }
      if (after.ok && typeof after.value === 'number') q.invoke('plugin:app-exit|exit_app', { code: after.value });
      return;
    }
    if (scenario.ok && (scenario.value === 'tasks' || scenario.value === 'tasks-bench')) {
      if (scenario.value === 'tasks') await window.__quelvoTasksScenario(q, report, settle, text);
      else await window.__quelvoTasksBench(q, report, settle, text);
      var exit = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      if (exit.ok && typeof exit.value === 'number') q.invoke('plugin:app-exit|exit_app', { code: exit.value });
      return;
    }
    if (scenario.ok && scenario.value === 'sched' && window.__quelvoSchedScenario) {
      await window.__quelvoSchedScenario(q, report, settle, text);
      var done = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      if (done.ok && typeof done.value === 'number') q.invoke('plugin:app-exit|exit_app', { code: done.value });
      return;
    }
    if (scenario.ok && scenario.value === 'models' && window.__quelvoModelsScenario) {
      await window.__quelvoModelsScenario(q, report, settle, text);
      var done = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      while (done.ok && done.value === 'wait') {
        await new Promise(function (r) { setTimeout(r, 100); });
        done = await settle(q.invoke('plugin:fixture|exit_when_ready'));
      }
      if (done.ok && typeof done.value === 'number') q.invoke('plugin:app-exit|exit_app', { code: done.value });
      return;
    }
    if (scenario.ok && typeof scenario.value === 'string' && scenario.value.indexOf('launcher:') === 0)
      return launcher(scenario.value.slice(9));
    if (scenario.ok && typeof scenario.value === 'string' && scenario.value.indexOf('children:') === 0)
      return children(scenario.value.slice(9));
    await report('page loaded from ' + location.origin);
    await report('listed inline script ran=' + (window.__inlineRan === true));
    var r = await settle(q.invoke('release_cpu'));
    await report('release_cpu ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('no_such_command', {}));
    await report('unknown command ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('autostart_set', { enabled: 'true' }));
    await report('wrong kind ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('tasks_draft_add', new Uint8Array([1, 2, 3]),
                                { headers: { 'x-assignment-id': 'a-1', 'x-file-types': 'png' } }));
    await report('raw body ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('tasks_draft_add', new Uint8Array([1]), { headers: {} }));
    await report('raw body without header ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('plugin:os|platform'));
    await report('os platform ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('plugin:window|close'));
    await report('window close ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('plugin:notification|cancel'));
    await report('notification cancel ok=' + r.ok + ' value=' + text(r.value));

    r = await settle(q.invoke('plugin:fixture|bytes'));
    await report('bytes ok=' + r.ok + ' arraybuffer=' + (r.value instanceof ArrayBuffer) +
                 ' value=' + (r.value instanceof ArrayBuffer ? Array.from(new Uint8Array(r.value)).join(',') : text(r.value)));

    // The bound command families, through the real dispatcher.
    var key = 'fixture.secret.' + Date.now();
    r = await settle(q.invoke('secrets_set', { key: key, value: 'v-1' }));
    await report('secrets_set ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('secrets_get', { key: key }));
    await report('secrets_get ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('secrets_delete', { key: key }));
    await report('secrets_delete ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('secrets_get', { key: key }));
    await report('secrets_get after delete ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('secrets_get', { key: 'device.signingSeed' }));
    await report('secrets_get seed ok=' + r.ok + ' value=' + text(r.value));
    var first = await settle(q.invoke('device_get_identity'));
    var second = await settle(q.invoke('device_get_identity'));
    await report('device_get_identity ok=' + (first.ok && second.ok) + ' keys=' + Object.keys(first.value || {}).join(',') +
                 ' same=' + (text(first.value) === text(second.value)) + ' value=' + text(first.value));
    r = await settle(q.invoke('signed_payload_replay_log_len'));
    await report('replay_log_len ok=' + r.ok + ' value=' + text(r.value));
    var envelope = JSON.stringify({
      kind: 'node_script', version: 1, issued_at: '2024-01-01T00:00:00Z', expires_at: '2099-01-01T00:00:00Z',
      nonce: 'fixture-nonce-1', payload_hash: 'a'.repeat(64), capabilities: {},
      signature: 'ed25519:' + btoa(String.fromCharCode.apply(null, new Array(64).fill(7)))
    });
    r = await settle(q.invoke('verify_signed_envelope', { envelopeJson: envelope }));
    await report('verify_signed_envelope ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('attestation_generate', { challengeB64: 'AAAA' }));
    await report('attestation_generate ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('workprofile_get_state'));
    await report('workprofile_get_state ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('llm_version'));
    await report('llm_version ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('bundle_host_status'));
    await report('bundle_host_status ok=' + r.ok + ' value=' + text(r.value));

    var s = document.createElement('script');
    s.textContent = 'window.__injectedRan = true;';
    document.head.appendChild(s);
    setTimeout(function () {
      report('injected script ran=' + (window.__injectedRan === true)).then(function () {
        location.assign('https://example.invalid/');  // the shell keeps the window here
        setTimeout(function () {
          report('still at ' + location.origin).then(function () { return report('ready'); }).then(function () {
            return q.invoke('plugin:fixture|exit_when_ready');
          }).then(function exitWhenTold(exit) {
            // "wait": the test exits it later (--exit-when); ask again.
            if (exit === 'wait') {
              return new Promise(function (r) { setTimeout(r, 200); }).then(function () {
                return q.invoke('plugin:fixture|exit_when_ready');
              }).then(exitWhenTold);
            }
            if (typeof exit === 'number') q.invoke('plugin:app-exit|exit_app', { code: exit });
          }).catch(function () {});
        }, 200);
      });
    }, 50);
  }
  // Sign-in and sessions across two runs of the program (tests/app_identity_test.sh).
  async function identity(name) {
    q.listen('auth_token_refreshed', function (p) { report('event auth_token_refreshed ' + JSON.stringify(p)); });
    q.listen('bundle_session_updated', function (p) { report('event bundle_session_updated ' + JSON.stringify(p)); });
    var r;
    if (name === 'identity-first') {
      r = await settle(q.invoke('bundle_session_set', { sessionJson: '{"workerId":"w-int","accessToken":"t-int"}' }));
      await report('bundle_session_set ok=' + r.ok + ' value=' + text(r.value));
    }
    r = await settle(q.invoke('bundle_session_has'));
    await report('bundle_session_has ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('device_get_identity'));
    await report('device_get_identity ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('signed_payload_replay_log_len'));
    await report('replay_log_len ok=' + r.ok + ' value=' + text(r.value));
    if (name === 'identity-first') {
      var refreshed = new Promise(function (resolve) { q.listen('auth_token_refreshed', resolve); });
      r = await settle(q.invoke('auth_refresh_set_tokens', {
        accessToken: 'a-int', refreshToken: 'r-int', expiresAt: Math.floor(Date.now() / 1000) + 100 }));
      await report('auth_refresh_set_tokens ok=' + r.ok + ' value=' + text(r.value));
      await refreshed;
    }
    await report('ready');
    var code = await q.invoke('plugin:fixture|exit_when_ready');
    if (typeof code === 'number') q.invoke('plugin:app-exit|exit_app', { code: code });
  }

  // The device snapshot and the signed profile (tests/app_device_test.sh).
  async function device() {
    var carried = new Promise(function (resolve) {
      q.listen('bundle_session_updated', function (p) {
        report('event bundle_session_updated ' + JSON.stringify(p));
        if (typeof p === 'string' && p.indexOf('"device":') >= 0) resolve(true);
      });
      setTimeout(function () { resolve(false); }, 15000);
    });
    var r = await settle(q.invoke('bundle_session_set', { sessionJson: '{"workerId":"w-dev","accessToken":"t-dev"}' }));
    await report('bundle_session_set ok=' + r.ok + ' value=' + text(r.value));
    await report('session carried device=' + (await carried));
    r = await settle(q.invoke('device_get_identity'));
    await report('device_get_identity ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('device_profile_collect'));
    await report('device_profile_collect ok=' + r.ok + ' value=' + text(r.value));
    r = await settle(q.invoke('device_profile_signed', { workerId: ' w-dev ' }));
    await report('device_profile_signed ok=' + r.ok + ' value=' + text(r.value));
    await report('ready');
    var code = await q.invoke('plugin:fixture|exit_when_ready');
    if (typeof code === 'number') q.invoke('plugin:app-exit|exit_app', { code: code });
  }

  // The updater's plug-in as the page sees it (tests/app_updater_test.cpp):
  // granted, yet none of its commands is served.
  async function updater() {
    var names = ['check', 'download', 'download_and_install', 'install'];
    for (var i = 0; i < names.length; i++) {
      var r = await settle(q.invoke('plugin:updater|' + names[i], {}));
      await report('updater ' + names[i] + ' ok=' + r.ok + ' value=' + text(r.value));
    }
    await report('updater page done');
    var code = await q.invoke('plugin:fixture|exit_when_ready');
    if (typeof code === 'number') q.invoke('plugin:app-exit|exit_app', { code: code });
  }

  // The desktop compute view (tests/app_updater_test.cpp): opened, then
  // shown again; the run ends once the test has seen the outside page.
  async function desktopView() {
    for (var i = 0; i < 2; i++) {
      var r = await settle(q.invoke('open_webview_desktop'));
      await report('desktop view open ok=' + r.ok + ' value=' + text(r.value));
    }
    for (;;) {
      var code = await q.invoke('plugin:fixture|exit_when_ready');
      if (typeof code === 'number') return q.invoke('plugin:app-exit|exit_app', { code: code });
      await new Promise(function (resolve) { setTimeout(resolve, 200); });
    }
  }

  q.invoke('plugin:fixture|scenario').then(function (name) {
    if (name === 'desktop-view') desktopView();
    else if (name === 'updater') updater();
    else if (name === 'device') device();
    else if (typeof name === 'string' && name.startsWith('identity')) identity(name);
    else if (name === 'static-router') staticRouter();
    else if (name === 'desktop-shell') desktopShell();
    else if (name === 'steps') steps();
    else if (name === 'lease' && window.__quelvoLeaseScenario) {
      window.__quelvoLeaseScenario(q, report, settle, text);
    } else if (name === 'lease-session' && window.__quelvoLeaseSession) {
      window.__quelvoLeaseSession(q, report, settle, text);
    } else if (name === 'lease-held' && window.__quelvoLeaseHeld) {
      window.__quelvoLeaseHeld(q, report, settle, text);
    } else main();
  }, main);
})();
