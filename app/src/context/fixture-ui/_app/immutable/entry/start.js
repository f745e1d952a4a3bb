// A stand-in front end: exercises the command bridge once and reports each
// result through the log plug-in, so tests can read them in the log.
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

  async function main() {
    var scenario = await q.invoke('plugin:fixture|scenario').catch(function () { return null; });
    if (typeof scenario === 'string' && scenario.indexOf('launcher:') === 0) return launcher(scenario.slice(9));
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
    r = await settle(q.invoke('bundle_session_has'));
    await report('unbuilt family ok=' + r.ok + ' value=' + text(r.value));

    var s = document.createElement('script');
    s.textContent = 'window.__injectedRan = true;';
    document.head.appendChild(s);
    setTimeout(function () {
      report('injected script ran=' + (window.__injectedRan === true)).then(function () {
        location.assign('https://example.invalid/');  // the shell keeps the window here
        setTimeout(function () {
          report('still at ' + location.origin).then(function () { return report('ready'); }).then(function () {
            return q.invoke('plugin:fixture|exit_when_ready');
          }).then(function (exit) {
            if (typeof exit === 'number') q.invoke('plugin:app-exit|exit_app', { code: exit });
          }).catch(function () {});
        }, 200);
      });
    }, 50);
  }
  main();
})();
