// The last layer of the boot source: locks the runtime down to the verified
// capabilities (file-system and network jails, the built-in module gate, the
// add-on lock, the binding gates), builds `__quelvo`, replaces `fetch`, and
// hands control to the bundle's entry script (process.argv[1]).
;(function quelvoBootstrap() {
  'use strict';
  // Loaded before any gate exists; the guards below keep the originals.
  var path = require('path');
  var fs = require('fs');
  var net = require('net');
  var Module = require('module');
  var originalLoadAtBoot = Module._load;

  // Built-ins whose guards wait for their first load: `http` and `https` are
  // most of the start-up time, and the promise forms of fs a good part of the
  // rest. Every load a gated bundle can make passes Module._load, which runs
  // the guard before handing the module out; an ungated (privileged) bundle
  // gets them guarded at boot.
  var onFirstLoad = Object.create(null);
  function afterLoad(specifier, exports) {
    if (typeof specifier !== 'string') return exports;
    var bare = specifier.startsWith('node:') ? specifier.slice(5) : specifier;
    var guard = onFirstLoad[bare];
    if (guard) {
      delete onFirstLoad[bare];
      guard(exports);
    }
    return exports;
  }
  function builtin(name) { return afterLoad(name, require(name)); }

  // The system's realpath: one call per path, where the portable form
  // examines every component of it.
  var realpathSync = typeof fs.realpathSync.native === 'function' ? fs.realpathSync.native : fs.realpathSync;
  var consoleError = console.error.bind(console);
  var consoleLog = console.log.bind(console);
  var consoleWarn = console.warn.bind(console);

  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  // --- 1. boot data
  var caps = {};
  var scriptId = '_unknown_';
  var session = null;
  var boot = globalThis.__QUELVO_BOOTSTRAP_DATA;
  delete globalThis.__QUELVO_BOOTSTRAP_DATA;
  if (isObject(boot)) {
    if (isObject(boot.caps)) caps = boot.caps;
    if (typeof boot.scriptId === 'string') scriptId = boot.scriptId;
    if (isObject(boot.session)) session = Object.freeze(Object.assign({}, boot.session));
  } else {
    var capsText = process.env.__QUELVO_CAPS;
    if (typeof capsText === 'string' && capsText !== '') {
      try {
        var parsed = JSON.parse(capsText);
        caps = isObject(parsed) ? parsed : {};
      } catch (e) {
        consoleError('[quelvo-bootstrap] failed to parse __QUELVO_CAPS, denying everything by default:', e.message);
        caps = { fs: { allow_read: [], allow_write: [] }, net: { allow_outbound: [] } };
      }
    }
    delete process.env.__QUELVO_CAPS;
    if (typeof process.env.__QUELVO_SCRIPT_ID === 'string' && process.env.__QUELVO_SCRIPT_ID !== '') {
      scriptId = process.env.__QUELVO_SCRIPT_ID;
    }
    delete process.env.__QUELVO_SCRIPT_ID;
  }
  var testMode = process.env.__QUELVO_TEST_MODE === '1';
  var userScript = typeof process.argv[1] === 'string' && process.argv[1] !== '' ? path.resolve(process.argv[1]) : '';

  // --- 2. implicit read grant of the entry's own folder (both link forms)
  if (isObject(caps.fs) && userScript) {
    if (!Array.isArray(caps.fs.allow_read)) caps.fs.allow_read = [];
    var addRead = function (p) { if (caps.fs.allow_read.indexOf(p) < 0) caps.fs.allow_read.push(p); };
    addRead(path.dirname(userScript));
    try { addRead(path.dirname(realpathSync(userScript))); } catch (e) { void e; }
  }

  function denial(kind, what) {
    var err = new Error('EACCES: ' + kind + ' denied for "' + what + '" by capability sandbox');
    err.code = 'EACCES';
    err.tavro = { kind: kind, what: what, scriptId: scriptId };
    return err;
  }

  // --- 3. path test
  function resolveReal(p) {
    var abs = path.resolve(String(p));
    try { return realpathSync(abs); } catch (e) { void e; }
    try { return path.join(realpathSync(path.dirname(abs)), path.basename(abs)); } catch (e) { void e; }
    return abs;
  }
  function pathAllowed(target, list) {
    if (!Array.isArray(list) || list.length === 0) return false;
    var t;
    try { t = resolveReal(target); } catch (e) { return false; }
    for (var i = 0; i < list.length; i++) {
      var entry;
      try { entry = resolveReal(list[i]); } catch (e) { continue; }
      if (t === entry) return true;
      var prefix = entry.endsWith(path.sep) ? entry : entry + path.sep;
      if (t.startsWith(prefix)) return true;
    }
    return false;
  }

  // --- 4. host test
  function hostAllowed(host, port, list) {
    if (!Array.isArray(list) || list.length === 0) return false;
    if (list.indexOf('*') >= 0) return true;
    if (host === undefined || host === null || host === '') return false;
    var h = String(host).toLowerCase();
    if (h.startsWith('[') && h.endsWith(']')) h = h.slice(1, -1);
    var p = (port === undefined || port === null || port === '') ? null : String(port);
    for (var i = 0; i < list.length; i++) {
      if (typeof list[i] !== 'string') continue;
      var pat = list[i].toLowerCase();
      var patPort = null;
      var colon = pat.lastIndexOf(':');
      if (colon >= 0 && pat.indexOf(']') < colon) { patPort = pat.slice(colon + 1); pat = pat.slice(0, colon); }
      if (patPort !== null && p !== null && patPort !== p) continue;
      if (pat.startsWith('*.')) {
        var suffix = pat.slice(1);
        if ((h.endsWith(suffix) && h.length > suffix.length) || h === pat.slice(2)) return true;
      } else if (pat === h) {
        return true;
      }
    }
    return false;
  }

  // --- 5. file-system jail
  if (isObject(caps.fs)) {
    var readList = function () { return caps.fs.allow_read; };
    var writeList = function () { return caps.fs.allow_write; };
    var check = function (kind, list, target) {
      if (!pathAllowed(target, list())) throw denial(kind, String(target));
    };
    var writesFlags = function (flags) {
      if (flags === undefined || flags === null) return false;
      if (typeof flags === 'number') return (flags & 3) !== 0;
      return String(flags) !== 'r' && String(flags) !== 'rs' && String(flags) !== 'sr';
    };
    // Each rule checks the arguments it names; `r` read list, `w` write list.
    var rules = {
      read: ['readFile', 'readdir', 'createReadStream', 'access', 'stat', 'lstat', 'statfs', 'exists', 'opendir',
        'realpath', 'readlink', 'watch', 'watchFile', 'unwatchFile'],
      write: ['writeFile', 'appendFile', 'createWriteStream', 'mkdir', 'rm', 'rmdir', 'unlink', 'truncate', 'chmod',
        'lchmod', 'chown', 'lchown', 'utimes', 'lutimes', 'mkdtemp'],
      readThenWrite: ['copyFile', 'cp'],
      writeBoth: ['rename']
    };
    var guardArgs = function (name, args) {
      if (rules.read.indexOf(name) >= 0) return check('fs.read', readList, args[0]);
      if (rules.write.indexOf(name) >= 0) return check('fs.write', writeList, args[0]);
      if (rules.readThenWrite.indexOf(name) >= 0) {
        check('fs.read', readList, args[0]);
        return check('fs.write', writeList, args[1]);
      }
      if (rules.writeBoth.indexOf(name) >= 0) {
        check('fs.write', writeList, args[0]);
        return check('fs.write', writeList, args[1]);
      }
      if (name === 'open') {
        check('fs.read', readList, args[0]);
        if (writesFlags(args[1])) check('fs.write', writeList, args[0]);
      }
    };
    var allNames = [].concat(rules.read, rules.write, rules.readThenWrite, rules.writeBoth, ['open']);
    var wrapSync = function (obj, name, base) {
      var original = obj[name];
      if (typeof original !== 'function') return;
      var guard = function () { guardArgs(base, arguments); return original.apply(this, arguments); };
      if (typeof original.native === 'function') {
        var nat = original.native;
        guard.native = function () { guardArgs(base, arguments); return nat.apply(this, arguments); };
      }
      obj[name] = guard;
    };
    var wrapPromise = function (obj, name) {
      var original = obj[name];
      if (typeof original !== 'function') return;
      obj[name] = function () {
        try { guardArgs(name, arguments); } catch (e) { return Promise.reject(e); }
        return original.apply(this, arguments);
      };
    };
    allNames.forEach(function (name) {
      wrapSync(fs, name, name);
      wrapSync(fs, name + 'Sync', name);
    });
    var noLinks = function (kind) {
      return function (target) { throw denial(kind, target === undefined ? '(unknown)' : String(target)); };
    };
    ['symlink', 'symlinkSync', 'link', 'linkSync'].forEach(function (name) {
      if (typeof fs[name] === 'function') fs[name] = noLinks('fs.symlink');
    });
    // `fs.promises` and the `fs/promises` module are one object.
    onFirstLoad['fs/promises'] = function (promises) {
      if (!promises) return;
      allNames.forEach(function (name) { wrapPromise(promises, name); });
      ['symlink', 'link'].forEach(function (name) {
        if (typeof promises[name] === 'function') {
          promises[name] = function (target) {
            return Promise.reject(denial('fs.symlink', target === undefined ? '(unknown)' : String(target)));
          };
        }
      });
    };
    var promisesGetter = Object.getOwnPropertyDescriptor(fs, 'promises');
    if (promisesGetter && typeof promisesGetter.get === 'function' && promisesGetter.configurable) {
      Object.defineProperty(fs, 'promises', {
        get: function () { return afterLoad('fs/promises', promisesGetter.get.call(fs)); },
        configurable: false, enumerable: true
      });
    } else {
      afterLoad('fs/promises', fs.promises);
    }
  }

  // --- 6. network jail
  if (isObject(caps.net)) {
    var outbound = function () { return caps.net.allow_outbound; };
    var splitHostPort = function (h) {
      var s = String(h);
      var i = s.lastIndexOf(':');
      if (i > 0 && s.indexOf(']') < i && s.indexOf(':') === i) return { host: s.slice(0, i), port: s.slice(i + 1) };
      return { host: s, port: null };
    };
    var requestTarget = function (args, defaultPort) {
      var host;
      var port;
      var a0 = args[0];
      var opts = null;
      if (typeof a0 === 'string' || a0 instanceof URL) {
        var u = null;
        try { u = a0 instanceof URL ? a0 : new URL(a0); } catch (e) { u = null; }
        if (u) { host = u.hostname; port = u.port || undefined; }
        if (isObject(args[1])) opts = args[1];
      } else if (a0 !== null && typeof a0 === 'object') {
        opts = a0;
      }
      if (opts) {
        if (opts.hostname !== undefined && opts.hostname !== null) host = opts.hostname;
        else if (opts.host !== undefined && opts.host !== null) {
          var hp = splitHostPort(opts.host);
          host = hp.host;
          if (hp.port !== null && (opts.port === undefined || opts.port === null)) port = hp.port;
        }
        if (opts.port !== undefined && opts.port !== null && opts.port !== '') port = opts.port;
      }
      if (host === undefined || host === null || host === '') host = 'localhost';
      return { host: String(host).replace(/^\[|\]$/g, ''), port: port === undefined ? defaultPort : String(port) };
    };
    var guardWeb = function (mod, name, defaultPort) {
      var originalRequest = mod.request;
      var guarded = function () {
        var t = requestTarget(arguments, defaultPort);
        if (!hostAllowed(t.host, t.port, outbound())) throw denial(name + '.request', t.host + ':' + t.port);
        return originalRequest.apply(mod, arguments);
      };
      mod.request = guarded;
      mod.get = function () { var req = guarded.apply(mod, arguments); req.end(); return req; };
    };
    onFirstLoad.http = function (m) { guardWeb(m, 'http', '80'); };
    onFirstLoad.https = function (m) { guardWeb(m, 'https', '443'); };

    // Where the connection arguments of net name a target: unix paths obey the
    // fs write list, anything else the host list.
    var connectTarget = function (args) {
      var a0 = args[0];
      if (Array.isArray(a0)) a0 = a0[0];
      if (a0 !== null && typeof a0 === 'object') {
        if (typeof a0.path === 'string' && a0.path !== '') return { unix: a0.path };
        return { host: a0.host === undefined || a0.host === null ? 'localhost' : String(a0.host), port: a0.port === undefined || a0.port === null ? null : String(a0.port) };
      }
      if (typeof a0 === 'number' || (typeof a0 === 'string' && /^[0-9]+$/.test(a0))) {
        return { host: typeof args[1] === 'string' ? args[1] : 'localhost', port: String(a0) };
      }
      if (typeof a0 === 'string' && a0.startsWith('/')) return { unix: a0 };
      return { host: null, port: null };
    };
    var checkConnect = function (args) {
      var t = connectTarget(args);
      if (t.unix !== undefined) {
        if (!isObject(caps.fs) || !pathAllowed(t.unix, caps.fs.allow_write)) throw denial('net.unix', t.unix);
        return;
      }
      if (!hostAllowed(t.host, t.port, outbound())) throw denial('net.connect', String(t.host) + ':' + String(t.port));
    };
    var originalConnect = net.connect;
    var netGuard = function () { checkConnect(arguments); return originalConnect.apply(net, arguments); };
    net.connect = netGuard;
    net.createConnection = netGuard;
    // Every socket (ClientRequest, agents, tls) connects through here. A
    // caller-supplied `lookup` could map an allowed name to any address, so
    // connections always resolve names the runtime's own way.
    var socketConnect = net.Socket.prototype.connect;
    Object.defineProperty(net.Socket.prototype, 'connect', {
      value: function () {
        checkConnect(arguments);
        var args = Array.prototype.slice.call(arguments);
        var normalized = Array.isArray(args[0]) ? args[0] : null;
        var opts = normalized ? normalized[0] : args[0];
        if (opts !== null && typeof opts === 'object' && typeof opts.lookup === 'function' && outbound().indexOf('*') < 0) {
          var copy = Object.assign({}, opts);
          delete copy.lookup;
          if (normalized) { var n = normalized.slice(); n[0] = copy; Object.getOwnPropertySymbols(normalized).forEach(function (s) { n[s] = normalized[s]; }); args[0] = n; } else args[0] = copy;
        }
        return socketConnect.apply(this, args);
      },
      writable: false, configurable: false, enumerable: false
    });
  }

  // --- 7. built-in module gate
  var ALLOWED_BUILTINS = ['path', 'url', 'querystring', 'string_decoder', 'fs', 'fs/promises', 'http', 'https',
    'crypto', 'buffer', 'zlib', 'util', 'util/types', 'events', 'stream', 'stream/promises', 'stream/web',
    'stream/consumers', 'timers', 'timers/promises', 'os', 'assert', 'assert/strict', 'tty', 'perf_hooks',
    'diagnostics_channel', 'punycode', 'readline', 'module'];
  if (caps.allow_child_process === true) ALLOWED_BUILTINS.push('child_process');
  function isPathSpecifier(s) {
    return /^(\.\.?[\\/]|\/|\\)/.test(s) || /^[A-Za-z]:[\\/]/.test(s);
  }
  function moduleDenial(specifier) {
    return new Error('[quelvo-bootstrap] require(' + JSON.stringify(specifier) + ') denied: ' +
      'module not on the bundle allow-list (raw socket / vm / worker_threads ' +
      'modules bypass net.allow_outbound and runtime caps)');
  }
  function checkSpecifier(specifier) {
    if (typeof specifier !== 'string') return;
    var bare = specifier.startsWith('node:') ? specifier.slice(5) : specifier;
    if (isPathSpecifier(bare) || ALLOWED_BUILTINS.indexOf(bare) >= 0) return;
    throw moduleDenial(specifier);
  }
  if (caps.privileged !== true) {
    try {
      var originalRequire = Module.prototype.require;
      var originalLoad = Module._load;
      // Every require, createRequire and module.constructor._load path ends in
      // Module._load, so the gate sits there as well as on require itself.
      Object.defineProperty(Module, '_load', {
        value: function (request) { checkSpecifier(request); return afterLoad(request, originalLoad.apply(this, arguments)); },
        writable: false, configurable: false, enumerable: true
      });
      Object.defineProperty(Module.prototype, 'require', {
        value: function (id) { checkSpecifier(id); return originalRequire.apply(this, arguments); },
        writable: false, configurable: false, enumerable: true
      });
      // ES modules load past Module._load: an entry run as a module, loader
      // hooks, and import() itself (gated in the host, below).
      ['runMain', 'register'].forEach(function (name) {
        if (typeof Module[name] !== 'function') return;
        Object.defineProperty(Module, name, {
          value: function () {
            throw new Error('[quelvo-bootstrap] module.' + name + ' denied: it would load ES modules past the bundle allow-list');
          },
          writable: false, configurable: false, enumerable: true
        });
      });
    } catch (e) {
      consoleError('[quelvo-bootstrap] failed to install module-require gate:', e.message);
    }
  }

  // import() answers the gated require's module as a namespace: builtins
  // and the bundle's own files pass as require lets them, nothing else.
  var moduleGate = null;
  try { moduleGate = process._linkedBinding('quelvo_native_module_gate'); } catch (e) { void e; }
  if (moduleGate && caps.privileged !== true) {
    var namespaceOf = function (m) {
      var ns = Object.create(null);
      if ((typeof m === 'object' && m !== null) || typeof m === 'function') {
        Object.keys(m).forEach(function (k) { if (k !== 'default') ns[k] = m[k]; });
      }
      ns['default'] = m;
      Object.defineProperty(ns, Symbol.toStringTag, { value: 'Module' });
      return Object.freeze(ns);
    };
    var referrerPath = function (referrer) {
      var r = typeof referrer === 'string' ? referrer : '';
      if (r.startsWith('file:')) {
        try { r = require('url').fileURLToPath(r); } catch (e) { r = ''; }
      }
      return path.isAbsolute(r) ? r : (userScript || path.join(process.cwd(), '[import]'));
    };
    try {
      moduleGate.gateDynamicImport(function (specifier, referrer) {
        return new Promise(function (resolve) {
          checkSpecifier(specifier);
          resolve(namespaceOf(Module.createRequire(referrerPath(referrer))(specifier)));
        });
      });
    } catch (e) {
      consoleError('[quelvo-bootstrap] failed to install module-require gate:', e.message);
    }
  }
  (function () {
    var inner = process._linkedBinding;
    process._linkedBinding = function (n) {
      if (n === 'quelvo_native_module_gate') throw new Error('No such module was linked: ' + n);
      return inner.apply(process, arguments);
    };
  })();

  // --- 8. native add-on lock
  if (caps.allow_native_modules !== true) {
    try {
      Object.defineProperty(process, 'dlopen', {
        value: function () {
          throw new Error('[quelvo-bootstrap] process.dlopen denied: ' +
            "bundle envelope's script.allow_native_modules capability not granted");
        },
        writable: false, configurable: false, enumerable: false
      });
      Object.defineProperty(process, 'binding', {
        value: function () { throw new Error('[quelvo-bootstrap] process.binding denied: legacy internal accessor blocked'); },
        writable: false, configurable: false, enumerable: false
      });
    } catch (e) {
      consoleError('[quelvo-bootstrap] failed to lock down process.dlopen/process.binding:', e.message);
    }
    // An engine is a shared object that OpenSSL loads and runs.
    onFirstLoad.crypto = function (crypto) {
      if (typeof crypto.setEngine !== 'function') return;
      Object.defineProperty(crypto, 'setEngine', {
        value: function () {
          throw new Error('[quelvo-bootstrap] crypto.setEngine denied: ' +
            "bundle envelope's script.allow_native_modules capability not granted");
        },
        writable: false, configurable: false, enumerable: true
      });
    };
  }

  // Without the gate nothing sees a first load: guard them all now.
  if (caps.privileged === true || Module._load === originalLoadAtBoot) {
    Object.keys(onFirstLoad).forEach(builtin);
  }

  // --- 9. telemetry binding (none on this host: the calls write to the console)
  try { process._linkedBinding('quelvo_native_telemetry'); } catch (e) { void e; }

  // --- 10. binding name gates
  function granted(name) { return isObject(caps[name]) && caps[name].enabled === true; }
  ['llm', 'scrape', 'sign', 'pause'].forEach(function (name) {
    if (granted(name)) return;
    var inner = process._linkedBinding;
    var binding = 'quelvo_native_' + name;
    process._linkedBinding = function (n) {
      if (n === binding) {
        throw new Error('[quelvo-bootstrap] _linkedBinding(' + binding + ') denied: ' +
          "bundle envelope's script." + name + ' capability not granted');
      }
      return inner.apply(process, arguments);
    };
  });
  function lookup(name) { try { return process._linkedBinding(name); } catch (e) { return null; } }

  // --- 11. __quelvo
  function safeStringify(v) {
    try {
      return JSON.stringify(v, function (k, x) {
        void k;
        return x instanceof Error ? { name: x.name, message: x.message, stack: x.stack } : x;
      });
    } catch (e) {
      return JSON.stringify(String(v));
    }
  }
  function report(error, context) {
    var err = error instanceof Error ? { name: error.name, message: error.message, stack: error.stack } : { message: String(error) };
    consoleError('[__quelvo.report] ' + safeStringify({ scriptId: scriptId, error: err, context: context === undefined ? {} : context }));
  }
  var quelvo = {
    session: session,
    scriptId: scriptId,
    report: report,
    metric: function (name, value, tags) {
      consoleLog('[__quelvo.metric] ' + safeStringify({ scriptId: scriptId, name: name, value: value, tags: tags === undefined ? {} : tags }));
    },
    breadcrumb: function (msg, data) {
      consoleLog('[__quelvo.breadcrumb] ' + safeStringify({ scriptId: scriptId, msg: msg, data: data === undefined ? {} : data }));
    }
  };

  // inference shim
  function buildLlmShim(block) {
    if (!isObject(block)) return undefined;
    var b = lookup('quelvo_native_llm');
    var allowed = Array.isArray(block.allowed_models) ? block.allowed_models.slice() : [];
    var modelAllowed = function (id) { return typeof id === 'string' && id !== '' && (allowed.indexOf('*') >= 0 || allowed.indexOf(id) >= 0); };
    var optsArg = function (o) {
      var n = isObject(o) ? o.maxTokens : undefined;
      return (b && b.acceptsOptions === true && typeof n === 'number' && Number.isInteger(n) && n > 0) ? [JSON.stringify({ maxTokens: n })] : [];
    };
    var withTokens = function (out, meta) {
      if (isObject(meta)) {
        if (typeof meta.tokens === 'number' && Number.isInteger(meta.tokens) && meta.tokens > 0) out.tokens = meta.tokens;
        if (typeof meta.backend === 'string' && meta.backend !== '') out.backend = meta.backend;
        if (typeof meta.gpuOffload === 'boolean') out.gpuOffload = meta.gpuOffload;
        if (typeof meta.gpuLayers === 'number' && Number.isInteger(meta.gpuLayers) && meta.gpuLayers >= 0) out.gpuLayers = meta.gpuLayers;
      }
      return out;
    };
    var E = function (text) { return text instanceof Error ? text : new Error(String(text)); };
    var P2 = function (fn) { return new Promise(function (resolve, reject) { try { fn(resolve, reject); } catch (e) { reject(e); } }); };
    var checkModel = function (name, id) {
      if (typeof id === 'string' && !modelAllowed(id)) throw new Error('[__quelvo.llm.' + name + "] modelId '" + id + "' not in allowed_models");
    };
    var checkPrompt = function (name, prompt) {
      if (typeof prompt !== 'string' || prompt === '') throw new Error('[__quelvo.llm.' + name + '] prompt must be a non-empty string');
    };
    var m = {};
    if (block.generate === true) {
      m.generate = function (prompt, opts) {
        return P2(function (resolve, reject) {
          if (!b) throw new Error('[__quelvo.llm.generate] native LLM bridge not registered (this host has no inference channel)');
          var o = isObject(opts) ? opts : {};
          checkPrompt('generate', prompt);
          checkModel('generate', o.modelId);
          b.generate.apply(b, [prompt, typeof o.modelId === 'string' ? o.modelId : '', function (err, text, meta) {
            if (err) return reject(E(err));
            resolve(withTokens({ response: String(text) }, meta));
          }].concat(optsArg(o)));
        });
      };
      m.generateStream = function (prompt, opts) {
        return P2(function (resolve, reject) {
          if (!b || typeof b.generateStream !== 'function') {
            throw new Error('[__quelvo.llm.generateStream] streaming binding not registered (NM-9b: needs APK with stream support)');
          }
          var o = isObject(opts) ? opts : {};
          checkPrompt('generateStream', prompt);
          checkModel('generateStream', o.modelId);
          var whole = '';
          b.generateStream.apply(b, [prompt, typeof o.modelId === 'string' ? o.modelId : '', function (delta) {
            var d = String(delta);
            whole += d;
            if (typeof o.onToken === 'function') {
              try { o.onToken(d); } catch (e) { consoleWarn('[__quelvo.llm.generateStream] onToken threw:', e && e.message); }
            }
          }, function (meta) { resolve(withTokens({ response: whole }, meta)); }, function (err) { reject(E(err)); }].concat(optsArg(o)));
        });
      };
      m.generateStructured = function (prompt, opts) {
        return P2(function (resolve, reject) {
          if (!b || typeof b.generateStructured !== 'function') {
            throw new Error('[__quelvo.llm.generateStructured] not available on this host: ' +
              'structured output needs the desktop inference sidecar (ticket #46)');
          }
          var o = isObject(opts) ? opts : {};
          checkPrompt('generateStructured', prompt);
          if (!isObject(o.schema)) throw new Error('[__quelvo.llm.generateStructured] opts.schema must be a JSON Schema object');
          checkModel('generateStructured', o.modelId);
          var schemaText;
          try { schemaText = JSON.stringify(o.schema); } catch (e) { throw new Error('[__quelvo.llm.generateStructured] schema is not serialisable'); }
          b.generateStructured.apply(b, [prompt, typeof o.modelId === 'string' ? o.modelId : '', schemaText, function (err, text, meta) {
            if (err) return reject(E(err));
            var value;
            try { value = JSON.parse(text); } catch (e) {
              return reject(new Error('[__quelvo.llm.generateStructured] the constrained answer did not parse as JSON: ' + e.message));
            }
            resolve(withTokens({ response: String(text), value: value }, meta));
          }].concat(optsArg(o)));
        });
      };
    }
    if (block.embed === true) {
      var embed = function (text) {
        return P2(function (resolve, reject) {
          if (!b || typeof b.embed !== 'function') throw new Error('[__quelvo.llm.embed] embed surface not available on this host');
          if (typeof text !== 'string' || text === '') throw new Error('[__quelvo.llm.embed] text must be a non-empty string');
          b.embed(text, function (err, vec) {
            if (err) return reject(E(err));
            try { resolve(JSON.parse(vec)); } catch (e) { reject(new Error('[__quelvo.llm.embed] malformed vector payload')); }
          });
        });
      };
      embed.bounded = true;
      m.embed = embed;
    }
    if (block.rerank === true || (block.rerank !== false && allowed.indexOf('reranker') >= 0)) {
      m.rerank = function (query, documents) {
        return P2(function (resolve, reject) {
          if (!b || typeof b.rerank !== 'function') throw new Error('[__quelvo.llm.rerank] rerank surface not available on this host');
          if (typeof query !== 'string' || query === '') throw new Error('[__quelvo.llm.rerank] query must be a non-empty string');
          if (!Array.isArray(documents) || documents.length === 0) throw new Error('[__quelvo.llm.rerank] documents must be a non-empty array');
          documents.forEach(function (d, i) {
            if (typeof d !== 'string' || d === '') throw new Error('[__quelvo.llm.rerank] document ' + i + ' is not a non-empty string');
          });
          var malformed = function () { return new Error('[__quelvo.llm.rerank] malformed score payload'); };
          try {
            b.rerank(query, JSON.stringify(documents), function (err, scores) {
              if (err) return reject(E(err));
              try { resolve(JSON.parse(scores)); } catch (e) { reject(malformed()); }
            });
          } catch (e) { reject(malformed()); }
        });
      };
    }
    m.loadedModel = function () {
      return new Promise(function (resolve) {
        if (!b || typeof b.loadedModel !== 'function') return resolve(null);
        try { b.loadedModel(function (err, d) { resolve(err || !d ? null : d); }); } catch (e) { resolve(null); }
      });
    };
    if (block.load_models === true) {
      var registryHas = function (id) {
        var models = session && Array.isArray(session.models) ? session.models : [];
        return models.some(function (e) { return isObject(e) && e.id === id && typeof e.hfRepo === 'string' && typeof e.filename === 'string'; });
      };
      m.loadModelById = function (modelId) {
        return P2(function (resolve, reject) {
          if (!b || typeof b.modelLoadById !== 'function') throw new Error('[__quelvo.llm.loadModelById] model-ops surface not available on this host');
          var id = typeof modelId === 'string' ? modelId : '';
          if (!modelAllowed(id)) throw new Error("[__quelvo.llm.loadModelById] modelId '" + id + "' not in allowed_models");
          if (!registryHas(id)) throw new Error("[__quelvo.llm.loadModelById] '" + id + "' is not in this build's model registry");
          b.modelLoadById(id, function (err) { if (err) reject(E(err)); else resolve(); });
        });
      };
      m.loadModel = function (opts) {
        return P2(function (resolve, reject) {
          if (!b) throw new Error('[__quelvo.llm.loadModel] native LLM bridge not registered (NM-9b)');
          var o = isObject(opts) ? opts : {};
          if (typeof o.modelPath !== 'string' || o.modelPath === '') throw new Error('[__quelvo.llm.loadModel] modelPath must be a non-empty string');
          var id = typeof o.modelId === 'string' ? o.modelId : '';
          if (!modelAllowed(id)) throw new Error("[__quelvo.llm.loadModel] modelId '" + id + "' not in allowed_models");
          b.modelLoad(id, o.modelPath, function (err) { if (err) reject(E(err)); else resolve(); });
        });
      };
      m.unloadModel = function (modelId) {
        return P2(function (resolve, reject) {
          if (!b) throw new Error('[__quelvo.llm.unloadModel] native LLM bridge not registered (NM-9b)');
          var done = function (err) { if (err) reject(E(err)); else resolve(); };
          if (typeof modelId === 'string' && modelId !== '' && typeof b.modelUnload === 'function' && b.modelUnload.length >= 2) b.modelUnload(modelId, done);
          else b.modelUnload(done);
        });
      };
      if (b && typeof b.status === 'function') {
        m.status = function () {
          return P2(function (resolve, reject) {
            b.status(function (err, text) {
              if (err) return reject(E(err));
              try { resolve(JSON.parse(text)); } catch (e) { reject(new Error('[__quelvo.llm.status] malformed status payload')); }
            });
          });
        };
      }
    }
    var COMMANDS = {
      generate: function (p, c) { return m.generate && m.generate(p.prompt, c); },
      generateStream: function (p, c) {
        return m.generateStream && m.generateStream(p.prompt, Object.assign({}, c, { onToken: p.onToken || c.onToken }));
      },
      generateStructured: function (p, c) {
        return m.generateStructured && m.generateStructured(p.prompt, Object.assign({}, c, { schema: p.schema || c.schema }));
      },
      embed: function (p) { return m.embed && m.embed(p.text); },
      rerank: function (p) { return m.rerank && m.rerank(p.query, p.documents); },
      status: function () { return m.status && m.status(); },
      load: function (p, c) {
        var id = p.modelId || p.model || c.modelId;
        if (p.modelPath === undefined && id) return m.loadModelById && m.loadModelById(id);
        return m.loadModel && m.loadModel({ modelId: id, modelPath: p.modelPath });
      },
      loaded: function () { return m.loadedModel(); },
      unload: function (p) { return m.unloadModel && m.unloadModel(p.model || p.modelId); }
    };
    var METHOD_OF = { generate: 'generate', generateStream: 'generateStream', generateStructured: 'generateStructured', embed: 'embed',
      rerank: 'rerank', status: 'status', load: 'loadModelById', loaded: 'loadedModel', unload: 'unloadModel' };
    var llm = function (command, payload, conf) {
      if (typeof command !== 'string' || command === '') return Promise.reject(new Error('[__quelvo.llm] command must be a non-empty string'));
      if (!Object.prototype.hasOwnProperty.call(COMMANDS, command)) {
        return Promise.reject(new Error("[__quelvo.llm] unknown command '" + command + "' (supported: " + Object.keys(COMMANDS).join(', ') + ')'));
      }
      var p = isObject(payload) ? payload : {};
      var c = isObject(conf) ? conf : {};
      var method = METHOD_OF[command];
      if (command === 'load' ? !(m.loadModelById || m.loadModel) : !m[method]) {
        return Promise.reject(new Error("[__quelvo.llm] command '" + command + "' not granted by this bundle's capabilities"));
      }
      try { return COMMANDS[command](p, c); } catch (e) { return Promise.reject(e); }
    };
    Object.keys(m).forEach(function (k) { llm[k] = m[k]; });
    llm.isAvailable = !!b;
    llm.allowedModels = Object.freeze(allowed);
    return Object.freeze(llm);
  }
  var llmShim = buildLlmShim(caps.llm);
  if (llmShim) quelvo.llm = llmShim;

  // scrape shim
  if (granted('scrape')) {
    var scrapeBinding = lookup('quelvo_native_scrape');
    var scrapeList = Array.isArray(caps.scrape.allow_outbound) ? caps.scrape.allow_outbound.slice() : [];
    var urlHostAllowed = function (u) {
      if (scrapeList.length === 0) return false;
      if (scrapeList.indexOf('*') >= 0) return true;
      var parsedUrl;
      try { parsedUrl = new URL(u); } catch (e) { return false; }
      return hostAllowed(parsedUrl.hostname.toLowerCase(), parsedUrl.port || (parsedUrl.protocol === 'https:' ? '443' : '80'), scrapeList);
    };
    var scrapeFn = function (url, opts) {
      return new Promise(function (resolve, reject) {
        if (typeof url !== 'string' || url === '') return reject(new Error('[__quelvo.scrape] url must be a non-empty string'));
        if (!urlHostAllowed(url)) return reject(new Error('[__quelvo.scrape] EACCES: scrape denied for "' + url + '" by capability sandbox'));
        var o = isObject(opts) ? opts : {};
        var script = typeof o.script === 'string' && o.script !== '' ? o.script : 'document.body.outerHTML';
        var timeout = typeof o.timeout === 'number' && isFinite(o.timeout) && o.timeout > 0 ? Math.floor(o.timeout) : 60000;
        var warmup = typeof o.warmup === 'number' && isFinite(o.warmup) && o.warmup >= 0 ? Math.floor(o.warmup)
          : Math.min(30000, Math.max(10000, Math.floor(timeout / 4)));
        var block = o.blockResources !== false;
        if (!scrapeBinding) return resolve({ ok: false, error: '<unknown bridge error>' });
        scrapeBinding.scrape(url, script, timeout, warmup, block, function (text) {
          var answer;
          try { answer = JSON.parse(text); } catch (e) { return reject(new Error('[__quelvo.scrape] bridge returned malformed JSON: ' + e.message)); }
          if (isObject(answer) && answer.ok === true) return resolve({ ok: true, value: answer.value });
          resolve({ ok: false, error: isObject(answer) && answer.error ? answer.error : '<unknown bridge error>' });
        });
      });
    };
    scrapeFn.isAvailable = !!scrapeBinding && scrapeBinding.isAvailable !== false;
    quelvo.scrape = Object.freeze(scrapeFn);
  }

  // sign shim (this host has no signing binding)
  if (granted('sign')) {
    quelvo.sign = function (payload) {
      if (typeof payload !== 'string' && !(payload instanceof Uint8Array)) {
        throw new Error('[__quelvo.sign] payload must be a string, Uint8Array, or Buffer');
      }
      throw new Error('[__quelvo.sign] native sign binding not registered (this host has no hardware-key bridge)');
    };
  }

  // pause shim
  if (granted('pause')) {
    var pauseBinding = lookup('quelvo_native_pause');
    var current = Object.freeze({ paused: false, reason: null });
    var subscribers = new Set();
    var normalise = function (m) {
      var v = m;
      if (typeof v === 'string') { try { v = JSON.parse(v); } catch (e) { return null; } }
      if (!isObject(v)) return null;
      return Object.freeze({ paused: v.paused === true, reason: typeof v.reason === 'string' ? v.reason : null });
    };
    if (pauseBinding) {
      var first = normalise(pauseBinding.state());
      if (first) current = first;
      pauseBinding.subscribe(function (m) {
        var p = normalise(m);
        if (!p) return;
        current = p;
        Array.from(subscribers).forEach(function (cb) {
          try { cb(p); } catch (e) { consoleWarn('[__quelvo.onPause] subscriber threw:', e && e.message); }
        });
      });
    }
    quelvo.onPause = function (cb) {
      if (typeof cb !== 'function') throw new Error('[__quelvo.onPause] callback must be a function');
      subscribers.add(cb);
      return function () { subscribers.delete(cb); };
    };
    quelvo.pauseState = function () { return current; };
  }

  // store shim: the host's relay when it has one, else the holder's loopback
  if (session) {
    var relay = lookup('quelvo_native_store_channel');
    if (!(relay && typeof relay.op === 'function' && typeof relay.declaration === 'function')) relay = null;
    var storePort = Number(session.storePort);
    var storeToken = session.storeToken;
    var loopbackOk = Number.isInteger(storePort) && storePort >= 1 && storePort <= 65535 &&
      typeof storeToken === 'string' && storeToken !== '';
    var notText = function () {
      return new Error('[__quelvo.store.op] the op must be a JSON STRING \u2014 an object across the ' +
        'native boundary becomes "[object Object]" and reads as bad_json');
    };
    var settleFrame = function (text, resolve, reject) {
      var frame;
      try { frame = JSON.parse(text); } catch (e) { frame = null; }
      if (!isObject(frame)) return reject(new Error('[__quelvo.store] the relay answered something that is not a frame'));
      if (frame.status === 200) return resolve(typeof frame.body === 'string' ? frame.body : '');
      var status = Number.isInteger(frame.status) ? frame.status : 0;
      reject(new Error('[__quelvo.store] relay answered ' + status + ': ' + frame.body));
    };
    var viaRelay = function (call) {
      return new Promise(function (resolve, reject) {
        try { call(function (text) { settleFrame(text, resolve, reject); }); } catch (e) { reject(e); }
      });
    };
    var utf8Length = function (s) {
      var n = 0;
      for (var i = 0; i < s.length; i++) {
        var c = s.charCodeAt(i);
        if (c < 0x80) n += 1;
        else if (c < 0x800) n += 2;
        else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) { n += 4; i++; }
        else n += 3;
      }
      return n;
    };
    var viaLoopback = function (method, route, body) {
      return new Promise(function (resolve, reject) {
        var headers = { Authorization: 'Bearer ' + storeToken, Connection: 'close' };
        if (body !== null) { headers['Content-Type'] = 'application/json'; headers['Content-Length'] = utf8Length(body); }
        var req;
        try {
          req = builtin('http').request({ hostname: '127.0.0.1', port: storePort, path: route, method: method, headers: headers }, function (res) {
            var chunks = [];
            res.on('data', function (c) { chunks.push(c); });
            res.on('error', reject);
            res.on('end', function () {
              var text = Buffer.concat(chunks).toString('utf8');
              if (res.statusCode === 200) resolve(text);
              else reject(new Error('[__quelvo.store] loopback answered ' + res.statusCode + ': ' + text));
            });
          });
        } catch (e) { return reject(e); }
        req.on('error', reject);
        if (body !== null) req.write(body);
        req.end();
      });
    };
    if (relay || loopbackOk) {
      quelvo.store = Object.freeze({
        op: function (json) {
          if (typeof json !== 'string') return Promise.reject(notText());
          if (relay) return viaRelay(function (cb) { relay.op(json, cb); });
          return viaLoopback('POST', '/op', json);
        },
        declaration: function () {
          if (relay) return viaRelay(function (cb) { relay.declaration(cb); });
          return viaLoopback('GET', '/declaration', null);
        }
      });
    }
  }

  Object.freeze(quelvo);
  Object.defineProperty(globalThis, '__quelvo', { value: quelvo, writable: false, configurable: false, enumerable: true });

  // --- 12. process handlers: failures are reported and the runtime keeps running
  process.on('uncaughtException', function (err) { report(err, { trigger: 'uncaughtException' }); });
  process.on('unhandledRejection', function (reason) {
    report(reason instanceof Error ? reason : new Error(String(reason)), { trigger: 'unhandledRejection' });
  });

  // --- 13. fetch through the jailed web modules
  var FETCH_IDLE_DEFAULT_MS = 75000;
  var TIMER_MAX_MS = 2147483647;
  function idleLimit(v) {
    if (typeof v === 'number' && v > 0) return Math.min(v, TIMER_MAX_MS);
    return FETCH_IDLE_DEFAULT_MS;
  }
  function abortReason(signal) {
    var r = signal.reason;
    if (r !== null && typeof r === 'object' && r.name) return r;
    var err = new Error('[quelvo-fetch] request aborted by its AbortSignal' + (r !== undefined && r !== null && String(r) !== '' ? ': ' + String(r) : ''));
    err.name = 'AbortError';
    err.code = 'ABORT_ERR';
    return err;
  }
  function quelvoFetch(input, init) {
    return new Promise(function (resolve, reject) {
      var o = init || {};
      var u = input instanceof URL ? input : new URL(String(input));
      var mod = builtin(u.protocol === 'https:' ? 'https' : 'http');
      var limit = idleLimit(o.idleTimeoutMs);
      var body = null;
      if (o.body !== undefined && o.body !== null) {
        if (typeof o.body === 'string' || Buffer.isBuffer(o.body)) body = o.body;
        else if (o.body instanceof Uint8Array) body = Buffer.from(o.body);
        else body = JSON.stringify(o.body);
      }
      var signal = o.signal;
      if (signal && signal.aborted) return reject(abortReason(signal));
      var settled = false;
      var req = null;
      var onAbort = null;
      var finish = function (fn, v) {
        if (settled) return;
        settled = true;
        if (signal && onAbort) {
          if (typeof signal.removeEventListener === 'function') signal.removeEventListener('abort', onAbort);
          else if (typeof signal.removeListener === 'function') signal.removeListener('abort', onAbort);
        }
        fn(v);
      };
      req = mod.request({
        hostname: u.hostname.replace(/^\[|\]$/g, ''),
        port: u.port || (u.protocol === 'https:' ? 443 : 80),
        path: u.pathname + u.search,
        method: (o.method || 'GET').toUpperCase(),
        headers: o.headers || {}
      }, function (res) {
        var chunks = [];
        res.on('data', function (c) { chunks.push(c); });
        res.on('error', function (e) { finish(reject, e); });
        res.on('end', function () {
          var buf = Buffer.concat(chunks);
          var headers = {};
          for (var i = 0; i + 1 < res.rawHeaders.length; i += 2) {
            var k = res.rawHeaders[i].toLowerCase();
            headers[k] = headers[k] === undefined ? res.rawHeaders[i + 1] : headers[k] + ', ' + res.rawHeaders[i + 1];
          }
          finish(resolve, {
            ok: res.statusCode >= 200 && res.statusCode <= 299,
            status: res.statusCode,
            statusText: res.statusMessage || '',
            url: u.toString(),
            headers: headers,
            text: function () { return Promise.resolve(buf.toString('utf8')); },
            json: function () { return Promise.resolve().then(function () { return JSON.parse(buf.toString('utf8')); }); },
            arrayBuffer: function () { return Promise.resolve(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.length)); },
            bytes: function () { return Promise.resolve(new Uint8Array(buf)); }
          });
        });
      });
      req.on('error', function (e) { finish(reject, e); });
      req.on('socket', function (sock) {
        var arm = function () {
          sock.setTimeout(limit, function () {
            var err = new Error('[quelvo-fetch] no data for ' + limit + ' ms from ' + u.protocol + '//' + u.host + u.pathname + ' \u2014 socket abandoned');
            err.code = 'ETIMEDOUT';
            finish(reject, err);
            req.destroy();
          });
        };
        if (sock.connecting) sock.once('connect', arm); else arm();
      });
      if (signal) {
        onAbort = function () { finish(reject, abortReason(signal)); req.destroy(); };
        if (typeof signal.addEventListener === 'function') signal.addEventListener('abort', onAbort);
        else if (typeof signal.on === 'function') signal.on('abort', onAbort);
      }
      if (body !== null) req.write(body);
      req.end();
    });
  }
  globalThis.fetch = quelvoFetch;

  // --- 14. test hook
  if (testMode) {
    Object.defineProperty(globalThis, '__quelvo_test_internals', {
      value: Object.freeze({ pathAllowed: pathAllowed, hostAllowed: hostAllowed, caps: caps, scriptId: scriptId,
        buildLlmShim: buildLlmShim, fetchIdleTimeoutMs: FETCH_IDLE_DEFAULT_MS }),
      writable: false, configurable: false, enumerable: false
    });
  }

  // --- 15. hand-off
  if (!userScript) {
    consoleError('[quelvo-bootstrap] process.argv[1] is empty \u2014 no user script to launch');
    return;
  }
  process.argv[1] = userScript;
  var userRequire = Module.createRequire(userScript);
  try {
    userRequire(userScript);
  } catch (e) {
    report(e, { trigger: 'bootstrap-require', scriptPath: userScript });
    throw e;
  }
})();
