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

  async function main() {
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

    var s = document.createElement('script');
    s.textContent = 'window.__injectedRan = true;';
    document.head.appendChild(s);
    setTimeout(function () {
      report('injected script ran=' + (window.__injectedRan === true)).then(function () {
        location.assign('https://example.invalid/');  // the shell keeps the window here
        setTimeout(function () {
          report('still at ' + location.origin).then(function () { report('ready'); });
        }, 200);
      });
    }, 50);
  }
  main();
})();
