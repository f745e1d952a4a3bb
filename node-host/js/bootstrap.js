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
  // The loader's own class: the `module` built-in is this class with the ES
  // module loader's additions, left to load when bundle code asks for it.
  var Module = require('internal/modules/cjs/loader').Module;
  var fileURLToPath = require('url').fileURLToPath;
  var isUtf8 = require('buffer').isUtf8;
  var isProxy = require('internal/util/types').isProxy;
  var originalLoadAtBoot = Module._load;

  // Bundle code can replace any method of the shared objects (a prototype's
  // startsWith or apply, path.resolve, process.cwd) before it calls a guard,
  // so the guards use only what is taken here, before any bundle code runs.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var apply = Reflect.apply;
  var construct = Reflect.construct;
  var isArray = Array.isArray;
  var StringOf = String;
  var URLClass = URL;
  var Uint8ArrayClass = Uint8Array;
  var defineProperty = Object.defineProperty;
  var getPrototypeOf = Object.getPrototypeOf;
  var ownSymbols = Object.getOwnPropertySymbols;
  var ownNames = Object.getOwnPropertyNames;
  var startsWith = uncurry(String.prototype.startsWith);
  var endsWith = uncurry(String.prototype.endsWith);
  var strIndexOf = uncurry(String.prototype.indexOf);
  var strLastIndexOf = uncurry(String.prototype.lastIndexOf);
  var strSlice = uncurry(String.prototype.slice);
  var toLowerCase = uncurry(String.prototype.toLowerCase);
  var charCodeAt = uncurry(String.prototype.charCodeAt);
  var arrayIndexOf = uncurry(Array.prototype.indexOf);
  var arraySlice = uncurry(Array.prototype.slice);
  var arraySplice = uncurry(Array.prototype.splice);
  var setPrototypeOf = Object.setPrototypeOf;
  var ObjectPrototype = Object.prototype;
  var weakGet = uncurry(WeakMap.prototype.get);
  var weakSet = uncurry(WeakMap.prototype.set);
  var promiseThen = uncurry(Promise.prototype.then);
  var promiseReject = Promise.reject.bind(Promise);
  var symbolDescription = uncurry(Object.getOwnPropertyDescriptor(Symbol.prototype, 'description').get);
  var typedArrayProto = getPrototypeOf(Uint8Array.prototype);
  var typedArrayTag = uncurry(Object.getOwnPropertyDescriptor(typedArrayProto, Symbol.toStringTag).get);
  var utf8Slice = uncurry(Buffer.prototype.utf8Slice);
  var pathResolve = path.resolve;
  var pathJoin = path.join;
  var pathDirname = path.dirname;
  var pathBasename = path.basename;
  var pathSep = path.sep;
  var pathIsAbsolute = path.isAbsolute;
  var currentDir = process.cwd;
  var fstatRaw = fs.fstatSync;
  // The binding's own fstat answers the numbers without building a Stats
  // object (four dates each): the descriptor checks run on every call.
  var fstatNumbers = null;
  try {
    var fsStat = process.binding('fs').fstat;
    if (typeof fsStat === 'function') fstatNumbers = fsStat;
  } catch (e) { void e; }
  var ownPid = process.pid;

  // Built-ins whose guards wait for their first load: `http` and `https` are
  // most of the start-up time, and the promise forms of fs a good part of the
  // rest. Every load a gated bundle can make passes Module._load, which runs
  // the guard before handing the module out; an ungated (privileged) bundle
  // gets them guarded at boot.
  var onFirstLoad = Object.create(null);
  function bareName(specifier) { return startsWith(specifier, 'node:') ? strSlice(specifier, 5) : specifier; }
  function afterLoad(specifier, exports) {
    if (typeof specifier !== 'string') return exports;
    var bare = bareName(specifier);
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

  function isObject(v) { return v !== null && typeof v === 'object' && !isArray(v); }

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

  // The host's own opens for the file guard: a name opened with no symbolic
  // link on its way is its own real path, so one open resolves it (where
  // realpath reads every component), and the call can act on the very
  // object that was checked. Claimed once, here, and withdrawn from bundle
  // code; without them (no binding, a kernel without openat2) every name
  // takes realpath.
  var jailFs = null;
  try {
    var claimedFs = process._linkedBinding('quelvo_native_fs_jail').claim();
    var rootFd = claimedFs.pathFd('/');
    if (rootFd >= 0 && claimedFs.close(rootFd) === 0) jailFs = claimedFs;
  } catch (e) { void e; }
  var jailPathFd = jailFs !== null ? jailFs.pathFd : null;
  var jailReadFd = jailFs !== null ? jailFs.readFd : null;
  var jailClose = jailFs !== null ? jailFs.close : null;
  var jailMissing = jailFs !== null ? [-jailFs.ENOENT, -jailFs.ENOTDIR] : [];
  (function () {
    var inner = process._linkedBinding;
    process._linkedBinding = function (n) {
      if (n === 'quelvo_native_fs_jail') throw new Error('No such module was linked: ' + n);
      return apply(inner, process, arguments);
    };
  })();

  // --- 3. path test
  // The one reading of a target shared by every guard: `path` is the file
  // name the runtime will take it to mean (null when it names none), `text`
  // what a denial shows, and `arg` what the guard hands on in its place, so
  // the runtime opens exactly what was checked. A URL object goes through
  // the runtime's own conversion (any scheme but file: names no file); bytes
  // count only as UTF-8, and are copied so that nothing can change them
  // between the check and the call; a NUL never reaches a file name (on a
  // socket it names the abstract namespace); anything else is its text.
  function pathOf(target) {
    var p = null;
    var text;
    var arg = target;
    if (typeof target === 'string') {
      p = text = target;
    } else if (typedArrayTag(target) === 'Uint8Array') {
      arg = construct(Uint8ArrayClass, [target]);
      text = utf8Slice(arg, 0, arg.length);
      if (isUtf8(arg)) p = text;
    } else {
      var url = target !== null && typeof target === 'object' ? urlPath(target) : null;
      if (url) {
        p = url.path;
        if (p !== null) arg = p;
        text = p !== null ? p : url.text;
      } else {
        // Handed on as the text that was checked: an object the runtime
        // reads itself (a file handle made over any descriptor) is not.
        try { p = text = arg = StringOf(target); } catch (e) { p = null; text = '(unknown)'; }
      }
    }
    if (p !== null && strIndexOf(p, '\u0000') >= 0) p = null;
    return { path: p, text: text, arg: arg };
  }
  // A URL object is what the runtime's conversion does not refuse as being
  // of another type; its path, or null for another scheme or a host.
  function urlPath(target) {
    try { return { path: fileURLToPath(target) }; } catch (e) {
      if (e && e.code === 'ERR_INVALID_ARG_TYPE') return null;
      var text;
      try { text = StringOf(target.href); } catch (e2) { text = '(unknown)'; }
      return { path: null, text: text };
    }
  }
  // An absolute name with no empty, "." or ".." part and no trailing
  // separator: its own absolute form, with no need to build it again.
  function normalAbsolute(s) {
    return charCodeAt(s, 0) === 47 && strIndexOf(s, '//') < 0 && strIndexOf(s, '/./') < 0 && strIndexOf(s, '/../') < 0 &&
      !endsWith(s, '/') && !endsWith(s, '/.') && !endsWith(s, '/..');
  }
  // An absolute name needs no working folder (and no system call for it).
  function absolute(p) {
    var s = StringOf(p);
    return pathIsAbsolute(s) ? pathResolve(s) : pathResolve(currentDir(), s);
  }
  // 0 when the absolute name has no symbolic link on its way and so is its
  // own real path; else the open's error (minus its number), or 1 where the
  // host cannot tell.
  function plainAnswer(abs) {
    if (jailFs === null) return 1;
    var fd = jailPathFd(abs);
    if (fd < 0) return fd;
    jailClose(fd);
    return 0;
  }
  // A ".." after a link leads where the link's target leads, not back to
  // the folder the name shows: such a name is resolved as the kernel walks
  // it, the longest leading part that exists through realpath and the
  // missing rest (which the call may create, as a recursive mkdir does)
  // joined to it.
  function resolveWalked(raw) {
    var head = raw;
    var rest = '';
    for (;;) {
      try {
        var real = realpathSync(head);
        return rest === '' ? real : pathJoin(real, rest);
      } catch (e) { void e; }
      var dir = pathDirname(head);
      if (dir === head) return pathResolve(raw);
      var base = pathBasename(head);
      rest = rest === '' ? base : base + pathSep + rest;
      head = dir;
    }
  }
  function resolveReal(p) {
    var s = StringOf(p);
    var raw = pathIsAbsolute(s) ? s : currentDir() + pathSep + s;
    if (strIndexOf(raw, '/../') >= 0 || endsWith(raw, '/..')) return resolveWalked(raw);
    var abs = absolute(s);
    var plain = plainAnswer(abs);
    if (plain === 0) return abs;
    // A missing part on a links-free way fails realpath as well.
    if (arrayIndexOf(jailMissing, plain) < 0) {
      try { return realpathSync(abs); } catch (e) { void e; }
    }
    try {
      var dir = pathDirname(abs);
      return pathJoin(plainAnswer(dir) === 0 ? dir : realpathSync(dir), pathBasename(abs));
    } catch (e) { void e; }
    return abs;
  }
  // A granted folder is the folder its absolute name named when it was first
  // resolved, as the kernel's own rules hold it from the start: later links
  // cannot widen it. The name is the key, so a changed entry or working
  // folder resolves afresh, and one that did not resolve is tried again.
  var grantReal = Object.create(null);
  function grantPrefix(entry) {
    var abs = normalAbsolute(entry) ? entry : absolute(entry);
    var known = grantReal[abs];
    if (known !== undefined) return known;
    var real;
    try { real = plainAnswer(abs) === 0 ? abs : realpathSync(abs); } catch (e) {
      real = resolveReal(abs);
      return { real: real, prefix: endsWith(real, pathSep) ? real : real + pathSep };
    }
    known = { real: real, prefix: endsWith(real, pathSep) ? real : real + pathSep };
    grantReal[abs] = known;
    return known;
  }
  function pathAllowed(target, list) {
    if (!isArray(list) || list.length === 0) return false;
    var p = pathOf(target).path;
    if (p === null) return false;
    var t;
    try { t = resolveReal(p); } catch (e) { return false; }
    return inList(t, list);
  }
  // Whether a real path lies in a granted folder of the list.
  function inList(t, list) {
    for (var i = 0; i < list.length; i++) {
      var entry;
      try { entry = typeof list[i] === 'string' ? grantPrefix(list[i]) : null; } catch (e) { continue; }
      if (entry === null) {
        try { var r = resolveReal(list[i]); entry = { real: r, prefix: endsWith(r, pathSep) ? r : r + pathSep }; } catch (e) { continue; }
      }
      if (t === entry.real || startsWith(t, entry.prefix)) return true;
    }
    return false;
  }

  // --- 4. host test
  function hostAllowed(host, port, list) {
    if (!isArray(list) || list.length === 0) return false;
    if (arrayIndexOf(list, '*') >= 0) return true;
    if (host === undefined || host === null || host === '') return false;
    var h = toLowerCase(StringOf(host));
    if (startsWith(h, '[') && endsWith(h, ']')) h = strSlice(h, 1, -1);
    var p = (port === undefined || port === null || port === '') ? null : StringOf(port);
    for (var i = 0; i < list.length; i++) {
      if (typeof list[i] !== 'string') continue;
      var pat = toLowerCase(list[i]);
      var patPort = null;
      var colon = strLastIndexOf(pat, ':');
      if (colon >= 0 && strIndexOf(pat, ']') < colon) { patPort = strSlice(pat, colon + 1); pat = strSlice(pat, 0, colon); }
      if (patPort !== null && p !== null && patPort !== p) continue;
      if (startsWith(pat, '*.')) {
        var suffix = strSlice(pat, 1);
        if ((endsWith(h, suffix) && h.length > suffix.length) || h === strSlice(pat, 2)) return true;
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
    var O_WRITES = fs.constants.O_WRONLY | fs.constants.O_RDWR | fs.constants.O_CREAT | fs.constants.O_TRUNC;
    var writesFlags = function (flags) {
      if (flags === undefined || flags === null) return false;
      if (typeof flags === 'number') return (flags & O_WRITES) !== 0;
      var f = StringOf(flags);
      return f !== 'r' && f !== 'rs' && f !== 'sr';
    };

    // Descriptors the bundle may name: the standard streams and what it
    // opened through the guards below (true when opened for writing). Every
    // other number is one of the host's own (its lock, its relay and control
    // pipes), whatever text the number makes.
    // A descriptor closed by a route the guards do not see (the runtime's
    // own saved close) frees its number for the host's next open: each held
    // number keeps the identity of its file, and a mismatch drops it.
    var heldFds = Object.create(null);
    var fdIdentity = function (fd) {
      // The binding takes only a 32-bit descriptor (anything else aborts
      // the process); the runtime's fstat refuses the rest, so they name no file.
      if (fstatNumbers !== null) {
        if (typeof fd !== 'number' || (fd | 0) !== fd || fd < 0) return null;
        var ctx = {};
        var v = fstatNumbers(fd | 0, false, undefined, ctx);
        if (ctx.errno !== undefined || ctx.code !== undefined || !v) return null;
        // dev, mode and ino, as the Stats object names them.
        return v[0] + ':' + v[7] + ':' + (v[1] & 0o170000);
      }
      try { var st = fstatRaw(fd); return st.dev + ':' + st.ino + ':' + (st.mode & 0o170000); } catch (e) { return null; }
    };
    var holdFd = function (fd, flags) {
      if (typeof fd !== 'number') return;
      var id = fdIdentity(fd);
      if (id !== null) heldFds[fd] = { writes: writesFlags(flags), id: id };
    };
    holdFd(0, 'r'); holdFd(1, 'r'); holdFd(2, 'r');
    var heldFd = function (fd) {
      var held = typeof fd === 'number' ? heldFds[fd] : undefined;
      if (held !== undefined && fdIdentity(fd) !== held.id) { delete heldFds[fd]; held = undefined; }
      return held;
    };
    var checkFd = function (kind, fd, forWriting) {
      var held = heldFd(fd);
      if (held === undefined || (forWriting && held.writes !== true)) throw denial(kind, StringOf(fd));
    };
    // File handles of fs.promises.open, with the same meaning.
    var heldHandles = new WeakMap();

    // Checks one target against a list; answers what to hand on in its place.
    var check = function (kind, list, target) {
      if (typeof target === 'number') { checkFd(kind, target, false); return target; }
      if (target !== null && typeof target === 'object' && weakGet(heldHandles, target) !== undefined) return target;
      var t = pathOf(target);
      if (t.path === null || !pathAllowed(t.path, list())) throw denial(kind, t.text);
      return t.arg;
    };
    // An options object read once: a getter cannot show the guard one value
    // and the runtime another.
    var snapshot = function (o) {
      if (o === null || typeof o !== 'object') return o;
      var copy = {};
      for (var k in o) copy[k] = o[k];
      return copy;
    };
    // Each rule names the arguments it checks: `r` read list, `w` write
    // list, `fd*` a held descriptor (`fdm` one opened for writing).
    var RULES = {
      r: ['readFile', 'readdir', 'access', 'stat', 'lstat', 'statfs', 'exists', 'opendir', 'realpath', 'readlink',
        'watch', 'watchFile', 'unwatchFile'],
      w: ['writeFile', 'appendFile', 'mkdir', 'rm', 'rmdir', 'unlink', 'truncate', 'chmod', 'lchmod', 'chown', 'lchown',
        'utimes', 'lutimes', 'mkdtemp'],
      rw: ['copyFile', 'cp'],
      ww: ['rename'],
      open: ['open'],
      stream: ['createReadStream', 'createWriteStream'],
      fdr: ['read', 'readv', 'fstat', 'fsync', 'fdatasync'],
      fdw: ['write', 'writev'],
      fdm: ['fchmod', 'fchown', 'futimes', 'ftruncate'],
      close: ['close']
    };
    var ruleOf = Object.create(null);
    var allNames = [];
    Object.keys(RULES).forEach(function (rule) {
      RULES[rule].forEach(function (name) { ruleOf[name] = rule; allNames[allNames.length] = name; });
    });
    var guardArgs = function (name, args) {
      var rule = ruleOf[name];
      var a = arraySlice(args);
      switch (rule) {
        case 'r':
          a[0] = check('fs.read', readList, a[0]);
          // readFile opens with the `flag` it is given, which may write.
          if (name === 'readFile' && a[1] !== null && typeof a[1] === 'object') {
            a[1] = snapshot(a[1]);
            if (writesFlags(a[1].flag)) check('fs.write', writeList, a[0]);
          }
          break;
        case 'w': a[0] = check('fs.write', writeList, a[0]); break;
        case 'rw':
          a[0] = check('fs.read', readList, a[0]);
          a[1] = check('fs.write', writeList, a[1]);
          break;
        case 'ww':
          a[0] = check('fs.write', writeList, a[0]);
          a[1] = check('fs.write', writeList, a[1]);
          break;
        case 'open':
          a[0] = check('fs.read', readList, a[0]);
          if (writesFlags(a[1])) check('fs.write', writeList, a[0]);
          break;
        case 'stream': {
          var kind = name === 'createReadStream' ? 'fs.read' : 'fs.write';
          var o = a[1] = snapshot(a[1]);
          if (o !== null && typeof o === 'object' && o.fd !== undefined && o.fd !== null) {
            if (typeof o.fd === 'number') checkFd(kind, o.fd, false);
            else if (weakGet(heldHandles, o.fd) === undefined) throw denial(kind, StringOf(o.fd && o.fd.fd));
          } else {
            a[0] = check(kind, kind === 'fs.read' ? readList : writeList, a[0]);
            if (kind === 'fs.read' && o !== null && typeof o === 'object' && writesFlags(o.flags)) check('fs.write', writeList, a[0]);
          }
          break;
        }
        case 'fdr': checkFd('fs.read', a[0], false); break;
        case 'fdw': checkFd('fs.write', a[0], false); break;
        case 'fdm': checkFd('fs.write', a[0], true); break;
        case 'close': checkFd('fs.write', a[0], false); delete heldFds[a[0]]; break;
      }
      return a;
    };
    // The fd an open's callback receives is held from then on.
    var holdFromCallback = function (a) {
      for (var i = a.length - 1; i >= 1; i--) {
        if (typeof a[i] !== 'function') continue;
        var cb = a[i];
        var flags = typeof a[1] === 'function' ? undefined : a[1];
        a[i] = function (err, fd) { if (!err) holdFd(fd, flags); return apply(cb, this, arguments); };
        return;
      }
    };
    // A watcher's class starts watching any path it is given: its start
    // methods are guarded once the first watcher shows the class.
    var guardedWatchers = new WeakMap();
    var guardWatcher = function (watcher) {
      var proto = watcher !== null && typeof watcher === 'object' ? getPrototypeOf(watcher) : null;
      if (!proto || weakGet(guardedWatchers, proto)) return;
      weakSet(guardedWatchers, proto, true);
      var keys = ownNames(proto);
      var syms = ownSymbols(proto);
      for (var i = 0; i < syms.length; i++) keys[keys.length] = syms[i];
      for (var j = 0; j < keys.length; j++) {
        var key = keys[j];
        var isStart = typeof key === 'string' ? key === 'start' : endsWith(StringOf(symbolDescription(key)), 'Start');
        var fn = proto[key];
        if (!isStart || typeof fn !== 'function') continue;
        proto[key] = (function (original) {
          return function (filename) {
            var a = arraySlice(arguments);
            if (filename !== undefined) a[0] = check('fs.read', readList, filename);
            return apply(original, this, a);
          };
        })(fn);
      }
    };
    // The calls the guard can make on what it opened itself. A name the
    // runtime takes as it stands (absolute, or below the working folder; no
    // "." or ".." part, no trailing separator), lying in the list as it
    // stands and opened with no symbolic link on its way, is its own real
    // path: the open is the check, and the call acts on the object checked.
    // Anything else (another link, a missing file, another form of target)
    // goes the long way, where the same checks give the same denials.
    var LONG_WAY = {};
    var plainName = function (target, list) {
      if (jailFs === null || typeof target !== 'string' || !isArray(list) || list.length === 0) return null;
      if (strIndexOf(target, '\u0000') >= 0) return null;
      var abs = target;
      if (!normalAbsolute(target)) {
        if (charCodeAt(target, 0) === 47 || !normalAbsolute('/' + target)) return null;
        var cwd = currentDir();
        abs = cwd === '/' ? '/' + target : cwd + '/' + target;
      }
      return inList(abs, list) ? abs : null;
    };
    // Descriptors the guard opened for a call still running, which only that
    // call's own synchronous reads may name: no other guard admits them, so
    // nothing can close one and hand its number to another file, or read it
    // once the guard has closed it.
    var ownReads = Object.create(null);
    var ownDescriptor = function (fd) {
      // A hold left on the number went with the file it named.
      delete heldFds[fd];
    };
    var PLAIN_CALLS = Object.create(null);
    PLAIN_CALLS.readFileSync = function (fn, self, args) {
      // Only the read-only default: an options object may name other flags.
      var o = args[1];
      if (o !== undefined && o !== null && typeof o !== 'string') return LONG_WAY;
      var abs = plainName(args[0], readList());
      var fd = abs === null ? -1 : jailReadFd(abs);
      if (fd < 0) return LONG_WAY;
      ownDescriptor(fd);
      ownReads[fd] = true;
      try { return apply(fn, self, args.length > 1 ? [fd, o] : [fd]); } finally {
        delete ownReads[fd];
        jailClose(fd);
      }
    };
    PLAIN_CALLS.statSync = PLAIN_CALLS.lstatSync = function (fn, self, args) { return statOwn(args); };
    // With no link on the way, stat and lstat of the name are its fstat.
    var statOwn = function (args) {
      var abs = plainName(args[0], readList());
      var fd = abs === null ? -1 : jailPathFd(abs);
      if (fd < 0) return LONG_WAY;
      ownDescriptor(fd);
      try { return apply(fstatRaw, fs, args.length > 1 ? [fd, args[1]] : [fd]); } finally { jailClose(fd); }
    };
    var wrapSync = function (obj, name, base) {
      var original = obj[name];
      if (typeof original !== 'function') return;
      var plain = obj === fs ? PLAIN_CALLS[name] : undefined;
      var call = function (fn, self, args) {
        if (plain !== undefined && fn === original) {
          var r = plain(fn, self, args);
          if (r !== LONG_WAY) return r;
        }
        if (name === 'readSync' && typeof args[0] === 'number' && ownReads[args[0]] === true) return apply(fn, self, args);
        var a = guardArgs(base, args);
        if (name === 'open') holdFromCallback(a);
        var result = apply(fn, self, a);
        if (name === 'openSync') holdFd(result, a[1]);
        else if (base === 'watch' || base === 'watchFile') guardWatcher(result);
        return result;
      };
      var guard = function () { return call(original, this, arguments); };
      if (typeof original.native === 'function') {
        var nat = original.native;
        guard.native = function () { return call(nat, this, arguments); };
      }
      obj[name] = guard;
    };

    // The methods of a file handle act on its descriptor; one the jail did
    // not hand out (made from the class over any number) is refused.
    var HANDLE_RULES = {
      read: 'r', readv: 'r', readFile: 'r', readLines: 'r', stat: 'r', sync: 'r', datasync: 'r',
      readableWebStream: 'r', createReadStream: 'r', write: 'w', writev: 'w', writeFile: 'w', appendFile: 'w',
      createWriteStream: 'w', chmod: 'm', chown: 'm', utimes: 'm', truncate: 'm'
    };
    var HANDLE_NAMES = Object.keys(HANDLE_RULES);
    var SYNC_HANDLE_METHODS = { readLines: true, readableWebStream: true, createReadStream: true, createWriteStream: true };
    var handleClassGuarded = false;
    var guardHandleClass = function (proto) {
      handleClassGuarded = true;
      for (var i = 0; i < HANDLE_NAMES.length; i++) guardHandleMethod(proto, HANDLE_NAMES[i]);
    };
    var guardHandleMethod = function (proto, name) {
      var original = proto[name];
      if (typeof original !== 'function') return;
      var rule = HANDLE_RULES[name];
      proto[name] = function () {
        var held = weakGet(heldHandles, this);
        if (held === undefined || (rule === 'm' && held !== true)) {
          var fd;
          try { fd = StringOf(this.fd); } catch (e) { fd = '(unknown)'; }
          var err = denial(rule === 'r' ? 'fs.read' : 'fs.write', fd);
          if (SYNC_HANDLE_METHODS[name]) throw err;
          return promiseReject(err);
        }
        return apply(original, this, arguments);
      };
    };
    var holdHandle = function (fh, flags) {
      if (fh === null || typeof fh !== 'object') return fh;
      if (!handleClassGuarded) guardHandleClass(getPrototypeOf(fh));
      weakSet(heldHandles, fh, writesFlags(flags));
      return fh;
    };
    var wrapPromise = function (obj, name) {
      var original = obj[name];
      if (typeof original !== 'function') return;
      // watch answers an iterator, not a promise: a denial throws.
      if (name === 'watch') {
        obj[name] = function () { return apply(original, this, guardArgs(name, arguments)); };
        return;
      }
      obj[name] = function () {
        var a;
        try { a = guardArgs(name, arguments); } catch (e) { return promiseReject(e); }
        var result = apply(original, this, a);
        if (name === 'open') return promiseThen(result, function (fh) { return holdHandle(fh, a[1]); });
        return result;
      };
    };
    allNames.forEach(function (name) {
      wrapSync(fs, name, name);
      wrapSync(fs, name + 'Sync', name);
    });
    var linkDenial = function (target) {
      return denial('fs.symlink', target === undefined ? '(unknown)' : pathOf(target).text);
    };
    ['symlink', 'symlinkSync', 'link', 'linkSync'].forEach(function (name) {
      if (typeof fs[name] === 'function') fs[name] = function (target) { throw linkDenial(target); };
    });
    // `fs.promises` and the `fs/promises` module are one object.
    // It may first load long after boot, so this runs on nothing bundle code
    // could have replaced by then.
    var noLinkPromise = function (target) { return promiseReject(linkDenial(target)); };
    onFirstLoad['fs/promises'] = function (promises) {
      if (!promises) return;
      for (var i = 0; i < allNames.length; i++) wrapPromise(promises, allNames[i]);
      if (typeof promises.symlink === 'function') promises.symlink = noLinkPromise;
      if (typeof promises.link === 'function') promises.link = noLinkPromise;
    };
    var promisesGetter = Object.getOwnPropertyDescriptor(fs, 'promises');
    if (promisesGetter && typeof promisesGetter.get === 'function' && promisesGetter.configurable) {
      var promisesOf = promisesGetter.get;
      defineProperty(fs, 'promises', {
        get: function () { return afterLoad('fs/promises', apply(promisesOf, fs, [])); },
        configurable: false, enumerable: true
      });
    } else {
      afterLoad('fs/promises', fs.promises);
    }

    // The runtime's handle classes are reachable from bundle code through any
    // instance (a socket's or a watcher's `_handle`, a file handle's symbol
    // property, the active handle and request lists), and each works on
    // whatever path or descriptor it is given: their methods that take one
    // are guarded here, and the classes built over a descriptor are replaced
    // in their binding and as their prototype's constructor, so neither name
    // reaches the original.
    var guardMethod = function (proto, name, guard) {
      var original = proto[name];
      if (typeof original !== 'function') return;
      defineProperty(proto, name, {
        value: function () { return apply(original, this, guard(arraySlice(arguments))); },
        writable: false, configurable: false, enumerable: false
      });
    };
    var guardClass = function (binding, name, guard) {
      var Original = binding[name];
      var Guarded = function () { return construct(Original, guard(arraySlice(arguments))); };
      defineProperty(Guarded, 'name', { value: Original.name });
      Guarded.prototype = Original.prototype;
      defineProperty(Original.prototype, 'constructor', { value: Guarded, writable: false, configurable: false, enumerable: false });
      binding[name] = Guarded;
    };
    var fdFirst = function (a) { checkFd('fs.read', a[0], false); return a; };
    var pathAt = function (i) {
      return function (a) { a[i] = check('fs.read', readList, a[i]); return a; };
    };
    try {
      // Streams over a descriptor (a socket, a pipe or a terminal made from a
      // number) open it through these classes; a local socket's file is made
      // by a pipe's bind.
      var pipeWrap = process.binding('pipe_wrap');
      guardMethod(pipeWrap.Pipe.prototype, 'open', fdFirst);
      guardMethod(process.binding('tcp_wrap').TCP.prototype, 'open', fdFirst);
      guardMethod(pipeWrap.Pipe.prototype, 'bind', function (a) {
        var t = pathOf(a[0]);
        if (t.path === null || !pathAllowed(t.path, writeList())) throw denial('net.unix', t.text);
        return a;
      });
      // tty takes its class from here when it first loads.
      guardClass(process.binding('tty_wrap'), 'TTY', fdFirst);
      // Watchers start on a path; a file handle is made over a descriptor.
      guardMethod(process.binding('fs_event_wrap').FSEvent.prototype, 'start', pathAt(0));
      var fsBinding = process.binding('fs');
      guardMethod(fsBinding.StatWatcher.prototype, 'start', pathAt(0));
      guardClass(fsBinding, 'FileHandle', fdFirst);
    } catch (e) {
      consoleError('[quelvo-bootstrap] failed to guard descriptor streams:', e.message);
    }

    // A standard stream redirected to a file is a stream class that writes
    // to whatever descriptor it is built over, with the runtime's own write:
    // its class is guarded when the stream is first asked for.
    var guardedStreamClasses = new WeakMap();
    var guardStreamClass = function (stream) {
      var proto = stream !== null && typeof stream === 'object' ? getPrototypeOf(stream) : null;
      if (!proto || weakGet(guardedStreamClasses, proto) || !stream || typeof stream.fd !== 'number' ||
          typeof proto._write !== 'function' || stream instanceof net.Socket) return;
      weakSet(guardedStreamClasses, proto, true);
      var write = proto._write;
      var destroy = proto._destroy;
      proto._write = function (chunk, encoding, cb) {
        try { checkFd('fs.write', this.fd, false); } catch (e) { return cb(e); }
        return apply(write, this, arguments);
      };
      if (typeof destroy === 'function') {
        proto._destroy = function (err, cb) {
          if (heldFd(this.fd) === undefined) this.autoClose = false;
          return apply(destroy, this, arguments);
        };
      }
    };
    ['stdout', 'stderr'].forEach(function (name) {
      var access = Object.getOwnPropertyDescriptor(process, name);
      if (!access || typeof access.get !== 'function' || !access.configurable) return;
      defineProperty(process, name, {
        get: function () { var s = apply(access.get, process, []); guardStreamClass(s); return s; },
        set: access.set, enumerable: access.enumerable, configurable: false
      });
    });

    // The module loader's own look-ups: a file's existence, a package's
    // manifest, the candidates of a path.
    var findPath = Module._findPath;
    Module._findPath = function (request, paths) {
      if (typeof request !== 'string' || request === '') return apply(findPath, this, arguments);
      var a = arraySlice(arguments);
      if (pathIsAbsolute(request)) {
        if (!pathAllowed(request, readList())) throw denial('fs.read', request);
      } else if (isArray(paths)) {
        var kept = [];
        for (var i = 0; i < paths.length; i++) {
          if (typeof paths[i] === 'string' && pathAllowed(pathResolve(paths[i], request), readList())) kept[kept.length] = paths[i];
        }
        if (kept.length === 0 && paths.length > 0 && isPathSpecifier(request)) throw denial('fs.read', pathResolve(StringOf(paths[0]), request));
        a[1] = kept;
      }
      return apply(findPath, this, a);
    };
    // _readPackage is a getter that warns on use: it is read only when the
    // bundle reads it.
    var readPackageAccess = Object.getOwnPropertyDescriptor(Module, '_readPackage');
    if (readPackageAccess && readPackageAccess.configurable) {
      var readPackage = null;
      var guardedReadPackage = function (requestPath) {
        if (!pathAllowed(pathJoin(StringOf(requestPath), 'package.json'), readList())) return false;
        return apply(readPackage, this, arguments);
      };
      defineProperty(Module, '_readPackage', {
        get: function () {
          if (readPackage === null) readPackage = readPackageAccess.get ? apply(readPackageAccess.get, Module, []) : readPackageAccess.value;
          return typeof readPackage === 'function' ? guardedReadPackage : readPackage;
        },
        set: function () {}, enumerable: readPackageAccess.enumerable, configurable: false
      });
    }
    var statOf = Module._stat;
    if (typeof statOf === 'function') {
      defineProperty(Module, '_stat', {
        value: function (filename) {
          var t = pathOf(filename);
          if (t.path === null || !pathAllowed(t.path, readList())) throw denial('fs.read', t.text);
          return apply(statOf, this, arguments);
        },
        writable: true, configurable: true, enumerable: false
      });
    }

    // A loader reads its file's package scope before the file itself (an
    // ES module's type), so the name is checked before either.
    var extensions = Module._extensions;
    ownNames(extensions).forEach(function (ext) {
      var loader = extensions[ext];
      if (typeof loader !== 'function') return;
      defineProperty(extensions, ext, {
        value: function (module, filename) {
          var a = arraySlice(arguments);
          var t = pathOf(filename);
          if (t.path === null || !pathAllowed(t.path, readList())) throw denial('fs.read', t.text);
          a[1] = t.arg;
          return apply(loader, this, a);
        },
        writable: false, configurable: false, enumerable: true
      });
    });

    // The diagnostic report is a file written where its settings point:
    // unprivileged bundles may point it only into the write list.
    if (caps.privileged !== true && process.report) {
      var diagnostics = process.report;
      var accessor = function (name) { return Object.getOwnPropertyDescriptor(diagnostics, name); };
      var dirAccess = accessor('directory');
      var fileAccess = accessor('filename');
      var dirNow = function () { return apply(dirAccess.get, diagnostics, []); };
      var fileNow = function () { return apply(fileAccess.get, diagnostics, []); };
      // Where a report lands, as the runtime builds it: the name joined to
      // the directory by a separator, or the directory itself when the name
      // is made up at write time.
      var reportTarget = function (dir, file) {
        if (file === 'stdout' || file === 'stderr') return null;
        if (!file) return dir || currentDir();
        return dir ? dir + '/' + file : file;
      };
      var checkReport = function (dir, file) {
        var target = reportTarget(StringOf(dir), StringOf(file));
        if (target !== null && !pathAllowed(target, writeList())) throw denial('fs.write', target);
      };
      var lockSetting = function (name, onSet) {
        var access = accessor(name);
        if (!access || typeof access.set !== 'function') return;
        defineProperty(diagnostics, name, {
          get: access.get,
          set: function (v) { onSet(v); apply(access.set, diagnostics, [v]); },
          enumerable: true, configurable: false
        });
      };
      lockSetting('directory', function (v) {
        if (typeof v !== 'string') return;
        checkReport(v, '');
        checkReport(v, fileNow());
      });
      lockSetting('filename', function (v) { if (typeof v === 'string') checkReport(dirNow(), v); });
      ['reportOnFatalError', 'reportOnSignal', 'reportOnUncaughtException'].forEach(function (name) {
        lockSetting(name, function (v) { if (v) checkReport(dirNow(), fileNow()); });
      });
      var writeReport = diagnostics.writeReport;
      defineProperty(diagnostics, 'writeReport', {
        value: function (file) {
          var name = (file !== null && typeof file === 'object') || file === undefined ? fileNow() : file;
          if (typeof name === 'string') checkReport(dirNow(), name);
          return apply(writeReport, diagnostics, arguments);
        },
        writable: false, enumerable: true, configurable: false
      });
    }
  }

  // --- 6. network jail
  if (isObject(caps.net)) {
    var outbound = function () { return caps.net.allow_outbound; };
    var isBlank = function (v) { return v === undefined || v === null; };
    var unbracket = function (h) {
      return startsWith(h, '[') && endsWith(h, ']') ? strSlice(h, 1, -1) : h;
    };
    var splitHostPort = function (h) {
      var s = StringOf(h);
      var i = strLastIndexOf(s, ':');
      if (i > 0 && strIndexOf(s, ']') < i && strIndexOf(s, ':') === i) return { host: strSlice(s, 0, i), port: strSlice(s, i + 1) };
      return { host: s, port: null };
    };
    var urlOf = function (v) {
      if (typeof v === 'string') { try { return new URLClass(v); } catch (e) { return null; } }
      if (v !== null && typeof v === 'object' && urlPath(v) !== null) return v;
      return null;
    };
    var requestTarget = function (args, defaultPort) {
      var host;
      var port;
      var a0 = args[0];
      var opts = null;
      var u = urlOf(a0);
      if (u) {
        host = u.hostname;
        port = u.port || undefined;
        if (isObject(args[1])) opts = args[1];
      } else if (a0 !== null && typeof a0 === 'object') {
        opts = a0;
      }
      if (opts) {
        if (!isBlank(opts.hostname)) host = opts.hostname;
        else if (!isBlank(opts.host)) {
          var hp = splitHostPort(opts.host);
          host = hp.host;
          if (hp.port !== null && isBlank(opts.port)) port = hp.port;
        }
        if (!isBlank(opts.port) && opts.port !== '') port = opts.port;
      }
      if (isBlank(host) || host === '') host = 'localhost';
      return { host: unbracket(StringOf(host)), port: port === undefined ? defaultPort : StringOf(port) };
    };
    var guardWeb = function (mod, name, defaultPort) {
      var originalRequest = mod.request;
      var guarded = function () {
        var t = requestTarget(arguments, defaultPort);
        if (!hostAllowed(t.host, t.port, outbound())) throw denial(name + '.request', t.host + ':' + t.port);
        return apply(originalRequest, mod, arguments);
      };
      mod.request = guarded;
      mod.get = function () { var req = apply(guarded, mod, arguments); req.end(); return req; };
    };
    onFirstLoad.http = function (m) { guardWeb(m, 'http', '80'); };
    onFirstLoad.https = function (m) { guardWeb(m, 'https', '443'); };

    // Where the connection arguments of net name a target: unix paths obey the
    // fs write list, anything else the host list.
    var isDigits = function (s) {
      if (s === '') return false;
      for (var i = 0; i < s.length; i++) {
        var c = charCodeAt(s, i);
        if (c < 48 || c > 57) return false;
      }
      return true;
    };
    var connectTarget = function (args) {
      var a0 = args[0];
      if (isArray(a0)) a0 = a0[0];
      if (a0 !== null && typeof a0 === 'object') {
        if (typeof a0.path === 'string' && a0.path !== '') return { unix: a0.path };
        return { host: isBlank(a0.host) ? 'localhost' : StringOf(a0.host), port: isBlank(a0.port) ? null : StringOf(a0.port) };
      }
      if (typeof a0 === 'number' || (typeof a0 === 'string' && isDigits(a0))) {
        return { host: typeof args[1] === 'string' ? args[1] : 'localhost', port: StringOf(a0) };
      }
      if (typeof a0 === 'string' && startsWith(a0, '/')) return { unix: a0 };
      return { host: null, port: null };
    };
    var checkConnect = function (args) {
      var t = connectTarget(args);
      if (t.unix !== undefined) {
        if (!isObject(caps.fs) || !pathAllowed(t.unix, caps.fs.allow_write)) throw denial('net.unix', pathOf(t.unix).text);
        return;
      }
      if (!hostAllowed(t.host, t.port, outbound())) throw denial('net.connect', StringOf(t.host) + ':' + StringOf(t.port));
    };
    // The connection options, read once into a plain object: what was
    // checked is what connects. A caller-supplied `lookup` could map an
    // allowed name to any address, so names resolve the runtime's own way.
    var connectOptions = function (opts) {
      var copy = {};
      for (var k in opts) copy[k] = opts[k];
      if (typeof copy.lookup === 'function' && arrayIndexOf(outbound(), '*') < 0) delete copy.lookup;
      return copy;
    };
    var connectArgs = function (args) {
      var a = arraySlice(args);
      var normalized = isArray(a[0]) ? a[0] : null;
      var opts = normalized ? normalized[0] : a[0];
      if (opts === null || typeof opts !== 'object') return a;
      var copy = connectOptions(opts);
      if (normalized) {
        var n = arraySlice(normalized);
        n[0] = copy;
        var syms = ownSymbols(normalized);
        for (var i = 0; i < syms.length; i++) n[syms[i]] = normalized[syms[i]];
        a[0] = n;
      } else {
        a[0] = copy;
      }
      return a;
    };
    // The resolver's answers name the addresses a granted name reached.
    // Bundle code cannot load `dns`; net loads it for its first lookup,
    // which comes after a connect below, and the connect guards wrap it
    // first. Loading it costs a read of the system's resolver settings, so
    // it waits for that first connection.
    var resolverGuarded = false;
    var guardResolver = function (dns) {
      if (resolverGuarded || !dns) return;
      resolverGuarded = true;
      var dnsLookup = dns.lookup;
      var noteAnswer = function (host, address) {
        if (typeof address === 'string' && hostAllowed(host, null, outbound())) resolvedName[address] = StringOf(host);
      };
      dns.lookup = function (host, options, callback) {
        var a = arraySlice(arguments);
        var last = a.length - 1;
        var cb = a[last];
        if (typeof cb === 'function' && typeof host === 'string') {
          a[last] = function (err, address) {
            if (!err) {
              if (isArray(address)) { for (var i = 0; i < address.length; i++) noteAnswer(host, address[i] && address[i].address); }
              else noteAnswer(host, address);
            }
            return apply(cb, this, arguments);
          };
        }
        return apply(dnsLookup, this, a);
      };
    };
    onFirstLoad.dns = guardResolver;
    var armResolver = function () { if (!resolverGuarded) builtin('dns'); };
    var originalConnect = net.connect;
    var netGuard = function () {
      var a = connectArgs(arguments);
      checkConnect(a);
      armResolver();
      return apply(originalConnect, net, a);
    };
    net.connect = netGuard;
    net.createConnection = netGuard;
    // Every socket (ClientRequest, agents, tls) connects through here.
    var socketConnect = net.Socket.prototype.connect;
    defineProperty(net.Socket.prototype, 'connect', {
      value: function () {
        var a = connectArgs(arguments);
        checkConnect(a);
        armResolver();
        return apply(socketConnect, this, a);
      },
      writable: false, configurable: false, enumerable: false
    });

    // Below the socket, the handle classes connect to an address (names
    // already resolved) or a local socket's path. An address the runtime's
    // own resolver answered for a granted name passes with that name's
    // grant; any other must be granted itself.
    var resolvedName = Object.create(null);
    try {
      var addressAllowed = function (address, port) {
        if (hostAllowed(address, port, outbound())) return true;
        var name = typeof address === 'string' ? resolvedName[address] : undefined;
        return name !== undefined && hostAllowed(name, port, outbound());
      };
      var tcpConnect = function (a) {
        var where = StringOf(a[1]) + ':' + StringOf(a[2]);
        if (typeof a[1] !== 'string' || !addressAllowed(a[1], StringOf(a[2]))) throw denial('net.connect', where);
        return a;
      };
      var tcpProto = process.binding('tcp_wrap').TCP.prototype;
      guardMethod(tcpProto, 'connect', tcpConnect);
      guardMethod(tcpProto, 'connect6', tcpConnect);
      guardMethod(process.binding('pipe_wrap').Pipe.prototype, 'connect', function (a) {
        var t = pathOf(a[1]);
        if (t.path === null || !isObject(caps.fs) || !pathAllowed(t.path, caps.fs.allow_write)) throw denial('net.unix', t.text);
        a[1] = t.arg;
        return a;
      });
    } catch (e) {
      consoleError('[quelvo-bootstrap] failed to guard socket classes:', e.message);
    }
  }

  // --- 6b. process routes: signals and priorities reach only this process
  if (caps.privileged !== true) {
    var processDenial = function (pid) {
      var what;
      try { what = StringOf(pid); } catch (e) { what = '(unknown)'; }
      return denial('process', what);
    };
    var ownPidOnly = function (holder, name, pidAt, selfValues) {
      var original = holder[name];
      if (typeof original !== 'function') return;
      defineProperty(holder, name, {
        value: function () {
          var a = arraySlice(arguments);
          var pid = a[pidAt];
          if (typeof pid !== 'number' || arrayIndexOf(selfValues, pid) < 0) throw processDenial(pid);
          return apply(original, this, a);
        },
        writable: false, configurable: false, enumerable: false
      });
    };
    try {
      // process.kill sends through process._kill.
      ownPidOnly(process, '_kill', 0, [ownPid]);
      ownPidOnly(process, 'kill', 0, [ownPid]);
      ownPidOnly(process, '_debugProcess', 0, [ownPid]);
    } catch (e) {
      consoleError('[quelvo-bootstrap] failed to guard process routes:', e.message);
    }
    // Only the module's own object reaches the system's priority call, and
    // bundle code gets it only through a load the gate sees.
    onFirstLoad.os = function (os) {
      try {
        var setPriority = os.setPriority;
        defineProperty(os, 'setPriority', {
          value: function (pid, priority) {
            if (arguments.length < 2) return apply(setPriority, os, [pid]);
            if (typeof pid !== 'number' || (pid !== 0 && pid !== ownPid)) throw processDenial(pid);
            return apply(setPriority, os, [pid, priority]);
          },
          writable: false, configurable: false, enumerable: true
        });
      } catch (e) {
        consoleError('[quelvo-bootstrap] failed to guard process routes:', e.message);
      }
    };
  }

  // --- 7. built-in module gate
  var ALLOWED_BUILTINS = ['path', 'url', 'querystring', 'string_decoder', 'fs', 'fs/promises', 'http', 'https',
    'crypto', 'buffer', 'zlib', 'util', 'util/types', 'events', 'stream', 'stream/promises', 'stream/web',
    'stream/consumers', 'timers', 'timers/promises', 'os', 'assert', 'assert/strict', 'tty', 'perf_hooks',
    'diagnostics_channel', 'punycode', 'readline', 'module'];
  if (caps.allow_child_process === true) ALLOWED_BUILTINS.push('child_process');
  var builtinAllowed = Object.create(null);
  ALLOWED_BUILTINS.forEach(function (name) { builtinAllowed[name] = true; });
  function isSeparator(c) { return c === 47 || c === 92; }
  function isPathSpecifier(s) {
    var c0 = charCodeAt(s, 0);
    if (isSeparator(c0)) return true;
    if (c0 === 46) {
      var c1 = charCodeAt(s, 1);
      return isSeparator(c1) || (c1 === 46 && isSeparator(charCodeAt(s, 2)));
    }
    var letter = (c0 >= 65 && c0 <= 90) || (c0 >= 97 && c0 <= 122);
    return letter && charCodeAt(s, 1) === 58 && isSeparator(charCodeAt(s, 2));
  }
  function moduleDenial(specifier) {
    return new Error('[quelvo-bootstrap] require(' + JSON.stringify(specifier) + ') denied: ' +
      'module not on the bundle allow-list (raw socket / vm / worker_threads ' +
      'modules bypass net.allow_outbound and runtime caps)');
  }
  function checkSpecifier(specifier) {
    if (typeof specifier !== 'string') return;
    var bare = bareName(specifier);
    if (isPathSpecifier(bare) || builtinAllowed[bare] === true) return;
    throw moduleDenial(specifier);
  }
  if (caps.privileged !== true) {
    try {
      var originalRequire = Module.prototype.require;
      var originalLoad = Module._load;
      // Every require, createRequire and module.constructor._load path ends in
      // Module._load, so the gate sits there as well as on require itself.
      Object.defineProperty(Module, '_load', {
        value: function (request) { checkSpecifier(request); return afterLoad(request, apply(originalLoad, this, arguments)); },
        writable: false, configurable: false, enumerable: true
      });
      Object.defineProperty(Module.prototype, 'require', {
        value: function (id) { checkSpecifier(id); return apply(originalRequire, this, arguments); },
        writable: false, configurable: false, enumerable: true
      });
      // Every resolution (require.resolve, a made-up parent) passes here: a
      // package's imports map or its self-reference are read from the package
      // scope of the parent, so the request passes the gate and the parent
      // names a file inside the read grant.
      var originalResolve = Module._resolveFilename;
      Object.defineProperty(Module, '_resolveFilename', {
        value: function (request, parent) {
          checkSpecifier(request);
          var a = arraySlice(arguments);
          if (typeof request === 'string' && builtinAllowed[bareName(request)] !== true && parent !== null && typeof parent === 'object') {
            // Read once: the resolver reads the parent again and again.
            var paths = parent.paths;
            var copy = { id: parent.id, filename: parent.filename, paths: isArray(paths) ? arraySlice(paths) : paths, parent: parent.parent };
            if (copy.filename !== undefined && copy.filename !== null) {
              var t = pathOf(copy.filename);
              if (t.path === null || !isObject(caps.fs) || !pathAllowed(t.path, caps.fs.allow_read)) throw denial('fs.read', t.text);
              copy.filename = t.path;
            }
            a[1] = copy;
          }
          return apply(originalResolve, this, a);
        },
        writable: false, configurable: false, enumerable: true
      });
      // ES modules load past Module._load: an entry run as a module, loader
      // hooks, and import() itself (gated in the host, below).
      var esmDenied = function (name) {
        return function () {
          throw new Error('[quelvo-bootstrap] module.' + name + ' denied: it would load ES modules past the bundle allow-list');
        };
      };
      if (typeof Module.runMain === 'function') {
        Object.defineProperty(Module, 'runMain', { value: esmDenied('runMain'), writable: false, configurable: false, enumerable: true });
      }
      // The `module` built-in sets its register on this class when it first
      // loads, whoever loads it: that write goes nowhere.
      var deniedRegister = esmDenied('register');
      Object.defineProperty(Module, 'register', {
        get: function () { return deniedRegister; }, set: function () {}, configurable: false, enumerable: true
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
      if (startsWith(r, 'file:')) {
        try { r = fileURLToPath(r); } catch (e) { r = ''; }
      }
      return pathIsAbsolute(r) ? r : (userScript || pathJoin(currentDir(), '[import]'));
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
      return apply(inner, process, arguments);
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
      return apply(inner, process, arguments);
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
    var modelAllowed = function (id) { return typeof id === 'string' && id !== '' && (arrayIndexOf(allowed, '*') >= 0 || arrayIndexOf(allowed, id) >= 0); };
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
      if (arrayIndexOf(scrapeList, '*') >= 0) return true;
      var parsedUrl;
      try { parsedUrl = new URLClass(u); } catch (e) { return false; }
      return hostAllowed(parsedUrl.hostname, parsedUrl.port || (parsedUrl.protocol === 'https:' ? '443' : '80'), scrapeList);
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
  try {
    loadEntry(userScript);
  } catch (e) {
    report(e, { trigger: 'bootstrap-require', scriptPath: userScript });
    throw e;
  }

  // The entry, loaded as `require` from a module at its own path would load
  // it. The host handed over a checked, existing file by its real name, so
  // for a `.js` entry the loader's search, its stats and its ES module
  // bookkeeping (which bundle code cannot reach: import() is the gate's
  // require) are skipped; the jail still sees its read through the loader's
  // own `.js` handler, which also refuses an entry in an ES module package.
  function loadEntry(filename) {
    if (!isPlainFile(filename)) {
      Module.createRequire(filename)(filename);
      return;
    }
    // createRequire's parent: a module at the same path, outside the cache.
    var parent = new Module(filename);
    parent.filename = filename;
    parent.paths = Module._nodeModulePaths(parent.path);
    var entry = new Module(filename, parent);
    Module._cache[filename] = entry;
    var threw = true;
    try {
      entry.filename = filename;
      entry.paths = Module._nodeModulePaths(entry.path);
      Module._extensions['.js'](entry, filename);
      entry.loaded = true;
      threw = false;
    } finally {
      if (threw) {
        delete Module._cache[filename];
        var i = arrayIndexOf(parent.children, entry);
        if (i !== -1) arraySplice(parent.children, i, 1);
      }
    }
    // A circular require of the entry gave its exports the loader's warning
    // prototype for the time it loaded, as the loader's own load undoes.
    var exported = entry.exports;
    if (exported !== null && typeof exported === 'object' && !isProxy(exported)) {
      var proto = getPrototypeOf(exported);
      if (proto !== null && isProxy(proto) && getPrototypeOf(proto) === ObjectPrototype) setPrototypeOf(exported, ObjectPrototype);
    }
  }
  // A `.js` file the loader's search would answer with its own name.
  function isPlainFile(filename) {
    if (!endsWith(filename, '.js') || Module._cache[filename] !== undefined || typeof Module._stat !== 'function') return false;
    try { return Module._stat(filename) === 0; } catch (e) { return false; }
  }
})();
