// The capability surface: claims the host's raw bindings into one closure,
// withdraws their names from bundle code, and offers only the granted
// bundle-facing bindings. It owns the node's posture (work or yield), derived
// from injected machine state alone, and refuses engine work while yielding.
// The policy pieces are pure: time enters only through the surface's clock.
;(function () {
  'use strict';

  var PAUSE_REASONS = Object.freeze(['supervisor-gone', 'update-drain', 'browser-takeover', 'fullscreen', 'vram', 'battery', 'settling']);
  var RELEASE = Object.freeze({ NONE: 'none', AGENT: 'agent', ALL: 'all' });
  var TUNING_MAX_MS = 86400000;
  var TUNING_DEFAULTS = Object.freeze({ residentReleaseMs: 60000, resumeQuietMs: 30000, linkShare: 0.5 });
  var TUNING_RANGES = { residentReleaseMs: [0, TUNING_MAX_MS], resumeQuietMs: [0, TUNING_MAX_MS], linkShare: [0.01, 1] };
  var DEFAULT_MAX_TOKENS = 512;
  var BATTERY_FLOOR_PCT = 20;
  var BW_MIN_SAMPLE_BYTES = 4096;
  var BW_MIN_SAMPLE_MS = 20;
  var BW_FLOOR_BPS = 65536;
  var BW_MAX_BPS = 131072000;
  var BW_WINDOW_MS = 60000;
  var BW_MAX_GAP_MS = 5000;
  var BW_MIN_GAP_MS = 250;
  var RAW_NAMES = ['quelvo_native_webview', 'quelvo_native_llm_engine', 'quelvo_native_state'];

  // Bundle code shares these objects and can replace any of their methods
  // before it calls a binding, so the surface uses only what it takes here,
  // before any bundle code runs.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var apply = Reflect.apply;
  var isArray = Array.isArray;
  var freeze = Object.freeze;
  var keysOf = Object.keys;
  var createObject = Object.create;
  var StringOf = String;
  var URLClass = URL;
  var jsonStringify = JSON.stringify;
  var jsonParse = JSON.parse;
  var mathMin = Math.min;
  var mathMax = Math.max;
  var mathCeil = Math.ceil;
  var isInteger = Number.isInteger;
  var finite = isFinite;
  var hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var arrayIndexOf = uncurry(Array.prototype.indexOf);
  var arraySlice = uncurry(Array.prototype.slice);
  var arrayJoin = uncurry(Array.prototype.join);
  var startsWith = uncurry(String.prototype.startsWith);
  var endsWith = uncurry(String.prototype.endsWith);
  var strIndexOf = uncurry(String.prototype.indexOf);
  var strLastIndexOf = uncurry(String.prototype.lastIndexOf);
  var strSlice = uncurry(String.prototype.slice);
  var toLowerCase = uncurry(String.prototype.toLowerCase);
  var urlGetter = function (name) { return uncurry(Object.getOwnPropertyDescriptor(URL.prototype, name).get); };
  var urlProtocol = urlGetter('protocol');
  var urlHostname = urlGetter('hostname');
  var urlPort = urlGetter('port');

  function isObject(v) { return v !== null && typeof v === 'object' && !isArray(v); }
  function has(o, k) { return hasOwn(o, k); }
  function contains(list, v) { return arrayIndexOf(list, v) >= 0; }
  function push(list, v) { list[list.length] = v; }
  // Each listener of a snapshot of the list, one failure not stopping the rest.
  function notify(list, v) {
    var snapshot = arraySlice(list);
    for (var i = 0; i < snapshot.length; i++) { try { snapshot[i](v); } catch (e) { void e; } }
  }
  // What crosses to the engine: a record with no prototype, so no toJSON
  // bundle code puts on Object.prototype is asked how to write it.
  function record(fields) {
    var r = createObject(null);
    var names = keysOf(fields);
    for (var i = 0; i < names.length; i++) r[names[i]] = fields[names[i]];
    return r;
  }

  var MACHINE_DEFAULTS = freeze({
    onBattery: false, batteryPercent: null, lowPowerMode: false, fullscreen: false, vramPressure: false,
    thermal: 'nominal', browserTakeover: false, updateDraining: false, supervisorGone: false
  });

  function normaliseField(key, v) {
    if (key === 'batteryPercent') return (typeof v === 'number' && finite(v) && v >= 0 && v <= 100) ? v : null;
    if (key === 'thermal') return typeof v === 'string' ? v : 'nominal';
    return v === true;
  }

  function normaliseMachine(patch, base) {
    var b = isObject(base) ? base : MACHINE_DEFAULTS;
    var out = {};
    var names = keysOf(MACHINE_DEFAULTS);
    for (var i = 0; i < names.length; i++) {
      var k = names[i];
      var src = (isObject(patch) && has(patch, k)) ? patch[k] : (has(b, k) ? b[k] : MACHINE_DEFAULTS[k]);
      out[k] = normaliseField(k, src);
    }
    out.supervisorGone = b.supervisorGone === true || (isObject(patch) && patch.supervisorGone === true);
    return freeze(out);
  }

  function decidePosture(m) {
    if (m.supervisorGone) return { paused: true, reason: 'supervisor-gone' };
    if (m.updateDraining) return { paused: true, reason: 'update-drain' };
    if (m.browserTakeover) return { paused: true, reason: 'browser-takeover' };
    if (m.fullscreen) return { paused: true, reason: 'fullscreen' };
    if (m.vramPressure) return { paused: true, reason: 'vram' };
    var low = !(typeof m.batteryPercent === 'number' && finite(m.batteryPercent)) || m.batteryPercent <= BATTERY_FLOOR_PCT;
    if ((m.onBattery && low) || m.lowPowerMode) return { paused: true, reason: 'battery' };
    return { paused: false, reason: null };
  }

  function normaliseTuning(patch) {
    var out = {};
    var names = keysOf(TUNING_DEFAULTS);
    for (var i = 0; i < names.length; i++) {
      var k = names[i];
      var v = isObject(patch) ? patch[k] : undefined;
      out[k] = (typeof v !== 'number' || !finite(v)) ? TUNING_DEFAULTS[k] : mathMin(TUNING_RANGES[k][1], mathMax(TUNING_RANGES[k][0], v));
    }
    return freeze(out);
  }

  function initialCoexistence() {
    return freeze({ paused: false, reason: null, yieldingSinceMs: null, clearedSinceMs: null, release: RELEASE.NONE });
  }

  function stepCoexistence(prev, machine, now, tuning) {
    var p = prev || initialCoexistence();
    var t = tuning || TUNING_DEFAULTS;
    var raw = decidePosture(machine);
    var releaseFor = function (since) { return now - since >= t.residentReleaseMs ? RELEASE.ALL : RELEASE.AGENT; };
    if (raw.paused) {
      var since = (p.paused && p.yieldingSinceMs !== null) ? p.yieldingSinceMs : now;
      return freeze({ paused: true, reason: raw.reason, yieldingSinceMs: since, clearedSinceMs: null, release: releaseFor(since) });
    }
    if (!p.paused) return p;
    var clearedAt = p.clearedSinceMs !== null ? p.clearedSinceMs : now;
    if (now - clearedAt >= t.resumeQuietMs) return initialCoexistence();
    var kept = p.yieldingSinceMs !== null ? p.yieldingSinceMs : now;
    return freeze({ paused: true, reason: 'settling', yieldingSinceMs: kept, clearedSinceMs: clearedAt, release: releaseFor(kept) });
  }

  function initialBandwidth() { return freeze({ peakBps: null, peakAtMs: null, nextAllowedMs: null }); }

  function ceilingBps(bw, now, tuning) {
    var t = tuning || TUNING_DEFAULTS;
    var link = BW_FLOOR_BPS;
    if (bw && bw.peakBps !== null && bw.peakAtMs !== null && now - bw.peakAtMs < BW_WINDOW_MS) {
      link = mathMin(BW_MAX_BPS, mathMax(BW_FLOOR_BPS, bw.peakBps));
    }
    return link * t.linkShare;
  }

  function stepBandwidth(prev, sample, now, tuning) {
    var p = prev || initialBandwidth();
    var bytes = sample && sample.bytes;
    var elapsed = sample && sample.elapsedMs;
    var usable = typeof bytes === 'number' && bytes >= BW_MIN_SAMPLE_BYTES && typeof elapsed === 'number' && elapsed >= BW_MIN_SAMPLE_MS;
    var peak = p.peakBps;
    var peakAt = p.peakAtMs;
    var gap = 0;
    if (usable) {
      var observed = bytes / elapsed * 1000;
      if (peak === null || peakAt === null || now - peakAt >= BW_WINDOW_MS || observed >= peak) { peak = observed; peakAt = now; }
      var allowed = bytes / ceilingBps({ peakBps: peak, peakAtMs: peakAt }, now, tuning) * 1000;
      gap = mathMin(BW_MAX_GAP_MS, mathMax(0, allowed - elapsed));
      if (gap < BW_MIN_GAP_MS) gap = 0;
    }
    return freeze({ peakBps: peak, peakAtMs: peakAt, nextAllowedMs: now + gap });
  }

  function bandwidthGapMs(bw, now) {
    if (!bw || bw.nextAllowedMs === null) return 0;
    var g = bw.nextAllowedMs - now;
    return g > 0 ? g : 0;
  }

  function granted(caps, name) {
    var b = isObject(caps) ? caps[name] : undefined;
    return isObject(b) && b.enabled === true;
  }

  // Host patterns of an allow-list: "*", "host", "*.suffix", each with an
  // optional ":port". The bootstrap's network jail reads the same forms.
  function hostAllowed(host, port, list) {
    if (!isArray(list) || list.length === 0) return false;
    if (contains(list, '*')) return true;
    if (typeof host !== 'string' || host === '') return false;
    var h = toLowerCase(host);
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

  // Scrapes reach only http(s) pages the grant names; checked here, where
  // bundle code cannot go around it.
  function scrapeUrlAllowed(caps, url) {
    if (typeof url !== 'string') return false;
    var u;
    try { u = new URLClass(url); } catch (e) { return false; }
    var protocol = urlProtocol(u);
    if (protocol !== 'http:' && protocol !== 'https:') return false;
    var list = isObject(caps.scrape) && isArray(caps.scrape.allow_outbound) ? caps.scrape.allow_outbound : [];
    var host = urlHostname(u);
    if (startsWith(host, '[') && endsWith(host, ']')) host = strSlice(host, 1, -1);
    return hostAllowed(host, urlPort(u) || (protocol === 'https:' ? '443' : '80'), list);
  }

  function notLinked(name) { return new Error('No such module was linked: ' + name); }

  function createCapabilitySurface(options) {
    var o = isObject(options) ? options : {};
    var caps = isObject(o.caps) ? o.caps : {};
    var models = isArray(o.models) ? arraySlice(o.models) : [];
    var tuning = normaliseTuning(o.tuning);
    var clock = typeof o.clock === 'function' ? o.clock : Date.now;
    var machine = normaliseMachine(o.machine, undefined);
    var coex = stepCoexistence(null, machine, clock(), tuning);
    var bandwidth = initialBandwidth();
    var posture = freeze({ paused: coex.paused, reason: coex.reason });
    var postureListeners = [];
    var releaseListeners = [];
    var nativeWebView = null;
    var nativeLlm = null;

    function advance(now) {
      var prevRelease = coex.release;
      coex = stepCoexistence(coex, machine, now, tuning);
      if (coex.paused !== posture.paused || coex.reason !== posture.reason) {
        posture = freeze({ paused: coex.paused, reason: coex.reason });
        notify(postureListeners, jsonStringify(posture));
      }
      if (coex.release !== prevRelease) notify(releaseListeners, coex.release);
      return posture;
    }

    function applyMachineState(patch) {
      machine = normaliseMachine(patch, machine);
      return advance(clock());
    }

    function refusal(op) {
      return '[__quelvo.' + op + '] EPAUSED: refused while the host is yielding' + (posture.reason ? ' (' + posture.reason + ')' : '');
    }

    // --- scrape binding
    function scrape(url, script, timeout, warmup, blockResources, cb) {
      if (!scrapeUrlAllowed(caps, url)) {
        return cb(jsonStringify(record({ ok: false, error: '[__quelvo.scrape] EACCES: scrape denied for "' + StringOf(url) + '" by capability sandbox' })));
      }
      if (posture.paused) return cb(jsonStringify(record({ ok: false, error: refusal('scrape') })));
      if (!nativeWebView || typeof nativeWebView.scrape !== 'function') {
        return cb(jsonStringify(record({ ok: false, error: '[__quelvo.scrape] ENOTIMPL: this host has no crawl engine' })));
      }
      var startedAt = clock();
      var gap = bandwidthGapMs(bandwidth, startedAt);
      if (gap > 0) {
        return cb(jsonStringify(record({ ok: false, error: '[__quelvo.scrape] EBANDWIDTH: over the crawl share of the link retry_after_ms=' + mathCeil(gap) })));
      }
      nativeWebView.scrape(url, script, timeout, warmup, blockResources, function (answer) {
        var finishedAt = clock();
        bandwidth = stepBandwidth(bandwidth, { bytes: typeof answer === 'string' ? answer.length : 0, elapsedMs: finishedAt - startedAt }, finishedAt, tuning);
        cb(answer);
      });
    }

    // --- inference binding
    function llmCall(request, done) {
      if (!nativeLlm || typeof nativeLlm.call !== 'function') {
        return done({ ok: false, error: '[__quelvo.llm] ENOTIMPL: this host has no inference bridge' });
      }
      var answered = false;
      nativeLlm.call(jsonStringify(record(request)), function (text) {
        if (answered) return;
        answered = true;
        var env;
        try { env = jsonParse(text); } catch (e) { env = null; }
        if (!isObject(env)) env = { ok: false, error: '[__quelvo.llm] unparsable envelope from the host' };
        done(env);
      });
    }

    function allowedModels() {
      var l = isObject(caps.llm) && isArray(caps.llm.allowed_models) ? caps.llm.allowed_models : [];
      return l;
    }
    function defaultGenerateModel() {
      var allow = allowedModels();
      for (var i = 0; i < models.length; i++) {
        var m = models[i];
        if (isObject(m) && m.capability === 'generate' && typeof m.id === 'string' && m.id !== '') {
          return (contains(allow, '*') || contains(allow, m.id)) ? m.id : '';
        }
      }
      return '';
    }
    function maxTokensFrom(opts) {
      var o2 = opts;
      if (typeof opts === 'string') { try { o2 = jsonParse(opts); } catch (e) { o2 = null; } }
      var n = isObject(o2) ? o2.maxTokens : undefined;
      if (!(typeof n === 'number' && isInteger(n) && n > 0)) return DEFAULT_MAX_TOKENS;
      // The host clamps to its own ceiling, but reads the budget as a 32-bit count.
      return mathMin(n, 4294967295);
    }
    function metaOf(v) {
      var m = {};
      if (!isObject(v)) return m;
      if (typeof v.generated_tokens === 'number' && v.generated_tokens > 0) m.tokens = v.generated_tokens;
      if (typeof v.stop_reason === 'string') m.stopReason = v.stop_reason;
      if (typeof v.backend === 'string' && v.backend !== '') m.backend = v.backend;
      if (typeof v.gpu_offload === 'boolean') m.gpuOffload = v.gpu_offload;
      if (typeof v.gpu_layers === 'number' && v.gpu_layers >= 0) m.gpuLayers = v.gpu_layers;
      return m;
    }
    function errorOf(env) { return env.error || '[__quelvo.llm] unknown failure'; }
    function settle(cb) {
      return function (env) {
        if (env.ok === true) cb(null, typeof env.text === 'string' ? env.text : '', metaOf(env.value));
        else cb(errorOf(env));
      };
    }
    // The llm block's per-operation flags and its model list hold here too,
    // not only in the bundle-side shim.
    var llmBlock = isObject(caps.llm) ? caps.llm : {};
    function opGranted(flag) {
      if (flag === 'rerank') return llmBlock.rerank === true || (llmBlock.rerank !== false && contains(allowedModels(), 'reranker'));
      return llmBlock[flag] === true;
    }
    function notGranted(op) { return '[__quelvo.' + op + "] not granted by this bundle's capabilities"; }
    function modelRefused(op, id) {
      if (typeof id !== 'string' || id === '') return null;
      var allow = allowedModels();
      return (contains(allow, '*') || contains(allow, id)) ? null : '[__quelvo.' + op + "] modelId '" + id + "' not in allowed_models";
    }
    // Pause first, then the grant, then the model: each answer a text for the callback.
    function refuseLlm(op, flag, modelId, checkPause) {
      if (checkPause && posture.paused) return refusal(op);
      if (!opGranted(flag)) return notGranted(op);
      return modelRefused(op, modelId);
    }
    function model(id) { return (typeof id === 'string' && id !== '') ? id : defaultGenerateModel(); }
    function valueOf(env) { return isObject(env.value) ? env.value : {}; }

    var llmBinding = {
      acceptsOptions: true,
      generate: function (prompt, modelId, cb, optsJson) {
        var no = refuseLlm('llm.generate', 'generate', modelId, true);
        if (no) return cb(no);
        llmCall({ op: 'generate', modelId: model(modelId), prompt: prompt, maxTokens: maxTokensFrom(optsJson) }, settle(cb));
      },
      generateStructured: function (prompt, modelId, schemaJson, cb, optsJson) {
        var no = refuseLlm('llm.generateStructured', 'generate', modelId, true);
        if (no) return cb(no);
        var schema = schemaJson;
        if (typeof schemaJson === 'string') {
          try { schema = jsonParse(schemaJson); } catch (e) { return cb('[__quelvo.llm.generateStructured] schema is not JSON: ' + e.message); }
        }
        if (!isObject(schema)) return cb('[__quelvo.llm.generateStructured] schema must be an object');
        llmCall({ op: 'generateStructured', modelId: model(modelId), prompt: prompt, schema: schema, maxTokens: maxTokensFrom(optsJson) }, settle(cb));
      },
      generateStream: function (prompt, modelId, onDelta, onComplete, onError, optsJson) {
        var no = refuseLlm('llm.generateStream', 'generate', modelId, true);
        if (no) return onError(no);
        llmCall({ op: 'generate', modelId: model(modelId), prompt: prompt, maxTokens: maxTokensFrom(optsJson) }, function (env) {
          if (env.ok !== true) return onError(errorOf(env));
          if (typeof env.text === 'string' && env.text !== '') onDelta(env.text);
          onComplete(metaOf(env.value));
        });
      },
      embed: function (text, cb) {
        var no = refuseLlm('llm.embed', 'embed', null, true);
        if (no) return cb(no);
        llmCall({ op: 'embed', text: text }, function (env) {
          if (env.ok !== true) return cb(errorOf(env));
          var v = valueOf(env).vector;
          if (!isArray(v)) return cb('[__quelvo.llm.embed] the host returned no vector');
          cb(null, jsonStringify(v));
        });
      },
      rerank: function (query, documentsJson, cb) {
        var no = refuseLlm('llm.rerank', 'rerank', null, true);
        if (no) return cb(no);
        var docs = documentsJson;
        if (typeof documentsJson === 'string') {
          try { docs = jsonParse(documentsJson); } catch (e) { return cb('[__quelvo.llm.rerank] documents is not JSON: ' + e.message); }
        }
        if (!isArray(docs)) return cb('[__quelvo.llm.rerank] documents must be an array of strings');
        llmCall({ op: 'rerank', query: query, documents: docs }, function (env) {
          if (env.ok !== true) return cb(errorOf(env));
          var s = valueOf(env).scores;
          if (!isArray(s)) return cb('[__quelvo.llm.rerank] the host returned no scores');
          cb(null, jsonStringify(s));
        });
      },
      modelLoad: function (modelId, modelPath, cb) {
        void modelPath;
        var no = refuseLlm('llm.loadModel', 'load_models', modelId, true);
        if (no) return cb(no);
        llmCall({ op: 'load', modelId: typeof modelId === 'string' ? modelId : '' }, function (env) { cb(env.ok === true ? null : errorOf(env)); });
      },
      modelLoadById: function (modelId, cb) {
        var no = refuseLlm('llm.loadModelById', 'load_models', modelId, true);
        if (no) return cb(no);
        llmCall({ op: 'load', modelId: typeof modelId === 'string' ? modelId : '' }, function (env) { cb(env.ok === true ? null : errorOf(env)); });
      },
      loadedModel: function (cb) {
        llmCall({ op: 'status' }, function (env) {
          if (env.ok !== true) return cb(errorOf(env));
          var r = valueOf(env).resident;
          cb(null, isArray(r) ? arrayJoin(r, ',') : '');
        });
      },
      status: function (cb) {
        var no = refuseLlm('llm.status', 'load_models', null, false);
        if (no) return cb(no);
        llmCall({ op: 'status' }, function (env) {
          if (env.ok !== true) return cb(errorOf(env));
          var v = valueOf(env);
          cb(null, jsonStringify({
            backend: typeof v.backend === 'string' ? v.backend : null,
            gpuOffload: typeof v.gpu_offload === 'boolean' ? v.gpu_offload : Number(v.gpu_layers) > 0,
            gpuLayers: typeof v.gpu_layers === 'number' ? v.gpu_layers : null,
            resident: isArray(v.resident) ? v.resident : [],
            devices: isArray(v.devices) ? v.devices : []
          }));
        });
      },
      modelUnload: function (modelIdOrCb, maybeCb) {
        var cb = typeof modelIdOrCb === 'function' ? modelIdOrCb : maybeCb;
        var req = { op: 'unload' };
        if (typeof modelIdOrCb === 'string' && modelIdOrCb !== '') req.modelId = modelIdOrCb;
        var no = refuseLlm('llm.unloadModel', 'load_models', null, false);
        if (no) { if (typeof cb === 'function') cb(no); return; }
        llmCall(req, function (env) { if (typeof cb === 'function') cb(env.ok === true ? null : errorOf(env)); });
      }
    };

    var scrapeBinding = {};
    Object.defineProperty(scrapeBinding, 'isAvailable', {
      enumerable: true,
      get: function () { return !!nativeWebView && typeof nativeWebView.scrape === 'function'; }
    });
    scrapeBinding.scrape = scrape;

    var pauseBinding = {
      state: function () { return jsonStringify(posture); },
      subscribe: function (listener) { if (typeof listener === 'function') push(postureListeners, listener); }
    };

    function installInto(proc) {
      var table = {};
      if (granted(caps, 'scrape')) table.quelvo_native_scrape = freeze(scrapeBinding);
      if (granted(caps, 'llm')) table.quelvo_native_llm = freeze(llmBinding);
      if (granted(caps, 'pause')) table.quelvo_native_pause = freeze(pauseBinding);
      var previous = (proc && typeof proc._linkedBinding === 'function') ? proc._linkedBinding.bind(proc) : null;
      if (previous && granted(caps, 'scrape')) { try { nativeWebView = previous('quelvo_native_webview'); } catch (e) { nativeWebView = null; } }
      if (previous && granted(caps, 'llm')) { try { nativeLlm = previous('quelvo_native_llm_engine'); } catch (e) { nativeLlm = null; } }
      if (previous) {
        try {
          var st = previous('quelvo_native_state');
          if (st && typeof st.subscribe === 'function') {
            st.subscribe(function (text) {
              var patch;
              try { patch = jsonParse(text); } catch (e) { return; }
              if (!isObject(patch)) return;
              applyMachineState(patch);
            });
          }
        } catch (e) { void e; }
      }
      var hostLinkedBinding = function (name) {
        if (has(table, name)) return table[name];
        if (contains(RAW_NAMES, name)) throw notLinked(name);
        if (previous) return previous(name);
        throw notLinked(name);
      };
      proc._linkedBinding = hostLinkedBinding;
    }

    return {
      setMachineState: applyMachineState,
      tick: function () { return advance(clock()); },
      machineState: function () { return machine; },
      onRelease: function (l) { if (typeof l === 'function') push(releaseListeners, l); },
      releaseStage: function () { return coex.release; },
      crawlBudget: function () {
        var now = clock();
        return {
          ceilingBps: ceilingBps(bandwidth, now, tuning),
          measured: bandwidth.peakBps !== null && bandwidth.peakAtMs !== null && now - bandwidth.peakAtMs < BW_WINDOW_MS,
          retryAfterMs: bandwidthGapMs(bandwidth, now)
        };
      },
      tuning: function () { return tuning; },
      installInto: installInto
    };
  }

  globalThis.__QUELVO_CAPABILITY_SURFACE = {
    createCapabilitySurface: createCapabilitySurface,
    decidePosture: decidePosture,
    normaliseMachine: normaliseMachine,
    PAUSE_REASONS: PAUSE_REASONS,
    stepCoexistence: stepCoexistence,
    initialCoexistence: initialCoexistence,
    stepBandwidth: stepBandwidth,
    initialBandwidth: initialBandwidth,
    bandwidthGapMs: bandwidthGapMs,
    ceilingBps: ceilingBps,
    normaliseTuning: normaliseTuning,
    RELEASE: RELEASE,
    TUNING_DEFAULTS: TUNING_DEFAULTS
  };
})();
