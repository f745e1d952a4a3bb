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
  await step('file texts', q.invoke('tasks_draft_file_texts', { assignmentId: s.a, waitMs: 10000 }));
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
